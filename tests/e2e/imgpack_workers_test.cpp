// imgpack extract with many workers: the same tree, the same messages in
// the same order and the same status as with one, whatever order the work
// finishes in; and an interruption of a run with many files being written
// at once leaves none of them behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::PatternEntry;

// Many entries of distinct names, so that the workers' files interleave.
std::string Filler(const std::string& prefix, int count) {
  std::string entries;
  for (int k = 0; k < count; ++k) {
    entries +=
        PatternEntry(static_cast<std::uint16_t>(1 + k % 7), static_cast<std::uint16_t>(1 + k % 3),
                     prefix + std::to_string(k) + ".bmp", static_cast<std::uint32_t>(k));
  }
  return entries;
}

// Everything beneath `dir`: each name, its kind and mode, a file's size and
// a hash of its bytes, and a link's target, a line each in name order.
std::string Tree(const std::string& dir, const std::string& prefix = "") {
  std::string tree;
  for (const std::string& name : ListFolder(dir + "/" + prefix)) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    const std::string path = dir + "/" + relative;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return tree + relative + ": " + std::strerror(errno);
    tree += relative + " " + std::to_string(st.st_mode) + " ";
    if (S_ISDIR(st.st_mode)) {
      tree += "folder\n" + Tree(dir, relative);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      tree += "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    } else {
      const std::string bytes = ReadFile(path);
      tree += std::to_string(bytes.size()) + " bytes, hash " +
              std::to_string(std::hash<std::string>{}(bytes)) + "\n";
    }
  }
  return tree;
}

struct TOutcome {
  int status = 0;
  std::string out, err, tree;
};

