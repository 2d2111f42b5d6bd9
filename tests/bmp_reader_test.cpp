// The packer's BMP reader against the public BMP Suite: every good file it
// supports reads as Pillow (an independent decoder) renders it, the others
// are refused with their reason, and no file, good, questionable or bad,
// makes it misbehave.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bmp/bmp_reader.h"
#include "tests/support/test_support.h"

namespace imgunpack {
namespace {

namespace fs = std::filesystem;

const std::string kSuite = std::string(IMGUNPACK_SOURCE_DIR) + "/tests/data/bmpsuite/";

struct TRead {
  bool ok = false;
  std::string why;
  std::uint16_t width = 0, height = 0;
  std::vector<std::uint16_t> pixels;  // top row first
};

TRead ReadBmp(const std::string& path) {
  TRead r;
  platform::TOpenedFile file = platform::OpenForReading(path);
  if (file.result != platform::TOpenResult::kOpened) {
    r.why = "cannot open";
    return r;
  }
  TBmpSource bmp;
  if (!bmp.Open(file.file, file.size, r.why)) return r;
  r.width = bmp.Width();
  r.height = bmp.Height();
  std::vector<std::byte> bytes(std::size_t{r.width} * r.height * 2);
  if (!bmp.ReadRows(file.file, 0, r.height, bytes, r.why)) return r;
  for (std::size_t k = 0; k < bytes.size(); k += 2) {
    r.pixels.push_back(static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[k]) |
                                                  std::to_integer<unsigned>(bytes[k + 1]) << 8));
  }
  r.ok = true;
  return r;
}

// Pillow's rendering of the file: width, height, then the RGB bytes.
std::string PillowRgb(const std::string& path) {
  testing::TRunOptions options;
  options.args = {"-c",
                  "import sys; from PIL import Image\n"
                  "im = Image.open(sys.argv[1]).convert('RGB')\n"
                  "sys.stdout.write('%d %d\\n' % im.size); sys.stdout.flush()\n"
                  "sys.stdout.buffer.write(im.tobytes())\n",
                  path};
  return testing::RunProgram("/usr/bin/python3", options).out;
}

int Channel(std::uint16_t v, int shift) { return (v >> shift) & 31; }

// Files whose channel layout Pillow does not read, with the suite's
// rendering of the same image.
const std::map<std::string, std::string> kRenderings = {{"rgb32bf.bmp", "rgb24.png"}};

TEST(BmpReader, GoodFilesReadAsAnotherDecoderRendersThem) {
  const std::vector<std::string> refused = {"pal4rle.bmp", "pal8rle.bmp"};
  int read = 0;
  for (const auto& file : fs::directory_iterator(kSuite + "g")) {
    const std::string name = file.path().filename().string();
    SCOPED_TRACE(name);
    const TRead r = ReadBmp(file.path().string());
    if (std::find(refused.begin(), refused.end(), name) != refused.end()) {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.why.find("with RLE compression is not supported"), std::string::npos) << r.why;
      continue;
    }
    EXPECT_TRUE(r.ok) << r.why;
    if (!r.ok) continue;
    ++read;
    // Pillow reads the file itself, or, for a layout it does not take, the
    // suite's own rendering of the image.
    const auto rendering = kRenderings.find(name);
    const std::string rgb =
        PillowRgb(rendering == kRenderings.end() ? file.path().string()
                                                 : kSuite + "html/" + rendering->second);
    const auto newline = rgb.find('\n');
    EXPECT_NE(newline, std::string::npos);
    if (newline == std::string::npos) continue;
    EXPECT_EQ(rgb.substr(0, newline), std::to_string(r.width) + " " + std::to_string(r.height));
    EXPECT_EQ(rgb.size() - newline - 1, r.pixels.size() * 3);
    if (rgb.size() - newline - 1 != r.pixels.size() * 3) continue;
    int off = 0;
    for (std::size_t k = 0; k < r.pixels.size(); ++k) {
      const auto* p = reinterpret_cast<const unsigned char*>(rgb.data() + newline + 1 + 3 * k);
      // Pillow's 8 bits a channel, rounded to 5 as the reader rounds; one
      // step apart where the file's own channel had 6 bits.
      const int expected[3] = {(p[0] * 31 + 127) / 255, (p[1] * 31 + 127) / 255,
                               (p[2] * 31 + 127) / 255};
      const int got[3] = {Channel(r.pixels[k], 10), Channel(r.pixels[k], 5),
                          Channel(r.pixels[k], 0)};
      for (int c = 0; c < 3; ++c) {
        if (std::abs(expected[c] - got[c]) > 1 && off++ < 3) {
          ADD_FAILURE() << "pixel " << k << " channel " << c << ": " << got[c] << ", expected "
                        << expected[c];
        }
      }
    }
  }
  EXPECT_EQ(read, 25);
}

