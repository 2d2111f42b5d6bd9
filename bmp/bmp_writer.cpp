#include "bmp/bmp_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bmp/bmp_layout.h"
#include "failure/failure.h"
#include "names/output_name.h"

namespace imgunpack {
namespace {

void PutHeaders(std::byte* at, std::uint16_t width, std::uint16_t height,
                std::uint32_t pixelArraySize) {
  using namespace bmp;
  std::memset(at, 0, kHeadersSize);
  PutU16(at, kMagic);
  PutU32(at + kFileSizeAt, static_cast<std::uint32_t>(kHeadersSize) + pixelArraySize);
  PutU32(at + kPixelsOffsetAt, static_cast<std::uint32_t>(kHeadersSize));
  std::byte* const info = at + kFileHeaderSize;
  PutU32(info, kInfoHeaderSize);
  PutU32(info + kWidthAt, width);
  PutU32(info + kHeightAt, height);  // positive: bottom row first
  PutU16(info + kPlanesAt, 1);
  PutU16(info + kBitsAt, 16);
  PutU32(info + kCompressionAt, 0);  // BI_RGB, which readers take as 5-5-5
  PutU32(info + kImageSizeAt, pixelArraySize);
}

[[noreturn]] [[gnu::noinline]] void RaiseCreateError(std::string_view name, std::string_view why) {
  std::string message = "Cannot create file \"";
  message.append(ShowControlCharacters(platform::FullPath(name)))
      .append("\". ")
      .append(std::string(why));
  throw EFCreateError(std::move(message), IMGUNPACK_CALLER_LOCATION());
}

[[noreturn]] [[gnu::noinline]] void RaiseWriteError() {
  throw EWriteError("Stream write error", IMGUNPACK_CALLER_LOCATION());
}

[[noreturn]] [[gnu::noinline]] void RaiseOutOfResources() {
  // The host's words as it gives them.
  std::string message = platform::DescribeOutOfMemory(true);
  if (message.empty()) message = "Out of system resources";
  throw EOutOfResources(std::move(message), IMGUNPACK_CALLER_LOCATION());
}

}  // namespace

void TBmpSink::Create() {
  if (const std::string refusal = platform::RefuseName(name_); !refusal.empty()) {
    refusal_ = refusal;
    RaiseCreateError(name_, refusal);
  }
  std::string why;
  if (!platform::CreateOutput(name_, archive_, output_, why)) {
    refusal_ = why;
    RaiseCreateError(name_, why);
  }
}

void TBmpSink::Write(std::span<const std::byte> data) {
  std::size_t put = 0;
  if (const platform::TIoCode code = platform::WriteAll(output_.File(), data, put); code != 0) {
    WriteFailed(code);
  }
}

void TBmpSink::WriteGathered(std::span<const std::span<const std::byte>> pieces) {
  std::size_t put = 0;
  if (const platform::TIoCode code = platform::WriteGathered(output_.File(), pieces, put);
      code != 0) {
    WriteFailed(code);
  }
}

void TBmpSink::Close() {
  std::string why;
  switch (platform::FinishOutput(output_, why)) {
    case platform::TFinishResult::kDone:
      return;
    case platform::TFinishResult::kCloseFailed:
      RaiseWriteError();
    case platform::TFinishResult::kMoveFailed:
    case platform::TFinishResult::kNameTaken:
      RaiseCreateError(name_, why);
  }
}

void TBmpSink::WriteFailed(platform::TIoCode code) {
  failedCode_ = code;
  // Closed, and a new file beside an existing one removed, before anything
  // is raised: the existing file stays as it was.
  platform::AbandonOutput(output_);
  OnWriteFailed();
  RaiseWriteError();
}

void CheckBmpSizeFits(std::uint16_t width, std::uint16_t height, std::string_view name) {
  if (!BmpSizeFits(width, height)) RaiseCreateError(name, kBmpTooLarge);
}

bool BmpRowsGoStraightToTheFile(std::uint16_t width, std::uint16_t height) {
  return std::size_t{width} * 2 >= kStraightRowBytes &&
         kBmpHeadersSize + BmpPixelArraySize(width, height) >
             static_cast<std::int64_t>(kBmpBufferBytes);
}

void SaveImage15AsBmp(const TImage15& image, std::string_view name,
                      const platform::TArchivePlace* archive) {
  TBmpSink output(name, archive);
  SaveImage15AsBmp(image, output);
}

void SaveImage15AsBmp(const TImage15& image, TBmpSink& output) {
  if (image.width == 0 || image.height == 0) {
    output.Create();
    output.Close();
    return;
  }
  CheckBmpSizeFits(image.width, image.height, output.Name());
  const auto pixelArraySize =
      static_cast<std::size_t>(BmpPixelArraySize(image.width, image.height));
  const std::size_t fileSize = static_cast<std::size_t>(kBmpHeadersSize) + pixelArraySize;
  const auto stride = static_cast<std::size_t>(BmpRowStride(image.width));
  const std::size_t rowBytes = std::size_t{image.width} * 2;
  const std::byte* const pixels = image.pixels.data();
  // Row r of the image, counting from the top, as it lies in the source.
  const auto sourceRow = [&](std::size_t r) { return pixels + r * rowBytes; };

  if (BmpRowsGoStraightToTheFile(image.width, image.height)) {
    // Wide rows go to the file from where they lie, gathered into as few
    // writes as the host allows; only the headers and the padding of odd
    // widths are ours. Nothing here reads the pixels themselves.
    std::byte headers[kBmpHeadersSize];
    PutHeaders(headers, image.width, image.height, static_cast<std::uint32_t>(pixelArraySize));
    static constexpr std::byte kPadding[2] = {};
    output.Create();
    // A row and its padding are two pieces: with the headers, 511 rows fill
    // the 1024 pieces that Linux takes in one gathered write.
    constexpr std::size_t kRowsAtOnce = 511;
    std::vector<std::span<const std::byte>> pieces;
    pieces.reserve(2 * kRowsAtOnce + 1);
    pieces.emplace_back(headers, sizeof headers);
    for (std::size_t done = 0; done < image.height;) {
      const std::size_t rows = std::min<std::size_t>(kRowsAtOnce, image.height - done);
      for (std::size_t k = 0; k < rows; ++k) {
        pieces.emplace_back(sourceRow(image.height - 1 - done - k), rowBytes);
        if (stride != rowBytes) pieces.emplace_back(kPadding, stride - rowBytes);
      }
      done += rows;
      output.WriteGathered(pieces);
      pieces.clear();
    }
    output.Close();
    return;
  }

  // Otherwise the file is built in a buffer of at most kBmpBufferBytes, whole
  // rows at a time, headers first: a small file is one write, and the buffer
  // is taken before anything on disk is touched.
  const std::size_t bufferSize =
      fileSize <= kBmpBufferBytes
          ? fileSize
          : std::max(stride, (kBmpBufferBytes - kBmpHeadersSize) / stride * stride) +
                kBmpHeadersSize;
  platform::TBlock buffer = platform::AllocateBlock(bufferSize);
  if (!buffer) RaiseOutOfResources();
  PutHeaders(buffer.get(), image.width, image.height, static_cast<std::uint32_t>(pixelArraySize));
  std::size_t filled = kBmpHeadersSize;
  std::size_t next = image.height;  // rows still to go, bottom row first
  const auto fill = [&] {
    while (next > 0 && filled + stride <= bufferSize) {
      --next;
      std::memcpy(buffer.get() + filled, sourceRow(next), rowBytes);
      if (stride != rowBytes) std::memset(buffer.get() + filled + rowBytes, 0, stride - rowBytes);
      filled += stride;
    }
  };
  fill();
  output.Create();
  for (;;) {
    output.Write(std::span(buffer.get(), filled));
    if (next == 0) break;
    filled = 0;
    fill();
  }
  output.Close();
}

}  // namespace imgunpack
