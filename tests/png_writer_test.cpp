// imgpack's PNG files of archive images, read back by libpng (as create
// reads them) and by zlib's inflate: every 16-bit value as it was, whether
// the image was compressed whole or in pieces, at each level.
#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/png.h"
#include "imgpack/png_reader.h"
#include "tests/support/test_support.h"

namespace imgunpack::pack {
namespace {

// The file, built in memory.
class TMemorySink : public TBmpSink {
 public:
  std::span<std::byte> Buffer(std::size_t size) override {
    buffer_.resize(size);
    return buffer_;
  }
  void Begin() override { ++begun; }
  void Write(std::span<const std::byte> data) override {
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  void WriteGathered(std::span<const std::span<const std::byte>> pieces) override {
    for (const auto& piece : pieces) Write(piece);
  }
  void End() override { ++ended; }

  std::string bytes;
  int begun = 0, ended = 0;

 private:
  std::vector<std::byte> buffer_;
};

// Pixels that look drawn (flat runs and ramps, bit 15 in places) or are
// noise, `width` x `height`, as the archive stores them.
std::vector<std::uint16_t> Pixels(std::uint32_t width, std::uint32_t height, bool noise) {
  std::vector<std::uint16_t> pixels;
  std::minstd_rand random(7);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (noise) {
        pixels.push_back(static_cast<std::uint16_t>(random()));
      } else {
        const unsigned shade = (x / 5 + y / 3) & 31;
        pixels.push_back(static_cast<std::uint16_t>(shade << 10 | (y & 31) << 5 | shade |
                                                    ((x + y) % 17 == 0 ? 0x8000 : 0)));
      }
    }
  }
  return pixels;
}

struct TEncoded {
  bool ok = false;
  std::string why, png;
  std::vector<std::string> idats;
};

std::vector<std::byte> Stored(const std::vector<std::uint16_t>& pixels) {
  std::vector<std::byte> stored;
  for (const std::uint16_t v : pixels) {
    stored.push_back(static_cast<std::byte>(v & 0xFF));
    stored.push_back(static_cast<std::byte>(v >> 8));
  }
  return stored;
}

// Rows of `stored`, `width` pixels each.
TPixelRows RowsOf(const std::vector<std::byte>& stored, std::uint16_t width) {
  return [&stored, width](std::size_t first, std::span<std::byte> out, std::string&) {
    std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(first * width * 2), out.size(),
                out.begin());
    return true;
  };
}

TEncoded Encode(std::uint16_t width, std::uint16_t height, const std::vector<std::uint16_t>& pixels,
                const TPngOptions& options) {
  const std::vector<std::byte> stored = Stored(pixels);
  const TPixelRows rows = RowsOf(stored, width);
  TMemorySink sink;
  TEncoded e;
  e.ok = EncodeImagePng(width, height, rows, sink, e.why, options);
  EXPECT_EQ(sink.begun, 1);
  EXPECT_EQ(sink.ended, e.ok ? 1 : 0);
  e.png = sink.bytes;
  for (std::size_t at = 8; at + 12 <= e.png.size();) {
    std::uint32_t length = 0;
    for (std::size_t k = 0; k < 4; ++k)
      length = length << 8 | static_cast<std::uint8_t>(e.png[at + k]);
    if (e.png.compare(at + 4, 4, "IDAT") == 0) e.idats.push_back(e.png.substr(at + 8, length));
    at += 12 + length;
  }
  return e;
}

// The file's pixels as libpng reads them back for create: the 16-bit
// values, bit 15 from alpha.
std::vector<std::uint16_t> ReadBack(const std::string& png, std::string& why) {
  testing::TTempDir dir;
  testing::WriteFile(dir / "x.png", png);
  platform::TOpenedFile file = platform::OpenForReading(dir / "x.png");
  TPngSource source;
  std::vector<std::uint16_t> pixels;
  if (!source.Open(file.file, file.size, why)) return pixels;
  std::vector<std::byte> row(std::size_t{source.Width()} * 2);
  for (std::uint32_t y = 0; y < source.Height(); ++y) {
    if (!source.ReadRows(file.file, y, 1, row, why)) return {};
    for (std::size_t k = 0; k < row.size(); k += 2) {
      pixels.push_back(static_cast<std::uint16_t>(std::to_integer<unsigned>(row[k]) |
                                                  std::to_integer<unsigned>(row[k + 1]) << 8));
    }
  }
  return pixels;
}