TEST(ImgpackWorkers, ManyWorkersGiveTheOutcomeOfOne) {
  const auto none = [](const std::string&) {};
  // What stands in the way, beneath out/.
  const auto obstacles = [](const std::string& dir) {
    ASSERT_EQ(::mkdir((dir + "/out").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/out/a-folder.bmp").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/outside").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../outside", (dir + "/out/away").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/f.bmp", (dir + "/out/link.bmp").c_str()), 0);
    ASSERT_EQ(::symlink(".", (dir + "/out/here").c_str()), 0);
    WriteFile(dir + "/out/old3.bmp", "the user's own");
  };
  const std::string refusals =
      Filler("f", 30) + PatternEntry(1, 1, "../up.bmp") + PatternEntry(1, 1, "/abs.bmp") +
      PatternEntry(1, 1, "") + PatternEntry(1, 1, "away/x.bmp") + PatternEntry(1, 1, "link.bmp") +
      PatternEntry(1, 1, "a-folder.bmp") + PatternEntry(1, 1, "missing/y.bmp") + Filler("old", 6) +
      PatternEntry(2, 1, "x.bmp") + PatternEntry(3, 1, "here/x.bmp") +
      PatternEntry(4, 1, "./x.bmp", 2) + PatternEntry(300, 301, "odd.bmp", 3) + Filler("g", 30);
  // A file and a folder of one name, in both orders, and folders that only
  // --mkdir makes.
  const std::string fileAndFolder =
      Filler("h", 20) + PatternEntry(1, 1, "a") + PatternEntry(2, 1, "a/b.bmp") +
      PatternEntry(1, 2, "c/d/e.bmp") + PatternEntry(2, 2, "c/d") + PatternEntry(3, 1, "c/f.bmp") +
      Filler("deep/k", 20) + PatternEntry(1, 1, "deep") + Filler("i", 20);
  // Links to folders still to be made: the names before and after reach one
  // file once --mkdir has made them; other entries between them, so that
  // they are not in one worker's run.
  const auto links = [](std::vector<std::pair<std::string, std::string>> made) {
    return [made](const std::string& dir) {
      for (const auto& [name, target] : made) {
        if (target.empty()) {
          ASSERT_EQ(::mkdir((dir + "/" + name).c_str(), 0755), 0);
        } else {
          ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
        }
      }
    };
  };
  const auto apart = [](const std::string& first, const std::string& second,
                        const std::string& third = "") {
    return Filler("h", 20) + PatternEntry(3, 1, first) + Filler("m", 20) +
           PatternEntry(4, 1, second) +
           (third.empty() ? "" : Filler("n", 20) + PatternEntry(5, 1, third)) + Filler("i", 20);
  };
  const std::string whole = Filler("j", 40) + PatternEntry(5, 5, "cut.bmp");
  const std::string cutInPixels = whole.substr(0, whole.size() - 7);
  const std::string cutInHeader = Filler("j", 40) + std::string("\x05\x00\x05", 3);
  const struct {
    const char* what;
    std::string archive;
    std::vector<std::string> args;
    std::function<void(const std::string&)> plant;
    std::string says;  // in what -j 1 says (on either stream), where given
  } cases[] = {
      {"refusals and aliases", refusals, {"-v", "-C", "out"}, obstacles, ""},
      {"refusals, --keep-old --png", refusals, {"--keep-old", "--png", "-C", "out"}, obstacles, ""},
      {"a file and a folder of one name", fileAndFolder, {"-v"}, none, ""},
      {"the same with --mkdir", fileAndFolder, {"-v", "--mkdir"}, none, ""},
      {"the names given",
       fileAndFolder,
       {"--mkdir", "image.dat", "a/b.bmp", "h3.bmp", "a", "no.bmp"},
       none,
       ""},
      {"cut in its pixels", cutInPixels, {}, none, ""},
      {"cut in a header", cutInHeader, {"--png"}, none, ""},
      {"a link to a folder still to be made",
       apart("sub/x.bmp", "alias/x.bmp"),
       {"-v", "--mkdir"},
       links({{"alias", "sub"}}),
       "alias/x.bmp: entries #21, #42 write this file"},
      {"a chain of links",
       apart("c/x.bmp", "a/x.bmp"),
       {"-v", "--mkdir"},
       links({{"a", "b"}, {"b", "c"}}),
       "a/x.bmp: entries #21, #42 write this file"},
      {"a link up and across",
       apart("q/x.bmp", "p/l/x.bmp"),
       {"-v", "--mkdir"},
       links({{"p", ""}, {"p/l", "../q"}}),
       "p/l/x.bmp: entries #21, #42 write this file"},
      {"the same, the link's name first",
       apart("p/l/x.bmp", "q/x.bmp"),
       {"-v", "--mkdir"},
       links({{"p", ""}, {"p/l", "../q"}}),
       "q/x.bmp: entries #21, #42 write this file"},
      {"a link to a file entry's name",
       apart("f", "alias/y.bmp"),
       {"-v", "--mkdir"},
       links({{"alias", "f"}}),
       "alias/y.bmp: Not a directory"},
      {"a link through a file entry's name",
       apart("n", "d/y.bmp"),
       {"-v", "--mkdir"},
       links({{"d", "n/deeper"}}),
       "d/y.bmp: Not a directory"},
      {"the same, the folder made first",
       apart("n/deeper/x.bmp", "n", "d/y.bmp"),
       {"-v", "--mkdir"},
       links({{"d", "n/deeper"}}),
       "\nd/y.bmp\n"},
      {"a link up from a folder still to be made",
       apart("sub", "d/x.bmp"),
       {"-v", "--mkdir"},
       links({{"d", "sub/.."}}),
       "d/x.bmp: Not a directory"},
      {"a link to a name that differs in case only",
       apart("a/x.bmp", "A/x.bmp"),
       {"-v", "--mkdir"},
       links({{"A", "a"}}),
       "\nA/x.bmp\n"},
  };
  const auto run = [](const auto& c, const std::string& jobs) {
    TTempDir dir;
    WriteFile(dir / "image.dat", c.archive);
    c.plant(dir.Path());
    std::vector<std::string> args = {"extract"};
    if (!jobs.empty()) args.insert(args.end(), {"-j", jobs});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TRunResult r = RunImgpack(dir.Path(), args);
    return TOutcome{r.exitStatus, r.out, r.err, Tree(dir.Path())};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TOutcome one = run(c, "1");
    EXPECT_NE(one.tree, "");
    EXPECT_NE((one.out + one.err).find(c.says), std::string::npos) << one.out << one.err;
    for (const char* jobs : {"8", "3", ""}) {
      SCOPED_TRACE(std::string("-j ") + jobs);
      const TOutcome many = run(c, jobs);
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
      EXPECT_EQ(many.tree, one.tree);
    }
  }
}

