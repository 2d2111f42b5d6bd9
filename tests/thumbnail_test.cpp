// The sheet's pictures: the thumbnail of an image, worked out here by hand
// or by the rule written out again, and its PNG file, read back by a small
// reader of this test over zlib's inflate (the chunks, their CRCs, the
// filters and the pixels).
#include <zlib.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/png.h"
#include "imgpack/thumbnail.h"

namespace imgunpack::pack {
namespace {

std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) value = value << 8 | static_cast<std::uint8_t>(bytes[at + k]);
  return value;
}

// What a PNG file of 8-bit RGB holds, as a reader finds it; `error` says
// what it could not read.
struct TDecoded {
  std::uint32_t width = 0, height = 0;
  std::vector<int> filters;  // each row's
  std::vector<std::uint8_t> rgb;
  std::string error;
};

TDecoded Failed(std::string error) {
  TDecoded d;
  d.error = std::move(error);
  return d;
}

TDecoded Decode(const std::string& png) {
  TDecoded d;
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return Failed("no signature");
  std::string idat;
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = U32At(png, at);
    const std::string type = png.substr(at + 4, 4);
    const auto* from = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    if (U32At(png, at + 8 + length) != crc32(crc32(0, nullptr, 0), from, 4 + length)) {
      return Failed("bad CRC of " + type);
    }
    const std::string data = png.substr(at + 8, length);
    types.push_back(type);
    if (type == "IHDR") {
      d.width = U32At(data, 0);
      d.height = U32At(data, 4);
      if (data.substr(8) != std::string("\x08\x02\0\0\0", 5)) return Failed("not 8-bit RGB");
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + length;
  }
  if (types != std::vector<std::string>{"IHDR", "IDAT", "IEND"}) return Failed("chunks");
  const std::size_t rowBytes = std::size_t{d.width} * 3;
  std::vector<std::uint8_t> raw((rowBytes + 1) * d.height);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK ||
      rawSize != raw.size()) {
    return Failed("inflate");
  }
  for (std::uint32_t y = 0; y < d.height; ++y) {
    const std::uint8_t* row = raw.data() + y * (rowBytes + 1);
    d.filters.push_back(row[0]);
    for (std::size_t k = 0; k < rowBytes; ++k) {
      const std::uint8_t left = k >= 3 ? d.rgb[d.rgb.size() - 3] : 0;
      const std::uint8_t above = y > 0 ? d.rgb[d.rgb.size() - rowBytes] : 0;
      switch (row[0]) {
        case 0:
          d.rgb.push_back(row[1 + k]);
          break;
        case 1:
          d.rgb.push_back(static_cast<std::uint8_t>(row[1 + k] + left));
          break;
        case 2:
          d.rgb.push_back(static_cast<std::uint8_t>(row[1 + k] + above));
          break;
        default:
          return Failed("filter " + std::to_string(row[0]));
      }
    }
  }
  return d;
}

// Images that call for each filter: a noisy first row (None: nothing to
// gain), a ramp across (Sub), and a row like the one above it (Up).
TEST(EncodePng, DecodesToItsPixelsWithTheFilterEachRowNeeds) {
  const std::uint32_t w = 40, h = 3;
  std::vector<std::uint8_t> rgb;
  std::minstd_rand noise(5);
  std::vector<std::uint8_t> first;
  for (std::uint32_t k = 0; k < w * 3; ++k) first.push_back(static_cast<std::uint8_t>(noise()));
  rgb.insert(rgb.end(), first.begin(), first.end());
  for (std::uint32_t x = 0; x < w; ++x) {
    for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<std::uint8_t>(x * 2 + c));
  }
  rgb.insert(rgb.end(), rgb.end() - w * 3, rgb.end());
  const TDecoded d = Decode(EncodePng(w, h, rgb));
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.width, w);
  EXPECT_EQ(d.height, h);
  EXPECT_EQ(d.filters, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(d.rgb, rgb);
  // The same pixels at each level, each file its own size.
  std::vector<std::uint8_t> drawn;
  for (std::uint32_t y = 0; y < 120; ++y) {
    for (std::uint32_t x = 0; x < 160; ++x) {
      drawn.insert(drawn.end(),
                   {static_cast<std::uint8_t>((x / 7) * (y / 5) * 8),
                    static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(noise() & 7)});
    }
  }
  std::set<std::size_t> sizes;
  for (const TPngLevel level : {TPngLevel::kFast, TPngLevel::kBalanced, TPngLevel::kSmall}) {
    const std::string png = EncodePng(160, 120, drawn, level);
    EXPECT_EQ(Decode(png).rgb, drawn);
    sizes.insert(png.size());
  }
  EXPECT_EQ(sizes.size(), 3U);
  // One pixel; and nothing where there are no pixels or they do not match.
  const std::vector<std::uint8_t> one{255, 0, 7};
  EXPECT_EQ(Decode(EncodePng(1, 1, one)).rgb, one);
  EXPECT_EQ(EncodePng(0, 5, {}), "");
  EXPECT_EQ(EncodePng(2, 1, one), "");
}

