// The packer's PNG reader on files built here, each with the flaw it shows:
// headers that claim far more than the file holds are refused before any
// memory is taken for the image, and so are what libpng itself lets by with
// a warning where the pixels would come out wrong.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/png_reader.h"
#include "tests/support/fault_seam.h"
#include "tests/support/png_cases.h"
#include "tests/support/test_support.h"

namespace imgunpack {
namespace {

using testing::TTempDir;
using testing::WriteFile;
using namespace testing::png;

struct TRead {
  bool opened = false;  // Open took it
  bool read = false;    // and every row read
  std::string why;
  std::vector<std::uint16_t> pixels;  // top row first, of small images
  bool allZero = true;                // every pixel read was 0
};

TRead ReadPng(const std::string& bytes, bool keepPixels = true) {
  TTempDir dir;
  WriteFile(dir / "a.png", bytes);
  TRead r;
  platform::TOpenedFile file = platform::OpenForReading(dir / "a.png");
  EXPECT_EQ(file.result, platform::TOpenResult::kOpened);
  pack::TPngSource png;
  r.opened = png.Open(file.file, file.size, r.why);
  if (!r.opened) return r;
  const std::uint32_t rowsAtOnce = 64;
  std::vector<std::byte> rows(std::size_t{png.Width()} * 2 * rowsAtOnce);
  for (std::uint32_t row = 0; row < png.Height(); row += rowsAtOnce) {
    const std::uint32_t count = std::min<std::uint32_t>(rowsAtOnce, png.Height() - row);
    const std::span<std::byte> some(rows.data(), std::size_t{png.Width()} * 2 * count);
    if (!png.ReadRows(file.file, row, count, some, r.why)) return r;
    for (std::size_t k = 0; k < some.size(); k += 2) {
      const auto value = static_cast<std::uint16_t>(std::to_integer<unsigned>(some[k]) |
                                                    std::to_integer<unsigned>(some[k + 1]) << 8);
      if (value != 0) r.allZero = false;
      if (keepPixels) r.pixels.push_back(value);
    }
  }
  r.read = true;
  return r;
}

// A row of `bytes` zero bytes after its filter byte, `count` times.
std::string ZeroRows(std::size_t bytes, std::size_t count) {
  return std::string((bytes + 1) * count, '\0');
}

// What the header claims is held against what the file holds before the
// image gets any memory: the size rules, then the image data the IDAT
// chunks hold (deflate makes at most 1,032 bytes of one), at the file's own
// depth and colour type, interlaced or not.
TEST(PngReader, AHeaderThatClaimsMoreThanTheFileHoldsIsRefusedAtOpen) {
  const std::string oneRow = Deflate(ZeroRows(4000 * 3, 1));
  const std::string tinyGray = Deflate(std::string(64, '\0')).substr(0, 16);
  // A fake IDAT after IEND, as long as the padding that follows it.
  const std::string afterEnd = BigEndian(1 << 21) + "IDAT" + std::string(1 << 21, '\0');
  const struct {
    const char* name;
    THeader header;
    std::string data, after;
    const char* words;
  } cases[] = {
      {"the BMP of 65535 x 65535 could not state its size",
       {65535, 65535, 8, 0, 0},
       tinyGray,
       "",
       "a size of 65535 x 65535 is too large for the BMP file imgunpack would write of it"},
      {"one row of RGB for 4000 of them",
       {4000, 4000, 8, 2, 0},
       oneRow,
       "",
       "the file is too small for the image it claims (4000 x 4000)"},
      {"1-bit interlaced, 16 bytes of data, padded past IEND",
       {4000, 4000, 1, 0, 1},
       tinyGray,
       std::string(2 << 20, '\0'),
       "the file is too small for the image it claims (4000 x 4000)"},
      {"an IDAT after IEND is no image data",
       {4000, 4000, 1, 0, 0},
       tinyGray,
       afterEnd,
       "the file is too small for the image it claims (4000 x 4000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TRead r = ReadPng(Png(c.header, "", c.data, c.after), false);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.why, c.words);
  }
}

// The bound is deflate's own: an image compressed as far as zlib goes is
// read, and so is one whose data comes in many IDAT chunks, counted together.
TEST(PngReader, ImageDataAsSmallAsDeflateMakesItIsRead) {
  const struct {
    const char* name;
    THeader header;
    std::size_t rowBytes;
    std::size_t piece;
  } cases[] = {
      {"zeros, 1 bit a pixel, at about 1,000 to 1", {4096, 4096, 1, 0, 0}, 512, 1 << 20},
      {"the same, interlaced", {4096, 4096, 1, 0, 1}, 0, 1 << 20},
      {"in IDAT chunks of one byte", {256, 256, 8, 0, 0}, 256, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw;
    if (c.header.interlace == 0) {
      raw = ZeroRows(c.rowBytes, c.header.height);
    } else {
      // Each of Adam7's passes: 1/8, 1/8, 1/4, 1/4, 1/2, 1/2 and 1 of the
      // columns, of 1/8, 1/8, 1/8, 1/4, 1/4, 1/2 and 1/2 of the rows.
      const std::size_t side = c.header.width;
      const std::size_t columns[] = {side / 8, side / 8, side / 4, side / 4,
                                     side / 2, side / 2, side};
      const std::size_t rows[] = {side / 8, side / 8, side / 8, side / 4,
                                  side / 4, side / 2, side / 2};
      for (int pass = 0; pass < 7; ++pass) raw += ZeroRows((columns[pass] + 7) / 8, rows[pass]);
    }
    const std::string data = Deflate(raw);
    const TRead r = ReadPng(Png(c.header, "", data, "", c.piece), false);
    EXPECT_TRUE(r.read) << r.why;
    EXPECT_TRUE(r.allZero);
    EXPECT_GT(raw.size(), data.size() * (c.piece == 1 ? 50 : 900));
  }
}

// A form of PNG file and the pixels it should read as, worked out here by
// the rule rather than as the reader works them out: samples of under 8 bits
// widened to 8 (gray) or looked up (palette), each channel rounded to 5 bits
// from its own depth, or its top 5 bits where sBIT says 5; bit 15 set where
// alpha is not the largest, or where tRNS names the pixel's colour.
struct TForm {
  const char* name;
  int colour, depth;
  bool sbit = false, trns = false, interlace = false;
};

int Samples(int colour) {
  switch (colour) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

struct TFormFile {
  std::string png;
  std::vector<std::uint16_t> pixels;  // top row first
};

TFormFile MakeForm(const TForm& f, std::uint32_t width, std::uint32_t height) {
  const int samples = Samples(f.colour);
  const std::uint32_t max = (1U << f.depth) - 1;
  const bool palette = f.colour == 3;
  const bool alpha = f.colour == 4 || f.colour == 6;
  std::minstd_rand noise(7);
  // Every pixel's samples: the first pixels the extremes, then noise, the
  // alpha largest for a third of them.
  std::vector<std::vector<std::uint32_t>> pixel(std::size_t{width} * height);
  for (std::size_t k = 0; k < pixel.size(); ++k) {
    for (int c = 0; c < samples; ++c) {
      std::uint32_t v = k < 2 ? (k == 0 ? 0 : max) : static_cast<std::uint32_t>(noise()) & max;
      // The first channel: every value of up to 8 bits, or of 16 bits the
      // two either side of each step from one 5-bit value to the next.
      if (c == 0 && f.depth < 16 && k >= 2 && k < 3 + std::size_t{max}) {
        v = static_cast<std::uint32_t>(k - 2);
      }
      if (c == 0 && f.depth == 16 && k >= 2 && k < 64) {
        const auto step = static_cast<std::uint32_t>((k - 2) / 2 + 1);
        v = (65535 * step - 32767 + 30) / 31 - static_cast<std::uint32_t>(k % 2);
      }
      if (alpha && c == samples - 1 && k % 3 == 0) v = max;
      pixel[k].push_back(v);
    }
  }
  // sBIT before PLTE, where it belongs.
  const std::size_t sbitBytes = palette ? 3 : static_cast<std::size_t>(samples);
  std::string before = f.sbit ? Chunk("sBIT", std::string(sbitBytes, '\5')) : "";
  std::vector<std::uint8_t> rgb(3 * 256), alphas;
  if (palette) {
    std::string plte;
    for (std::uint32_t k = 0; k <= max; ++k) {
      for (int c = 0; c < 3; ++c) {
        rgb[3 * k + c] = static_cast<std::uint8_t>(k == 0 ? 0 : k == 1 ? 255 : noise());
        plte.push_back(static_cast<char>(rgb[3 * k + c]));
      }
    }
    before += Chunk("PLTE", plte);
  }
  std::vector<std::uint32_t> key;  // the colour tRNS makes transparent
  if (f.trns && palette) {
    const std::uint32_t count = (max + 1) / 2 + 1;
    for (std::uint32_t k = 0; k < count; ++k) {
      alphas.push_back(static_cast<std::uint8_t>(k % 2 == 0 ? 255 : k % 3 == 0 ? 0 : noise()));
    }
    before += Chunk("tRNS", std::string(alphas.begin(), alphas.end()));
  } else if (f.trns) {
    key = pixel[5];
    std::string body;
    for (const std::uint32_t v : key) body += {static_cast<char>(v >> 8), static_cast<char>(v)};
    before += Chunk("tRNS", body);
  }
  // The rows, filter 0, packed; of Adam7's passes where interlaced.
  const auto rowsOf = [&](std::uint32_t x0, std::uint32_t dx, std::uint32_t y0, std::uint32_t dy) {
    std::string raw;
    for (std::uint32_t y = y0; y < height; y += dy) {
      if (x0 >= width) break;
      raw.push_back('\0');
      std::uint32_t bits = 0, held = 0;
      for (std::uint32_t x = x0; x < width; x += dx) {
        for (const std::uint32_t v : pixel[std::size_t{y} * width + x]) {
          if (f.depth == 16) {
            raw += {static_cast<char>(v >> 8), static_cast<char>(v)};
            continue;
          }
          held = held << f.depth | v;
          bits += static_cast<std::uint32_t>(f.depth);
          if (bits == 8) {
            raw.push_back(static_cast<char>(held));
            bits = held = 0;
          }
        }
      }
      if (bits > 0) raw.push_back(static_cast<char>(held << (8 - bits)));
    }
    return raw;
  };
  std::string raw;
  if (!f.interlace) {
    raw = rowsOf(0, 1, 0, 1);
  } else {
    const std::uint32_t passes[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                        {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes) raw += rowsOf(p[0], p[1], p[2], p[3]);
  }
  TFormFile out;
  out.png = Png({width, height, f.depth, f.colour, f.interlace ? 1 : 0}, before, Deflate(raw));
  const auto five = [&](std::uint32_t v, int depth) {
    if (f.sbit) return v >> (depth - 5);
    const std::uint32_t top = (1U << depth) - 1;
    return (v * 31 + top / 2) / top;
  };
  for (const auto& p : pixel) {
    std::uint32_t r = 0, g = 0, b = 0;
    bool bit15 = false;
    if (palette) {
      r = five(rgb[3 * p[0]], 8);
      g = five(rgb[3 * p[0] + 1], 8);
      b = five(rgb[3 * p[0] + 2], 8);
      bit15 = p[0] < alphas.size() && alphas[p[0]] != 255;
    } else {
      // Gray of under 8 bits is widened to 8 first.
      const int depth = std::max(f.depth, 8);
      const auto widened = [&](std::uint32_t v) { return f.depth < 8 ? v * 255 / max : v; };
      r = five(widened(p[0]), depth);
      g = samples >= 3 ? five(p[1], depth) : r;
      b = samples >= 3 ? five(p[2], depth) : r;
      bit15 = (alpha && p[samples - 1] != max) || (!key.empty() && p == key);
    }
    out.pixels.push_back(static_cast<std::uint16_t>((bit15 ? 0x8000 : 0) | r << 10 | g << 5 | b));
  }
  return out;
}

// Each form the reader has a way of its own for reads as the rule says,
// every 8-bit value, the values either side of each rounding step of 16
// bits and the extremes of each depth among its pixels.
TEST(PngReader, EveryFormReadsAsTheRuleSays) {
  const TForm forms[] = {
      {"gray 1", 0, 1},
      {"gray 2", 0, 2},
      {"gray 4, tRNS", 0, 4, false, true},
      {"gray 8", 0, 8},
      {"gray 8, sBIT 5", 0, 8, true},
      {"gray 8, tRNS", 0, 8, false, true},
      {"gray 16", 0, 16},
      {"gray 16, sBIT 5, tRNS", 0, 16, true, true},
      {"gray and alpha 8", 4, 8},
      {"gray and alpha 16", 4, 16},
      {"RGB 8", 2, 8},
      {"RGB 8, sBIT 5", 2, 8, true},
      {"RGB 8, tRNS", 2, 8, false, true},
      {"RGB 16", 2, 16},
      {"RGB 16, tRNS", 2, 16, false, true},
      {"RGBA 8", 6, 8},
      {"RGBA 8, sBIT 5", 6, 8, true},
      {"RGBA 8, interlaced", 6, 8, false, false, true},
      {"RGBA 16", 6, 16},
      {"RGBA 16, sBIT 5", 6, 16, true},
      {"palette 1", 3, 1},
      {"palette 2, tRNS", 3, 2, false, true},
      {"palette 4, tRNS, interlaced", 3, 4, false, true, true},
      {"palette 8", 3, 8},
      {"palette 8, sBIT 5, tRNS", 3, 8, true, true},
      {"gray 2, interlaced", 0, 2, false, false, true},
  };
  for (const TForm& f : forms) {
    SCOPED_TRACE(f.name);
    const TFormFile file = MakeForm(f, 67, 13);
    const TRead r = ReadPng(file.png);
    ASSERT_TRUE(r.read) << r.why;
    EXPECT_EQ(r.pixels, file.pixels);
  }
}

// A palette of red and green, and rows of indexes.
const std::string kRedGreen = Chunk("PLTE", std::string("\xff\0\0\0\xff\0", 6));
// The same two colours, then 254 of black.
const std::string kPalette256 =
    Chunk("PLTE", std::string("\xff\0\0\0\xff\0", 6) + std::string(254 * 3, '\0'));

// libpng reads an index past the palette as black and drops a tRNS longer
// than the palette, and with it every pixel's transparency, only warning of
// either: both are refused, saying why.
TEST(PngReader, PaletteFlawsThatLibpngOnlyWarnsOfAreRefused) {
  const struct {
    const char* name;
    THeader header;
    std::string before;
    std::string raw;
    bool opens;
    const char* words;
    std::string afterImage = "";  // chunks between the IDAT and IEND
  } cases[] = {
      {"index 5 of 2 colours",
       {2, 1, 8, 3, 0},
       kRedGreen,
       std::string("\0\1\5", 3),
       true,
       "a pixel's palette index, 5, is past the end of its palette of 2 colours"},
      {"the same, interlaced",
       {2, 1, 8, 3, 1},
       kRedGreen,
       std::string("\0\0\0\5", 4),
       true,
       "a pixel's palette index, 5, is past the end of its palette of 2 colours"},
      {"index 3 of 2 colours, 2 bits a pixel",
       {4, 1, 2, 3, 0},
       kRedGreen,
       std::string("\0\x13", 2),
       true,
       "a pixel's palette index, 3, is past the end of its palette of 2 colours"},
      {"a tRNS of 3 entries for 2 colours",
       {2, 1, 8, 3, 0},
       kRedGreen + Chunk("tRNS", std::string("\0\xff\x80", 3)),
       std::string("\0\0\1", 3),
       false,
       "its transparency (tRNS) has 3 entries, more than the 2 colours of its palette"},
      // libpng keeps no more of a PLTE than the depth can index, and drops
      // a tRNS longer than what it kept.
      {"a tRNS of 256 entries for a PLTE of 256 colours, 4 bits a pixel",
       {2, 1, 4, 3, 0},
       kPalette256 + Chunk("tRNS", std::string("\xff\0", 2) + std::string(254, '\xff')),
       std::string("\0\x01", 2),
       false,
       "its transparency (tRNS) has 256 entries, more than the 16 colours 4 bits a pixel can "
       "index"},
      {"a tRNS ahead of the PLTE",
       {2, 1, 8, 3, 0},
       Chunk("tRNS", std::string("\xff\0", 2)) + kRedGreen,
       std::string("\0\0\1", 3),
       false,
       "its transparency (tRNS) is out of place (it belongs after PLTE, before IDAT)"},
      {"a tRNS after the image data",
       {2, 1, 8, 3, 0},
       kRedGreen,
       std::string("\0\0\1", 3),
       false,
       "its transparency (tRNS) is out of place (it belongs after PLTE, before IDAT)",
       Chunk("tRNS", std::string("\xff\0", 2))},
      {"a tRNS whose CRC is wrong",
       {2, 1, 8, 3, 0},
       kRedGreen + Chunk("tRNS", std::string("\xff\0", 2), true),
       std::string("\0\0\1", 3),
       false,
       "its transparency (tRNS) fails its CRC check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Png(c.header, c.before, Deflate(c.raw));
    file.insert(file.size() - Chunk("IEND", "").size(), c.afterImage);
    const TRead r = ReadPng(file);
    EXPECT_EQ(r.opened, c.opens);
    EXPECT_FALSE(r.read);
    EXPECT_EQ(r.why, c.words);
  }
}

// What libpng lets by in the chunks that do not change the pixels (it drops
// the chunk with a warning), as editors and metadata tools leave them, is
// read: a tEXt whose CRC is wrong, a gAMA of the wrong length. A tRNS with
// an entry for each colour or fewer is applied.
TEST(PngReader, FlawedChunksBesideThePixelsAreRead) {
  const std::string flawed = Chunk("tEXt", std::string("Comment\0edited", 14), true) +
                             Chunk("gAMA", std::string("\0\0\1", 3));
  const struct {
    const char* name;
    std::string transparency;
    std::vector<std::uint16_t> pixels;
  } cases[] = {
      {"no tRNS", "", {0x7C00, 0x03E0}},
      {"a tRNS of 1 entry", std::string("\x80", 1), {0xFC00, 0x03E0}},
      {"a tRNS of 2 entries", std::string("\xff\0", 2), {0x7C00, 0x83E0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before =
        kRedGreen + flawed + (c.transparency.empty() ? "" : Chunk("tRNS", c.transparency));
    const TRead r = ReadPng(Png({2, 1, 8, 3, 0}, before, Deflate(std::string("\0\0\1", 3))));
    EXPECT_TRUE(r.read) << r.why;
    EXPECT_EQ(r.pixels, c.pixels);
  }
}

// A read that fails, libpng's or the chunk walk's, says so in the words the
// BMP reader has for it. A small file is read whole at once, for both; the
// walk reads for itself where a chunk's header lies past the block libpng
// read first (here after a large chunk that follows the image data).
TEST(PngReader, AFailedReadSaysTheFileCannotBeRead) {
  const std::string data = Deflate(std::string("\0\0\1", 3));
  const std::string small = Png({2, 1, 8, 3, 0}, kRedGreen, data);
  const std::string iend = Chunk("IEND", "");
  const std::string large = small.substr(0, small.size() - iend.size()) +
                            Chunk("zzZz", std::string(std::size_t{1} << 19, '\0')) + iend;
  const struct {
    const char* name;
    const std::string& file;
    int nth;
  } cases[] = {{"libpng's first read", small, 1}, {"the chunk walk's read", large, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRead r;
    {
      testing::TFaultSeam seam({testing::TSyscall::pread, c.nth, EIO});
      r = ReadPng(c.file);
      EXPECT_TRUE(testing::TFaultSeam::Fired());
    }
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.why, "the file cannot be read: Input/output error");
  }
}

}  // namespace
}  // namespace imgunpack