// The concatenated IDAT data as zlib inflates it, its Adler-32 checked.
bool InflatesWhole(const TEncoded& e, std::size_t rawSize) {
  std::string data;
  for (const std::string& idat : e.idats) data += idat;
  std::vector<std::uint8_t> raw(rawSize + 1);
  uLongf got = static_cast<uLongf>(raw.size());
  return uncompress(raw.data(), &got, reinterpret_cast<const Bytef*>(data.data()),
                    static_cast<uLong>(data.size())) == Z_OK &&
         got == rawSize;
}

constexpr TPngLevel kLevels[] = {TPngLevel::kFast, TPngLevel::kBalanced, TPngLevel::kSmall};

// The bytes of a filtered row (its filter byte and scanline) of the file's
// layout, as its IHDR says.
std::size_t FilteredRowBytes(const std::string& png) {
  std::uint32_t width = 0;
  for (std::size_t k = 0; k < 4; ++k) width = width << 8 | static_cast<std::uint8_t>(png[16 + k]);
  const unsigned depth = static_cast<std::uint8_t>(png[24]);
  const unsigned channels = std::map<int, unsigned>{{0, 1}, {2, 3}, {3, 1}, {4, 2}, {6, 4}}.at(
      static_cast<std::uint8_t>(png[25]));
  return (std::size_t{width} * channels * depth + 7) / 8 + 1;
}

std::vector<std::uint16_t> Grey(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint16_t> pixels;
  for (std::uint32_t k = 0; k < width * height; ++k) {
    const unsigned level = (k * 7 / 5) & 31;
    pixels.push_back(static_cast<std::uint16_t>(level << 10 | level << 5 | level));
  }
  return pixels;
}

std::vector<std::uint16_t> Colours(std::uint32_t count, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint16_t> pixels;
  for (std::uint32_t k = 0; k < width * height; ++k) {
    pixels.push_back(
        static_cast<std::uint16_t>((k * 3 / 2 % count) * 0x0421 + 0x8000 * (k % 3 == 0)));
  }
  return pixels;
}

// Whole images (one IDAT), and images over the cap (set small here, so
// that small images take that path): pieces of whole rows, an IDAT each,
// in every layout the pixels choose.
TEST(EncodeImagePng, ReadsBackEveryValueWholeOrInPiecesAtEachLevel) {
  std::vector<std::uint16_t> every(65536);
  for (std::size_t v = 0; v < every.size(); ++v) every[v] = static_cast<std::uint16_t>(v);
  const struct {
    const char* what;
    std::uint16_t width, height;
    std::vector<std::uint16_t> pixels;
    std::size_t wholeBytes, pieceBytes;
  } cases[] = {
      {"every value, whole", 256, 256, every, kPngWholeBytes, kPngPieceBytes},
      {"every value, four rows a piece", 256, 256, every, 0, 4 * 1025 + 7},
      {"drawn, a row a piece", 37, 19, Pixels(37, 19, false), 0, 1},
      {"noise, in pieces", 50, 300, Pixels(50, 300, true), 0, 5 * 201},
      {"one pixel in pieces", 1, 1, {0x8123}, 0, 1},
      {"one column in pieces", 1, 40, Pixels(1, 40, false), 0, 16},
      {"one row, whole", 300, 1, Pixels(300, 1, true), kPngWholeBytes, kPngPieceBytes},
      {"grey, in pieces", 301, 20, Grey(301, 20), 0, 700},
      {"two colours, in pieces", 13, 9, Colours(2, 13, 9), 0, 5},
      {"sixteen colours, in pieces", 7, 30, Colours(16, 7, 30), 0, 9},
      {"a hundred colours, whole", 33, 33, Colours(100, 33, 33), kPngWholeBytes, 1},
  };
  for (const auto& c : cases) {
    for (const TPngLevel level : kLevels) {
      SCOPED_TRACE(std::string(c.what) + ", level " + std::to_string(static_cast<int>(level)));
      const TEncoded e = Encode(c.width, c.height, c.pixels, {level, c.wholeBytes, c.pieceBytes});
      ASSERT_TRUE(e.ok) << e.why;
      const std::size_t rowBytes = FilteredRowBytes(e.png);
      const std::size_t imageBytes = rowBytes * c.height;
      const std::size_t rowsAPiece = std::max<std::size_t>(1, c.pieceBytes / rowBytes);
      EXPECT_EQ(e.idats.size(),
                imageBytes <= c.wholeBytes ? 1 : (c.height + rowsAPiece - 1) / rowsAPiece);
      EXPECT_TRUE(InflatesWhole(e, imageBytes));
      std::string why;
      EXPECT_EQ(ReadBack(e.png, why), c.pixels) << why;
    }
  }
}

