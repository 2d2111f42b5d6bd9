// imgpack changes exactly the file it was asked to change, keeps what the
// user set on it, refuses what would destroy something else, never loses a
// concurrent edit, and says so when its output does not reach its reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternEntry;
using tools::PatternPixels;
using TStdout = TRunOptions::TStdout;

// The BMP imgunpack writes for this entry, as a file to pack.
void WriteBmpOf(const std::string& path, std::uint16_t w, std::uint16_t h, std::uint32_t seed) {
  WriteFile(path, ExpectedBmp(w, h, PatternPixels(w, h, seed)));
}

std::vector<std::string> Leftovers(const std::string& dir) {
  return NamesStartingWith(dir, ".imgpack-");
}

// create never overwrites what is not an archive, nor one of its own inputs,
// unless --force says the user means it.
TEST(ImgpackSafety, CreateRefusesToOverwriteWhatIsNotAnArchive) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string target, before;
    bool refused;
  } cases[] = {
      {"notes", {"create", "notes.txt", "a.bmp"}, "notes.txt", "my notes", true},
      {"the archive name forgotten: the first BMP",
       {"create", "b.bmp", "a.bmp"},
       "b.bmp",
       "",
       true},
      {"an input of its own", {"create", "a.bmp", "a.bmp"}, "a.bmp", "", true},
      {"a whole archive",
       {"create", "old.dat", "a.bmp"},
       "old.dat",
       PatternEntry(1, 1, "x"),
       false},
      {"an empty file", {"create", "empty.dat", "a.bmp"}, "empty.dat", "", false},
      {"notes, forced",
       {"create", "--force", "notes.txt", "a.bmp"},
       "notes.txt",
       "my notes",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    WriteBmpOf(dir / "a.bmp", 2, 2, 1);
    WriteBmpOf(dir / "b.bmp", 3, 1, 2);
    if (!c.before.empty() || c.target == "empty.dat") WriteFile(dir / c.target, c.before);
    const std::string before = ReadFile(dir / c.target);
    const TRunResult r = RunImgpack(dir.Path(), c.args);
    if (c.refused) {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_NE(r.err.find("nothing changed"), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(dir / c.target), before);
    } else {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(ReadFile(dir / c.target), PatternEntry(2, 2, "a.bmp", 1));
    }
    EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
  }
}

