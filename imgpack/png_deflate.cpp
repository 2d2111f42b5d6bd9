#include "imgpack/png_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

namespace imgunpack::pack {
namespace {

// The levels of libdeflate (the whole images) and of zlib (the pieces) for
// fast, balanced and small. On the drawn bench datasets (screens, sprites,
// icons16) libdeflate's 1 to 3 are no faster than 4 and make larger files
// (screens 13 % larger at 1); 7 is the first whose screens are no larger
// than zlib's default 6 makes them, what image editors save at, and 8
// already takes twice its time; 11 makes screens 16 % smaller than 7 at
// about 28 times its time, where 10 is no smaller than 9 on sprites and 12
// doubles 11's time again. zlib's 1, 6 and 9 are its fastest, its default
// and its smallest.
constexpr int kWholeLevels[3] = {4, 7, 11};
constexpr int kPieceLevels[3] = {1, 6, 9};

int Index(TPngLevel level) { return static_cast<int>(level); }

struct TFreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* PngCompressor(TPngLevel level) {
  // A compressor is costly to make (its tables, up to a megabyte at the
  // higher levels) beside a small image's compression: one a thread and
  // level, made when first asked for.
  thread_local std::unique_ptr<libdeflate_compressor, TFreeCompressor> compressors[3];
  auto& compressor = compressors[Index(level)];
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(kWholeLevels[Index(level)]));
  return compressor.get();
}

}  // namespace

std::size_t WholeBound(TPngLevel level, std::size_t size) {
  libdeflate_compressor* compressor = PngCompressor(level);
  return compressor != nullptr ? libdeflate_zlib_compress_bound(compressor, size) : 0;
}

std::optional<std::size_t> DeflateWhole(TPngLevel level, std::span<const std::uint8_t> data,
                                        std::span<std::uint8_t> out) {
  libdeflate_compressor* compressor = PngCompressor(level);
  if (compressor == nullptr) return std::nullopt;
  const std::size_t made =
      libdeflate_zlib_compress(compressor, data.data(), data.size(), out.data(), out.size());
  if (made == 0) return std::nullopt;
  return made;
}

// compressBound's, less the zlib header and trailer it counts, with room for
// the empty stored block a full flush may end in.
std::size_t PieceBound(std::size_t size) {
  return size + (size >> 12) + (size >> 14) + (size >> 25) + 13 + 16;
}

std::optional<TDeflatedPiece> DeflatePiece(TPngLevel level, std::span<const std::uint8_t> rows,
                                           bool last, std::span<std::uint8_t> out) {
  z_stream stream{};
  // Raw deflate (no header, no trailer: the stream's are the writer's).
  if (deflateInit2(&stream, kPieceLevels[Index(level)], Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  stream.next_in = const_cast<Bytef*>(rows.data());
  stream.avail_in = static_cast<uInt>(rows.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
  // All of it in one call: the output has room for the most it can be.
  const bool done = last ? result == Z_STREAM_END
                         : result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0;
  const std::size_t size = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (!done) return std::nullopt;
  const auto adler = static_cast<std::uint32_t>(
      adler32(adler32(0, nullptr, 0), rows.data(), static_cast<uInt>(rows.size())));
  return TDeflatedPiece{size, adler};
}

std::uint32_t CombineAdler(std::uint32_t before, std::uint32_t piece, std::size_t pieceSize) {
  return static_cast<std::uint32_t>(
      adler32_combine(before, piece, static_cast<z_off_t>(pieceSize)));
}

void PutZlibHeader(TPngLevel level, std::span<std::uint8_t, 2> out) {
  // Deflate with a 32 KiB window; the level's hint (FLEVEL), then the check
  // bits that make the two bytes a multiple of 31.
  const int zlibLevel = kPieceLevels[Index(level)];
  const unsigned hint = zlibLevel < 2 ? 0 : zlibLevel < 6 ? 1 : zlibLevel == 6 ? 2 : 3;
  const unsigned head = 0x78U << 8 | hint << 6;
  out[0] = 0x78;
  out[1] = static_cast<std::uint8_t>((hint << 6) + (31 - head % 31) % 31);
}

}  // namespace imgunpack::pack