// An image of exactly the cap's bytes is compressed whole; of one more, in
// pieces.
TEST(EncodeImagePng, TheCapIsTheMostCompressedWhole) {
  const std::vector<std::uint16_t> pixels = Pixels(60, 10, true);
  const TEncoded whole = Encode(60, 10, pixels, {});
  const std::size_t imageBytes = FilteredRowBytes(whole.png) * 10;
  EXPECT_EQ(Encode(60, 10, pixels, {TPngLevel::kBalanced, imageBytes, 1}).idats.size(), 1U);
  const TEncoded over = Encode(60, 10, pixels, {TPngLevel::kBalanced, imageBytes - 1, 1});
  EXPECT_EQ(over.idats.size(), 10U);
  std::string why;
  EXPECT_EQ(ReadBack(over.png, why), pixels) << why;
}

// The levels are told apart: small makes the smallest file, fast the
// largest, of an image that compresses.
TEST(EncodeImagePng, EachLevelCompressesAsHardAsItSays) {
  const std::vector<std::uint16_t> pixels = Pixels(400, 300, false);
  for (const std::size_t wholeBytes : {kPngWholeBytes, std::size_t{0}}) {
    SCOPED_TRACE(wholeBytes == 0 ? "in pieces" : "whole");
    std::vector<std::size_t> sizes;
    for (const TPngLevel level : kLevels) {
      sizes.push_back(Encode(400, 300, pixels, {level, wholeBytes, kPngPieceBytes}).png.size());
    }
    EXPECT_GT(sizes[0], sizes[1]);
    EXPECT_GT(sizes[1], sizes[2]);
  }
}

// A read that fails midway ends the file there: false with the reader's
// words, and in pieces what was written stays unfinished (no IEND).
TEST(EncodeImagePng, AReadThatFailsIsTheEncodersFailure) {
  for (const std::size_t wholeBytes : {kPngWholeBytes, std::size_t{0}}) {
    SCOPED_TRACE(wholeBytes == 0 ? "in pieces" : "whole");
    int reads = 0;
    const TPixelRows rows = [&](std::size_t, std::span<std::byte> out, std::string& why) {
      std::fill(out.begin(), out.end(), std::byte{0});
      // The first pass reads every row; the second fails at its first.
      if (++reads == 2) {
        why = "Input/output error";
        return false;
      }
      return true;
    };
    TMemorySink sink;
    std::string why;
    EXPECT_FALSE(EncodeImagePng(20, 20, rows, sink, why, {TPngLevel::kFast, wholeBytes, 1}));
    EXPECT_EQ(why, "Input/output error");
    EXPECT_EQ(sink.ended, 0);
    EXPECT_EQ(sink.bytes.find("IEND"), std::string::npos);
  }
}

// With workers, a large image's pieces are made at once and written in
// order: the file is byte for byte the one thread's, in every layout, at
// every level, whether each worker reads through a reader of its own or
// through the encoder's rows.
TEST(EncodeImagePng, PiecesOnWorkersMakeTheOneThreadsFile) {
  std::vector<std::uint16_t> every(65536);
  for (std::size_t v = 0; v < every.size(); ++v) every[v] = static_cast<std::uint16_t>(v);
  const struct {
    const char* what;
    std::uint16_t width, height;
    std::vector<std::uint16_t> pixels;
    std::size_t rowsAPiece;
  } cases[] = {
      {"every value, four rows a piece", 256, 256, every, 4},
      {"drawn, a row a piece", 37, 19, Pixels(37, 19, false), 1},
      {"noise, 7 rows a piece", 50, 300, Pixels(50, 300, true), 7},
      {"one column, two pieces", 1, 40, Pixels(1, 40, false), 20},
      {"grey", 301, 20, Grey(301, 20), 3},
      {"two colours", 13, 9, Colours(2, 13, 9), 2},
      {"sixteen colours", 7, 30, Colours(16, 7, 30), 4},
  };
  for (const auto& c : cases) {
    const std::vector<std::byte> stored = Stored(c.pixels);
    const std::size_t rowBytes = FilteredRowBytes(Encode(c.width, c.height, c.pixels, {}).png);
    const std::size_t pieceBytes = c.rowsAPiece * rowBytes;
    for (const TPngLevel level : kLevels) {
      SCOPED_TRACE(std::string(c.what) + ", level " + std::to_string(static_cast<int>(level)));
      const TEncoded alone = Encode(c.width, c.height, c.pixels, {level, 0, pieceBytes});
      ASSERT_TRUE(alone.ok) << alone.why;
      ASSERT_EQ(alone.idats.size(), (c.height + c.rowsAPiece - 1) / c.rowsAPiece);
      for (const unsigned workers : {1U, 2U, 4U, 15U}) {
        for (const bool ownReaders : {false, true}) {
          SCOPED_TRACE(std::to_string(workers) + " workers" + (ownReaders ? ", readers" : ""));
          TPngOptions options{level, 0, pieceBytes, workers};
          if (ownReaders) options.rowsOfWorker = [&](unsigned) { return RowsOf(stored, c.width); };
          const TEncoded e = Encode(c.width, c.height, c.pixels, options);
          ASSERT_TRUE(e.ok) << e.why;
          EXPECT_EQ(e.png, alone.png);
        }
      }
      std::string why;
      EXPECT_EQ(ReadBack(alone.png, why), c.pixels) << why;
    }
  }
}

