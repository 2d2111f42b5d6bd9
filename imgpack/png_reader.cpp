#include "imgpack/png_reader.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "bmp/bmp_encoder.h"
#include "imgpack/png_convert.h"
#include "imgpack/png_state.h"

namespace imgunpack::pack {
namespace {

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<TState*>(png_get_error_ptr(png));
  if (state->failure.empty()) state->failure = message != nullptr ? message : "not a valid PNG";
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// The largest block the file is read in.
constexpr std::size_t kBlock = std::size_t{1} << 18;

// The next block of the file, from where the last one ended: no more than
// the file's size says is left, so the end of the file costs no read of
// its own (a file that grew since is read on, a block at a time).
platform::TIoError ReadBlock(TState& s) {
  const std::int64_t left = s.fileSize - s.at;
  const std::size_t want =
      left > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(left, std::int64_t(s.aheadSize)))
               : s.aheadSize;
  std::size_t got = 0;
  const platform::TIoError code =
      platform::ReadAt(*s.file, std::span(s.readAhead.get(), want), s.at, got);
  s.aheadFrom = s.at;
  s.aheadAt = 0;
  s.aheadLength = code == 0 ? got : 0;
  s.at += static_cast<std::int64_t>(s.aheadLength);
  return code;
}

// The file's bytes, for libpng, through a block read ahead.
void ReadData(png_structp png, png_bytep out, size_t length) {
  auto* state = static_cast<TState*>(png_get_io_ptr(png));
  while (length > 0) {
    if (state->aheadAt == state->aheadLength) {
      const platform::TIoError code = ReadBlock(*state);
      if (code != 0) {
        state->failure = "the file cannot be read: " + platform::DescribeIoError(code);
        png_error(png, nullptr);
      }
      if (state->aheadLength == 0) png_error(png, "the file ends before its image does");
    }
    const std::size_t take = std::min(length, state->aheadLength - state->aheadAt);
    std::memcpy(out, state->readAhead.get() + state->aheadAt, take);
    state->aheadAt += take;
    out += take;
    length -= take;
  }
}

// The header and the chunks up to the pixels. Nothing libpng holds yet is
// sized by what the header claims: that comes with png_read_update_info,
// after the claims are checked.
bool ReadHeader(TState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_user_limits(s.png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_chunk_cache_max(s.png, 128);
  png_set_chunk_malloc_max(s.png, std::size_t{8} << 20);
  png_set_crc_action(s.png, PNG_CRC_DEFAULT, PNG_CRC_DEFAULT);
  png_read_info(s.png, s.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(s.png, s.info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  s.width = width;
  s.height = height;
  s.fileDepth = depth;
  s.colour = colour;
  s.interlaced = interlace == PNG_INTERLACE_ADAM7;
  png_colorp palette = nullptr;
  if (png_get_PLTE(s.png, s.info, &palette, &s.paletteSize) == 0) s.paletteSize = 0;
  s.paletteSize = std::clamp(s.paletteSize, 0, 256);
  std::fill(std::begin(s.paletteAlpha), std::end(s.paletteAlpha), std::uint8_t{0xFF});
  for (int k = 0; k < s.paletteSize; ++k) {
    s.paletteRgb[k][0] = palette[k].red;
    s.paletteRgb[k][1] = palette[k].green;
    s.paletteRgb[k][2] = palette[k].blue;
  }
  png_bytep alphas = nullptr;
  int alphaCount = 0;
  if (colour == PNG_COLOR_TYPE_PALETTE &&
      png_get_tRNS(s.png, s.info, &alphas, &alphaCount, nullptr) != 0 && alphas != nullptr) {
    std::copy_n(alphas, std::clamp(alphaCount, 0, 256), s.paletteAlpha);
    s.transparencyKept = true;
  }
  png_color_8p significant = nullptr;
  if (png_get_sBIT(s.png, s.info, &significant) != 0 && significant != nullptr) {
    const bool gray = (colour & PNG_COLOR_MASK_COLOR) == 0;
    const auto small = [](png_byte bits) { return bits > 0 && bits <= 5; };
    s.topBits =
        gray ? small(significant->gray)
             : small(significant->red) && small(significant->green) && small(significant->blue);
  }
  return true;
}

// The transformations to 8- or 16-bit gray, gray and alpha, RGB or RGBA;
// libpng takes its row buffers here.
bool StartRows(TState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  if (s.colour == PNG_COLOR_TYPE_PALETTE) {
    if (s.fileDepth < 8) png_set_packing(s.png);  // an index a byte
  } else {
    if (s.colour == PNG_COLOR_TYPE_GRAY && s.fileDepth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
    if (png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(s.png);
  }
  png_read_update_info(s.png, s.info);
  s.depth = png_get_bit_depth(s.png, s.info);
  s.channels = png_get_channels(s.png, s.info);
  return true;
}

// Rows of a plain image, one after the other.
bool ReadPlainRows(TState& s, std::uint32_t count, std::byte* out) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  for (std::uint32_t r = 0; r < count; ++r) {
    png_read_row(s.png, s.row.data(), nullptr);
    if (!Convert(s, s.row.data(), s.width, s.values.data(), 1)) return false;
    PutLittleEndian(s.values.data(), s.width, out + std::size_t{r} * s.width * 2);
  }
  return true;
}

// The seven passes of an Adam7 image, each pixel put where it goes in the
// frame.
bool ReadInterlaced(TState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  for (int pass = 0; pass < 7; ++pass) {
    const png_uint_32 columns = PNG_PASS_COLS(s.width, pass);
    const png_uint_32 rows = PNG_PASS_ROWS(s.height, pass);
    if (columns == 0 || rows == 0) continue;
    for (png_uint_32 r = 0; r < rows; ++r) {
      png_read_row(s.png, s.row.data(), nullptr);
      const std::size_t y = PNG_PASS_START_ROW(pass) + (std::size_t{r} << PNG_PASS_ROW_SHIFT(pass));
      if (!Convert(s, s.row.data(), columns, s.frame.get() + y * s.width + PNG_PASS_START_COL(pass),
                   std::size_t{1} << PNG_PASS_COL_SHIFT(pass))) {
        return false;
      }
    }
  }
  return true;
}

bool ReadEnd(TState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_read_end(s.png, nullptr);
  return true;
}

// Why the rows' read failed: libpng's words, or an index past the palette.
std::string RowsFailure(const TState& s) {
  if (s.badIndex < 0) return s.failure;
  return "a pixel's palette index, " + std::to_string(s.badIndex) +
         ", is past the end of its palette of " + std::to_string(s.paletteSize) + " colours";
}

// What the chunk list says, walked by the chunks' headers alone (their
// data skipped): the bytes of image data the IDAT chunks hold, the
// lengths of the first PLTE and tRNS (-1 where there is none), and whether
// that tRNS lies outside the PLTE and the image data, where libpng drops it
// as out of place. The walk
// stops at IEND, at the end of the file, or at a length no PNG may have; a
// chunk list broken in any way is libpng's to refuse as it reads it.
struct TChunkFacts {
  std::uint64_t imageData = 0;
  std::int64_t palette = -1;
  std::int64_t transparency = -1;
  bool transparencyOutOfPlace = false;
};

bool WalkChunks(const TState& s, TChunkFacts& facts, std::string& why) {
  // Headers are read through a block, so a file of many small chunks costs
  // one read a block, and one of large chunks one read a chunk; the block
  // libpng reads from is read from first, a small file's whole.
  std::vector<std::byte> own;
  const std::byte* block = s.readAhead.get();
  std::int64_t blockAt = s.aheadFrom;
  std::size_t blockLength = s.aheadLength;
  const std::int64_t fileSize = s.fileSize;
  constexpr std::int64_t kSignature = 8, kHeader = 8, kCrc = 4;
  bool sawImage = false;  // an IDAT, of any length, came before
  for (std::int64_t at = kSignature; at + kHeader <= fileSize;) {
    if (at < blockAt || at + kHeader > blockAt + static_cast<std::int64_t>(blockLength)) {
      own.resize(64 * 1024);
      const platform::TIoError code = platform::ReadAt(*s.file, std::span(own), at, blockLength);
      if (code != 0) {
        why = "the file cannot be read: " + platform::DescribeIoError(code);
        return false;
      }
      block = own.data();
      blockAt = at;
      if (blockLength < kHeader) break;
    }
    const auto* head = reinterpret_cast<const unsigned char*>(block + (at - blockAt));
    const std::uint32_t length = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 |
                                 std::uint32_t{head[2]} << 8 | head[3];
    if (length > 0x7FFFFFFF) break;
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IEND") break;
    const std::int64_t data = at + kHeader;
    if (type == "IDAT") {
      facts.imageData +=
          static_cast<std::uint64_t>(std::min<std::int64_t>(length, fileSize - data));
    }
    if (type == "PLTE" && facts.palette < 0) facts.palette = length;
    if (type == "tRNS" && facts.transparency < 0) {
      facts.transparency = length;
      facts.transparencyOutOfPlace = facts.palette < 0 || sawImage;
    }
    if (type == "IDAT") sawImage = true;
    at = data + length + kCrc;
  }
  return true;
}

// The bytes of image data the header's image is before it is compressed,
// at the file's own depth and colour type: a filter byte and the packed
// samples a row, of each of Adam7's seven passes where it is interlaced.
std::uint64_t RawImageBytes(const TState& s) {
  int samples = 1;
  if (s.colour == PNG_COLOR_TYPE_RGB) samples = 3;
  if (s.colour == PNG_COLOR_TYPE_GRAY_ALPHA) samples = 2;
  if (s.colour == PNG_COLOR_TYPE_RGB_ALPHA) samples = 4;
  const auto bits = static_cast<std::uint64_t>(samples) * static_cast<std::uint64_t>(s.fileDepth);
  const auto rows = [&](std::uint64_t columns, std::uint64_t count) {
    return columns == 0 ? 0 : count * (1 + (columns * bits + 7) / 8);
  };
  if (!s.interlaced) return rows(s.width, s.height);
  std::uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) {
    total += rows(PNG_PASS_COLS(s.width, pass), PNG_PASS_ROWS(s.height, pass));
  }
  return total;
}

// The file's first block, read once for its signature and for libpng: the
// whole of a file up to a block's size. False where it cannot be read.
bool ReadFirstBlock(TState& s, platform::TFile& file, std::int64_t fileSize,
                    platform::TIoError& code) {
  s.file = &file;
  s.fileSize = fileSize;
  s.at = 0;
  s.loaded = true;
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize, 0));
  s.aheadSize = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 64, kBlock));
  s.readAhead = std::make_unique_for_overwrite<std::byte[]>(s.aheadSize);
  code = ReadBlock(s);
  return code == 0;
}

}  // namespace