// The archive's update, by replace or an edit, keeps what the user set on
// it: through a symbolic link the file it names is replaced and the link
// stays; its mode, owner and group are kept; an archive with other names,
// or marked read-only, is refused unless --force.
TEST(ImgpackSafety, RewritesKeepLinksModesAndOwners) {
  const std::string archive = PatternEntry(2, 2, "a.bmp", 9) + PatternEntry(1, 1, "b.bmp", 3);
  const struct {
    std::vector<std::string> args;
    std::string updated;
  } commands[] = {
      {{"replace", "image.dat", "a.bmp"},
       PatternEntry(2, 2, "a.bmp", 1) + PatternEntry(1, 1, "b.bmp", 3)},
      {{"add", "image.dat", "c.bmp"}, archive + PatternEntry(2, 2, "c.bmp", 1)},
      {{"delete", "image.dat", "a.bmp"}, PatternEntry(1, 1, "b.bmp", 3)},
      {{"rename", "image.dat", "b.bmp", "c.bmp"},
       PatternEntry(2, 2, "a.bmp", 9) + PatternEntry(1, 1, "c.bmp", 3)},
      {{"move", "--to", "1", "image.dat", "b.bmp"},
       PatternEntry(1, 1, "b.bmp", 3) + PatternEntry(2, 2, "a.bmp", 9)},
  };
  const struct {
    const char* what;
    std::function<void(const TTempDir&)> plant;  // makes work/image.dat
    std::vector<std::string> extra;
    bool refused;
    std::string refusal;
  } cases[] = {
      {"a symbolic link to the game's archive",
       [&](const TTempDir& d) {
         WriteFile(d / "game/image.dat", archive);
         ASSERT_EQ(::symlink("../game/image.dat", (d / "work/image.dat").c_str()), 0);
       },
       {},
       false,
       ""},
      {"mode 0600, owned by another user",
       [&](const TTempDir& d) {
         WriteFile(d / "work/image.dat", archive);
         ASSERT_EQ(::chmod((d / "work/image.dat").c_str(), 0600), 0);
         if (IsRoot()) {
           ASSERT_EQ(::chown((d / "work/image.dat").c_str(), 65534, 65534), 0);
         }
       },
       {},
       false,
       ""},
      {"a hard link",
       [&](const TTempDir& d) {
         WriteFile(d / "work/image.dat", archive);
         ASSERT_EQ(::link((d / "work/image.dat").c_str(), (d / "game/other.dat").c_str()), 0);
       },
       {},
       true,
       "names (hard links)"},
      {"a hard link, forced",
       [&](const TTempDir& d) {
         WriteFile(d / "work/image.dat", archive);
         ASSERT_EQ(::link((d / "work/image.dat").c_str(), (d / "game/other.dat").c_str()), 0);
       },
       {"--force"},
       false,
       ""},
      {"read-only",
       [&](const TTempDir& d) {
         WriteFile(d / "work/image.dat", archive);
         ASSERT_EQ(::chmod((d / "work/image.dat").c_str(), 0444), 0);
       },
       {},
       true,
       "read-only"},
  };
  for (const auto& command : commands) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + command.args[0]);
      const std::string& updated = command.updated;
      TTempDir d;
      ASSERT_EQ(::mkdir((d / "work").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((d / "game").c_str(), 0755), 0);
      c.plant(d);
      WriteBmpOf(d / "work/a.bmp", 2, 2, 1);
      WriteBmpOf(d / "work/c.bmp", 2, 2, 1);
      const std::string real = c.what == std::string("a symbolic link to the game's archive")
                                   ? d / "game/image.dat"
                                   : d / "work/image.dat";
      struct stat before {};
      ASSERT_EQ(::stat(real.c_str(), &before), 0);
      std::vector<std::string> args = command.args;
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const TRunResult r = RunImgpack(d / "work", args);
      struct stat after {};
      ASSERT_EQ(::stat(real.c_str(), &after), 0);
      if (c.refused) {
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(real), archive);
      } else {
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(ReadFile(real), updated);
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
      }
      struct stat link {};
      ASSERT_EQ(::lstat((d / "work/image.dat").c_str(), &link), 0);
      if (real != d / "work/image.dat") {
        EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays a link";
      }
      if (Exists(d / "game/other.dat")) {
        EXPECT_EQ(ReadFile(d / "game/other.dat"), archive) << "the other name keeps its bytes";
      }
      EXPECT_EQ(Leftovers(d / "work"), std::vector<std::string>{});
      EXPECT_EQ(Leftovers(d / "game"), std::vector<std::string>{});
    }
  }
}

// Sixteen replaces of different entries of one archive at once, then
// sixteen adds and deletes: they take turns, and every edit is in the
// archive at the end.
TEST(ImgpackSafety, ConcurrentReplacesLoseNoEdit) {
  constexpr int kRuns = 16;
  TTempDir dir;
  std::string archive, expected;
  for (int k = 0; k < kRuns; ++k) {
    const std::string name = "e" + std::to_string(k) + ".bmp";
    archive += PatternEntry(40, 30, name, 100 + k);
    expected += PatternEntry(40, 30, name, k);
    WriteBmpOf(dir / name, 40, 30, k);
  }
  WriteFile(dir / "image.dat", archive);
  std::vector<std::thread> runs;
  std::vector<TRunResult> results(kRuns);
  for (int k = 0; k < kRuns; ++k) {
    runs.emplace_back([&, k] {
      results[k] =
          RunImgpack(dir.Path(), {"replace", "image.dat", "e" + std::to_string(k) + ".bmp"});
    });
  }
  for (std::thread& t : runs) t.join();
  for (int k = 0; k < kRuns; ++k) EXPECT_EQ(results[k].exitStatus, 0) << results[k].err;
  EXPECT_EQ(ReadFile(dir / "image.dat"), expected);
  EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
  // And sixteen adds, with a delete of each replaced entry among them: every
  // entry added is there at the end, and none deleted is.
  runs.clear();
  for (int k = 0; k < kRuns; ++k) {
    WriteBmpOf(dir / ("n" + std::to_string(k) + ".bmp"), 4, 3, k);
    runs.emplace_back([&, k] {
      results[k] = RunImgpack(dir.Path(), {"add", "image.dat", "n" + std::to_string(k) + ".bmp"});
      const TRunResult deleted =
          RunImgpack(dir.Path(), {"delete", "image.dat", "e" + std::to_string(k) + ".bmp"});
      EXPECT_EQ(deleted.exitStatus, 0) << deleted.err;
    });
  }
  for (std::thread& t : runs) t.join();
  for (int k = 0; k < kRuns; ++k) EXPECT_EQ(results[k].exitStatus, 0) << results[k].err;
  std::string added;
  for (int k = 0; k < kRuns; ++k) added += PatternEntry(4, 3, "n" + std::to_string(k) + ".bmp", k);
  const std::string now = ReadFile(dir / "image.dat");
  EXPECT_EQ(now.size(), added.size());
  for (int k = 0; k < kRuns; ++k) {
    EXPECT_NE(now.find(PatternEntry(4, 3, "n" + std::to_string(k) + ".bmp", k)), std::string::npos)
        << k;
  }
  EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
}

