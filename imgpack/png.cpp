#include "imgpack/png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "imgpack/png_deflate.h"
#include "imgpack/png_layout.h"
#include "imgpack/workers.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

// Highest byte first, as PNG stores its numbers: 258 is appended as 00 00 01 02.
void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// A chunk: its length, type, data and the CRC of type and data.
void PutChunk(std::string& out, const char type[4], std::span<const std::uint8_t> data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  // `out` may already hold earlier chunks, so the start of the type is noted for the CRC, which
  // leaves the length out.
  const std::size_t typeAt = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  // The pointer is taken after both appends, since either may move the string's storage.
  const auto* crcFrom = reinterpret_cast<const Bytef*>(out.data() + typeAt);
  PutU32(out, static_cast<std::uint32_t>(
                  crc32(crc32(0, nullptr, 0), crcFrom, static_cast<uInt>(4 + data.size()))));
}

void PutU32(std::byte* at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<std::byte>(value >> (24 - 8 * k));
}

}  // namespace

void PngRowFilter(std::span<const std::uint8_t> row, std::span<const std::uint8_t> above,
                  std::size_t step, std::span<std::uint8_t> out) {
  const std::size_t n = row.size();
  const std::size_t first = std::min(step, n);  // the bytes with no pixel to their left
  const std::uint8_t* x = row.data();
  const std::uint8_t* b = above.empty() ? nullptr : above.data();
  // Each filter's cost, the sum of its bytes read as signed (the usual
  // guess of which compresses best), in one pass that stores nothing (the
  // loops without a branch, for the compiler to vectorise); then the
  // cheapest (the first of equals) written once. A row is at most 65535 x 4
  // bytes, so its cost fits in 32 bits.
  const auto magnitude = [](int v) {
    return static_cast<std::uint32_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
  };
  std::uint32_t none = 0, sub = 0, up = 0;
  for (std::size_t k = 0; k < first; ++k) none += magnitude(x[k]);
  sub = none;  // Sub leaves those bytes as they are
  for (std::size_t k = first; k < n; ++k) {
    none += magnitude(x[k]);
    sub += magnitude(x[k] - x[k - step]);
  }
  up = none;
  if (b != nullptr) {
    up = 0;
    for (std::size_t k = 0; k < n; ++k) up += magnitude(x[k] - b[k]);
  }
  std::uint8_t* to = out.data() + 1;
  if (sub < none && sub <= up) {
    out[0] = 1;
    std::copy(x, x + first, to);
    for (std::size_t k = first; k < n; ++k) to[k] = static_cast<std::uint8_t>(x[k] - x[k - step]);
  } else if (up < none && up < sub) {
    out[0] = 2;
    for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<std::uint8_t>(x[k] - b[k]);
  } else {
    out[0] = 0;
    std::copy(x, x + n, to);
  }
}

namespace {

// An IDAT chunk of the `size` bytes at `at + 8`: its length and type into
// the 8 bytes before them, its CRC into the 4 after.
void FrameChunk(std::uint8_t* at, const char type[4], std::size_t size) {
  auto* bytes = reinterpret_cast<std::byte*>(at);
  PutU32(bytes, static_cast<std::uint32_t>(size));
  std::memcpy(at + 4, type, 4);
  PutU32(bytes + 8 + size, static_cast<std::uint32_t>(
                               crc32(crc32(0, nullptr, 0), at + 4, static_cast<uInt>(4 + size))));
}

constexpr unsigned char kEndChunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

}  // namespace

