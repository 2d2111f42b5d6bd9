// The PNG layout chosen per image: each layout's file, packed by
// TPngRowPacker and written here chunk by chunk, gives back every 16-bit
// value through imgpack's own reader (what create and replace read with),
// and the widened 8-bit colours, alpha 254 for bit 15, through Pillow.
#include "imgpack/png_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/png_reader.h"
#include "imgpack/thumbnail.h"
#include "tests/support/png_cases.h"
#include "tests/support/test_support.h"

namespace imgunpack {
namespace {

using pack::TPngLayout;
using pack::TPngLayoutChooser;
using pack::TPngRowPacker;
using testing::TTempDir;
using testing::WriteFile;
using namespace testing::png;

struct TImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint16_t> pixels;  // top row first
};

std::vector<std::byte> Bytes(const TImage& image) {
  std::vector<std::byte> bytes;
  bytes.reserve(image.pixels.size() * 2);
  for (const std::uint16_t v : image.pixels) {
    bytes.push_back(static_cast<std::byte>(v & 0xFF));
    bytes.push_back(static_cast<std::byte>(v >> 8));
  }
  return bytes;
}

TPngLayout Choose(const TImage& image) {
  TPngLayoutChooser chooser(image.width);
  chooser.AddRows(Bytes(image));
  return chooser.Choose();
}

std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The image as a PNG of `layout`: its chunks as the layout says, each row
// packed, then filtered by Sub (even rows: the filter that looks back
// FilterStep() bytes) or None (odd rows).
std::string Encode(const TImage& image, const TPngLayout& layout) {
  const std::vector<std::byte> bytes = Bytes(image);
  const TPngRowPacker packer(layout, image.width);
  const std::size_t rowBytes = layout.RowBytes(image.width);
  const std::size_t step = layout.FilterStep();
  std::string raw;
  std::vector<std::uint8_t> packed(rowBytes);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    packer.Pack(std::span(bytes).subspan(std::size_t{y} * image.width * 2, image.width * 2),
                packed);
    const bool sub = y % 2 == 0;
    raw.push_back(sub ? 1 : 0);
    for (std::size_t k = 0; k < rowBytes; ++k) {
      raw.push_back(static_cast<char>(packed[k] - (sub && k >= step ? packed[k - step] : 0)));
    }
  }
  std::string before = Chunk("sBIT", Text(layout.significant));
  if (!layout.palette.empty()) before += Chunk("PLTE", Text(layout.palette));
  if (!layout.alphas.empty()) before += Chunk("tRNS", Text(layout.alphas));
  return Png({image.width, image.height, layout.bitDepth, layout.colourType, 0}, before,
             Deflate(raw));
}

// The file read by imgpack's reader, as 16-bit values; empty with a
// failure where it is refused.
std::vector<std::uint16_t> ReadBack(const std::string& path) {
  platform::TOpenedFile file = platform::OpenForReading(path);
  EXPECT_EQ(file.result, platform::TOpenResult::kOpened);
  pack::TPngSource png;
  std::string why;
  if (!png.Open(file.file, file.size, why)) {
    ADD_FAILURE() << "refused: " << why;
    return {};
  }
  std::vector<std::byte> rows(std::size_t{png.Width()} * png.Height() * 2);
  if (!png.ReadRows(file.file, 0, png.Height(), rows, why)) {
    ADD_FAILURE() << "rows refused: " << why;
    return {};
  }
  std::vector<std::uint16_t> values;
  for (std::size_t k = 0; k < rows.size(); k += 2) {
    values.push_back(static_cast<std::uint16_t>(std::to_integer<unsigned>(rows[k]) |
                                                std::to_integer<unsigned>(rows[k + 1]) << 8));
  }
  return values;
}

// What Pillow must show of the image: RGBA, the channels widened, alpha
// 254 for bit 15 and 255 else.
std::string ExpectedRgba(const TImage& image) {
  std::string rgba;
  for (const std::uint16_t v : image.pixels) {
    rgba.push_back(static_cast<char>(pack::Widen5((v >> 10) & 31)));
    rgba.push_back(static_cast<char>(pack::Widen5((v >> 5) & 31)));
    rgba.push_back(static_cast<char>(pack::Widen5(v & 31)));
    rgba.push_back(static_cast<char>((v & 0x8000) != 0 ? 254 : 255));
  }
  return rgba;
}

// `count` distinct values spread over the 15 bits of colour, every other
// one with bit 15 where `bit15`; an image of `width` columns that holds
// each at least once.
TImage Distinct(std::size_t count, bool bit15, std::uint32_t width = 37) {
  std::vector<std::uint16_t> values;
  for (std::size_t k = 0; k < count; ++k) {
    auto v = static_cast<std::uint16_t>((k * 10007 + 5) % 32768);
    if (bit15 && k % 2 == 1) v |= 0x8000;
    values.push_back(v);
  }
  TImage image;
  image.width = width;
  image.height = static_cast<std::uint32_t>(std::max<std::size_t>(3, count / width + 2));
  for (std::size_t p = 0; p < std::size_t{image.width} * image.height; ++p) {
    image.pixels.push_back(values[(p * 7) % count]);
  }
  return image;
}