// A leftover of a run that was killed (its name, ours, and no process holds
// it) is removed by the next update or create beside it; every other file is
// the user's, whatever its name, and stays: the user's own ".imgpack-" files,
// another user's leftover, a name one character off, a folder, a file another
// run holds, and what stands beside the file a link at the archive's name
// leads to. A dry run (-n) removes none.
TEST(ImgpackSafety, OnlyOurOwnLeftoversAreRemoved) {
  const std::vector<std::string> kept = {
      ".imgpack-",          ".imgpack-settings.ini", ".imgpack-notes",    ".imgpack-abcd123",
      ".imgpack-abcd12345", ".imgpack-ABCD1234",     ".imgpack-abcd123.", ".imgpack-abcd123_"};
  for (const std::string command : {"replace", "create", "delete -n"}) {
    SCOPED_TRACE(command);
    TTempDir work;
    const std::string game = work / "game";
    ASSERT_EQ(::mkdir(game.c_str(), 0755), 0);
    WriteFile(game + "/image.dat", PatternEntry(2, 2, "a.bmp", 9));
    ASSERT_EQ(::symlink("game/image.dat", (work / "image.dat").c_str()), 0);
    WriteBmpOf(work / "a.bmp", 2, 2, 1);
    for (const std::string& name : kept) WriteFile(game + "/" + name, "the user's");
    WriteFile(game + "/.imgpack-zz00zz00", "half an archive");  // a killed run's
    const timespec longAgo[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (game + "/.imgpack-zz00zz00").c_str(), longAgo, 0), 0);
    // Made a moment ago and not locked yet: a run between its create and
    // its lock, kept.
    WriteFile(game + "/.imgpack-new00000", "a run's first moment");
    WriteFile(work / ".imgpack-zz11zz11", "beside the link, not the archive");
    ASSERT_EQ(::mkdir((game + "/.imgpack-dir00000").c_str(), 0755), 0);
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".imgpack-dir00000", ".imgpack-new00000", "image.dat"});
    if (::geteuid() == 0) {
      WriteFile(game + "/.imgpack-other000", "another user's");
      ASSERT_EQ(::chown((game + "/.imgpack-other000").c_str(), 65534, 65534), 0);
      expected.push_back(".imgpack-other000");
    }
    // A run that holds its new file: locked, as a live run's is.
    const std::string held = game + "/.imgpack-live0000";
    WriteFile(held, "a live run's");
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    expected.push_back(".imgpack-live0000");
    // A dry run writes nothing, and removes nothing either.
    if (command == "delete -n") expected.push_back(".imgpack-zz00zz00");
    std::sort(expected.begin(), expected.end());
    const TRunResult r =
        command == "replace"  ? RunImgpack(work.Path(), {"replace", "image.dat", "a.bmp"})
        : command == "create" ? RunImgpack(work.Path(), {"create", "--force", "image.dat", "a.bmp"})
                              : RunImgpack(work.Path(), {"delete", "-n", "image.dat", "a.bmp"});
    ::close(fd);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(ListFolder(game), expected);
    EXPECT_TRUE(Exists(work / ".imgpack-zz11zz11"));
  }
}