// Where every write fails alike: a file system full before the run, and,
// for a user who may not add to it, a folder that takes no new file (its
// files are replaced in place).
TEST(ImgpackWorkers, ManyWorkersFailAsOneDoes) {
  if (!IsRoot()) GTEST_SKIP() << "mounting a small file system and dropping to nobody take root";
  const std::string archive = Filler("n", 40) + PatternEntry(300, 300, "big.bmp");
  const auto full = [&](const std::string& jobs) {
    TTempDir dir;
    const std::string small = dir / "small";
    EXPECT_EQ(::mkdir(small.c_str(), 0755), 0);
    EXPECT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    WriteFile(dir / "image.dat", archive);
    {
      std::ofstream filler(small + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const TRunResult r = RunImgpack(dir.Path(), {"extract", "-j", jobs, "-C", "small"});
    const TOutcome outcome{r.exitStatus, r.out, r.err, Tree(small)};
    EXPECT_EQ(::umount(small.c_str()), 0);
    return outcome;
  };
  const auto shut = [&](const std::string& jobs) {
    TTempDir dir;
    dir.OpenToEveryone();
    const std::string out = dir / "out";
    EXPECT_EQ(::mkdir(out.c_str(), 0755), 0);
    for (const char* name : {"n1.bmp", "n7.bmp", "big.bmp"}) {
      WriteFile(out + "/" + name, "theirs");
      EXPECT_EQ(::chmod((out + "/" + name).c_str(), 0666), 0);
    }
    WriteFile(dir / "image.dat", archive);
    EXPECT_EQ(::chmod((dir / "image.dat").c_str(), 0644), 0);
    const TRunResult r = RunImgpackUnprivileged(dir.Path(), {"extract", "-j", jobs, "-C", "out"});
    return TOutcome{r.exitStatus, r.out, r.err, Tree(out)};
  };
  for (const auto& [what, outcome] :
       {std::pair<const char*, std::function<TOutcome(const std::string&)>>{"full", full},
        {"shut", shut}}) {
    SCOPED_TRACE(what);
    const TOutcome one = outcome("1"), many = outcome("8");
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err, "");
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.tree, one.tree);
  }
}

