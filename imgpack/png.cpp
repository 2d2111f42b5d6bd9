#include "imgpack/png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"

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

void PutU32(std::byte* at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<std::byte>(value >> (24 - 8 * k));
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

namespace {

// The rows in blocks of about this many bytes: what is read at once.
constexpr std::size_t kRowBlockBytes = std::size_t{1} << 20;
// An IDAT chunk's data at most, and the piece the sink writes at once.
constexpr std::size_t kChunkData = std::size_t{256} << 10;

// IDAT chunks from deflate's output, each written when full.
class TChunkedDeflate {
 public:
  TChunkedDeflate(std::span<std::byte> buffer, TBmpSink& out) : buffer_(buffer), out_(out) {}
  ~TChunkedDeflate() {
    if (begun_) deflateEnd(&stream_);
  }
  TChunkedDeflate(const TChunkedDeflate&) = delete;
  TChunkedDeflate& operator=(const TChunkedDeflate&) = delete;

  bool Begin() {
    begun_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK;
    Rewind();
    return begun_;
  }
  // Deflates `data` (all of it with `finish`, then ends the stream).
  bool Put(std::span<const std::uint8_t> data, bool finish) {
    stream_.next_in = const_cast<Bytef*>(data.data());
    stream_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      const int result = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR || result == Z_MEM_ERROR) return false;
      if (stream_.avail_out == 0) Flush();
      if (finish ? result == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out != 0) break;
    }
    if (finish) Flush();
    return true;
  }

 private:
  void Rewind() {
    stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data() + 8);
    stream_.avail_out = static_cast<uInt>(kChunkData);
  }
  // The chunk of what deflate has put out: length, "IDAT", data, CRC.
  void Flush() {
    const std::size_t length = kChunkData - stream_.avail_out;
    if (length == 0) return;
    std::byte* chunk = buffer_.data();
    PutU32(chunk, static_cast<std::uint32_t>(length));
    std::memcpy(chunk + 4, "IDAT", 4);
    const auto* typed = reinterpret_cast<const Bytef*>(chunk + 4);
    PutU32(chunk + 8 + length, static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), typed,
                                                                static_cast<uInt>(4 + length))));
    out_.Write(buffer_.first(12 + length));
    Rewind();
  }

  std::span<std::byte> buffer_;
  TBmpSink& out_;
  z_stream stream_{};
  bool begun_ = false;
};

}  // namespace