// A link in a shared folder (sticky, anyone may write it, as /tmp) that
// another user owns may have been planted to lead this user's write to a
// file of this user's: it is not followed, at the end of a chain of links
// either, and nothing changes; at the sheet's own page name it is refused
// in these words too, not as any link there is. This user's own link there, the folder
// owner's, and a link in a folder that is not shared are followed as ever.
TEST(ImgpackSafety, LinksAnotherUserPlantedInASharedFolderAreNotFollowed) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string archive = PatternEntry(2, 2, "a.bmp", 9);
  const std::string refused =
      " in a shared folder (sticky, anyone may write it), owned by another user: it is not "
      "followed; nothing changed\n";
  // Each plants shared/out.dat (the sheet's shared/out.html), owned by
  // `owner`, in a folder of `mode` owned by `folderOwner`, leading to
  // victim/image.dat (victim/page.html); mine.dat, this user's own link,
  // leads to it.
  constexpr uid_t kRoot = 0, kOther = 65534;
  const std::string link = "imgpack: shared/out.dat: a symbolic link" + refused;
  const struct {
    const char* what;
    std::vector<std::string> args;
    uid_t owner, folderOwner;
    mode_t mode;
    std::string err;  // empty: followed
  } cases[] = {
      {"create", {"create", "shared/out.dat", "a.bmp"}, kOther, kRoot, 01777, link},
      {"replace", {"replace", "shared/out.dat", "a.bmp"}, kOther, kRoot, 01777, link},
      {"sheet -o",
       {"sheet", "-o", "shared/out.html", "own.dat"},
       kOther,
       kRoot,
       01777,
       "imgpack: shared/out.html: a symbolic link" + refused},
      {"sheet's own page name, beside the archive shared/out",
       {"sheet", "shared/out"},
       kOther,
       kRoot,
       01777,
       "imgpack: shared/out.html: a symbolic link" + refused},
      {"create through a link of this user's that leads to one",
       {"create", "mine.dat", "a.bmp"},
       kOther,
       kRoot,
       01777,
       "imgpack: mine.dat: it leads to shared/out.dat, a link" + refused},
      {"this user's link", {"create", "shared/out.dat", "a.bmp"}, kRoot, kRoot, 01777, ""},
      {"the folder owner's", {"replace", "shared/out.dat", "a.bmp"}, kOther, kOther, 01777, ""},
      {"not sticky", {"create", "shared/out.dat", "a.bmp"}, kOther, kRoot, 0777, ""},
      {"not writable by all",
       {"sheet", "-o", "shared/out.html", "own.dat"},
       kOther,
       kRoot,
       01755,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    ASSERT_EQ(::mkdir((dir / "victim").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0755), 0);
    WriteFile(dir / "victim/image.dat", archive);
    WriteFile(dir / "victim/page.html", "the victim's page");
    WriteFile(dir / "own.dat", PatternEntry(1, 1, "b.bmp", 2));
    WriteBmpOf(dir / "a.bmp", 2, 2, 1);
    const bool sheet = c.args[0] == "sheet";
    if (sheet && c.args[1] != "-o") WriteFile(dir / c.args[1], PatternEntry(1, 1, "b.bmp", 2));
    const std::string name = sheet ? "out.html" : "out.dat";
    const std::string target = dir / (sheet ? "victim/page.html" : "victim/image.dat");
    const std::string planted = dir / ("shared/" + name);
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::symlink(("shared/" + name).c_str(), (dir / "mine.dat").c_str()), 0);
    ASSERT_EQ(::chown((dir / "shared").c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod((dir / "shared").c_str(), c.mode), 0);
    const std::string before = ReadFile(target);
    const TRunResult r = RunImgpack(dir.Path(), c.args);
    const std::string after = ReadFile(target);
    if (!c.err.empty()) {
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      if (sheet) {
        EXPECT_TRUE(after.starts_with("<!DOCTYPE html>")) << after;
      } else {
        EXPECT_EQ(after, PatternEntry(2, 2, "a.bmp", 1));
      }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    EXPECT_EQ(Leftovers(dir / "victim"), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(dir / "shared"), std::vector<std::string>{});
  }
}

// Names that match several entries, and an empty image's 0-byte file.
TEST(ImgpackSafety, DuplicateNamesAndEmptyImages) {
  TTempDir dir;
  const std::string archive = PatternEntry(2, 1, "a.bmp", 1) +
                              MakeEntry(0, 16, "empty.bmp", std::vector<std::uint16_t>{}) +
                              PatternEntry(3, 1, "a.bmp", 2);
  WriteFile(dir / "image.dat", archive);
  const TRunResult listed = RunImgpack(dir.Path(), {"list"});
  EXPECT_NE(listed.out.find("1\t0\t2x1\t4\ta.bmp\treplaced by #3\t"), std::string::npos)
      << listed.out;
  ASSERT_EQ(RunImgunpack(dir.Path()).exitStatus, 0);
  ASSERT_EQ(ReadFile(dir / "empty.bmp"), "");
  // The 0-byte file puts back the 0 x 16 entry, and the file of a.bmp goes
  // into both of its entries, with a word on standard error.
  const TRunResult r = RunImgpack(dir.Path(), {"replace", "image.dat", "a.bmp", "empty.bmp"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "imgpack: a.bmp: entries #1, #3 have this name; each is replaced\n");
  EXPECT_EQ(ReadFile(dir / "image.dat"),
            PatternEntry(3, 1, "a.bmp", 2) +
                MakeEntry(0, 16, "empty.bmp", std::vector<std::uint16_t>{}) +
                PatternEntry(3, 1, "a.bmp", 2));
}

// A listing that does not reach its reader is a failure, and so is a cut
// archive, after the whole listing, as tar -t fails on one.
TEST(ImgpackSafety, ListFailsWhenItsOutputOrTheArchiveDoes) {
  TTempDir dir;
  const std::string whole = PatternEntry(2, 2, "a.bmp") + PatternEntry(2, 2, "b.bmp");
  WriteFile(dir / "image.dat", whole);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--json"}, {"--help"}, {"--version"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    for (const TStdout out : {TStdout::kDevFull, TStdout::kClosed}) {
      TRunOptions options;
      options.args = args;
      options.out = out;
      options.cwd = dir.Path();
      const TRunResult r = RunImgpack(options);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_TRUE(r.err.starts_with("imgpack: standard output: ")) << r.err;
    }
  }
  // A reader that went away ends it quietly, by SIGPIPE, as it ends ls.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--json"}, {"--help"}, {"extract", "-O", "image.dat", "a.bmp"}}) {
    SCOPED_TRACE(args[0]);
    TRunOptions options;
    options.args = args;
    options.out = TStdout::kPipeClosedEarly;
    options.cwd = dir.Path();
    const TRunResult r = RunImgpack(options);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
  WriteFile(dir / "cut.dat", whole.substr(0, whole.size() - 3));
  const TRunResult r = RunImgpack(dir.Path(), {"list", "cut.dat"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "imgpack: cut.dat: the archive ends inside entry 2 (at offset 18), in its pixels\n");
  EXPECT_NE(r.out.find("\nentries: 2\n"), std::string::npos) << "imgunpack counts the cut entry";
  EXPECT_NE(r.out.find("2\t18\t2x2\t8\tb.bmp\trefused: the archive ends inside its pixels"),
            std::string::npos)
      << r.out;
  // The sheet draws a cut archive as far as it goes, then fails as list does.
  const TRunResult sheet = RunImgpack(dir.Path(), {"sheet", "cut.dat"});
  EXPECT_EQ(sheet.exitStatus, 1);
  EXPECT_EQ(sheet.err, r.err);
  EXPECT_NE(ReadFile(dir / "cut.dat.html").find("pixels cut off"), std::string::npos);
}

// A name of 50 MB with no end: memory stays small, and the name is shown
// cut with a marker.
TEST(ImgpackSafety, AHugeNameTakesNoMemory) {
  TTempDir dir;
  {
    // Written a megabyte at a time: the test process must not hold the name
    // itself, since the child forked from it would count it in its peak.
    std::ofstream out(dir / "image.dat", std::ios::binary);
    out.write("\x01\0\x01\0", 4);
    const std::string block(1 << 20, 'n');
    for (int k = 0; k < 50; ++k)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.write("\0\x01\x02", 3);
  }
  // Against a run on a tiny archive: the peak of a forked child counts what
  // the test process held when it forked, sanitizers' memory included.
  WriteFile(dir / "tiny.dat", PatternEntry(1, 1, "t"));
  const TRunResult baseline = RunImgpack(dir.Path(), {"list", "tiny.dat"});
  const TRunResult r = RunImgpack(dir.Path(), {"list"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_LT(r.maxRssKib - baseline.maxRssKib, 8 * 1024) << "KiB over a tiny archive's run";
  EXPECT_NE(r.out.find(std::string(256, 'n') + "[...]\trefused: File name too long"),
            std::string::npos);
}

// As an ordinary user, list predicts what imgunpack run by that user does:
// a file or a folder they may not write is refused, a writable file in a
// folder they may not add to, or another user's in a sticky shared folder
// (1777), is replaced in place, and imgunpack agrees, in the same words.
// Append-only and immutable files need a file system that keeps such marks
// (ext4 here): where chattr cannot set them, those rows are left out.
TEST(ImgpackSafety, ListPredictsImgunpackForThisUser) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make files another user may not write";
  TTempDir dir;
  dir.OpenToEveryone();
  ASSERT_EQ(::mkdir((dir / "shut").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "drop").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "drop").c_str(), 01777), 0);
  WriteFile(dir / "ro.bmp", "keep");
  ASSERT_EQ(::chmod((dir / "ro.bmp").c_str(), 0444), 0);
  WriteFile(dir / "shut/w.bmp", "edit");
  ASSERT_EQ(::chmod((dir / "shut/w.bmp").c_str(), 0666), 0);
  WriteFile(dir / "drop/theirs.bmp", "root's");
  ASSERT_EQ(::chmod((dir / "drop/theirs.bmp").c_str(), 0666), 0);
  const auto marked = [&](const char* name, const char* mark) {
    WriteFile(dir / name, "marked");
    ::chmod((dir / name).c_str(), 0666);
    return std::system(
               ("chattr " + std::string(mark) + " " + (dir / name) + " 2>/dev/null").c_str()) == 0;
  };
  const bool appendOnly = marked("append.bmp", "+a"), immutable = marked("fixed.bmp", "+i");
  const struct {
    std::string name, verdict;
    int imgunpackStatus;
    bool run;
  } cases[] = {
      {"ro.bmp", "refused: Permission denied", 1, true},
      {"shut/new.bmp", "refused: Permission denied", 1, true},
      {"shut/w.bmp", "replaces: in place, not whole: the folder takes no new file", 0, true},
      {"drop/theirs.bmp",
       "replaces: in place, not whole: the folder's sticky bit keeps another user's file from "
       "being replaced",
       0, true},
      {"append.bmp", "refused: Operation not permitted", 1, appendOnly},
      {"fixed.bmp", "refused: Operation not permitted", 1, immutable},
      {"fine.bmp", "new", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.run) continue;
    WriteFile(dir / "image.dat", PatternEntry(2, 1, c.name));
    const TRunResult listed = RunImgpackUnprivileged(dir.Path(), {"list"});
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_NE(listed.out.find("\t" + c.name + "\t" + c.verdict + "\t"), std::string::npos)
        << listed.out;
    const TRunResult unpacked = RunImgunpackUnprivileged(dir.Path());
    EXPECT_EQ(unpacked.exitStatus, c.imgunpackStatus) << unpacked.err;
    if (c.imgunpackStatus == 1 && c.verdict.starts_with("refused: ")) {
      EXPECT_NE(unpacked.err.find(c.verdict.substr(9) + "."), std::string::npos) << unpacked.err;
    }
  }
  // Written in place: the user's file, still root's, holds the BMP.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "drop/theirs.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(ReadFile(dir / "drop/theirs.bmp").substr(0, 2), "BM");
  EXPECT_EQ(ListFolder(dir / "drop"), std::vector<std::string>{"theirs.bmp"});
  for (const char* name : {"append.bmp", "fixed.bmp"}) {
    EXPECT_EQ(ReadFile(dir / name), "marked") << name;
    (void)std::system(("chattr -a -i " + (dir / name) + " 2>/dev/null").c_str());
  }
}