// A disk that fills while large files are written: imgpack leaves each
// entry's whole file or none, at one worker as at four, with the same
// messages and status; imgunpack keeps the file it was writing, closed with
// what reached the disk, and says "Stream write error".
TEST(ImgpackWorkers, AFullDiskLeavesNoCutFile) {
  if (!IsRoot()) GTEST_SKIP() << "mounting a small file system takes root";
  std::string archive;
  std::vector<std::string> whole;
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::vector<std::uint16_t> pixels = tools::PatternPixels(1024, 1024, k + 1);
    archive += tools::MakeEntry(1024, 1024, "p" + std::to_string(k) + ".bmp", pixels);
    whole.push_back(ExpectedBmp(1024, 1024, pixels));
  }
  // `size`: room for three of the 2 MiB files and a part of the fourth
  // (beside the archive where it is on the small disk too).
  const auto onSmallDisk = [&](const char* size,
                               const std::function<TRunResult(const std::string&)>& run) {
    TTempDir dir;
    const std::string small = dir / "small";
    EXPECT_EQ(::mkdir(small.c_str(), 0755), 0);
    EXPECT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, size), 0) << std::strerror(errno);
    WriteFile(dir / "image.dat", archive);
    const TRunResult r = run(dir.Path());
    std::string cut;
    for (std::size_t k = 0; k < whole.size(); ++k) {
      const std::string name = small + "/p" + std::to_string(k) + ".bmp";
      if (Exists(name) && ReadFile(name) != whole[k]) cut += name.substr(small.size() + 1) + "\n";
    }
    const TOutcome outcome{r.exitStatus, r.out, r.err, cut};
    EXPECT_EQ(::umount(small.c_str()), 0);
    return outcome;
  };
  const auto extract = [&](const char* jobs) {
    return onSmallDisk("size=7m", [&](const std::string& dir) {
      return RunImgpack(dir, {"extract", "-j", jobs, "-C", "small"});
    });
  };
  const TOutcome one = extract("1"), many = extract("4");
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find("No space left on device"), std::string::npos) << one.err;
  EXPECT_EQ(one.tree, "") << "cut files left";
  EXPECT_EQ(many.status, one.status);
  EXPECT_EQ(many.tree, "") << "cut files left";
  // imgunpack stops at the first failure and keeps what it wrote.
  const TOutcome unpacked = onSmallDisk("size=15m", [&](const std::string& dir) {
    WriteFile(dir + "/small/image.dat", archive);
    return RunImgunpack(dir + "/small");
  });
  EXPECT_EQ(unpacked.status, 1);
  EXPECT_NE(unpacked.err.find("Stream write error."), std::string::npos) << unpacked.err;
  EXPECT_EQ(unpacked.tree, "p3.bmp\n");
}

// A sheet is made a block of cards at a time; its workers are started once
// for the run and serve every block, not started again for each: at -j 4 a
// sheet of three blocks starts as many threads as one of a single block
// (four, and the runtime's own, if any, in both), and makes the page that
// -j 1 makes.
TEST(ImgpackWorkers, ASheetStartsItsWorkersOnceForEveryBlock) {
  if (const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER"); runner && *runner) {
    GTEST_SKIP() << "strace would trace the emulator that runs imgpack";
  }
  const std::optional<std::string> strace = FindTool("/usr/bin/strace");
  if (!strace) GTEST_SKIP() << "no strace";
  TTempDir dir;
  // Three blocks of cards (256, 256 and 88), and one.
  WriteFile(dir / "three.dat", Filler("c", 600));
  WriteFile(dir / "one.dat", Filler("c", 200));
  const auto threadsStarted = [&](const std::string& archive, const std::string& workers) {
    TRunOptions options;
    options.cwd = dir.Path();
    // LeakSanitizer cannot run under ptrace.
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    const std::string trace = dir / "trace.txt";
    options.args = {"-f",
                    "--quiet=all",
                    "-e",
                    "trace=clone,clone3",
                    "-o",
                    trace,
                    ImgpackPath(),
                    "sheet",
                    "-j",
                    workers,
                    "-o",
                    dir / (archive + "-" + workers + ".html"),
                    archive + ".dat"};
    const TRunResult r = RunProgram(*strace, options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    int started = 0;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("CLONE_THREAD") != std::string::npos) ++started;
    }
    return started;
  };
  const int oneBlock = threadsStarted("one", "4");
  EXPECT_GE(oneBlock, 4);
  EXPECT_EQ(threadsStarted("three", "4"), oneBlock);
  (void)threadsStarted("three", "1");
  EXPECT_EQ(ReadFile(dir / "three-4.html"), ReadFile(dir / "three-1.html"));
}