bool EncodeImagePng(std::uint16_t width, std::uint16_t height, const TPixelRows& rows,
                    TBmpSink& out, std::string& why) {
  if (width == 0 || height == 0) {
    out.Begin();
    out.End();
    return true;
  }
  const std::size_t rowPixels = width;
  const std::size_t rowBytes = rowPixels * 2;
  const std::size_t rowsAtOnce = std::max<std::size_t>(1, kRowBlockBytes / rowBytes);
  std::vector<std::byte> block(std::min<std::size_t>(rowsAtOnce, height) * rowBytes);
  const auto eachBlock = [&](const auto& take) {
    for (std::size_t row = 0; row < height;) {
      const std::size_t count = std::min<std::size_t>(rowsAtOnce, height - row);
      const std::span<std::byte> got(block.data(), count * rowBytes);
      if (!rows(row, got, why)) return false;
      if (!take(got, count)) return true;  // enough seen
      row += count;
    }
    return true;
  };
  const auto pixelAt = [](const std::byte* at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(at[0]) |
                                      std::to_integer<unsigned>(at[1]) << 8);
  };
  // Bit 15 first: whether the image needs its alpha channel.
  bool alpha = false;
  const bool scanned = eachBlock([&](std::span<const std::byte> got, std::size_t) {
    for (std::size_t k = 0; k < got.size(); k += 2) {
      if (pixelAt(got.data() + k) & 0x8000) {
        alpha = true;
        return false;
      }
    }
    return true;
  });
  if (!scanned) return false;

  const std::size_t channels = alpha ? 4 : 3;
  const std::size_t lineBytes = rowPixels * channels;
  std::vector<std::uint8_t> line(lineBytes), above(lineBytes), sub(lineBytes), up(lineBytes);
  // The sink's buffer: one chunk, with its length, type and CRC.
  const std::span<std::byte> buffer = out.Buffer(kChunkData + 12);
  if (buffer.size() < kChunkData + 12) {
    why = platform::DescribeOutOfMemory(true);
    return false;
  }

  std::string head = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32(header, width);
  PutU32(header, height);
  header += std::string{'\x08', alpha ? '\x06' : '\x02', '\0', '\0', '\0'};
  PutChunk(head, "IHDR",
           std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
  const std::uint8_t significant[4] = {5, 5, 5, 8};
  PutChunk(head, "sBIT", std::span(significant, channels));

  TChunkedDeflate idat(buffer, out);
  if (!idat.Begin()) {
    why = platform::DescribeOutOfMemory();
    return false;
  }
  out.Begin();
  out.Write(std::as_bytes(std::span(head)));
  bool first = true;
  bool deflated = true;
  const bool encoded = eachBlock([&](std::span<const std::byte> got, std::size_t count) {
    for (std::size_t r = 0; r < count && deflated; ++r) {
      const std::byte* from = got.data() + r * rowBytes;
      for (std::size_t x = 0; x < rowPixels; ++x) {
        const std::uint16_t v = pixelAt(from + 2 * x);
        const auto widen = [](unsigned c) {
          return static_cast<std::uint8_t>((c << 3) | (c >> 2));
        };
        std::uint8_t* to = line.data() + x * channels;
        to[0] = widen((v >> 10) & 31);
        to[1] = widen((v >> 5) & 31);
        to[2] = widen(v & 31);
        if (alpha) to[3] = (v & 0x8000) ? kAlphaOfBit15 : 255;
      }
      for (std::size_t k = 0; k < lineBytes; ++k) {
        sub[k] = static_cast<std::uint8_t>(line[k] - (k >= channels ? line[k - channels] : 0));
        up[k] = static_cast<std::uint8_t>(line[k] - (first ? 0 : above[k]));
      }
      const unsigned long costs[3] = {Cost(line), Cost(sub), Cost(up)};
      int best = 0;
      for (int f = 1; f < 3; ++f) {
        if (costs[f] < costs[best]) best = f;
      }
      const std::uint8_t type = static_cast<std::uint8_t>(best);
      deflated = idat.Put(std::span(&type, 1), false) && idat.Put(best == 0   ? line
                                                                  : best == 1 ? sub
                                                                              : up,
                                                                  false);
      std::swap(line, above);
      first = false;
    }
    return deflated;
  });
  if (!encoded) return false;
  if (!deflated || !idat.Put({}, true)) {
    why = platform::DescribeOutOfMemory();
    return false;
  }
  std::string tail;
  PutChunk(tail, "IEND", {});
  out.Write(std::as_bytes(std::span(tail)));
  out.End();
  return true;
}

bool PngFileIsCut(std::span<const std::byte> head, std::span<const std::byte> tail,
                  std::int64_t fileSize) {
  constexpr unsigned char kSignature[kPngHeadLooked] = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};
  constexpr unsigned char kEnd[kPngTailLooked] = {0,   0,   0,    0,    'I',  'E',
                                                  'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  // The signature, then IHDR: its length, type, 13 bytes and its check.
  constexpr std::int64_t kShortest = kPngHeadLooked + 4 + 4 + 13 + 4;
  for (std::size_t k = 0; k < std::min(head.size(), kPngHeadLooked); ++k) {
    if (std::to_integer<unsigned char>(head[k]) != kSignature[k]) return false;
  }
  if (fileSize < kShortest || tail.size() < kPngTailLooked) return true;
  for (std::size_t k = 0; k < kPngTailLooked; ++k) {
    if (std::to_integer<unsigned char>(tail[k]) != kEnd[k]) return true;
  }
  return false;
}

}  // namespace imgunpack::pack