// Names from a file, as tar takes them; the folders a listing needs, for
// xargs -0 mkdir -p; and a name that matches nothing says what it may mean.
TEST(ImgpackSafety, NamesFromAFileFoldersAndSuggestions) {
  TTempDir dir;
  ASSERT_EQ(::mkdir((dir / "my frames").c_str(), 0755), 0);
  WriteFile(dir / "image.dat",
            PatternEntry(2, 2, "my frames/a.bmp", 9) + PatternEntry(1, 1, "-p/b.bmp", 8) +
                PatternEntry(1, 1, "x\\y.bmp", 7) + PatternEntry(1, 1, "../up/z.bmp"));
  TRunOptions options;
  options.cwd = dir.Path();
  options.args = {"list", "--folders", "--null"};
  EXPECT_EQ(RunImgpack(options).out, std::string("-p\0my frames\0x\0", 15));
  WriteBmpOf(dir / "my frames/a.bmp", 2, 2, 1);
  WriteFile(dir / "names", std::string("my frames/a.bmp\0", 16));
  const TRunResult r = RunImgpack(dir.Path(), {"replace", "--null", "-T", "names", "image.dat"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir / "image.dat").starts_with(PatternEntry(2, 2, "my frames/a.bmp", 1)));
  const TRunResult typo = RunImgpack(dir.Path(), {"replace", "image.dat", "./x\\y.bmp"});
  EXPECT_EQ(typo.exitStatus, 1);
  EXPECT_EQ(typo.err,
            "imgpack: ./x\\y.bmp: no entry of this name in image.dat (did you mean 'x\\y.bmp'?)\n");
}

