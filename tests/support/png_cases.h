// PNG files built by the tests, each with the flaw it shows: chunks with
// their CRCs (zlib's crc32), image data deflated by zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace imgunpack::testing::png {

inline std::string BigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A chunk with its length and CRC, the CRC made wrong where asked.
inline std::string Chunk(const std::string& type, const std::string& body, bool badCrc = false) {
  const std::string typed = type + body;
  auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
  if (badCrc) crc ^= 1;
  return BigEndian(static_cast<std::uint32_t>(body.size())) + typed + BigEndian(crc);
}

inline std::string Deflate(const std::string& raw) {
  uLongf length = compressBound(static_cast<uLong>(raw.size()));
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  out.resize(length);
  return out;
}

struct THeader {
  std::uint32_t width = 1, height = 1;
  int depth = 8, colour = 0, interlace = 0;
};

// A PNG of that header: `before` (chunks) ahead of the image data, the data
// as IDAT chunks of at most `piece` bytes, IEND, then `after` (raw bytes).
inline std::string Png(const THeader& h, const std::string& before, const std::string& data,
                       const std::string& after = "", std::size_t piece = 1 << 20) {
  std::string ihdr = BigEndian(h.width) + BigEndian(h.height);
  ihdr += {static_cast<char>(h.depth), static_cast<char>(h.colour), 0, 0,
           static_cast<char>(h.interlace)};
  std::string png = "\x89PNG\r\n\x1a\n" + Chunk("IHDR", ihdr) + before;
  for (std::size_t at = 0; at < data.size(); at += piece)
    png += Chunk("IDAT", data.substr(at, piece));
  return png + Chunk("IEND", "") + after;
}

}  // namespace imgunpack::testing::png
