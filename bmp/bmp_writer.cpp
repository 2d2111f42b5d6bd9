#include "bmp/bmp_writer.h"

#include <cstring>
#include <string>
#include <utility>

#include "app/failure.h"
#include "bmp/output_name.h"

namespace imgunpack {
namespace {

void PutU16(std::byte* at, std::uint32_t value) {
  at[0] = static_cast<std::byte>(value & 0xFF);
  at[1] = static_cast<std::byte>((value >> 8) & 0xFF);
}
void PutU32(std::byte* at, std::uint32_t value) {
  PutU16(at, value & 0xFFFF);
  PutU16(at + 2, value >> 16);
}

void PutHeaders(std::byte* at, std::uint16_t width, std::uint16_t height, std::uint32_t pixelArraySize) {
  // File header.
  PutU16(at + 0, 0x4D42);  // "BM"
  PutU32(at + 2, static_cast<std::uint32_t>(kBmpHeadersSize) + pixelArraySize);
  PutU16(at + 6, 0);
  PutU16(at + 8, 0);
  PutU32(at + 10, static_cast<std::uint32_t>(kBmpHeadersSize));
  // Info header.
  PutU32(at + 14, 40);
  PutU32(at + 18, width);
  PutU32(at + 22, height);
  PutU16(at + 26, 1);
  PutU16(at + 28, 16);
  PutU32(at + 30, 0);
  PutU32(at + 34, pixelArraySize);
  std::memset(at + 38, 0, 16);
}

// The host's description, without what it ends with that would clash with
// the message around it (line breaks, spaces, full stops).
std::string Trimmed(std::string text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

[[noreturn]] [[gnu::noinline]] void RaiseCreateError(std::string_view name, std::string_view why) {
  std::string message = "Cannot create file \"";
  message.append(ShowControlCharacters(platform::FullPath(name))).append("\". ").append(Trimmed(std::string(why)));
  throw EFCreateError(std::move(message), IMGUNPACK_CALLER_LOCATION());
}

[[noreturn]] [[gnu::noinline]] void RaiseWriteError() {
  throw EWriteError("Stream write error", IMGUNPACK_CALLER_LOCATION());
}

[[noreturn]] [[gnu::noinline]] void RaiseOutOfResources() {
  // The host's words as it gives them.
  std::string message = platform::DescribeOutOfMemory();
  if (message.empty()) message = "Out of system resources";
  throw EOutOfResources(std::move(message), IMGUNPACK_CALLER_LOCATION());
}

// Creates the file, or opens the existing one and empties it once it is known
// to be an ordinary file that may be replaced: a refused target is left as
// it was.
platform::TFile CreateOutput(std::string_view name, const platform::TFileIdentity* mustNotBe) {
  if (const std::string refusal = RefuseOutputName(name); !refusal.empty()) {
    RaiseCreateError(name, refusal);
  }
  platform::TFile file;
  std::string why;
  if (!platform::CreateOutput(name, mustNotBe, file, why)) RaiseCreateError(name, why);
  return file;
}

}  // namespace

void CheckBmpSizeFits(std::uint16_t width, std::uint16_t height, std::string_view name) {
  if (width == 0 || height == 0) return;
  if (kBmpHeadersSize + BmpPixelArraySize(width, height) > 0xFFFFFFFF) {
    RaiseCreateError(name, "File too large");
  }
}

void SaveImage15AsBmp(const TImage15& image, std::string_view name,
                      const platform::TFileIdentity* mustNotBe) {
  const bool empty = image.width == 0 || image.height == 0;
  platform::TBlock file;
  std::size_t fileSize = 0;
  if (!empty) {
    CheckBmpSizeFits(image.width, image.height, name);
    const auto pixelArraySize = static_cast<std::size_t>(BmpPixelArraySize(image.width, image.height));
    fileSize = static_cast<std::size_t>(kBmpHeadersSize) + pixelArraySize;
    // The headers go in front of the pixel array, so the file is one write.
    file = platform::AllocateBlock(fileSize);
    if (!file) RaiseOutOfResources();
    PutHeaders(file.get(), image.width, image.height, static_cast<std::uint32_t>(pixelArraySize));
    const auto stride = static_cast<std::size_t>(BmpRowStride(image.width));
    const std::size_t rowBytes = std::size_t{image.width} * 2;
    std::byte* row = file.get() + kBmpHeadersSize + stride * image.height;
    const std::byte* source = image.pixels.data();
    for (std::size_t r = 0; r < image.height; ++r) {
      row -= stride;
      std::memcpy(row, source, rowBytes);
      if (stride != rowBytes) std::memset(row + rowBytes, 0, stride - rowBytes);
      source += rowBytes;
    }
  }
  platform::TFile output = CreateOutput(name, mustNotBe);
  if (!empty) {
    std::size_t put = 0;
    if (platform::WriteAll(output, std::span(file.get(), fileSize), put) != 0) {
      RaiseWriteError();  // the output closes on the way out
    }
  }
  // Some file systems report a lost write only here.
  if (platform::Close(output) != 0) RaiseWriteError();
}

}  // namespace imgunpack