// `levels` grey levels (R = G = B) in a ramp down the rows, the right half
// with bit 15 where `bit15`.
TImage Grey(unsigned levels, bool bit15) {
  TImage image;
  image.width = 20;
  image.height = levels;
  for (unsigned y = 0; y < levels; ++y) {
    const unsigned g = y * 31 / std::max(1U, levels - 1);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const unsigned alpha = bit15 && x >= image.width / 2 ? 0x8000U : 0U;
      image.pixels.push_back(static_cast<std::uint16_t>(alpha | g << 10 | g << 5 | g));
    }
  }
  return image;
}

TImage AllValues() {
  TImage image;
  image.width = image.height = 256;
  for (unsigned v = 0; v < 65536; ++v) image.pixels.push_back(static_cast<std::uint16_t>(v));
  return image;
}

struct TCase {
  std::string name;
  TImage image;
  int colourType, bitDepth;
};

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  const struct {
    std::size_t count;
    int colourType, bitDepth;
  } counts[] = {{2, 3, 1},  {3, 3, 2},  {4, 3, 2},   {5, 3, 4},
                {16, 3, 4}, {17, 3, 8}, {256, 3, 8}, {257, 2, 8}};
  for (const auto& c : counts) {
    for (const bool bit15 : {false, true}) {
      cases.push_back({std::to_string(c.count) + (bit15 ? " with bit 15" : ""),
                       Distinct(c.count, bit15), c.colourType == 2 && bit15 ? 6 : c.colourType,
                       c.bitDepth});
    }
  }
  cases.push_back({"one value", Distinct(1, false), 3, 1});
  cases.push_back({"one value, 1 column", Distinct(1, true, 1), 3, 1});
  cases.push_back({"3 values, 1 column", Distinct(3, true, 1), 3, 2});
  cases.push_back({"6 grey levels", Grey(6, false), 3, 4});
  cases.push_back({"17 grey levels", Grey(17, false), 0, 8});
  cases.push_back({"32 grey levels", Grey(32, false), 0, 8});
  cases.push_back({"32 grey levels with bit 15", Grey(32, true), 3, 8});
  cases.push_back({"all 65536 values", AllValues(), 6, 8});
  return cases;
}

TEST(PngLayout, EachChosenLayoutReadsBackEveryValue) {
  TTempDir dir;
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const TPngLayout layout = Choose(c.image);
    EXPECT_EQ(layout.colourType, c.colourType);
    EXPECT_EQ(layout.bitDepth, c.bitDepth);
    WriteFile(dir / "a.png", Encode(c.image, layout));
    EXPECT_EQ(ReadBack(dir / "a.png"), c.image.pixels);
  }
}

// The layouts the rule does not choose for these images hold them as well:
// grey and alpha, grey, palette and RGB of the same pixels.
TEST(PngLayout, EveryLayoutThatHoldsAnImageReadsBackEveryValue) {
  TTempDir dir;
  const struct {
    const char* name;
    TImage image;
    std::vector<int> types;  // what LayoutOf gives for 0, 2, 3, 4, 6 (-1: none)
  } cases[] = {
      {"grey", Grey(32, false), {0, 2, 3, 0, 2}},
      {"grey with bit 15", Grey(32, true), {4, 6, 3, 4, 6}},
      {"colours", Distinct(200, false), {-1, 2, 3, -1, 2}},
      {"colours with bit 15", Distinct(200, true), {-1, 6, 3, -1, 6}},
      {"all 65536 values", AllValues(), {-1, 6, -1, -1, 6}},
  };
  for (const auto& c : cases) {
    TPngLayoutChooser chooser(c.image.width);
    chooser.AddRows(Bytes(c.image));
    const std::uint8_t asked[] = {0, 2, 3, 4, 6};
    for (std::size_t k = 0; k < std::size(asked); ++k) {
      SCOPED_TRACE(std::string(c.name) + ", colour type " + std::to_string(asked[k]));
      const std::optional<TPngLayout> layout = chooser.LayoutOf(asked[k]);
      ASSERT_EQ(layout.has_value(), c.types[k] >= 0);
      if (!layout) continue;
      EXPECT_EQ(layout->colourType, c.types[k]);
      WriteFile(dir / "a.png", Encode(c.image, *layout));
      EXPECT_EQ(ReadBack(dir / "a.png"), c.image.pixels);
    }
  }
}

