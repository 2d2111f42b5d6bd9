// Fuzz target for imgpack's PNG writer: an image made from the input (a
// small width and height, its pixels the input's bytes) is written whole or
// in pieces at a small cap, at some level, and libpng must read it back (as
// create reads it) to the same 16-bit values, bit 15 included.
//
// The input: the width less one (6 bits), the height less one (6 bits), the
// level (0 to 2), the cap of what is compressed whole in units of 16 bytes
// (255: the writer's own), the piece's size in units of 8 bytes, then the
// pixels, two bytes each, low byte first, repeated to fill the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "imgpack/png.h"
#include "imgpack/png_reader.h"
#include "tools/fuzz_support.h"

namespace {

using namespace imgunpack;

class TMemorySink : public TBmpSink {
 public:
  std::span<std::byte> Buffer(std::size_t size) override {
    buffer_.resize(size);
    return buffer_;
  }
  void Begin() override {}
  void Write(std::span<const std::byte> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  void WriteGathered(std::span<const std::span<const std::byte>> pieces) override {
    for (const auto& piece : pieces) Write(piece);
  }
  void End() override {}
  std::vector<std::byte> bytes;

 private:
  std::vector<std::byte> buffer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const auto width = static_cast<std::uint16_t>((data[0] & 63) + 1);
  const auto height = static_cast<std::uint16_t>((data[1] & 63) + 1);
  pack::TPngOptions options;
  options.level = static_cast<pack::TPngLevel>(data[2] % 3);
  if (data[3] != 255) options.wholeBytes = std::size_t{data[3]} * 16;
  options.pieceBytes = std::size_t{data[4]} * 8 + 1;
  const std::span<const std::uint8_t> pixels(data + 5, size - 5);

  // Whole pixels of the input, over and over; none: every pixel 0.
  const std::size_t whole = pixels.size() & ~std::size_t{1};
  std::vector<std::byte> stored(std::size_t{width} * height * 2);
  for (std::size_t k = 0; k < stored.size() && whole != 0; ++k) {
    stored[k] = std::byte{pixels[k % whole]};
  }
  const pack::TPixelRows rows = [&](std::size_t first, std::span<std::byte> out, std::string&) {
    std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(first * width * 2), out.size(),
                out.begin());
    return true;
  };
  TMemorySink sink;
  std::string why;
  if (!pack::EncodeImagePng(width, height, rows, sink, why, options)) std::abort();

  const auto* png = reinterpret_cast<const std::uint8_t*>(sink.bytes.data());
  platform::TOpenedFile file = fuzz::InputAsFile(png, sink.bytes.size(), "png-write");
  pack::TPngSource source;
  if (!source.Open(file.file, file.size, why)) std::abort();
  if (source.Width() != width || source.Height() != height) std::abort();
  std::vector<std::byte> read(stored.size());
  if (!source.ReadRows(file.file, 0, height, read, why)) std::abort();
  // Bit 15 and the 5-bit channels; the file holds nothing else.
  if (read != stored) {
    for (std::size_t k = 0; k < stored.size(); ++k) {
      if (read[k] != stored[k]) {
        std::fprintf(stderr, "byte %zu: %u read back as %u\n", k,
                     std::to_integer<unsigned>(stored[k]), std::to_integer<unsigned>(read[k]));
        break;
      }
    }
    std::abort();
  }
  return 0;
}