// The pieces are written in order however the workers finish: here the
// first piece's rows come only once every other piece's have been read.
TEST(EncodeImagePng, PiecesFinishedOutOfOrderAreWrittenInOrder) {
  const std::uint16_t width = 40, height = 64;
  const std::vector<std::uint16_t> pixels = Pixels(width, height, true);
  const std::vector<std::byte> stored = Stored(pixels);
  const std::size_t pieceBytes = 8 * FilteredRowBytes(Encode(width, height, pixels, {}).png);
  const TEncoded alone = Encode(width, height, pixels, {TPngLevel::kFast, 0, pieceBytes});
  ASSERT_EQ(alone.idats.size(), 8U);
  std::mutex mutex;
  std::condition_variable othersRead;
  std::set<std::size_t> read;  // the first rows read after the first piece's
  const TPixelRows rows = RowsOf(stored, width);
  TPngOptions options{TPngLevel::kFast, 0, pieceBytes, 4};
  options.rowsOfWorker = [&](unsigned) -> TPixelRows {
    return [&](std::size_t first, std::span<std::byte> out, std::string& why) {
      std::unique_lock lock(mutex);
      if (first == 0) {
        othersRead.wait(lock, [&] { return read.size() == 7; });
      } else {
        read.insert(first);
        othersRead.notify_all();
      }
      return rows(first, out, why);
    };
  };
  const TEncoded e = Encode(width, height, pixels, options);
  ASSERT_TRUE(e.ok) << e.why;
  EXPECT_EQ(e.png, alone.png);
}

// A piece whose rows cannot be read fails the image with the reader's
// words; the file is left unfinished (no IEND), and no piece is begun past
// the few the workers may have taken ahead of the one that failed.
TEST(EncodeImagePng, APieceThatFailsStopsThePieces) {
  const std::uint16_t width = 20, height = 200;
  const std::vector<std::uint16_t> pixels = Pixels(width, height, true);
  const std::vector<std::byte> stored = Stored(pixels);
  const TPixelRows rows = RowsOf(stored, width);
  for (const unsigned workers : {2U, 4U}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    std::mutex mutex;
    std::set<std::size_t> begun;
    TPngOptions options{TPngLevel::kFast, 0, 1, workers};  // 200 pieces, a row each
    options.rowsOfWorker = [&](unsigned) -> TPixelRows {
      return [&](std::size_t first, std::span<std::byte> out, std::string& why) {
        {
          const std::lock_guard lock(mutex);
          begun.insert(first);
        }
        if (first == 3) {  // the fifth piece's rows (from the row above it)
          why = "Input/output error";
          return false;
        }
        return rows(first, out, why);
      };
    };
    TMemorySink sink;
    std::string why;
    EXPECT_FALSE(EncodeImagePng(width, height, rows, sink, why, options));
    EXPECT_EQ(why, "Input/output error");
    EXPECT_EQ(sink.ended, 0);
    EXPECT_EQ(sink.bytes.find("IEND"), std::string::npos);
    // Piece k is taken only while k < the pieces written (4 at most) + 2 a
    // worker; its rows are read from k - 1.
    EXPECT_LE(*begun.rbegin(), 2 + kPngPiecesAheadPerWorker * workers);
  }
}

}  // namespace
}  // namespace imgunpack::pack