bool IsPngSignature(std::span<const std::byte> head) {
  return head.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(head.data()), 0, 8) == 0;
}

TPngSource::TPngSource() : state_(std::make_unique<TState>()) {}

TPngSource::~TPngSource() {
  if (state_->png != nullptr) png_destroy_read_struct(&state_->png, &state_->info, nullptr);
}

std::uint16_t TPngSource::Width() const { return static_cast<std::uint16_t>(state_->width); }
std::uint16_t TPngSource::Height() const { return static_cast<std::uint16_t>(state_->height); }

bool TPngSource::IsPng(platform::TFile& file, std::int64_t fileSize) {
  TState& s = *state_;
  platform::TIoError code = 0;
  if (!ReadFirstBlock(s, file, fileSize, code)) return false;
  return IsPngSignature(std::span(s.readAhead.get(), std::min<std::size_t>(s.aheadLength, 8)));
}

bool TPngSource::Open(platform::TFile& file, std::int64_t fileSize, std::string& why) {
  TState& s = *state_;
  if (platform::TIoError code = 0; !s.loaded && !ReadFirstBlock(s, file, fileSize, code)) {
    why = "the file cannot be read: " + platform::DescribeIoError(code);
    return false;
  }
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, OnError, OnWarning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.png == nullptr || s.info == nullptr) {
    why = platform::DescribeOutOfMemory();
    return false;
  }
  png_set_read_fn(s.png, &s, ReadData);
  if (!ReadHeader(s)) {
    why = s.failure;
    return false;
  }
  MakePaletteValues(s);
  // What the header claims is checked before anything is sized by it.
  const std::string size = std::to_string(s.width) + " x " + std::to_string(s.height);
  if (s.width > 65535 || s.height > 65535) {
    why = "a size of " + size + " is not supported (at most 65535 x 65535)";
    return false;
  }
  // What imgunpack could not write back out, as a BMP file of that size
  // cannot be stated (a BMP given is never so large).
  if (!BmpSizeFits(Width(), Height())) {
    why = "a size of " + size + " is too large for the BMP file imgunpack would write of it";
    return false;
  }
  TChunkFacts facts;
  if (!WalkChunks(s, facts, why)) return false;
  // Deflate makes at most 1,032 bytes of 1 (a 258-byte match in 2 bits), so
  // image data that small for what the header claims is cut short or lying,
  // and gets no memory; what is taken is bounded by the data there is.
  if ((RawImageBytes(s) + 1031) / 1032 > facts.imageData) {
    why = "the file is too small for the image it claims (" + size + ")";
    return false;
  }
  // libpng drops a palette image's tRNS with a warning, and with it every
  // pixel's transparency, where it is longer than the palette libpng keeps
  // (no more colours than the depth can index), out of place, or fails its
  // CRC check. An empty one says nothing to lose.
  if (s.colour == PNG_COLOR_TYPE_PALETTE && facts.transparency > 0 && !s.transparencyKept) {
    const std::int64_t indexable = std::int64_t{1} << s.fileDepth;
    if (facts.transparency > s.paletteSize) {
      why = "its transparency (tRNS) has " + std::to_string(facts.transparency) +
            " entries, more than the " + std::to_string(s.paletteSize) + " colours " +
            (facts.palette / 3 > indexable && s.paletteSize == indexable
                 ? std::to_string(s.fileDepth) + " bits a pixel can index"
                 : std::string("of its palette"));
    } else if (facts.transparencyOutOfPlace) {
      why = "its transparency (tRNS) is out of place (it belongs after PLTE, before IDAT)";
    } else {
      why = "its transparency (tRNS) fails its CRC check";
    }
    return false;
  }
  if (!StartRows(s)) {
    why = s.failure;
    return false;
  }
  const std::size_t rowBytes = std::size_t{s.width} * static_cast<std::size_t>(s.channels) *
                               static_cast<std::size_t>(s.depth / 8);
  // An interlaced image is needed whole before its first row is, held as
  // 5-5-5 values.
  try {
    s.row.resize(rowBytes);
    if (!s.interlaced) s.values.resize(s.width);
    if (s.interlaced) s.frame.reset(new std::uint16_t[std::size_t{s.width} * s.height]);
  } catch (const std::bad_alloc&) {
    why = platform::DescribeOutOfMemory();
    return false;
  }
  return true;
}

bool TPngSource::ReadRows(platform::TFile&, std::uint32_t first, std::uint32_t count,
                          std::span<std::byte> out, std::string& why) {
  TState& s = *state_;
  if (count == 0) return true;
  if (first != s.rowsRead || out.size() != std::size_t{count} * s.width * 2) {
    why = "rows of a PNG are read once, in order";
    return false;
  }
  if (s.interlaced) {
    if (s.rowsRead == 0 && !ReadInterlaced(s)) {
      why = RowsFailure(s);
      return false;
    }
    PutLittleEndian(s.frame.get() + std::size_t{first} * s.width, std::size_t{count} * s.width,
                    out.data());
  } else if (!ReadPlainRows(s, count, out.data())) {
    why = RowsFailure(s);
    return false;
  }
  s.rowsRead += count;
  if (s.rowsRead == s.height && !ReadEnd(s)) {
    why = s.failure;
    return false;
  }
  return true;
}

}  // namespace imgunpack::pack
