#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_index.h"
#include "archive/entry_reader.h"
#include "failure/failure.h"
#include "imgpack/listing.h"
#include "tests/support/archive_cases.h"
#include "tests/support/run_state.h"
#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace imgunpack {
namespace {

using tools::MakeEntry;
using tools::PatternEntry;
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

TEST(ScanArchive, IndexesEveryEntryOrStopsAtACutHeader) {
  const testing::TRunStateGuard state;
  for (const testing::TArchiveCase& c : testing::SharedArchiveCases()) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    testing::WriteFile(dir / "image.dat", c.archive);
    const TScanOutcome outcome = ScanIn(dir);
    EXPECT_EQ(outcome.offsets, c.offsets);
    EXPECT_EQ(outcome.failureCode, c.cut == testing::TCutIn::kHeader ? 100 : 0);
  }
}

// imgpack reads each archive as the scan does, and tells where it is cut.
TEST(ReadArchive, FindsTheEntriesAndTheCutTheScanFinds) {
  for (const testing::TArchiveCase& c : testing::SharedArchiveCases()) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    testing::WriteFile("a.dat", c.archive);
    TEntryReader reader;
    TEntries read;
    std::string why;
    ASSERT_TRUE(pack::OpenArchive(reader, "a.dat", why) &&
                pack::ReadArchive(reader, "a.dat", read, why))
        << why;
    std::vector<std::int64_t> offsets;
    for (const TEntry& entry : read.entries) offsets.push_back(entry.offset);
    if (read.cut && read.cut->inHeader) offsets.push_back(read.cut->offset);
    EXPECT_EQ(offsets, c.offsets);
    const testing::TCutIn cut = !read.cut            ? testing::TCutIn::kNowhere
                                : read.cut->inHeader ? testing::TCutIn::kHeader
                                                     : testing::TCutIn::kPixels;
    EXPECT_EQ(cut, c.cut);
    if (read.cut) {
      EXPECT_EQ(read.cut->entry, static_cast<std::int64_t>(c.offsets.size()));
    }
    // A name is kept to one byte more than an output's may have.
    for (const TEntry& entry : read.entries) {
      EXPECT_EQ(entry.nameCut, entry.name.size() == pack::kNameKept);
      EXPECT_LE(entry.name.size(), pack::kNameKept);
    }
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
  testing::WriteFile(dir / "image.dat", PatternEntry(2, 1, "a.bmp"));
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
