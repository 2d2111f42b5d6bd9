// The BMP encoder on bytes in memory: the layout, byte for byte, and the
// order in which it asks its sink for things.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bmp/bmp_encoder.h"
#include "tools/archive_writer.h"

namespace imgunpack {
namespace {

// The bytes as they come, and what was asked for, in order: "buffer N",
// "begin", "write N", "gathered N", "end".
class TMemoryBytes : public TBmpSink {
 public:
  std::span<std::byte> Buffer(std::size_t size) override {
    calls.push_back("buffer " + std::to_string(size));
    buffer.assign(size, std::byte{0xEE});  // what the encoder must overwrite
    return buffer;
  }
  void Begin() override { calls.push_back("begin"); }
  void Write(std::span<const std::byte> data) override {
    calls.push_back("write " + std::to_string(data.size()));
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  void WriteGathered(std::span<const std::span<const std::byte>> pieces) override {
    calls.push_back("gathered " + std::to_string(pieces.size()));
    for (const auto& piece : pieces) {
      bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
  }
  void End() override { calls.push_back("end"); }

  std::vector<std::byte> buffer;
  std::string bytes;
  std::vector<std::string> calls;
};

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02X ", c);
    out += two;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(EncodeBmp, GoldenBytes) {
  const std::string info16zero = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  const struct {
    const char* what;
    std::uint16_t w, h;
    std::vector<std::uint16_t> pixels;
    std::string hex;
  } cases[] = {
      {"1x1 pure blue",
       1,
       1,
       {0x001F},
       "42 4D 3A 00 00 00 00 00 00 00 36 00 00 00 "
       "28 00 00 00 01 00 00 00 01 00 00 00 01 00 10 00 00 00 00 00 04 00 00 00 " +
           info16zero + " 1F 00 00 00"},
      {"3x2: stride 8, bottom row first, padded",
       3,
       2,
       {0x0001, 0x0002, 0x0003, 0x8004, 0xFFFF, 0x7C00},
       "42 4D 46 00 00 00 00 00 00 00 36 00 00 00 "
       "28 00 00 00 03 00 00 00 02 00 00 00 01 00 10 00 00 00 00 00 10 00 00 00 " +
           info16zero + " 04 80 FF FF 00 7C 00 00 01 00 02 00 03 00 00 00"},
      {"2x2: no padding",
       2,
       2,
       {0x1234, 0x5678, 0x9ABC, 0xDEF0},
       "42 4D 3E 00 00 00 00 00 00 00 36 00 00 00 "
       "28 00 00 00 02 00 00 00 02 00 00 00 01 00 10 00 00 00 00 00 08 00 00 00 " +
           info16zero + " BC 9A F0 DE 34 12 78 56"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::byte> pixels = tools::PixelBytes(c.pixels);
    TMemoryBytes out;
    EncodeBmp(TImage15{c.w, c.h, pixels}, out);
    EXPECT_EQ(Hex(out.bytes), c.hex);
    // A small file is one piece, its memory had before anything begins.
    const std::string size = std::to_string(out.bytes.size());
    EXPECT_EQ(out.calls,
              (std::vector<std::string>{"buffer " + size, "begin", "write " + size, "end"}));
  }
}

TEST(EncodeBmp, EmptyImagesAreNoBytes) {
  for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{0, 5}, {5, 0}, {0, 0}}) {
    SCOPED_TRACE(w * 1000 + h);
    TMemoryBytes out;
    EncodeBmp(TImage15{w, h, {}}, out);
    EXPECT_EQ(out.bytes, "");
    EXPECT_EQ(out.calls, (std::vector<std::string>{"begin", "end"}));
  }
}

// Files larger than one buffer: narrow rows go out a buffer of whole rows at
// a time, wide rows straight from the pixels in gathered pieces (a row and
// its padding two pieces, 511 rows at most with the headers), with and
// without padding. Every byte is the image's, in the right place.
TEST(EncodeBmp, FilesLargerThanOneBuffer) {
  const struct {
    std::uint16_t w, h;
    bool straight;
    std::size_t firstPieces;  // of the first gathered write
  } cases[] = {{511, 5000, false, 0},
               {510, 9000, false, 0},
               {1023, 2100, true, 1 + 511 * 2},
               {1024, 2100, true, 1 + 511}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    ASSERT_GT(54 + BmpPixelArraySize(c.w, c.h), static_cast<std::int64_t>(kBmpBufferBytes));
    EXPECT_EQ(BmpRowsGoStraightToTheFile(c.w, c.h), c.straight);
    const std::vector<std::uint16_t> pixels = tools::PatternPixels(c.w, c.h, c.w);
    const std::vector<std::byte> bytes = tools::PixelBytes(pixels);
    TMemoryBytes out;
    EncodeBmp(TImage15{c.w, c.h, bytes}, out);
    ASSERT_EQ(out.bytes.size(), 54 + static_cast<std::size_t>(BmpPixelArraySize(c.w, c.h)));
    // Row r from the top lies at the file's row H-1-r.
    const auto stride = static_cast<std::size_t>(BmpRowStride(c.w));
    bool same = true;
    for (std::size_t r = 0; r < c.h && same; ++r) {
      const std::size_t at = 54 + (c.h - 1 - r) * stride;
      same = out.bytes.compare(at, c.w * 2U, reinterpret_cast<const char*>(&bytes[r * c.w * 2U]),
                               c.w * 2U) == 0 &&
             (stride == c.w * 2U || out.bytes.compare(at + c.w * 2U, 2, "\0\0", 2) == 0);
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(out.bytes.substr(0, 2), "BM");
    if (c.straight) {
      EXPECT_EQ(out.calls.front(), "begin");  // no buffer at all
      EXPECT_EQ(out.calls[1], "gathered " + std::to_string(c.firstPieces));
    } else {
      EXPECT_TRUE(out.calls.front().starts_with("buffer "));
      EXPECT_LE(std::stoul(out.calls.front().substr(7)), kBmpBufferBytes);
    }
    EXPECT_EQ(out.calls.back(), "end");
  }
}

// The one size rule that the writer, list and extract share, at its edge:
// 46030 x 46654 makes a file of 2^32 - 2 bytes; a wider row or one more
// row does not fit. An empty image's file is 0 bytes whatever its size.
TEST(BmpSizeFits, AtTheEdgeOfTheHeadersFields) {
  EXPECT_TRUE(BmpSizeFits(46030, 46654));
  EXPECT_EQ(kBmpHeadersSize + BmpPixelArraySize(46030, 46654), 4294967294);
  EXPECT_FALSE(BmpSizeFits(46031, 46654));
  EXPECT_FALSE(BmpSizeFits(46030, 46655));
  EXPECT_FALSE(BmpSizeFits(65535, 65535));
  EXPECT_TRUE(BmpSizeFits(0, 65535));
  EXPECT_TRUE(BmpSizeFits(65535, 0));
}

}  // namespace
}  // namespace imgunpack
