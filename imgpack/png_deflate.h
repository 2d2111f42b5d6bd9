// The compression of a PNG file's image data: its filtered rows made one
// zlib stream, at one of three levels. An image that fits in memory is
// compressed whole by libdeflate; a larger one is compressed in pieces of
// whole rows, each a run of deflate blocks that ends on a byte (a full
// flush), which made one after the other are the stream's deflate data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "imgpack/png_level.h"

namespace imgunpack::pack {

// The most bytes DeflateWhole makes of `size` bytes; 0 where there is no
// memory for the compressor (libdeflate's of the level, made once for each
// thread and kept for its next image).
std::size_t WholeBound(TPngLevel level, std::size_t size);
// `data` as one zlib stream into `out` (WholeBound bytes at least): the
// bytes made, or nothing where there is no memory.
std::optional<std::size_t> DeflateWhole(TPngLevel level, std::span<const std::uint8_t> data,
                                        std::span<std::uint8_t> out);

// One piece of the stream: the deflate blocks of its rows, and their
// Adler-32 (of the rows, alone), to be combined with the pieces' before it.
struct TDeflatedPiece {
  std::size_t size = 0;
  std::uint32_t adler = 1;
};
// The most bytes DeflatePiece makes of `size` bytes.
std::size_t PieceBound(std::size_t size);
// The piece of `rows` into `out` (PieceBound bytes at least), on its own:
// it looks at no other piece, so that pieces can be made in any order. The
// last piece ends the deflate data (its final block); the others end in a
// full flush. Nothing where zlib has no memory.
std::optional<TDeflatedPiece> DeflatePiece(TPngLevel level, std::span<const std::uint8_t> rows,
                                           bool last, std::span<std::uint8_t> out);
// The Adler-32 of the bytes of `before` then `piece` (of `pieceSize` bytes).
std::uint32_t CombineAdler(std::uint32_t before, std::uint32_t piece, std::size_t pieceSize);
// The two bytes that start the zlib stream of pieces at `level`.
void PutZlibHeader(TPngLevel level, std::span<std::uint8_t, 2> out);

}  // namespace imgunpack::pack