// The sheet's own page goes beside the archive: only where the name given
// is in the folder of the archive it opened. A name that leads to another
// folder (/dev/stdin, to the file standard input was opened from; a link of
// the user's) is a usage error asking for -o, before anything is written,
// and -o then draws it; a link beside the archive, or a name through a
// link to its folder, is drawn beside it as ever.
TEST(ImgpackSafety, TheSheetsOwnPageOnlyBesideTheArchive) {
  const std::string archive = PatternEntry(1, 1, "a.bmp", 3);
  const auto usage = [](const std::string& name) {
    return "imgpack: " + name +
           ": the archive opened is not in this name's folder, so no page goes beside it; name "
           "the page with -o FILE. See 'imgpack sheet --help'.\n";
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string page;  // the page made, or empty
  } cases[] = {
      {"a link of the kernel's to standard input's file",
       {"sheet", "stdin"},
       2,
       usage("stdin"),
       ""},
      {"a link to an archive in another folder", {"sheet", "far.dat"}, 2, usage("far.dat"), ""},
      {"-o", {"sheet", "-o", "page.html", "stdin"}, 0, "", "page.html"},
      {"a link beside the archive", {"sheet", "near.dat"}, 0, "", "sub/near.dat.html"},
      {"through a link to the folder", {"sheet", "folder/real.dat"}, 0, "", "sub/real.dat.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "sub/real.dat", archive);
    ASSERT_EQ(::symlink("/proc/self/fd/0", (dir / "stdin").c_str()), 0);
    ASSERT_EQ(::symlink("sub/real.dat", (dir / "far.dat").c_str()), 0);
    ASSERT_EQ(::symlink("real.dat", (dir / "sub/near.dat").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dir / "folder").c_str()), 0);
    TRunOptions options;
    options.cwd = dir / (c.args.back() == "near.dat" ? "sub" : "");
    options.args = c.args;
    const std::string in = dir / "sub/real.dat";
    options.inChild = [&in] { ::dup2(::open(in.c_str(), O_RDONLY), 0); };
    const TRunResult r = RunImgpack(options);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> pages;
    for (const char* page :
         {"stdin.html", "far.dat.html", "page.html", "sub/near.dat.html", "sub/real.dat.html"}) {
      if (Exists(dir / page)) pages.push_back(page);
    }
    EXPECT_EQ(pages, c.page.empty() ? std::vector<std::string>{} : std::vector{c.page});
    if (!c.page.empty()) {
      EXPECT_TRUE(ReadFile(dir / c.page).starts_with("<!DOCTYPE html>"));
    }
  }
  // /dev/stdin itself, where nothing of the kind was made before (a run on
  // the code as it was would leave /dev/stdin.html: it is removed).
  if (!IsRoot() || Exists("/dev/stdin.html")) return;
  TTempDir dir;
  WriteFile(dir / "image.dat", archive);
  TRunOptions options;
  options.cwd = dir.Path();
  options.args = {"sheet", "/dev/stdin"};
  const std::string in = dir / "image.dat";
  options.inChild = [&in] { ::dup2(::open(in.c_str(), O_RDONLY), 0); };
  const TRunResult r = RunImgpack(options);
  const bool made = Exists("/dev/stdin.html");
  if (made) ::unlink("/dev/stdin.html");
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, usage("/dev/stdin"));
  EXPECT_FALSE(made);
}