// One large image alone, extracted --png at -j N: its pieces are made by N
// workers (strace sees them start) and the file, or standard output, is
// byte for byte the one of -j 1.
TEST(ImgpackWorkers, OneLargePngIsMadeByTheWorkersAsOneMakesIt) {
  if (const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER"); runner && *runner) {
    GTEST_SKIP() << "strace would trace the emulator that runs imgpack";
  }
  const std::optional<std::string> strace = FindTool("/usr/bin/strace");
  if (!strace) GTEST_SKIP() << "no strace";
  TTempDir dir;
  // Over the 8 MiB of filtered rows compressed whole, in any layout: 18
  // pieces at least, one for each worker.
  WriteFile(dir / "image.dat", tools::PatternEntry(2048, 3072, "big.bmp", 5));
  const auto extract = [&](const std::string& workers, bool toOutput, int* started) {
    TRunOptions options;
    options.cwd = dir.Path();
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot run under ptrace
    const std::string trace = dir / "trace.txt";
    const std::string out = dir / ("out-" + workers);
    if (!toOutput) {
      EXPECT_EQ(::mkdir(out.c_str(), 0755), 0);
    }
    options.args = {"-f",    "--quiet=all", "-e",          "trace=clone,clone3",
                    "-o",    trace,         ImgpackPath(), "extract",
                    "--png", "-j",          workers};
    if (toOutput) {
      options.args.insert(options.args.end(), {"-O", "image.dat", "big.bmp"});
    } else {
      options.args.insert(options.args.end(), {"-C", out});
    }
    const TRunResult r = RunProgram(*strace, options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (started != nullptr) {
      *started = 0;
      std::istringstream lines(ReadFile(trace));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("CLONE_THREAD") != std::string::npos) ++*started;
      }
    }
    return toOutput ? r.out : ReadFile(out + "/big.png");
  };
  const std::string one = extract("1", false, nullptr);
  ASSERT_EQ(one.substr(1, 3), "PNG");
  for (const char* workers : {"2", "4", "15"}) {
    SCOPED_TRACE(std::string("-j ") + workers);
    int started = 0;
    EXPECT_EQ(extract(workers, false, &started), one);
    EXPECT_GE(started, std::stoi(workers));
  }
  int started = 0;
  EXPECT_EQ(extract("4", true, &started), one);
  EXPECT_GE(started, 4);
}

// Where memory runs short, what runs out first depends on the machine and
// the moment; but however short it is, a run of many workers ends as one
// worker's would: status 0, or 1 with each line the words for no memory,
// never by a signal.
TEST(ImgpackWorkers, NoMemoryIsToldNeverASignal) {
  for (const char* sanitizer : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (std::getenv(sanitizer) != nullptr) {
      GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limits here";
    }
  }
  if (const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER"); runner && *runner) {
    GTEST_SKIP() << "the limit would bind the emulator that runs imgpack, not imgpack";
  }
  std::string archive;
  for (int k = 0; k < 64; ++k) {
    archive += PatternEntry(static_cast<std::uint16_t>(200 + k), 300,
                            "e" + std::to_string(k) + ".bmp", static_cast<std::uint32_t>(k));
  }
  const std::string words = std::strerror(ENOMEM);
  for (const rlim_t megabytes : {40, 56, 72, 96}) {
    for (const char* command : {"sheet", "extract"}) {
      SCOPED_TRACE(std::string(command) + " in " + std::to_string(megabytes) + " MB");
      TTempDir dir;
      WriteFile(dir / "image.dat", archive);
      TRunOptions options;
      options.cwd = dir.Path();
      options.args = {command, "-j", "16"};
      options.inChild = [megabytes] {
        const rlimit limit{megabytes << 20, megabytes << 20};
        ::setrlimit(RLIMIT_AS, &limit);
      };
      const TRunResult r = RunImgpack(options);
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_TRUE(r.exitStatus == 0 || r.exitStatus == 1) << r.exitStatus << "\n" << r.err;
      if (r.exitStatus == 0) continue;
      EXPECT_NE(r.err, "");
      for (std::size_t at = 0; at < r.err.size();) {
        const std::size_t end = r.err.find('\n', at);
        const std::string line = r.err.substr(at, end - at);
        EXPECT_TRUE(line.starts_with("imgpack: ") && line.ends_with(": " + words)) << line;
        at = end == std::string::npos ? end : end + 1;
      }
    }
  }
}

}  // namespace
}  // namespace imgunpack::testing