std::string EncodePng(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                      TPngLevel level) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * 3) return {};
  const std::size_t rowBytes = std::size_t{width} * 3;
  // Each row is its filter's type byte, then the row filtered.
  std::vector<std::uint8_t> filtered((rowBytes + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::span<const std::uint8_t> row = rgb.subspan(y * rowBytes, rowBytes);
    PngRowFilter(row, y > 0 ? rgb.subspan((y - 1) * rowBytes, rowBytes) : rgb.first(0), 3,
                 std::span(filtered).subspan(y * (rowBytes + 1), rowBytes + 1));
  }
  const std::size_t bound = WholeBound(level, filtered.size());
  if (bound == 0) return {};

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32(header, width);
  PutU32(header, height);
  header +=
      std::string{'\x08', '\x02', '\0', '\0', '\0'};  // 8 bits, RGB, deflate, filters, no interlace
  PutChunk(out, "IHDR",
           std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
  const std::size_t idatAt = out.size();
  out.resize(idatAt + 8 + bound + 4);
  auto* idat = reinterpret_cast<std::uint8_t*>(out.data() + idatAt);
  const std::optional<std::size_t> packed =
      DeflateWhole(level, filtered, std::span(idat + 8, bound));
  if (!packed) return {};
  FrameChunk(idat, "IDAT", *packed);
  out.resize(idatAt + 8 + *packed + 4);
  out.append(reinterpret_cast<const char*>(kEndChunk), sizeof kEndChunk);
  return out;
}

namespace {

// The rows in blocks of about this many bytes: what is read at once.
constexpr std::size_t kRowBlockBytes = std::size_t{1} << 20;

// The image's rows of 5-5-5 pixels, read a block at a time.
class TRowBlocks {
 public:
  TRowBlocks(std::uint16_t width, std::uint16_t height, const TPixelRows& rows)
      : height_(height), rowBytes_(std::size_t{width} * 2), rows_(rows) {
    rowsAtOnce_ = std::max<std::size_t>(1, kRowBlockBytes / rowBytes_);
    block_.resize(std::min<std::size_t>(rowsAtOnce_, height) * rowBytes_);
  }
  // `take(row)` of each row in turn, each a span of the row's bytes; false
  // with `why` where a read fails.
  template <typename Take>
  bool Each(const Take& take, std::string& why) {
    for (std::size_t row = 0; row < height_;) {
      const std::size_t count = std::min<std::size_t>(rowsAtOnce_, height_ - row);
      const std::span<std::byte> got(block_.data(), count * rowBytes_);
      if (!rows_(row, got, why)) return false;
      take(std::span<const std::byte>(got));
      row += count;
    }
    return true;
  }
  std::size_t RowBytes() const { return rowBytes_; }

 private:
  std::size_t height_, rowBytes_, rowsAtOnce_;
  const TPixelRows& rows_;
  std::vector<std::byte> block_;
};

// What the workers of a large image's pieces share.
struct TPieces {
  std::uint16_t width, height;
  const TPngLayout& layout;
  const TPngRowPacker& packer;
  std::size_t pieceRows;
  TPngLevel level;
  std::size_t chunkRoom;  // the most bytes a piece's chunk (and IEND) takes
};

// What stops the pieces: a read that failed, or no memory for one.
struct TPieceReadFailed {
  std::string why;
};
struct TPieceHasNoMemory {};

// A worker's room for a piece: its rows read a block at a time, the rows
// packed (the one above and the one now), and the piece's filtered rows.
struct TPieceWorker {
  TPixelRows rows;
  std::vector<std::byte> block;
  std::vector<std::uint8_t> line, above, filtered;
};

// A piece made: its IDAT chunk (framed, except the last, whose Adler-32 is
// the whole stream's), its deflate data's size and its rows' Adler-32.
struct TPieceMade {
  std::vector<std::uint8_t> chunk;
  std::size_t size = 0;  // of the chunk's data, the zlib header included
  std::uint32_t adler = 1;
  std::size_t rowsBytes = 0;
};

// Piece k of `pieces` by `worker`: its rows, and the row above its first
// read again and packed for the first row's filter, as one thread would
// have it from the piece before.
void MakePiece(const TPieces& pieces, std::size_t k, TPieceWorker& worker, TPieceMade& made) {
  const TPngLayout& layout = pieces.layout;
  const std::size_t rowBytes = std::size_t{pieces.width} * 2;
  const std::size_t lineBytes = layout.RowBytes(pieces.width);
  const std::size_t filteredBytes = lineBytes + 1;
  const std::size_t first = k * pieces.pieceRows;
  const std::size_t end = std::min<std::size_t>(first + pieces.pieceRows, pieces.height);
  const std::size_t rowsAtOnce = std::max<std::size_t>(1, kRowBlockBytes / rowBytes);
  worker.block.resize(std::min(rowsAtOnce, end - first + 1) * rowBytes);
  worker.line.resize(lineBytes);
  worker.above.resize(lineBytes);
  worker.filtered.resize(pieces.pieceRows * filteredBytes);
  made.chunk.resize(pieces.chunkRoom);
  const std::size_t from = layout.filterRows && first > 0 ? first - 1 : first;
  std::uint8_t* to = worker.filtered.data();
  for (std::size_t row = from; row < end;) {
    const std::size_t count = std::min(rowsAtOnce, end - row);
    const std::span<std::byte> got(worker.block.data(), count * rowBytes);
    std::string why;
    if (!worker.rows(row, got, why)) throw TPieceReadFailed{std::move(why)};
    for (std::size_t r = 0; r < count; ++r, ++row) {
      const std::span<const std::byte> pixels = got.subspan(r * rowBytes, rowBytes);
      if (!layout.filterRows) {  // a palette's indexes: every row None
        to[0] = 0;
        pieces.packer.Pack(pixels, std::span(to + 1, lineBytes));
        to += filteredBytes;
        continue;
      }
      if (row < first) {  // the row above the piece
        pieces.packer.Pack(pixels, worker.above);
        continue;
      }
      pieces.packer.Pack(pixels, worker.line);
      PngRowFilter(worker.line,
                   row == 0 ? std::span<const std::uint8_t>() : std::span(worker.above),
                   layout.FilterStep(), std::span(to, filteredBytes));
      std::swap(worker.line, worker.above);
      to += filteredBytes;
    }
  }
  const bool last = end == pieces.height;
  const std::size_t headAt = k == 0 ? 2 : 0;
  made.rowsBytes = (end - first) * filteredBytes;
  const std::optional<TDeflatedPiece> deflated =
      DeflatePiece(pieces.level, std::span(worker.filtered.data(), made.rowsBytes), last,
                   std::span(made.chunk.data() + 8 + headAt, PieceBound(made.rowsBytes)));
  if (!deflated) throw TPieceHasNoMemory{};
  if (headAt != 0) {
    PutZlibHeader(pieces.level, std::span<std::uint8_t, 2>(made.chunk.data() + 8, 2));
  }
  made.size = headAt + deflated->size;
  made.adler = deflated->adler;
  if (!last) FrameChunk(made.chunk.data(), "IDAT", made.size);
}

// The pieces after the head, made by options.workers at once and written
// in order by this thread, as EncodeImagePng's one thread writes them.
bool EncodePiecesAtOnce(const TPieces& pieces, const TPixelRows& rows, const TPngOptions& options,
                        TBmpSink& out, std::string& why) {
  const std::size_t count = (pieces.height + pieces.pieceRows - 1) / pieces.pieceRows;
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(options.workers, count));
  // Without a reader for each worker, the encoder's rows, one worker at a
  // time.
  std::mutex rowsHeld;
  const TPixelRows heldRows = [&](std::size_t first, std::span<std::byte> bytes,
                                  std::string& failed) {
    const std::lock_guard lock(rowsHeld);
    return rows(first, bytes, failed);
  };
  std::vector<TPieceWorker> each(workers);
  for (unsigned w = 0; w < workers; ++w) {
    each[w].rows = options.rowsOfWorker ? options.rowsOfWorker(w) : heldRows;
  }
  // Piece k is taken only once those before k - ahead are written, or being
  // written: ahead + 1 places hold every piece in flight.
  const std::size_t ahead = kPngPiecesAheadPerWorker * workers;
  std::vector<TPieceMade> made(ahead + 1);
  std::uint32_t adler = 1;
  try {
    TInOrder order;
    order.Run(
        workers, count, ahead,
        [&](std::size_t k, unsigned w) {
          MakePiece(pieces, k, each[w], made[k % made.size()]);
          return true;
        },
        [&](std::size_t k) {
          TPieceMade& piece = made[k % made.size()];
          adler = CombineAdler(adler, piece.adler, piece.rowsBytes);
          std::size_t written = 8 + piece.size + 4;
          if (k + 1 == count) {
            PutU32(reinterpret_cast<std::byte*>(piece.chunk.data() + 8 + piece.size), adler);
            FrameChunk(piece.chunk.data(), "IDAT", piece.size + 4);
            written += 4;
            std::memcpy(piece.chunk.data() + written, kEndChunk, sizeof kEndChunk);
            written += sizeof kEndChunk;
          }
          out.Write(std::as_bytes(std::span(piece.chunk.data(), written)));
        });
  } catch (const TPieceReadFailed& failed) {
    why = failed.why;
    return false;
  } catch (const TPieceHasNoMemory&) {
    why = platform::DescribeOutOfMemory(false);
    return false;
  } catch (const std::bad_alloc&) {
    why = platform::DescribeOutOfMemory(false);
    return false;
  }
  out.End();
  return true;
}

// IHDR's data, and the chunks that go with the layout, after the signature.
std::string HeadOf(std::uint16_t width, std::uint16_t height, const TPngLayout& layout) {
  std::string head = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32(header, width);
  PutU32(header, height);
  // Its bit depth and colour type; deflate, the filters, no interlace.
  header += std::string{static_cast<char>(layout.bitDepth), static_cast<char>(layout.colourType),
                        '\0', '\0', '\0'};
  PutChunk(head, "IHDR",
           std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
  if (!layout.significant.empty()) PutChunk(head, "sBIT", layout.significant);
  if (!layout.palette.empty()) PutChunk(head, "PLTE", layout.palette);
  if (!layout.alphas.empty()) PutChunk(head, "tRNS", layout.alphas);
  return head;
}

}  // namespace

bool EncodeImagePng(std::uint16_t width, std::uint16_t height, const TPixelRows& rows,
                    TBmpSink& out, std::string& why, const TPngOptions& options) {
  if (width == 0 || height == 0) {
    out.Begin();
    out.End();
    return true;
  }
  TRowBlocks blocks(width, height, rows);
  // The layout first, from every pixel.
  TPngLayoutChooser chooser(width);
  if (!blocks.Each([&](std::span<const std::byte> got) { chooser.AddRows(got); }, why)) {
    return false;
  }
  const TPngLayout layout = chooser.Choose();
  const TPngRowPacker packer(layout, width);
  const std::size_t lineBytes = layout.RowBytes(width);
  const std::size_t filteredBytes = lineBytes + 1;
  const std::string head = HeadOf(width, height, layout);

  // Each row packed, then filtered against the one above into `to`.
  std::vector<std::uint8_t> line(lineBytes), above(lineBytes);
  bool first = true;
  const auto encodeRow = [&](std::span<const std::byte> row, std::uint8_t* to) {
    if (!layout.filterRows) {  // a palette's indexes: every row None
      to[0] = 0;
      packer.Pack(row, std::span(to + 1, lineBytes));
      return;
    }
    packer.Pack(row, line);
    PngRowFilter(line, first ? std::span<const std::uint8_t>() : std::span(above),
                 layout.FilterStep(), std::span(to, filteredBytes));
    std::swap(line, above);
    first = false;
  };
  const auto eachRow = [&](const auto& take) {
    return blocks.Each(
        [&](std::span<const std::byte> got) {
          for (std::size_t at = 0; at < got.size(); at += blocks.RowBytes()) {
            take(got.subspan(at, blocks.RowBytes()));
          }
        },
        why);
  };
  const auto noMemory = [&](bool nothingBegun) {
    why = platform::DescribeOutOfMemory(nothingBegun);
    return false;
  };

  const std::size_t imageBytes = filteredBytes * height;
  if (imageBytes <= options.wholeBytes) {
    // Whole: the file in one buffer, its head, IDAT and IEND, and the
    // filtered rows after them.
    const std::size_t bound = WholeBound(options.level, imageBytes);
    if (bound == 0) return noMemory(true);
    const std::size_t idatAt = head.size();
    const std::size_t rowsAt = idatAt + 8 + bound + 4 + sizeof kEndChunk;
    const std::span<std::byte> buffer = out.Buffer(rowsAt + imageBytes);
    if (buffer.size() < rowsAt + imageBytes) return noMemory(true);
    auto* file = reinterpret_cast<std::uint8_t*>(buffer.data());
    std::uint8_t* to = file + rowsAt;
    if (!eachRow([&](std::span<const std::byte> row) {
          encodeRow(row, to);
          to += filteredBytes;
        })) {
      return false;
    }
    const std::optional<std::size_t> packed = DeflateWhole(
        options.level, std::span(file + rowsAt, imageBytes), std::span(file + idatAt + 8, bound));
    if (!packed) return noMemory(true);
    std::memcpy(file, head.data(), head.size());
    FrameChunk(file + idatAt, "IDAT", *packed);
    std::memcpy(file + idatAt + 8 + *packed + 4, kEndChunk, sizeof kEndChunk);
    out.Begin();
    out.Write(buffer.first(idatAt + 8 + *packed + 4 + sizeof kEndChunk));
    out.End();
    return true;
  }

  // In pieces of whole rows, an IDAT chunk each: the first starts with the
  // zlib stream's header, the last ends with its Adler-32, then IEND.
  const std::size_t pieceRows = std::max<std::size_t>(1, options.pieceBytes / filteredBytes);
  const std::size_t pieceBytes = pieceRows * filteredBytes;
  const std::size_t chunkRoom = 8 + 2 + PieceBound(pieceBytes) + 4 + 4 + sizeof kEndChunk;
  if (options.workers > 1 && height > pieceRows) {
    const TPieces pieces{width, height, layout, packer, pieceRows, options.level, chunkRoom};
    out.Begin();
    out.Write(std::as_bytes(std::span(head)));
    return EncodePiecesAtOnce(pieces, rows, options, out, why);
  }
  const std::span<std::byte> buffer = out.Buffer(pieceBytes + chunkRoom);
  if (buffer.size() < pieceBytes + chunkRoom) return noMemory(true);
  auto* piece = reinterpret_cast<std::uint8_t*>(buffer.data());
  std::uint8_t* chunk = piece + pieceBytes;
  out.Begin();
  out.Write(std::as_bytes(std::span(head)));
  std::size_t rowsIn = 0, rowsDone = 0;
  std::uint32_t adler = 1;
  bool deflated = true;
  const bool encoded = eachRow([&](std::span<const std::byte> row) {
    if (!deflated) return;
    encodeRow(row, piece + rowsIn * filteredBytes);
    ++rowsIn;
    ++rowsDone;
    const bool last = rowsDone == height;
    if (rowsIn < pieceRows && !last) return;
    const std::size_t rowsBytes = rowsIn * filteredBytes;
    const std::size_t headAt = rowsDone == rowsIn ? 2 : 0;  // the first piece's
    const std::optional<TDeflatedPiece> made =
        DeflatePiece(options.level, std::span(piece, rowsBytes), last,
                     std::span(chunk + 8 + headAt, PieceBound(rowsBytes)));
    if (!made) {
      deflated = false;
      return;
    }
    if (headAt != 0) PutZlibHeader(options.level, std::span<std::uint8_t, 2>(chunk + 8, 2));
    adler = CombineAdler(adler, made->adler, rowsBytes);
    std::size_t size = headAt + made->size;
    if (last) {
      PutU32(reinterpret_cast<std::byte*>(chunk + 8 + size), adler);
      size += 4;
    }
    FrameChunk(chunk, "IDAT", size);
    std::size_t written = 8 + size + 4;
    if (last) {
      std::memcpy(chunk + written, kEndChunk, sizeof kEndChunk);
      written += sizeof kEndChunk;
    }
    out.Write(std::as_bytes(std::span(chunk, written)));
    rowsIn = 0;
  });
  if (!encoded) return false;
  if (!deflated) return noMemory(false);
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