// Every command that takes -T reads it alike, and no further than it must: a
// name longer than a stored name may be is refused where the reading passes
// it, by its line (with --null its number), and a list of more than 2^20
// names, empty ones counted, at its 2^20+1st; so /dev/zero, either way, ends
// the run at once. A 0 byte inside a line, which no name holds, is refused
// by its line too. A name of 255 bytes, a '\r' after it, and exactly 2^20
// names are read as ever.
TEST(ImgpackSafety, NamesFromAListAreBoundedForEveryCommand) {
  constexpr std::size_t kMost = std::size_t{1} << 20;
  // A run that reads on past the bound grows, or runs, until a limit stops
  // it (a sanitizer's runtime or an emulator needs more: /dev/zero is left
  // out there).
  bool limited = true;
  for (const char* sanitizer : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (std::getenv(sanitizer) != nullptr) limited = false;
  }
  if (const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER"); runner && *runner) {
    limited = false;
  }
  const std::string longest = std::string(251, 'x') + ".bmp";
  const std::string tooLong = "y" + longest;
  const std::string archive = PatternEntry(1, 1, "a.bmp", 3) + PatternEntry(1, 1, longest, 4);
  const struct {
    const char* what;
    std::string list;  // empty: /dev/zero
    bool null;
    std::string err;  // after "imgpack: LIST: "; empty: read whole
  } cases[] = {
      {"a name of 255 bytes, and a \\r after each", "a.bmp\r\n" + longest + "\r\n", false, ""},
      {"2^20 names, empty ones counted", std::string(kMost - 1, '\n') + "a.bmp", false, ""},
      {"--null, 2^20 names", std::string(kMost - 1, '\0') + "a.bmp", true, ""},
      {"a line over 255 bytes, ended", "a.bmp\n\n" + tooLong + "\nb.bmp\n", false,
       "line 3: File name too long (more than 255 bytes)"},
      {"a last line over 255 bytes", "a.bmp\n" + tooLong, false,
       "line 2: File name too long (more than 255 bytes)"},
      {"--null, a name over 255 bytes", std::string("a.bmp\0", 6) + tooLong + '\0', true,
       "name 2: File name too long (more than 255 bytes)"},
      {"2^20+1 names", std::string(kMost, '\n') + "a.bmp\n", false,
       "more than 1048576 names, empty ones counted: longer than imgpack reads a list"},
      {"a 0 byte inside a line", std::string("a.bmp\na\0.bmp\n", 14), false,
       "line 2: a 0 byte in the name (names each ended by a 0 byte are read with --null)"},
      {"/dev/zero", "", false,
       "line 1: a 0 byte in the name (names each ended by a 0 byte are read with --null)"},
      {"--null -T /dev/zero", "", true,
       "more than 1048576 names, empty ones counted: longer than imgpack reads a list"},
  };
  for (const auto& c : cases) {
    if (c.list.empty() && !limited) continue;
    for (const char* command : {"extract", "create", "replace"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + command);
      TTempDir dir;
      WriteFile(dir / "image.dat", archive);
      WriteFile(dir / "list", c.list);
      ASSERT_EQ(::mkdir((dir / "files").c_str(), 0755), 0);
      WriteBmpOf(dir / "files/a.bmp", 1, 1, 5);
      // What a name cut at a 0 byte would open.
      WriteBmpOf(dir / "files/a", 1, 1, 7);
      WriteBmpOf(dir / ("files/" + longest), 1, 1, 6);
      const std::string list = c.list.empty() ? "/dev/zero" : "list";
      const std::string target = std::string(command) == "create" ? "new.dat" : "image.dat";
      TRunOptions options;
      options.cwd = dir.Path();
      options.args = {command, "-T", list, "-C", "files", target};
      if (std::string(command) == "extract") options.args = {command, "-T", list, "image.dat"};
      if (c.null) options.args.push_back("--null");
      if (limited) {
        options.inChild = [] {
          const rlimit memory{256U << 20, 256U << 20};
          ::setrlimit(RLIMIT_AS, &memory);
          // The reading that never ends is ended too (by SIGXCPU): the
          // bounded one takes a small part of a second.
          const rlimit seconds{20, 20};
          ::setrlimit(RLIMIT_CPU, &seconds);
        };
      }
      const TRunResult r = RunImgpack(options);
      EXPECT_EQ(r.signal, 0);
      if (c.err.empty()) {
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");
        continue;
      }
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.err, "imgpack: " + list + ": " + c.err + "\n");
      EXPECT_EQ(ReadFile(dir / "image.dat"), archive) << "nothing changed";
      EXPECT_FALSE(Exists(dir / "new.dat"));
      EXPECT_FALSE(Exists(dir / "a.bmp")) << "nothing extracted";
    }
  }
}