// An 8-bit channel becomes the nearest 5-bit value: the rows where rounding
// and truncation part (5 is 1, not 0; 128 is 16, not 15; 251 is 31, not 30).
TEST(BmpReader, EightBitChannelsRoundToTheNearestFiveBitValue) {
  const std::vector<int> eight = {0, 4, 5, 12, 13, 127, 128, 250, 251, 255};
  const std::vector<int> five = {0, 0, 1, 1, 2, 15, 16, 30, 31, 31};
  // A 24-bit BMP of one row, written here byte by byte: red takes the
  // values in order, green the reverse, blue a fixed 128.
  const std::uint32_t width = static_cast<std::uint32_t>(eight.size());
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  std::string f = "BM";
  const auto u32 = [&f](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<char>(v >> (8 * k)));
  };
  const auto u16 = [&f](std::uint32_t v) {
    for (int k = 0; k < 2; ++k) f.push_back(static_cast<char>(v >> (8 * k)));
  };
  u32(54 + stride), u32(0), u32(54), u32(40), u32(width), u32(1), u16(1), u16(24), u32(0);
  u32(stride), u32(0), u32(0), u32(0), u32(0);
  for (std::size_t x = 0; x < eight.size(); ++x) {
    f.push_back(static_cast<char>(128));
    f.push_back(static_cast<char>(eight[eight.size() - 1 - x]));
    f.push_back(static_cast<char>(eight[x]));
  }
  f.append(stride - width * 3, '\0');
  testing::TTempDir dir;
  testing::WriteFile(dir / "row.bmp", f);
  const TRead r = ReadBmp(dir / "row.bmp");
  ASSERT_TRUE(r.ok) << r.why;
  ASSERT_EQ(r.pixels.size(), eight.size());
  for (std::size_t x = 0; x < eight.size(); ++x) {
    SCOPED_TRACE(eight[x]);
    EXPECT_EQ(Channel(r.pixels[x], 10), five[x]);
    EXPECT_EQ(Channel(r.pixels[x], 5), five[eight.size() - 1 - x]);
    EXPECT_EQ(Channel(r.pixels[x], 0), 16);
  }
}

// A questionable file is read or refused; a bad one is refused, but for
// those whose fault lies in a field the reader never uses (the file size it
// states, the resolution, the pixel array size: the file's own size and the
// image's are what count).
TEST(BmpReader, QuestionableAndBadFilesAreReadOrRefusedWithAReason) {
  const std::vector<std::string> harmless = {"badfilesize.bmp", "baddens1.bmp", "baddens2.bmp",
                                             "badbitssize.bmp"};
  for (const char* folder : {"q", "b"}) {
    for (const auto& file : fs::directory_iterator(kSuite + folder)) {
      const std::string name = file.path().filename().string();
      SCOPED_TRACE(name);
      const TRead r = ReadBmp(file.path().string());
      if (!r.ok) {
        EXPECT_FALSE(r.why.empty());
      } else if (std::string(folder) == "b") {
        EXPECT_NE(std::find(harmless.begin(), harmless.end(), name), harmless.end())
            << "a bad file was read";
      }
    }
  }
}

// A head shorter than the header it names says nothing of the pixels: the
// bytes past it are never read (here they would say 1000 rows of 100).
TEST(BmpFileIsCut, AHeadShorterThanItsCoreHeaderIsNeverReadPast) {
  std::vector<std::byte> bytes(26, std::byte{0});
  const auto put = [&](std::size_t at, unsigned value, int size) {
    for (int k = 0; k < size; ++k) bytes[at + k] = static_cast<std::byte>(value >> (8 * k) & 0xFF);
  };
  bytes[0] = std::byte{'B'};
  bytes[1] = std::byte{'M'};
  put(2, 100, 4);   // the file's size
  put(10, 26, 4);   // the pixels' offset
  put(14, 12, 4);   // an OS/2 core header
  put(18, 100, 2);  // its width, then beyond the head its height and depth
  put(20, 1000, 2);
  put(22, 1, 2);
  put(24, 24, 2);
  EXPECT_FALSE(BmpFileIsCut(std::span(bytes.data(), 20), 1000));
  EXPECT_TRUE(BmpFileIsCut(std::span(bytes.data(), bytes.size()), 1000));
}

}  // namespace
}  // namespace imgunpack
