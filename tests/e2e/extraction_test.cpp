// Every entry written to its file, as a user of the built tool sees it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;

// One archive entry to build. The pixels are not stored: the same w, h and seed are given to
// PatternPixels once for the archive and again for the expected BMP, so both sides must use equal
// values.
struct TImageCase {
  std::uint16_t w, h;
  std::string name;
  std::uint32_t seed;
};

// Joins the entries in order with nothing before, between or after them, so a caller can append a
// further entry to the result, even a damaged one.
std::string Archive(const std::vector<TImageCase>& images) {
  std::string archive;
  for (const auto& i : images)
    archive += MakeEntry(i.w, i.h, i.name, PatternPixels(i.w, i.h, i.seed));
  return archive;
}

TEST(Extraction, EveryEntryWrittenByteExact) {
  TTempDir dir;
  // Both folders must stand before the run, since an entry whose folder is missing is refused.
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "win").c_str(), 0755), 0);
  const std::vector<TImageCase> images = {
      {3, 2, "odd.bmp", 1},        {4, 3, "even", 2},  // no extension added
      {7, 5, "sub/nested.bmp", 3}, {1, 4, "win\\back.bmp", 4},
      {0, 7, "empty-w.bmp", 5},    {9, 0, "empty-h.bmp", 6},
  };
  WriteFile(dir / "image.dat", Archive(images));
  // A file already standing at an entry's name: the exact comparison below fails if any of its
  // text survives.
  WriteFile(dir / "empty-w.bmp", "an older, longer file");
  const TRunResult r = RunImgunpack(dir.Path());
  EXPECT_EQ(r.out, Listing(6));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  // Where images[k] lands, in the same order. Only index 3 is spelt differently: its backslash
  // separates folders.
  const char* paths[] = {"odd.bmp",      "even",        "sub/nested.bmp",
                         "win/back.bmp", "empty-w.bmp", "empty-h.bmp"};
  for (std::size_t k = 0; k < images.size(); ++k) {
    SCOPED_TRACE(paths[k]);
    const auto& i = images[k];
    EXPECT_EQ(ReadFile(dir / paths[k]), ExpectedBmp(i.w, i.h, PatternPixels(i.w, i.h, i.seed)));
  }
}

TEST(Extraction, TheLaterOfTwoEntriesOfOneNameWins) {
  TTempDir dir;
  // The later image is the smaller, 6 pixels after 25, so bytes left over from the first would
  // show.
  WriteFile(dir / "image.dat", Archive({{5, 5, "same.bmp", 1}, {2, 3, "same.bmp", 2}}));
  EXPECT_EQ(RunImgunpack(dir.Path()).exitStatus, 0);
  EXPECT_EQ(ReadFile(dir / "same.bmp"), ExpectedBmp(2, 3, PatternPixels(2, 3, 2)));
}

TEST(Extraction, CutPixelBlockAfterTwoGoodEntries) {
  TTempDir dir;
  // The last header promises 4 x 4 pixels, 32 bytes, but 4 x 2, 16 bytes, follow. It has to come
  // last, or the next entry's bytes would fill the gap.
  WriteFile(dir / "image.dat", Archive({{3, 3, "a.bmp", 1}, {2, 2, "b.bmp", 2}}) +
                                   MakeEntry(4, 4, "c.bmp", PatternPixels(4, 2, 3)));
  const TRunResult r = RunImgunpack(dir.Path());
  // The cut entry is still counted and announced; the run fails only on reaching it, after a.bmp
  // and b.bmp are written.
  EXPECT_EQ(r.out, Lines({"Image.dat contains 3 bitmaps.", "processing #1/3", "processing #2/3",
                          "processing #3/3"}));
  ExpectReport(r.err, "EInOutError", "Read beyond end of file.");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(ReadFile(dir / "a.bmp"), ExpectedBmp(3, 3, PatternPixels(3, 3, 1)));
  EXPECT_EQ(ReadFile(dir / "b.bmp"), ExpectedBmp(2, 2, PatternPixels(2, 2, 2)));
  EXPECT_FALSE(Exists(dir / "c.bmp"));
}

TEST(Extraction, NoEntryMayOverwriteTheArchive) {
  // Four ways to reach one file. The last is a hard link, which no comparison of names can
  // recognise.
  const char* names[] = {"image.dat", "./image.dat", "sub/../image.dat", "alias.dat"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TTempDir dir;
    // Without this folder "sub/../image.dat" would not resolve to the archive at all.
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    const std::string archive =
        Archive({{2, 2, "first.bmp", 1}, {2, 2, name, 2}, {1, 1, "last.bmp", 3}});
    WriteFile(dir / "image.dat", archive);
    ASSERT_EQ(::link((dir / "image.dat").c_str(), (dir / "alias.dat").c_str()), 0);
    const TRunResult r = RunImgunpack(dir.Path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Exception EFCreateError"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "image.dat"), archive);
    EXPECT_TRUE(Exists(dir / "first.bmp"));
  }
}

TEST(Extraction, LyingHeaderTakesNoMemoryTheArchiveDoesNotHold) {
  // 65535 x 65535 promises 8 GiB of pixels; a few bytes follow.
  TTempDir dir;
  WriteFile(dir / "image.dat", MakeEntry(65535, 65535, "huge.bmp", PatternPixels(16, 16)));
  const TRunResult r = RunImgunpack(dir.Path());
  ExpectReport(r.err, "EInOutError", "Read beyond end of file.");
  EXPECT_EQ(r.exitStatus, 1);
  // The limit is 64 MiB, far below the promised size, so a buffer sized and filled from the header
  // would exceed it.
  EXPECT_LT(r.maxRssKib, 64 * 1024);
  EXPECT_FALSE(Exists(dir / "huge.bmp"));
}

}  // namespace
}  // namespace imgunpack::testing

namespace imgunpack::testing {
namespace {

// The process may change nothing outside its folder, yet it reads anywhere:
// an archive that is a link to a file elsewhere unpacks as before.
TEST(Extraction, AnArchiveLinkedFromElsewhereUnpacks) {
  TTempDir dir;
  // The tool runs in this subfolder, which leaves kept.dat outside its working folder.
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  WriteFile(dir / "kept.dat", MakeEntry(2, 2, "a.bmp", PatternPixels(2, 2)));
  ASSERT_EQ(::symlink((dir / "kept.dat").c_str(), (dir / "work/image.dat").c_str()), 0);
  const TRunResult r = RunImgunpack(dir / "work");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // The output lands beside the link, not beside the file it points to.
  EXPECT_EQ(ReadFile(dir / "work/a.bmp"), ExpectedBmp(2, 2, PatternPixels(2, 2)));
}

}  // namespace
}  // namespace imgunpack::testing