// The longest list read, 2^20 names of 255 bytes, keeps its names in about
// the 256 MiB they are: each name is kept at its own size, never at the
// size its buffer grew to while it was read (twice as much). The list of
// one name more is read whole before it is refused, in 384 MiB of address
// space with the program's own.
TEST(ImgpackSafety, TheLongestListReadFitsItsNames) {
  if (std::getenv("ASAN_OPTIONS") != nullptr || std::getenv("TSAN_OPTIONS") != nullptr) {
    GTEST_SKIP() << "a sanitizer's runtime takes more address space than the limit";
  }
  if (const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER"); runner && *runner) {
    GTEST_SKIP() << "an emulator takes more address space than the limit";
  }
  constexpr std::size_t kMost = std::size_t{1} << 20;
  TTempDir dir;
  WriteFile(dir / "image.dat", PatternEntry(1, 1, "a.bmp", 3));
  const std::string line = std::string(251, 'x') + ".bmp\n";
  std::string list;
  list.reserve((kMost + 1) * line.size());
  for (std::size_t k = 0; k <= kMost; ++k) list += line;
  WriteFile(dir / "list", list);
  list = std::string();
  TRunOptions options;
  options.cwd = dir.Path();
  options.args = {"extract", "-T", "list", "image.dat"};
  options.inChild = [] {
    const rlimit memory{384U << 20, 384U << 20};
    ::setrlimit(RLIMIT_AS, &memory);
  };
  const TRunResult r = RunImgpack(options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "imgpack: list: more than 1048576 names, empty ones counted: longer than imgpack reads "
            "a list\n");
}

}  // namespace
}  // namespace imgunpack::testing
