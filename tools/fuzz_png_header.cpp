// Fuzz target for imgpack's PNG reading on headers that claim much and files
// that hold little: the input is not a file but the fields of one, built
// here with correct CRCs so that libpng reads past its checks to the header's
// claims. Run with a memory limit (tools/fuzz-smoke.sh gives it
// -malloc_limit_mb and -rss_limit_mb), it fails where the reader takes memory
// by what the header claims before holding it against the data there is.
//
// The input: width and height (4 bytes each, big-endian), a colour type and a
// depth (each an index into the valid ones, or with bit 7 set the byte
// itself), interlace (bit 0), flags (bit 0 a PLTE, bit 1 a tRNS, bit 2 the
// rest deflated), the PLTE's colours less one and the tRNS's entries; the
// rest, at most 4 KB, is the IDAT's data.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/fuzz_png_read.h"

namespace {

std::string BigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string Chunk(const std::string& type, const std::string& body) {
  const std::string typed = type + body;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
  return BigEndian(static_cast<std::uint32_t>(body.size())) + typed + BigEndian(crc);
}

std::string Deflate(const std::string& raw) {
  uLongf length = compressBound(static_cast<uLong>(raw.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                9) != Z_OK) {
    std::abort();
  }
  out.resize(length);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kFields = 15;
  if (size < kFields) return 0;
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
           std::uint32_t{data[at + 2]} << 8 | data[at + 3];
  };
  static constexpr int kColours[] = {0, 2, 3, 4, 6};
  static constexpr int kDepths[] = {1, 2, 4, 8, 16};
  const int colour = (data[8] & 0x80) != 0 ? data[8] & 0x7F : kColours[data[8] % 5];
  const int depth = (data[9] & 0x80) != 0 ? data[9] & 0x7F : kDepths[data[9] % 5];
  const int interlace = data[10] & 1;
  const int flags = data[11];
  std::string ihdr = BigEndian(u32(0)) + BigEndian(u32(4));
  ihdr += {static_cast<char>(depth), static_cast<char>(colour), 0, 0, static_cast<char>(interlace)};
  std::string png = "\x89PNG\r\n\x1a\n" + Chunk("IHDR", ihdr);
  std::string rest(reinterpret_cast<const char*>(data + kFields),
                   std::min<std::size_t>(size - kFields, 4096));
  if ((flags & 1) != 0) {
    const std::size_t colours = std::size_t{data[12]} + 1;
    std::string palette;
    for (std::size_t k = 0; k < colours * 3; ++k) palette += static_cast<char>(k * 37);
    png += Chunk("PLTE", palette);
  }
  if ((flags & 2) != 0) png += Chunk("tRNS", std::string(data[13], '\x80'));
  if ((flags & 4) != 0) rest = Deflate(rest);
  png += Chunk("IDAT", rest) + Chunk("IEND", "");
  if ((data[14] & 1) != 0) png += std::string(std::size_t{data[14]} << 12, '\0');  // padding

  imgunpack::fuzz::ReadPngWhole(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(),
                                "pnghead");
  return 0;
}
