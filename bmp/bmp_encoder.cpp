#include "bmp/bmp_encoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

}  // namespace

bool BmpRowsGoStraightToTheFile(std::uint16_t width, std::uint16_t height) {
  return std::size_t{width} * 2 >= kStraightRowBytes &&
         kBmpHeadersSize + BmpPixelArraySize(width, height) >
             static_cast<std::int64_t>(kBmpBufferBytes);
}

void EncodeBmp(const TImage15& image, TBmpSink& out) {
  if (image.width == 0 || image.height == 0) {
    out.Begin();
    out.End();
    return;
  }
  const auto pixelArraySize =
      static_cast<std::size_t>(BmpPixelArraySize(image.width, image.height));
  const std::size_t fileSize = static_cast<std::size_t>(kBmpHeadersSize) + pixelArraySize;
  const auto stride = static_cast<std::size_t>(BmpRowStride(image.width));
  const std::size_t rowBytes = std::size_t{image.width} * 2;
  const std::byte* const pixels = image.pixels.data();
  // Row r of the image, counting from the top, as it lies in the source.
  const auto sourceRow = [&](std::size_t r) { return pixels + r * rowBytes; };

  if (BmpRowsGoStraightToTheFile(image.width, image.height)) {
    // Wide rows go out from where they lie, gathered into as few pieces as
    // a host's gathered write takes; only the headers and the padding of odd
    // widths are ours. Nothing here reads the pixels themselves.
    std::byte headers[kBmpHeadersSize];
    PutHeaders(headers, image.width, image.height, static_cast<std::uint32_t>(pixelArraySize));
    static constexpr std::byte kPadding[2] = {};
    out.Begin();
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
      out.WriteGathered(pieces);
      pieces.clear();
    }
    out.End();
    return;
  }

  // Otherwise the file is built in a buffer of at most kBmpBufferBytes, whole
  // rows at a time, headers first: a small file is one piece, and the buffer
  // is had before anything is begun.
  const std::size_t bufferSize =
      fileSize <= kBmpBufferBytes
          ? fileSize
          : std::max(stride, (kBmpBufferBytes - kBmpHeadersSize) / stride * stride) +
                kBmpHeadersSize;
  const std::span<std::byte> had = out.Buffer(bufferSize);
  if (had.size() < bufferSize) return;
  std::byte* const buffer = had.data();
  PutHeaders(buffer, image.width, image.height, static_cast<std::uint32_t>(pixelArraySize));
  std::size_t filled = kBmpHeadersSize;
  std::size_t next = image.height;  // rows still to go, bottom row first
  const auto fill = [&] {
    while (next > 0 && filled + stride <= bufferSize) {
      --next;
      std::memcpy(buffer + filled, sourceRow(next), rowBytes);
      if (stride != rowBytes) std::memset(buffer + filled + rowBytes, 0, stride - rowBytes);
      filled += stride;
    }
  };
  fill();
  out.Begin();
  for (;;) {
    out.Write(std::span(buffer, filled));
    if (next == 0) break;
    filled = 0;
    fill();
  }
  out.End();
}

}  // namespace imgunpack