// A palette's chunks: bit-15 colours first, so tRNS holds 254 for each of
// them and nothing after; no tRNS where no colour has bit 15; sBIT 5 bits a
// colour channel, 8 for alpha.
TEST(PngLayout, PaletteTransparencyIsAsShortAsItCanBe) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const TPngLayout layout = Choose(c.image);
    std::size_t bit15 = 0;
    for (const std::uint16_t v : c.image.pixels) bit15 += (v & 0x8000) != 0;
    if (layout.colourType != 3) {
      EXPECT_TRUE(layout.palette.empty());
      EXPECT_TRUE(layout.alphas.empty());
      const std::vector<std::uint8_t> significant[] = {{5},    {}, {5, 5, 5},   {},
                                                       {5, 8}, {}, {5, 5, 5, 8}};
      EXPECT_EQ(layout.significant, significant[layout.colourType]);
      continue;
    }
    EXPECT_EQ(layout.significant, (std::vector<std::uint8_t>{5, 5, 5}));
    std::vector<std::uint16_t> distinct = c.image.pixels;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(layout.palette.size(), distinct.size() * 3);
    const auto withBit15 = static_cast<std::size_t>(std::count_if(
        distinct.begin(), distinct.end(), [](std::uint16_t v) { return (v & 0x8000) != 0; }));
    EXPECT_EQ(layout.alphas, std::vector<std::uint8_t>(withBit15, 254));
    EXPECT_EQ(bit15 == 0, layout.alphas.empty());
  }
}

// A palette lists its colours as they first appear, top row first, bit-15
// ones ahead of the rest, and says its rows are not to be filtered; the
// other layouts' rows are.
TEST(PngLayout, APaletteHoldsItsColoursInTheOrderTheyAppear) {
  const std::uint16_t a = 0x7C00, b = 0x801F, c = 0x0001, d = 0x83E0;  // b and d: bit 15
  const TImage image{3, 2, {a, b, c, a, d, c}};
  const TPngLayout layout = Choose(image);
  EXPECT_EQ(layout.colourType, 3);
  EXPECT_EQ(layout.bitDepth, 2);
  EXPECT_EQ(layout.palette, (std::vector<std::uint8_t>{0, 0, 255,   // b
                                                       0, 255, 0,   // d
                                                       255, 0, 0,   // a
                                                       0, 0, 8}));  // c
  EXPECT_EQ(layout.alphas, (std::vector<std::uint8_t>{254, 254}));
  EXPECT_FALSE(layout.filterRows);
  TPngLayoutChooser chooser(image.width);
  chooser.AddRows(Bytes(image));
  for (const std::uint8_t type : {0, 2, 4, 6}) {
    if (const auto other = chooser.LayoutOf(type)) {
      EXPECT_TRUE(other->filterRows);
    }
  }
}

// The choice is the pixels', however the rows come: whole, a row at a
// time, or in pieces that split a pixel's two bytes.
TEST(PngLayout, TheChoiceIsTheSameForAnySplitOfTheRows) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::byte> bytes = Bytes(c.image);
    const TPngLayout whole = Choose(c.image);
    for (const std::size_t piece :
         {std::size_t{c.image.width} * 2, std::size_t{3}, std::size_t{1}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      TPngLayoutChooser chooser(c.image.width);
      chooser.AddRows({});
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        chooser.AddRows(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      }
      const TPngLayout split = chooser.Choose();
      EXPECT_EQ(split.colourType, whole.colourType);
      EXPECT_EQ(split.bitDepth, whole.bitDepth);
      EXPECT_EQ(split.palette, whole.palette);
      EXPECT_EQ(split.alphas, whole.alphas);
      EXPECT_EQ(split.significant, whole.significant);
    }
  }
}

// Another decoder reads each layout as the widened colours: Pillow, RGBA.
TEST(PngLayout, PillowReadsEachLayoutAsTheWidenedColours) {
  testing::TRunOptions probe;
  probe.args = {"-c", "import PIL.Image"};
  if (testing::RunProgram("/usr/bin/python3", probe).exitStatus != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "python3-pil is missing";
    GTEST_SKIP() << "python3-pil is missing (tools/install-test-deps.sh installs it)";
  }
  TTempDir dir;
  std::vector<TCase> cases = Cases();
  cases.push_back({"grey and alpha", Grey(32, true), 4, 8});
  int k = 0;
  for (const TCase& c : cases) {
    TPngLayoutChooser chooser(c.image.width);
    chooser.AddRows(Bytes(c.image));
    const TPngLayout layout = c.colourType == 4 ? *chooser.LayoutOf(4) : chooser.Choose();
    const std::string name = dir / std::to_string(k++);
    WriteFile(name + ".png", Encode(c.image, layout));
    WriteFile(name + ".rgba", ExpectedRgba(c.image));
  }
  testing::TRunOptions options;
  options.args = {"-c",
                  "import sys, glob\nfrom PIL import Image\n"
                  "for png in sorted(glob.glob(sys.argv[1] + '/*.png')):\n"
                  "    got = Image.open(png).convert('RGBA').tobytes()\n"
                  "    if got != open(png[:-4] + '.rgba', 'rb').read():\n"
                  "        print(png, Image.open(png).mode)\n",
                  dir.Path()};
  const testing::TRunResult run = testing::RunProgram("/usr/bin/python3", options);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace imgunpack
