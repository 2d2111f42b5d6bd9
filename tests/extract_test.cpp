#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "archive/archive_index.h"
#include "archive/extract_bitmap.h"
#include "failure/failure.h"
#include "platform/posix_calls.h"
#include "tests/support/e2e_support.h"
#include "tests/support/run_state.h"

namespace imgunpack {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;

// Each test holds a TRunStateGuard: it starts from a program that has
// scanned nothing, and leaves it so for the tests after it.
void Scan(testing::TTempDir& dir, const std::string& archive) {
  dir.Enter();
  testing::WriteFile("image.dat", archive);
  BitmapCount = 0;
  EntryOffsets.clear();
  ScanArchive();
}

TEST(ExtractBitmap, EntryNumbersOutOfRangeDoNothing) {
  const testing::TRunStateGuard state;
  testing::TTempDir dir;
  Scan(dir, MakeEntry(1, 1, "a.bmp", PatternPixels(1, 1)));
  ExtractBitmap(0);
  ExtractBitmap(2);
  ExtractBitmap(-1);
  EXPECT_EQ(testing::ListFolder("."), std::vector<std::string>{"image.dat"});
}

// What another program does to "image.dat" after the scan: the entries read
// are those of the file the scan counted, or the run ends; never an entry
// made of whatever stands at the recorded offset now.
TEST(ExtractBitmap, ReadsTheArchiveTheScanCounted) {
  const testing::TRunStateGuard state;
  const std::string counted = MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1, 1)) +
                              MakeEntry(1, 1, "b.bmp", PatternPixels(1, 1, 2));
  // Same length, other sizes and names: read at entry 2's offset, its pixel
  // bytes would make a name.
  const std::string other =
      MakeEntry(1, 1, "x.bmp", {0x4141}) + MakeEntry(1, 2, "y.bmp", PatternPixels(1, 2, 3));
  ASSERT_EQ(other.size(), counted.size());
  const struct {
    const char* what;
    std::function<void()> change;
    int code;     // of the extractions; 0: all written as counted
    int written;  // entries written before it
  } cases[] = {
      {"renamed away", [] { ASSERT_EQ(::rename("image.dat", "moved.dat"), 0); }, 0, 2},
      {"removed", [] { ASSERT_EQ(::unlink("image.dat"), 0); }, 0, 2},
      {"replaced by another file",
       [&] {
         testing::WriteFile("new.dat", other);
         ASSERT_EQ(::rename("new.dat", "image.dat"), 0);
       },
       0, 2},
      {"rewritten in place", [&] { testing::WriteFile("image.dat", other); }, kIoArchiveChanged, 0},
      {"cut short in place", [] { ASSERT_EQ(::truncate("image.dat", 20), 0); }, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    Scan(dir, counted);
    c.change();
    try {
      ExtractBitmap(1);
      ExtractBitmap(2);
      EXPECT_EQ(c.code, 0) << "nothing raised";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
    }
    ReleaseArchive();
    EXPECT_EQ(testing::Exists("a.bmp"), c.written >= 1);
    if (c.written >= 1) {
      EXPECT_EQ(testing::ReadFile("a.bmp"), testing::ExpectedBmp(2, 1, PatternPixels(2, 1, 1)));
    }
    EXPECT_EQ(testing::Exists("b.bmp"), c.written >= 2);
    if (c.written >= 2) {
      EXPECT_EQ(testing::ReadFile("b.bmp"), testing::ExpectedBmp(1, 1, PatternPixels(1, 1, 2)));
    }
    for (const char* name : {"x.bmp", "y.bmp", "A"}) EXPECT_FALSE(testing::Exists(name)) << name;
  }
}

TEST(ExtractBitmap, LargeEntriesReadAcrossTheFirstRead) {
  const testing::TRunStateGuard state;
  // Bigger than the first read: the rest of the pixels come in a second one.
  testing::TTempDir dir;
  const auto pixels = PatternPixels(333, 201, 5);
  Scan(dir,
       MakeEntry(333, 201, "big.bmp", pixels) + MakeEntry(3, 1, "small.bmp", PatternPixels(3, 1)));
  ExtractBitmap(1);
  ExtractBitmap(2);
  EXPECT_EQ(testing::ReadFile("big.bmp"), testing::ExpectedBmp(333, 201, pixels));
  EXPECT_EQ(testing::ReadFile("small.bmp"), testing::ExpectedBmp(3, 1, PatternPixels(3, 1)));
}

TEST(ExtractBitmap, EntriesPast2GiB) {
  const testing::TRunStateGuard state;
  // A first entry whose 2.6 GiB pixel block is a hole in a sparse file; the
  // next entries start past 2^31 and are read from there.
  testing::TTempDir dir;
  dir.Enter();
  const std::string big = MakeEntry(60000, 22000, "big.bmp", std::vector<std::uint16_t>{});
  const std::string after = MakeEntry(3, 2, "after.bmp", PatternPixels(3, 2, 4)) +
                            MakeEntry(1, 1, "last.bmp", PatternPixels(1, 1, 5));
  const std::int64_t afterOffset =
      static_cast<std::int64_t>(big.size()) + std::int64_t{60000} * 22000 * 2;
  const int fd = ::open("image.dat", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(::pwrite(fd, after.data(), after.size(), static_cast<off_t>(afterOffset)),
            static_cast<ssize_t>(after.size()));
  ::close(fd);
  BitmapCount = 0;
  EntryOffsets.clear();
  ScanArchive();
  ASSERT_EQ(BitmapCount, 3);
  EXPECT_EQ(EntryOffsets[2], afterOffset);
  ExtractBitmap(2);
  ExtractBitmap(3);
  EXPECT_EQ(testing::ReadFile("after.bmp"), testing::ExpectedBmp(3, 2, PatternPixels(3, 2, 4)));
  EXPECT_EQ(testing::ReadFile("last.bmp"), testing::ExpectedBmp(1, 1, PatternPixels(1, 1, 5)));
}

// Another program cuts the archive short while a wide image is written from
// its mapping: the write fails (no bus error, since nothing of ours reads the
// mapped bytes) and the run ends as a cut archive's does, with code 100. The
// same failure with the archive whole is a write failure.
bool gCutTheArchive = false;
ssize_t CuttingWritev(int fd, const struct iovec* pieces, int count) {
  if (gCutTheArchive) {
    gCutTheArchive = false;
    EXPECT_EQ(::truncate("image.dat", 100), 0);
  }
  return platform::RealSyscalls().writev(fd, pieces, count);
}
ssize_t FaultingWritev(int, const struct iovec*, int) {
  errno = EFAULT;
  return -1;
}

TEST(ExtractBitmap, ArchiveCutShortUnderAMappedWrite) {
  const testing::TRunStateGuard state;
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut short" : "whole");
    testing::TTempDir dir;
    Scan(dir, MakeEntry(1023, 2100, "wide.bmp", PatternPixels(1023, 2100)));
    const platform::TSyscallsGuard restore;
    gCutTheArchive = cut;
    platform::Syscalls().writev = cut ? CuttingWritev : FaultingWritev;
    try {
      ExtractBitmap(1);
      ADD_FAILURE() << "nothing raised";
    } catch (const EInOutError& e) {
      EXPECT_TRUE(cut);
      EXPECT_EQ(e.ErrorCode(), 100);
    } catch (const EWriteError& e) {
      EXPECT_FALSE(cut);
    }
    EXPECT_LT(testing::ReadFile("wide.bmp").size(), 54U + 2048 * 2100);
  }
}

}  // namespace
}  // namespace imgunpack
