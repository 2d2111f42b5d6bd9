#include "imgpack/png.h"

#include <zlib.h>

#include <cstdlib>
#include <vector>

namespace imgunpack::pack {
namespace {

void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// A chunk: its length, type, data and the CRC of type and data.
void PutChunk(std::string& out, const char type[4], std::span<const std::uint8_t> data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  const auto* crcFrom = reinterpret_cast<const Bytef*>(out.data() + typeAt);
  PutU32(out, static_cast<std::uint32_t>(
                  crc32(crc32(0, nullptr, 0), crcFrom, static_cast<uInt>(4 + data.size()))));
}

// The sum of the filtered bytes read as signed: the usual guess of which
// filter compresses a row best.
unsigned long Cost(std::span<const std::uint8_t> filtered) {
  unsigned long cost = 0;
  for (const std::uint8_t b : filtered) cost += b < 128 ? b : 256 - b;
  return cost;
}

}  // namespace

std::string EncodePng(std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> rgb) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3) return {};
  const std::size_t rowBytes = std::size_t{width} * 3;
  // Each row is its filter's type byte, then the row filtered.
  std::vector<std::uint8_t> filtered;
  filtered.reserve((rowBytes + 1) * height);
  std::vector<std::uint8_t> sub(rowBytes), up(rowBytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb.data() + y * rowBytes;
    const std::uint8_t* above = y > 0 ? row - rowBytes : nullptr;
    for (std::size_t k = 0; k < rowBytes; ++k) {
      sub[k] = static_cast<std::uint8_t>(row[k] - (k >= 3 ? row[k - 3] : 0));
      up[k] = static_cast<std::uint8_t>(row[k] - (above != nullptr ? above[k] : 0));
    }
    const std::span<const std::uint8_t> none(row, rowBytes);
    const unsigned long costs[3] = {Cost(none), Cost(sub), Cost(up)};
    int best = 0;
    for (int f = 1; f < 3; ++f) {
      if (costs[f] < costs[best]) best = f;
    }
    filtered.push_back(static_cast<std::uint8_t>(best));
    const std::uint8_t* from = best == 0 ? row : best == 1 ? sub.data() : up.data();
    filtered.insert(filtered.end(), from, from + rowBytes);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(filtered.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, filtered.data(), static_cast<uLong>(filtered.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return {};
  }
  packed.resize(packedSize);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32(header, width);
  PutU32(header, height);
  header +=
      std::string{'\x08', '\x02', '\0', '\0', '\0'};  // 8 bits, RGB, deflate, filters, no interlace
  PutChunk(out, "IHDR",
           std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", {});
  return out;
}

}  // namespace imgunpack::pack
