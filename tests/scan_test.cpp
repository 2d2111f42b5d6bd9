#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_index.h"
#include "failure/failure.h"
#include "tests/support/run_state.h"
#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace imgunpack {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;

struct TScanOutcome {
  std::vector<std::int64_t> offsets;
  int failureCode = 0;  // the EInOutError raised, 0 for none
};

// Each test holds a TRunStateGuard: it starts from a program that has
// scanned nothing, and leaves it so for the tests after it.
TScanOutcome ScanIn(testing::TTempDir& dir) {
  dir.Enter();
  BitmapCount = 0;
  EntryOffsets.clear();
  TScanOutcome outcome;
  try {
    ScanArchive();
  } catch (const EInOutError& e) {
    outcome.failureCode = e.ErrorCode();
  }
  EXPECT_EQ(PendingIoError, 0);
  for (std::int64_t i = 1; i <= BitmapCount; ++i) {
    outcome.offsets.push_back(EntryOffsets[static_cast<std::size_t>(i)]);
  }
  return outcome;
}

std::string Entry(std::uint16_t w, std::uint16_t h, const std::string& name) {
  return MakeEntry(w, h, name, PatternPixels(w, h));
}

TEST(ScanArchive, IndexesEveryEntryOrStopsAtACutHeader) {
  const testing::TRunStateGuard state;
  const std::string five = "a.bmp";
  const std::string cutPixels = MakeEntry(4, 4, "c", PatternPixels(4, 2));
  const struct {
    const char* what;
    std::string archive;
    std::vector<std::int64_t> offsets;
    int failureCode;
  } cases[] = {
      {"empty file", "", {}, 0},
      {"one 2x1 entry is 14 bytes", Entry(2, 1, five), {0}, 0},
      {"second entry after a 3x2 one", Entry(3, 2, five) + Entry(1, 1, "b"), {0, 22}, 0},
      {"W = 0 has no pixel block", Entry(0, 9, "z") + Entry(1, 1, "b"), {0, 6}, 0},
      {"H = 0 has no pixel block", Entry(9, 0, "z") + Entry(1, 1, "b"), {0, 6}, 0},
      {"empty name", Entry(1, 1, "") + Entry(1, 1, ""), {0, 7}, 0},
      {"cut pixel block still counts", Entry(1, 1, "a") + cutPixels, {0, 8}, 0},
      {"cut inside the width", Entry(1, 1, "a") + "\x01", {0, 8}, 100},
      {"cut inside the height", Entry(1, 1, "a") + std::string("\x01\x00\x01", 3), {0, 8}, 100},
      {"name without its zero byte",
       Entry(1, 1, "a") + std::string("\x01\x00\x01\x00na", 6),
       {0, 8},
       100},
      {"header only, no name at all", std::string("\x02\x00\x02\x00", 4), {0}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    testing::WriteFile(dir / "image.dat", c.archive);
    const TScanOutcome outcome = ScanIn(dir);
    EXPECT_EQ(outcome.offsets, c.offsets);
    EXPECT_EQ(outcome.failureCode, c.failureCode);
  }
}

TEST(ScanArchive, AbsentArchivesReadAsEmpty) {
  const testing::TRunStateGuard state;
  testing::TTempDir missing;
  EXPECT_EQ(ScanIn(missing).offsets.size(), 0U);
  testing::TTempDir directory;
  ASSERT_EQ(::mkdir((directory / "image.dat").c_str(), 0755), 0);
  const TScanOutcome outcome = ScanIn(directory);
  EXPECT_EQ(outcome.offsets.size(), 0U);
  EXPECT_EQ(outcome.failureCode, 0);
}

TEST(ScanArchive, ReadOnlyArchiveIsIndexed) {
  const testing::TRunStateGuard state;
  testing::TTempDir dir;
  testing::WriteFile(dir / "image.dat", Entry(2, 1, "a.bmp"));
  ASSERT_EQ(::chmod((dir / "image.dat").c_str(), 0444), 0);
  EXPECT_EQ(ScanIn(dir).offsets, std::vector<std::int64_t>{0});
}

TEST(ScanArchive, GrowsPastTheFirstReservationAndAcrossBufferRefills) {
  const testing::TRunStateGuard state;
  // Thousands of entries of mixed sizes, so entries straddle every refill of
  // the read buffer and pixel blocks larger than it are skipped.
  testing::TTempDir dir;
  std::string archive;
  std::vector<std::int64_t> expected;
  for (int k = 0; k < 3000; ++k) {
    expected.push_back(static_cast<std::int64_t>(archive.size()));
    const auto w = static_cast<std::uint16_t>(k % 97 == 0 ? 300 : k % 5);
    const auto h = static_cast<std::uint16_t>(k % 97 == 0 ? 250 : 3);
    archive +=
        MakeEntry(w, h, std::string(static_cast<std::size_t>(k % 40), 'n'), PatternPixels(w, h));
  }
  testing::WriteFile(dir / "image.dat", archive);
  const TScanOutcome outcome = ScanIn(dir);
  EXPECT_EQ(outcome.failureCode, 0);
  EXPECT_EQ(outcome.offsets, expected);
}

}  // namespace
}  // namespace imgunpack
