// PNG files: 8-bit RGB images, what a page shows as a thumbnail; and an
// archive's image as a PNG file, its rows streamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "bmp/bmp_encoder.h"
#include "imgpack/png_level.h"

namespace imgunpack::pack {

// The PNG file of a width x height image whose pixels are `rgb`: rows top
// first, three bytes a pixel (red, green, blue), no gaps. Each row is
// filtered the way that makes it smallest to compress (PngRowFilter).
// Empty when there is no memory or the image has no pixels.
std::string EncodePng(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                      TPngLevel level = TPngLevel::kFast);

// The filter of a packed scanline `row` (`above` the one before it, empty
// for the first) whose bytes compress best by a cheap guess, the smallest
// sum of the filtered bytes read as signed, of None, Sub and Up: its type
// byte, then the row filtered, into `out` (one byte more than the row).
// `step` is the filters' bytes per pixel.
void PngRowFilter(std::span<const std::uint8_t> row, std::span<const std::uint8_t> above,
                  std::size_t step, std::span<std::uint8_t> out);

// How an image's data is compressed: the level, and up to how many bytes of
// filtered rows are compressed whole, at once (by libdeflate); a larger
// image is compressed in pieces of whole rows of about kPngPieceBytes each.
// The whole image is held twice over (its filtered rows, then compressed),
// so the cap bounds a worker's memory: 8 MiB holds a 1920 x 1080 image in
// RGB, or 1440 x 1440 in RGBA, what most archives' images are at most.
inline constexpr std::size_t kPngWholeBytes = std::size_t{8} << 20;
inline constexpr std::size_t kPngPieceBytes = std::size_t{1} << 20;
// Rows of an image's 5-5-5 pixels (two bytes each, little-endian, top row
// first): `out.size()` bytes from row `first` on, whole rows. False with
// `why` when they cannot be read.
using TPixelRows =
    std::function<bool(std::size_t first, std::span<std::byte> out, std::string& why)>;
// The rows worker `worker` of the pieces reads, while the other workers
// read theirs (a reader of its own each); made on the calling thread, once
// for each worker, before any piece.
using TRowsOfWorker = std::function<TPixelRows(unsigned worker)>;

// `workers` (more than one) filter and compress the pieces of a large image
// at once, each piece with the row above it read again, so that the file is
// byte for byte the one a single thread makes; the pieces are written in
// order by the calling thread. Each worker reads its rows through
// `rowsOfWorker`, or where that is empty through the encoder's own rows, one
// worker at a time.
struct TPngOptions {
  TPngLevel level = TPngLevel::kBalanced;
  std::size_t wholeBytes = kPngWholeBytes;
  std::size_t pieceBytes = kPngPieceBytes;
  unsigned workers = 1;
  TRowsOfWorker rowsOfWorker = {};
};
// Pieces made ahead of the one the calling thread writes next, for each
// worker: one being compressed and one done while the pieces before it
// are written, so a worker seldom waits on the writes; a piece slower than
// the others holds at most this many of each worker's behind it.
inline constexpr std::size_t kPngPiecesAheadPerWorker = 2;

// The PNG file of a width x height image of 5-5-5 pixels, written to `out`
// a piece at a time, never held whole, in the layout its pixels choose
// (TPngLayoutChooser, imgpack/png_layout.h: a palette, grey, RGB or RGBA,
// every 16-bit value kept, bit 15 as alpha kAlphaOfBit15). Rows are read
// twice: first for the layout, then to encode. Filtered rows of up to
// `options.wholeBytes` are compressed whole, in one IDAT chunk, and the file
// written at once; a larger image in pieces of whole rows, an IDAT chunk
// each, written as they are made. An image with no pixels is a file of no
// bytes.
//
// False with `why` when rows cannot be read, or the sink's buffer or the
// compressor has no memory, with the sink begun or not; the sink's own
// failures are the sink's to tell.
inline constexpr std::uint8_t kAlphaOfBit15 = 254;
bool EncodeImagePng(std::uint16_t width, std::uint16_t height, const TPixelRows& rows,
                    TBmpSink& out, std::string& why, const TPngOptions& options = {});

// Whether a file of `fileSize` bytes that starts with `head` (its first
// kPngHeadLooked bytes, or all of a shorter file) and ends with `tail` (its
// last kPngTailLooked bytes, where it has that many) is a PNG cut short: it
// starts as a PNG does but is too short to hold its signature and IHDR
// chunk, or does not end with the IEND chunk that closes every PNG. A file
// that does not start so is no PNG, says nothing and is not cut.
inline constexpr std::size_t kPngHeadLooked = 8;
inline constexpr std::size_t kPngTailLooked = 12;
bool PngFileIsCut(std::span<const std::byte> head, std::span<const std::byte> tail,
                  std::int64_t fileSize);

}  // namespace imgunpack::pack
