// An existing file under an entry's name is replaced whole or not at all: the
// new BMP is written beside it and takes its place once it is complete, so a
// full disk, a refused step or another name of the same file never costs the
// user the bytes they had.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;

constexpr uid_t kNobody = 65534;

std::vector<std::string> Leftovers(const std::string& dir) {
  return NamesStartingWith(dir, ".imgunpack-");
}

TEST(Replace, AnExistingFileIsReplacedWholeKeepingWhatTheUserSetOnIt) {
  const std::string bmp = ExpectedBmp(3, 2, PatternPixels(3, 2, 4));
  const struct {
    const char* what;
    std::string name;
    std::function<void(const TTempDir& outer, const std::string& target)> plant;
    mode_t mode;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {"a longer file", "a.bmp",
       [](const TTempDir&, const std::string& t) { WriteFile(t, std::string(5000, 'x')); }, 0644, 0,
       0},
      {"in a folder", "sub/a.bmp",
       [](const TTempDir&, const std::string& t) { WriteFile(t, "old"); }, 0644, 0, 0},
      {"a hard link to a file outside: that file keeps its bytes", "x.bmp",
       [](const TTempDir& outer, const std::string& t) {
         WriteFile(outer / "victim.txt", "outside, untouched");
         ASSERT_EQ(::link((outer / "victim.txt").c_str(), t.c_str()), 0);
       },
       0644, 0, 0},
      {"its mode, owner and group", "a.bmp",
       [](const TTempDir&, const std::string& t) { WriteFile(t, "old"); }, 0640, kNobody, kNobody},
      {"a mode the umask would take away", "a.bmp",
       [](const TTempDir&, const std::string& t) { WriteFile(t, "old"); }, 0666, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != 0 && !IsRoot()) continue;  // only root may give a file away
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    const std::string target = dir + "/" + c.name;
    c.plant(outer, target);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    WriteFile(dir + "/image.dat", MakeEntry(3, 2, c.name, PatternPixels(3, 2, 4)));
    const TRunResult r = RunImgunpack(dir);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(ReadFile(target), bmp);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the name";
    EXPECT_EQ(after.st_nlink, 1U);
    if (Exists(outer / "victim.txt")) {
      EXPECT_EQ(ReadFile(outer / "victim.txt"), "outside, untouched");
    }
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(dir + "/sub"), std::vector<std::string>{});
  }
}

// The disk fills while the new BMP is written: the run fails as a full disk
// does, and the file the user had is there, byte for byte, with nothing
// beside it. (As root: a 1 MiB file system of its own.)
TEST(Replace, AFullDiskLeavesTheOldFileAsItWas) {
  if (!IsRoot()) GTEST_SKIP() << "mounting a small file system needs root";
  TTempDir outer;
  const std::string dir = outer / "small";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const std::string old(270000, 'e');
  WriteFile(dir + "/a.bmp", old);
  WriteFile(dir + "/image.dat", MakeEntry(512, 512, "a.bmp", PatternPixels(512, 512)));
  const TRunResult r = RunImgunpack(dir);
  EXPECT_EQ(r.exitStatus, 1);
  ExpectReport(r.err, "EWriteError", "Stream write error.");
  EXPECT_TRUE(ReadFile(dir + "/a.bmp") == old) << "the old file was changed";
  EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"a.bmp", "image.dat"}));
  ASSERT_EQ(::umount(dir.c_str()), 0);
}

// A folder this user may not add to, holding a file they may write: the file
// is emptied and written in place, the one way left (not whole: see README).
TEST(Replace, AFolderThatTakesNoNewFileIsWrittenInPlace) {
  TTempDir dir;
  WriteFile(dir / "image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)));
  WriteFile(dir / "a.bmp", "the user's edit");
  ASSERT_EQ(::chmod((dir / "a.bmp").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  const TRunResult r = RunImgunpackUnprivileged(dir.Path());
  ::chmod(dir.Path().c_str(), 0755);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "a.bmp"), ExpectedBmp(2, 1, PatternPixels(2, 1)));
  EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"a.bmp", "image.dat"}));
}

// Another program replaces "image.dat" again and again while it is unpacked:
// every file written is an entry of the archive that was counted (whichever
// of the two was there at the start), all of them are written, and no name
// of the other archive appears.
TEST(Replace, AnArchiveReplacedMidRunIsNotTheOneRead) {
  TTempDir dir;
  const struct {
    const char* prefix;
    int entries;
    std::uint16_t width, height;
  } archives[] = {{"f", 3000, 2, 2}, {"o", 2999, 1, 3}};
  std::string bytes[2];
  for (int a = 0; a < 2; ++a) {
    for (int k = 0; k < archives[a].entries; ++k) {
      bytes[a] +=
          MakeEntry(archives[a].width, archives[a].height, archives[a].prefix + std::to_string(k),
                    PatternPixels(archives[a].width, archives[a].height, k));
    }
  }
  WriteFile(dir / "image.dat", bytes[0]);
  std::atomic<bool> stop = false;
  std::thread replacer([&] {
    for (int k = 0; !stop.load(); ++k) {
      // Each archive in turn, written beside and moved over the name.
      const std::string from = dir / "next.dat";
      WriteFile(from, bytes[(k + 1) % 2]);
      (void)::rename(from.c_str(), (dir / "image.dat").c_str());
    }
  });
  const TRunResult r = RunImgunpack(dir.Path());
  stop = true;
  replacer.join();
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const int counted = r.out == Listing(archives[0].entries) ? 0 : 1;
  const auto& a = archives[counted];
  EXPECT_EQ(r.out, Listing(a.entries));
  for (int k = 0; k < a.entries; k += 97) {
    EXPECT_EQ(ReadFile(dir / (a.prefix + std::to_string(k))),
              ExpectedBmp(a.width, a.height, PatternPixels(a.width, a.height, k)));
  }
  std::size_t written = 0;
  for (const std::string& name : ListFolder(dir.Path())) {
    if (name == "image.dat" || name == "next.dat") continue;
    EXPECT_TRUE(name.starts_with(a.prefix)) << name;
    ++written;
  }
  EXPECT_EQ(written, static_cast<std::size_t>(a.entries));
}

}  // namespace
}  // namespace imgunpack::testing