// A row of the archive's pixels: two bytes each, low byte first.
std::vector<std::byte> Row(const std::vector<std::uint16_t>& pixels) {
  std::vector<std::byte> row;
  for (const std::uint16_t p : pixels) {
    row.push_back(static_cast<std::byte>(p & 0xFF));
    row.push_back(static_cast<std::byte>(p >> 8));
  }
  return row;
}

constexpr std::uint16_t Pixel(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>(r << 10 | g << 5 | b);
}

// Small images are their own thumbnail, each channel widened: 31 is 255,
// 16 is 132, 1 is 8; bit 15 carries no colour.
TEST(Thumbnailer, ASmallImageIsItselfWidened) {
  TThumbnailer t(2, 1);
  t.AddRow(Row({static_cast<std::uint16_t>(0x8000 | Pixel(31, 16, 1)), Pixel(0, 0, 31)}));
  EXPECT_EQ(t.Size().width, 2U);
  EXPECT_EQ(t.Size().height, 1U);
  EXPECT_EQ(t.Rgb(), (std::vector<std::uint8_t>{255, 132, 8, 0, 0, 255}));
}

// The rule written out again: each pixel of the image counts in the
// thumbnail pixel (x * tw / W, y * th / H), averaged, halves rounded up.
std::vector<std::uint8_t> ByTheRule(std::uint16_t w, std::uint16_t h, std::uint32_t tw,
                                    std::uint32_t th,
                                    const std::vector<std::vector<std::uint16_t>>& rows) {
  std::vector<std::uint64_t> sums(std::size_t{tw} * th * 3, 0), counts(std::size_t{tw} * th, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t at = std::size_t{y * th / h} * tw + x * tw / w;
      const std::uint16_t p = rows[y][x];
      sums[at * 3] += Widen5(p >> 10 & 31);
      sums[at * 3 + 1] += Widen5(p >> 5 & 31);
      sums[at * 3 + 2] += Widen5(p & 31);
      ++counts[at];
    }
  }
  std::vector<std::uint8_t> rgb;
  for (std::size_t k = 0; k < sums.size(); ++k) {
    const std::uint64_t n = counts[k / 3];
    rgb.push_back(static_cast<std::uint8_t>((2 * sums[k] + n) / (2 * n)));
  }
  return rgb;
}

// Images of every shape: an odd size, one column, one row, the largest
// sides (a thumbnail pixel of 410 columns, or of 410 rows), and images no
// larger than a thumbnail. Their longest side becomes 160 and the other is
// scaled, rounded, at least 1. Pixels of noise, or every channel at its
// largest (the most a thumbnail pixel sums).
TEST(Thumbnailer, ImagesOfEveryShapeAverageByTheRule) {
  const struct {
    std::uint16_t w, h;
    std::uint32_t tw, th;
    bool white;
  } cases[] = {{321, 203, 160, 101, false}, {1, 400, 1, 160, false},   {400, 1, 160, 1, false},
               {161, 2, 160, 2, false},     {65535, 3, 160, 1, false}, {65535, 3, 160, 1, true},
               {1, 65535, 1, 160, true},    {160, 7, 160, 7, false},   {3, 160, 3, 160, false},
               {1233, 500, 160, 65, false}, {1233, 500, 160, 65, true}};
  std::minstd_rand noise(9);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (c.white ? " white" : ""));
    EXPECT_EQ(ThumbnailSize(c.w, c.h).width, c.tw);
    EXPECT_EQ(ThumbnailSize(c.w, c.h).height, c.th);
    std::vector<std::vector<std::uint16_t>> rows(c.h, std::vector<std::uint16_t>(c.w));
    TThumbnailer t(c.w, c.h);
    for (auto& row : rows) {
      for (auto& p : row) p = c.white ? 0x7FFF : static_cast<std::uint16_t>(noise());
      t.AddRow(Row(row));
    }
    EXPECT_EQ(t.Rgb(), ByTheRule(c.w, c.h, c.tw, c.th, rows));
  }
  // Hand-worked: 161 columns into 160, where columns 0 and 1 meet in the
  // first thumbnail pixel (1 * 160 / 161 is 0): blue 0 and 255 average to
  // 127.5, shown 128; column 2 is the second pixel alone.
  TThumbnailer t(161, 1);
  std::vector<std::uint16_t> row(161, Pixel(0, 0, 0));
  row[1] = Pixel(0, 0, 31);
  row[2] = Pixel(0, 0, 16);
  t.AddRow(Row(row));
  ASSERT_EQ(t.Rgb().size(), 160U * 3);
  EXPECT_EQ(t.Rgb()[2], 128);
  EXPECT_EQ(t.Rgb()[1 * 3 + 2], 132);
  EXPECT_EQ(t.Rgb()[2 * 3 + 2], 0);
}

}  // namespace
}  // namespace imgunpack::pack
