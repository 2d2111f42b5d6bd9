// System calls of the built binary, seen and made to fail through strace:
// what the in-process fault seam cannot show about the real executable.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;

bool HaveStrace() {
  if (FindTool("/usr/bin/strace")) return true;
  if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << "/usr/bin/strace is missing";
  }
  return false;
}

std::string Archive() {
  return MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
         MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 2));
}

// Runs imgunpack under strace in `dir`; the trace goes beside `dir`. With
// `onlyArchive`, only calls on "image.dat" are traced (and so injected), not
// those of the dynamic loader.
TRunResult UnderStrace(const std::string& dir, std::vector<std::string> straceArgs,
                       TRunOptions::TStdout out = TRunOptions::TStdout::kPipe,
                       bool onlyArchive = false) {
  TRunOptions options;
  options.cwd = dir;
  options.out = out;
  // LeakSanitizer cannot run under ptrace.
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};
  options.args = {"-f", "--quiet=all", "-o", dir + "/../trace.txt"};
  if (onlyArchive) {
    // As the program names it: strace matches the path of each call.
    options.args.push_back("-P");
    options.args.push_back("image.dat");
  }
  options.args.insert(options.args.end(), straceArgs.begin(), straceArgs.end());
  options.args.push_back(ImgunpackPath());
  return RunProgram("/usr/bin/strace", options);
}

// Whether the binary under test makes its new files beside an output
// unnamed (Linux's O_TMPFILE; the portable POSIX paths name them at once),
// as a traced run that replaces a file shows.
bool MakesUnnamedFiles() {
  static const bool unnamed = [] {
    TTempDir outer;
    const std::string dir = outer / "work";
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    WriteFile(dir + "/image.dat", MakeEntry(1, 1, "a.bmp", PatternPixels(1, 1)));
    WriteFile(dir + "/a.bmp", "old");
    (void)UnderStrace(dir, {"-e", "trace=openat"});
    return ReadFile(outer / "trace.txt").find("O_TMPFILE") != std::string::npos;
  }();
  return unnamed;
}

TEST(Strace, FailuresOfTheRealCalls) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string message;
  } cases[] = {
      {"no descriptor for the archive",
       {"-e", "trace=openat", "-e", "inject=openat:error=EMFILE:when=1"},
       "",
       "Too many open files."},
      {"entry read from the held archive fails",
       {"-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=2"},
       Lines({"Image.dat contains 2 bitmaps.", "processing #1/2"}),
       "I/O error 1005."},
      {"archive read fails",
       {"-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=1"},
       "",
       "I/O error 1005."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/image.dat", Archive());
    const TRunResult r = UnderStrace(dir, c.args, TRunOptions::TStdout::kPipe, true);
    EXPECT_EQ(r.out, c.out);
    ExpectReport(r.err, "EInOutError", c.message);
    EXPECT_EQ(r.exitStatus, 1);
  }
}

// The archive is opened once, by the scan, and every entry is read from that
// open file: no call names "image.dat" again.
TEST(Strace, TheArchiveIsOpenedOnce) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  TTempDir outer;
  const std::string dir = outer / "work";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "/image.dat", Archive() + MakeEntry(1, 1, "c.bmp", PatternPixels(1, 1)));
  const TRunResult r = UnderStrace(dir, {"-e", "trace=%file"});
  EXPECT_EQ(r.out, Listing(3));
  const std::string trace = ReadFile(outer / "trace.txt");
  // Opened by its name once; only one look at whether the name is a link,
  // which does not follow it, names it again.
  std::size_t opened = 0, looked = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"image.dat\"") == std::string::npos) continue;
    if (line.find("open") != std::string::npos) {
      ++opened;
    } else {
      ++looked;
      EXPECT_NE(line.find("AT_SYMLINK_NOFOLLOW"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(opened, 1U) << trace;
  EXPECT_EQ(looked, 1U) << trace;
}

// What imgpack extract asks at its start only where the run needs it: the
// folder's case rule only where two entries could write one file, the
// processors only where there is more than one entry for workers, whether
// standard error is a terminal only once the run has lasted a second (for
// the progress line); and each ending signal asked what it was once, then
// set once (one ignored at the start never gets the handler, not even for
// an instant, as a worker may be the one to set it while the first thread
// takes the signals). Counted from a run of one entry; the
// processors against the same run at -j 1, which never asks them (what a
// sanitizer's runtime asks is in both).
TEST(Strace, ImgpackExtractOfOneEntryAsksOnlyWhatItNeeds) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  if (const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER"); runner && *runner) {
    GTEST_SKIP() << "strace would trace the emulator that runs imgpack";
  }
  const auto traced = [](std::vector<std::string> args) {
    TTempDir outer;
    const std::string dir = outer / "work";
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/image.dat", MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)));
    TRunOptions options;
    options.cwd = dir;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    options.args = {
        "-f", "--quiet=all",       "-e",          "trace=ioctl,sched_getaffinity,rt_sigaction",
        "-o", outer / "trace.txt", ImgpackPath(), "extract"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    const TRunResult r = RunProgram("/usr/bin/strace", options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::map<std::string, int> seen;
    std::istringstream lines(ReadFile(outer / "trace.txt"));
    for (std::string line; std::getline(lines, line);) {
      for (const char* call : {"FS_IOC_GETFLAGS", "ioctl(2, TCGETS", "sched_getaffinity(",
                               "rt_sigaction(SIGHUP, NULL", "rt_sigaction(SIGHUP, {"}) {
        if (line.find(call) != std::string::npos) ++seen[call];
      }
    }
    return seen;
  };
  std::map<std::string, int> one = traced({});
  std::map<std::string, int> oneWorker = traced({"-j", "1"});
  EXPECT_EQ(one["FS_IOC_GETFLAGS"], 0);
  EXPECT_EQ(one["ioctl(2, TCGETS"], 0);
  EXPECT_EQ(one["sched_getaffinity("], oneWorker["sched_getaffinity("]);
  EXPECT_EQ(one["rt_sigaction(SIGHUP, NULL"], 1);
  EXPECT_EQ(one["rt_sigaction(SIGHUP, {"], 1);
}

// Another program may rename a new archive over the archive's name while a
// run goes on (imgpack replace does): an entry of that name is refused
// whatever file stands there now, not only when it is the file held open.
// The run is stopped right after it closed the first entry's file, the
// replace made meanwhile, and the run let go on.
TEST(Strace, TheArchivesNameIsNoOutputAfterARenameOverIt) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  const std::string script = R"sh(
    cd work || exit 9
    strace -f -o ../trace.txt -P "$PWD/a.bmp" -e trace=close \
      -e inject=close:signal=SIGSTOP:when=1 "$@" >../out.txt 2>../err.txt &
    tracer=$!
    until grep -q 'stopped by SIGSTOP' ../trace.txt 2>/dev/null; do
      kill -0 $tracer 2>/dev/null || exit 8
      sleep 0.01
    done
    cp ../edited.bmp a.bmp && "$IMGPACK" replace image.dat a.bmp || exit 9
    cp image.dat ../replaced.dat
    kill -CONT "$(head -n 1 ../trace.txt | cut -d ' ' -f 1)"
    wait $tracer
  )sh";
  const struct {
    const char* what;
    std::vector<std::string> command;
  } cases[] = {
      {"imgunpack", {ImgunpackPath()}},
      // One worker: a stop that strace injects into one thread of many is
      // not undone by the one SIGCONT the script sends (ptrace's group
      // stop), and the run would hang there.
      {"imgpack extract", {ImgpackPath(), "extract", "-j", "1", "image.dat"}},
  };
  const std::string edited = ExpectedBmp(1, 1, std::vector<std::uint16_t>{0x7C00});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir outer;
    ASSERT_EQ(::mkdir((outer / "work").c_str(), 0755), 0);
    WriteFile(outer / "work/image.dat", MakeEntry(1, 1, "a.bmp", PatternPixels(1, 1)) +
                                            MakeEntry(1, 1, "image.dat", PatternPixels(1, 1, 2)));
    WriteFile(outer / "edited.bmp", edited);
    TRunOptions options;
    options.cwd = outer.Path();
    options.env = {"ASAN_OPTIONS=detect_leaks=0", "IMGPACK=" + ImgpackPath()};
    options.args = {"-c", script, "race"};
    options.args.insert(options.args.end(), c.command.begin(), c.command.end());
    const TRunResult r = RunProgram("/bin/bash", options);
    ASSERT_NE(r.exitStatus, 8) << "the run was never stopped";
    ASSERT_NE(r.exitStatus, 9) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 1);
    const std::string replaced = MakeEntry(1, 1, "a.bmp", std::vector<std::uint16_t>{0x7C00}) +
                                 MakeEntry(1, 1, "image.dat", PatternPixels(1, 1, 2));
    EXPECT_EQ(ReadFile(outer / "replaced.dat"), replaced) << "the edit is in it";
    EXPECT_EQ(ReadFile(outer / "work/image.dat"), replaced) << "the new archive is intact";
    EXPECT_NE(ReadFile(outer / "err.txt").find("It is the archive being unpacked"),
              std::string::npos)
        << ReadFile(outer / "err.txt");
  }
}

// Another program may write the archive in place, taking no hold on it,
// while an edit copies its entries: the copy would then be of the other
// program's bytes at the old entries' places, a broken archive. The edit
// is stopped at its first copy (the kernel's, or its first write where it
// copies by reads and writes: delete and move, which write no header of
// their own first), the archive rewritten in place meanwhile (a
// larger one, so that no copy comes up short), and the edit let go on: it
// fails and leaves the other program's archive as that wrote it.
TEST(Strace, AnArchiveWrittenInPlaceDuringAnEditIsLeftAsWritten) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  const std::string script = R"sh(
    cd work || exit 9
    strace -f -o ../trace.txt -e trace="$CALL" \
      -e inject="$CALL":signal=SIGSTOP:when=1 "$@" >../out.txt 2>../err.txt &
    tracer=$!
    until grep -q 'stopped by SIGSTOP' ../trace.txt 2>/dev/null; do
      kill -0 $tracer 2>/dev/null || exit 8
      sleep 0.01
    done
    cat ../other.dat >image.dat || exit 9
    kill -CONT "$(head -n 1 ../trace.txt | cut -d ' ' -f 1)"
    wait $tracer
  )sh";
  const std::string old = MakeEntry(2, 2, "a.bmp", PatternPixels(2, 2, 1)) +
                          MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 2)) +
                          MakeEntry(2, 2, "c.bmp", PatternPixels(2, 2, 3));
  const std::string other = MakeEntry(9, 7, "other.bmp", PatternPixels(9, 7, 4));
  const std::vector<std::string> commands[] = {
      {"delete", "image.dat", "b.bmp"},
      {"move", "--to", "1", "image.dat", "c.bmp"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    TTempDir outer;
    ASSERT_EQ(::mkdir((outer / "work").c_str(), 0755), 0);
    WriteFile(outer / "work/image.dat", old);
    WriteFile(outer / "other.dat", other);
    TRunOptions options;
    options.cwd = outer.Path();
    // Linux's own paths are all on or all off (the portable build), as the
    // unnamed new files show.
    options.env = {"ASAN_OPTIONS=detect_leaks=0",
                   std::string("CALL=") + (MakesUnnamedFiles() ? "copy_file_range" : "write")};
    options.args = {"-c", script, "race", ImgpackPath()};
    options.args.insert(options.args.end(), command.begin(), command.end());
    const TRunResult r = RunProgram("/bin/bash", options);
    ASSERT_NE(r.exitStatus, 8) << "the run was never stopped";
    ASSERT_NE(r.exitStatus, 9) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(ReadFile(outer / "work/image.dat"), other);
    EXPECT_EQ(ReadFile(outer / "err.txt"), "imgpack: image.dat: it changed while it was read\n");
    EXPECT_EQ(ListFolder(outer / "work"), std::vector<std::string>{"image.dat"});
  }
}

// Eight creates of an archive that is not there, each stopped right after
// it looked (the gate), then let go together: exactly one makes it, and the
// others keep it as it is, whether they find it while they wait for the
// hold or only at their last step.
TEST(Strace, OfCreatesStartedTogetherWhereNoArchiveWasOneMakesIt) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  const std::string script = R"sh(
    cd work || exit 9
    strace -f -o ../trace.txt -P new.dat -e trace=open,openat \
      -e inject=open,openat:signal=SIGSTOP:when=1 bash -c '
        for i in 1 2 3 4 5 6 7 8; do
          ("$0" create new.dat a.bmp 2>../err.$i; echo $? >../status.$i) &
        done
        wait' "$IMGPACK" &
    tracer=$!
    until [ "$(grep -c 'stopped by SIGSTOP' ../trace.txt 2>/dev/null)" = 8 ]; do
      kill -0 $tracer 2>/dev/null || exit 8
      sleep 0.01
    done
    kill -CONT $(grep 'stopped by SIGSTOP' ../trace.txt | cut -d ' ' -f 1)
    wait $tracer
  )sh";
  TTempDir outer;
  ASSERT_EQ(::mkdir((outer / "work").c_str(), 0755), 0);
  const std::string bmp = ExpectedBmp(1, 1, PatternPixels(1, 1));
  WriteFile(outer / "work/a.bmp", bmp);
  TRunOptions options;
  options.cwd = outer.Path();
  options.env = {"ASAN_OPTIONS=detect_leaks=0", "IMGPACK=" + ImgpackPath()};
  options.args = {"-c", script};
  const TRunResult r = RunProgram("/bin/bash", options);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  int made = 0;
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    const std::string status = ReadFile(outer / ("status." + std::to_string(i)));
    const std::string err = ReadFile(outer / ("err." + std::to_string(i)));
    if (status == "0\n") {
      ++made;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(status, "1\n");
      EXPECT_EQ(err,
                "imgpack: new.dat: File exists, made meanwhile by another run; nothing changed\n");
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ReadFile(outer / "work/new.dat"), MakeEntry(1, 1, "a.bmp", PatternPixels(1, 1)));
  EXPECT_EQ(ListFolder(outer / "work"), (std::vector<std::string>{"a.bmp", "new.dat"}));
}

// An interruption while the new BMP of an existing file is written removes
// the new file and ends the run as the signal would; the old file stays. A
// signal that was ignored when the run started (nohup) stays ignored.
TEST(Strace, AnInterruptWhileReplacingLeavesTheOldFile) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  const std::string bmp = ExpectedBmp(3, 2, PatternPixels(3, 2, 1));
  for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP", "ignored SIGHUP"}) {
    SCOPED_TRACE(signal);
    const bool ignored = std::string_view(signal).starts_with("ignored");
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/image.dat", MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)));
    WriteFile(dir + "/a.bmp", "the user's edit");
    TRunOptions options;
    options.cwd = dir;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    if (ignored) options.inChild = [] { ::signal(SIGHUP, SIG_IGN); };
    const std::string sig = ignored ? "SIGHUP" : signal;
    options.args = {"-f",           "--quiet=all", "-o",
                    "/dev/null",    "-e",          "inject=write:signal=" + sig + ":when=1",
                    ImgunpackPath()};
    const TRunResult r = RunProgram("/usr/bin/strace", options);
    if (ignored) {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(ReadFile(dir + "/a.bmp"), bmp);
    } else {
      EXPECT_NE(r.exitStatus, 0);
      EXPECT_EQ(ReadFile(dir + "/a.bmp"), "the user's edit");
    }
    EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"a.bmp", "image.dat"}));
  }
}

// A kill that nothing can catch, at each system call of a run in turn: after
// every one the existing file is either the old one or the whole new BMP.
// (A new file may be left beside it; the README says so.)
// The calls of one whole run traced in `trace`, by name: for each, the
// numbers (counted from the run's start, as strace's inject when= counts)
// of its calls from the program's first call that names the archive on (the
// loader's and the sanitizer runtime's before it are the same in every run
// and touch no file of ours); and the calls from a new file's link to its
// move over the old one, where the new file has a name of its own.
struct TRunCalls {
  std::map<std::string, std::pair<int, int>> numbers;
  std::set<std::pair<std::string, int>> named;
};
TRunCalls CallsFromTheArchiveOn(const std::string& trace) {
  static const std::regex call(R"(^\d+ +([a-z0-9_]+)\()");
  std::map<std::string, int> seen;
  TRunCalls calls;
  std::istringstream lines(trace);
  bool started = false, named = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    const std::string name = m[1].str();
    if (line.find("image.dat") != std::string::npos) started = true;
    const int number = ++seen[name];
    if (name == "linkat") named = true;
    if (named) calls.named.emplace(name, number);
    if (name.starts_with("rename")) named = false;
    if (!started) continue;
    auto [at, made] = calls.numbers.try_emplace(name, number, number);
    if (!made) at->second.second = number;
  }
  return calls;
}

TEST(Strace, AKillAtAnyCallLeavesTheOldFileOrTheWholeNewOne) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  const std::string archive = MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
                              MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 2));
  const std::string newA = ExpectedBmp(3, 2, PatternPixels(3, 2, 1));
  const std::string newB = ExpectedBmp(2, 2, PatternPixels(2, 2, 2));
  // The calls of one whole run, by name, from a trace of it.
  TTempDir outer;
  const std::string dir = outer / "work";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const auto prepare = [&] {
    WriteFile(dir + "/image.dat", archive);
    WriteFile(dir + "/a.bmp", "old a");
    WriteFile(dir + "/b.bmp", "old b");
    for (const std::string& name : ListFolder(dir)) {
      if (name.starts_with(".imgunpack-")) ::unlink((dir + "/" + name).c_str());
    }
  };
  prepare();
  ASSERT_EQ(UnderStrace(dir, {}).exitStatus, 0);
  const TRunCalls calls = CallsFromTheArchiveOn(ReadFile(outer / "trace.txt"));
  const auto count = [&](const char* name) {
    const auto it = calls.numbers.find(name);
    return it == calls.numbers.end() ? 0 : it->second.second - it->second.first + 1;
  };
  ASSERT_GE(count("renameat") + count("renameat2"), 2) << "both files replaced";
  int runs = 0;
  for (const auto& [name, numbers] : calls.numbers) {
    for (int when = numbers.first; when <= numbers.second; ++when) {
      SCOPED_TRACE(name + " #" + std::to_string(when));
      prepare();
      const TRunResult r = UnderStrace(
          dir, {"-e", "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(when)});
      ++runs;
      const std::string a = ReadFile(dir + "/a.bmp"), b = ReadFile(dir + "/b.bmp");
      EXPECT_TRUE(a == "old a" || a == newA) << a.size();
      EXPECT_TRUE(b == "old b" || b == newB) << b.size();
      EXPECT_EQ(ReadFile(dir + "/image.dat"), archive);
      // A new file is named only from its link to its move (its close
      // between, which must come before the move is made, so that a lost
      // write is told), so only a kill there leaves it behind (where it is
      // made unnamed).
      if (MakesUnnamedFiles() && !calls.named.contains({name, when})) {
        EXPECT_EQ(NamesStartingWith(dir, ".imgunpack-"), std::vector<std::string>{});
      }
    }
  }
  EXPECT_GT(runs, 30);
}

// Runs imgpack with `args` under strace in `dir`; the trace goes beside `dir`.
TRunResult ImgpackUnderStrace(const std::string& dir, std::vector<std::string> straceArgs,
                              const std::vector<std::string>& args,
                              std::vector<std::string> env = {}) {
  TRunOptions options;
  options.cwd = dir;
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  options.env = env;
  options.args = {"-f", "--quiet=all", "-o", dir + "/../trace.txt"};
  options.args.insert(options.args.end(), straceArgs.begin(), straceArgs.end());
  options.args.push_back(ImgpackPath());
  options.args.insert(options.args.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/strace", options);
}

// The archive of three entries, its middle one's file with other pixels, and
// the archive that a replace of it makes.
struct TReplaceCase {
  std::string archive = MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
                        MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 2)) +
                        MakeEntry(4, 3, "c.bmp", PatternPixels(4, 3, 3));
  std::string newB = ExpectedBmp(2, 2, PatternPixels(2, 2, 9));
  std::string newN = ExpectedBmp(1, 2, PatternPixels(1, 2, 8));
  std::string replaced = MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
                         MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 9)) +
                         MakeEntry(4, 3, "c.bmp", PatternPixels(4, 3, 3));
  void Prepare(const std::string& dir) const {
    for (const std::string& name : ListFolder(dir)) ::unlink((dir + "/" + name).c_str());
    WriteFile(dir + "/image.dat", archive);
    WriteFile(dir + "/b.bmp", newB);
    WriteFile(dir + "/n.bmp", newN);
  }
};

// The entries a replace keeps go across by the kernel (copy_file_range), one
// copy for each run of them, where the build has Linux's own paths; with the
// bench's switch, or on the portable POSIX paths, by reads and writes. The
// archive is the same either way.
TEST(Strace, AReplaceCopiesTheKeptEntriesByTheKernel) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  // Linux's own paths are all on or all off (the portable build): as the
  // unnamed new files show.
  const bool kernelCopies = MakesUnnamedFiles();
  const TReplaceCase c;
  const std::size_t kept = c.archive.size() - MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2)).size();
  for (const bool switchedOff : {false, true}) {
    SCOPED_TRACE(switchedOff ? "IMGPACK_BENCH_NO_KERNEL_COPY=1" : "as built");
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    c.Prepare(dir);
    std::vector<std::string> env;
    if (switchedOff) env.push_back("IMGPACK_BENCH_NO_KERNEL_COPY=1");
    const TRunResult r = ImgpackUnderStrace(dir, {"-e", "trace=copy_file_range"},
                                            {"replace", "image.dat", "b.bmp"}, env);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(ReadFile(dir + "/image.dat"), c.replaced);
    static const std::regex copied(R"(copy_file_range\(.*\) = (\d+))");
    const std::string trace = ReadFile(outer / "trace.txt");
    std::size_t calls = 0, bytes = 0;
    for (auto m = std::sregex_iterator(trace.begin(), trace.end(), copied);
         m != std::sregex_iterator(); ++m) {
      ++calls;
      bytes += std::stoul((*m)[1].str());
    }
    if (kernelCopies && !switchedOff) {
      EXPECT_EQ(calls, 2U) << trace;
      EXPECT_EQ(bytes, kept) << trace;
    } else {
      EXPECT_EQ(calls, 0U) << trace;
    }
  }
}

// The kernel copies what the old archive holds when the copy runs. A replace
// stopped just before one of its copies while another program rewrites the
// archive in place (cp over it keeps the file), then let go on, fails: the
// archive is left as that program made it, and no new file is left beside
// it, however much of the copy was done by then.
TEST(Strace, AnArchiveRewrittenInPlaceDuringTheKernelsCopyFailsTheReplace) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  if (!MakesUnnamedFiles()) GTEST_SKIP() << "no kernel copy on the portable paths";
  const std::string script = R"sh(
    cd work || exit 9
    strace -f -o ../trace.txt -e trace=copy_file_range \
      -e inject=copy_file_range:signal=SIGSTOP:when="$WHEN" "$@" >../out.txt 2>../err.txt &
    tracer=$!
    until grep -q 'stopped by SIGSTOP' ../trace.txt 2>/dev/null; do
      kill -0 $tracer 2>/dev/null || exit 8
      sleep 0.01
    done
    cp ../rewritten.dat image.dat || exit 9
    kill -CONT "$(head -n 1 ../trace.txt | cut -d ' ' -f 1)"
    wait $tracer
  )sh";
  const TReplaceCase c;
  const struct {
    const char* what;
    const char* when;  // the copy it is stopped before
    std::string rewritten;
  } cases[] = {
      {"before the first run's copy", "1",
       MakeEntry(3, 2, "x.bmp", PatternPixels(3, 2, 1)) +
           MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 2)) +
           MakeEntry(4, 3, "c.bmp", PatternPixels(4, 3, 3))},
      {"before the last run's copy", "2",
       MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
           MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 2)) +
           MakeEntry(4, 3, "z.bmp", PatternPixels(4, 3, 3))},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    c.Prepare(dir);
    ASSERT_EQ(row.rewritten.size(), c.archive.size());
    WriteFile(outer / "rewritten.dat", row.rewritten);
    const std::vector<std::string> files = ListFolder(dir);
    TRunOptions options;
    options.cwd = outer.Path();
    options.env = {"ASAN_OPTIONS=detect_leaks=0", std::string("WHEN=") + row.when};
    options.args = {"-c", script, "race", ImgpackPath(), "replace", "image.dat", "b.bmp"};
    const TRunResult r = RunProgram("/bin/bash", options);
    ASSERT_NE(r.exitStatus, 8) << "the run was never stopped";
    ASSERT_NE(r.exitStatus, 9) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 1) << ReadFile(outer / "err.txt");
    EXPECT_EQ(ReadFile(outer / "err.txt"), "imgpack: image.dat: it changed while it was read\n");
    EXPECT_EQ(ReadFile(dir + "/image.dat"), row.rewritten);
    EXPECT_EQ(ListFolder(dir), files) << "a new file is left beside it";
  }
}

// A kill that nothing can catch, at each system call of an imgpack run that
// rewrites an archive (replace, and each edit), the kernel's copies among
// them: after every one the archive is the old one or the whole new one,
// and the same command run again on the old one makes the new one.
TEST(Strace, AKillAtAnyCallOfARewriteLeavesTheOldArchiveOrTheNew) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  const TReplaceCase c;
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string after;
  } commands[] = {
      {"replace", {"replace", "image.dat", "b.bmp"}, c.replaced},
      {"add",
       {"add", "--at", "2", "image.dat", "n.bmp"},
       MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
           MakeEntry(1, 2, "n.bmp", PatternPixels(1, 2, 8)) +
           MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 2)) +
           MakeEntry(4, 3, "c.bmp", PatternPixels(4, 3, 3))},
      {"delete",
       {"delete", "image.dat", "b.bmp"},
       MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
           MakeEntry(4, 3, "c.bmp", PatternPixels(4, 3, 3))},
      {"rename",
       {"rename", "image.dat", "b.bmp", "z.bmp"},
       MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
           MakeEntry(2, 2, "z.bmp", PatternPixels(2, 2, 2)) +
           MakeEntry(4, 3, "c.bmp", PatternPixels(4, 3, 3))},
      {"move",
       {"move", "--to", "1", "image.dat", "c.bmp"},
       MakeEntry(4, 3, "c.bmp", PatternPixels(4, 3, 3)) +
           MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
           MakeEntry(2, 2, "b.bmp", PatternPixels(2, 2, 2))},
  };
  int runs = 0;
  for (const auto& command : commands) {
    SCOPED_TRACE(command.what);
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    c.Prepare(dir);
    ASSERT_EQ(ImgpackUnderStrace(dir, {}, command.args).exitStatus, 0);
    ASSERT_EQ(ReadFile(dir + "/image.dat"), command.after);
    const auto calls = CallsFromTheArchiveOn(ReadFile(outer / "trace.txt")).numbers;
    // What a sanitizer's runtime leaves in TMPDIR when killed goes with the
    // test's folder.
    const std::string tmp = outer / "tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
    for (const auto& [name, numbers] : calls) {
      for (int when = numbers.first; when <= numbers.second; ++when) {
        SCOPED_TRACE(name + " #" + std::to_string(when));
        c.Prepare(dir);
        (void)ImgpackUnderStrace(
            dir, {"-e", "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(when)},
            command.args, {"TMPDIR=" + tmp});
        ++runs;
        const std::string now = ReadFile(dir + "/image.dat");
        EXPECT_TRUE(now == c.archive || now == command.after) << now.size();
        // An edit done is not done twice (its name is gone, or taken).
        if (now == c.archive || command.args[0] == "replace") {
          const TRunResult again = RunImgpack(dir, command.args);
          EXPECT_EQ(again.exitStatus, 0) << again.err;
        }
        EXPECT_EQ(ReadFile(dir + "/image.dat"), command.after);
      }
    }
    if (MakesUnnamedFiles()) {
      ASSERT_TRUE(calls.contains("copy_file_range"));
      const auto [first, last] = calls.at("copy_file_range");
      EXPECT_GE(last - first + 1, 2);
    }
  }
  EXPECT_GT(runs, 30);
  ::testing::Test::RecordProperty("runs", runs);
}

// On a kernel without openat2 the tool walks each name itself, and a folder
// link planted in the working directory still cannot lead a write out.
TEST(Strace, WithoutOpenat2NoNameLeadsOut) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  for (const char* error : {"ENOSYS", "EPERM"}) {
    SCOPED_TRACE(error);
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outer / "outside").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../outside", (dir + "/sub").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/in").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("in", (dir + "/here").c_str()), 0);
    WriteFile(dir + "/image.dat", MakeEntry(1, 1, "here/a.bmp", PatternPixels(1, 1)) +
                                      MakeEntry(1, 1, "sub/x.bmp", PatternPixels(1, 1)));
    const TRunResult r = UnderStrace(
        dir, {"-e", "trace=openat2", "-e", std::string("inject=openat2:error=") + error});
    EXPECT_EQ(r.out,
              Lines({"Image.dat contains 2 bitmaps.", "processing #1/2", "processing #2/2"}));
    ExpectReport(r.err, "EFCreateError",
                 "Cannot create file \"" + dir +
                     "/sub/x.bmp\". Names may not lead out of the working directory.");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(ReadFile(dir + "/in/a.bmp"), ExpectedBmp(1, 1, PatternPixels(1, 1)));
    EXPECT_EQ(ListFolder(outer / "outside"), std::vector<std::string>{});
    // A build without openat2 at all (the portable POSIX paths) walks from
    // the start.
    const char* without = std::getenv("IMGUNPACK_TEST_WITHOUT_OPENAT2");
    if (without == nullptr || std::string_view(without) != "1") {
      EXPECT_NE(ReadFile(outer / "trace.txt").find("openat2("), std::string::npos)
          << "openat2 was never tried";
    }
  }
}

// The write calls on descriptor 1, from a trace of the run.
std::vector<std::string> ConsoleWrites(const std::string& trace) {
  static const std::regex write(R"(write\(1, "((?:[^"\\]|\\.)*)\"(?:\.\.\.)?, (\d+)\))");
  std::vector<std::string> writes;
  for (std::sregex_iterator it(trace.begin(), trace.end(), write), end; it != end; ++it) {
    writes.push_back((*it)[2].str());
  }
  return writes;
}

TEST(Strace, ConsoleIsWrittenPerLineOnATerminalAndIn128ByteBlocksElsewhere) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  TTempDir outer;
  const std::string dir = outer / "work";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string archive;
  for (int k = 0; k < 12; ++k) archive += MakeEntry(0, 0, "e", std::vector<std::uint16_t>{});
  WriteFile(dir + "/image.dat", archive);
  // 32 + 9 * 18 + 3 * 19 + 7 = 258 bytes: two full blocks of 128, then the rest.
  TRunResult r = UnderStrace(dir, {"-e", "trace=write"});
  EXPECT_EQ(r.out, Listing(12));
  EXPECT_EQ(ConsoleWrites(ReadFile(outer / "trace.txt")),
            (std::vector<std::string>{"128", "128", "2"}));
  r = UnderStrace(dir, {"-e", "trace=write"}, TRunOptions::TStdout::kPty);
  EXPECT_EQ(r.out, Listing(12));
  std::vector<std::string> perLine;
  for (const char* n :
       {"32", "18", "18", "18", "18", "18", "18", "18", "18", "18", "19", "19", "19", "7"}) {
    perLine.push_back(n);
  }
  EXPECT_EQ(ConsoleWrites(ReadFile(outer / "trace.txt")), perLine);
}

}  // namespace
}  // namespace imgunpack::testing

namespace imgunpack::testing {
namespace {

// An interrupted imgpack (Ctrl-C and the other signals that end a process,
// here delivered by strace as the new archive's flush begins, and as its
// first write does) leaves the old archive as it was and no temporary file,
// and ends as the signal ends it; under nohup a SIGHUP changes nothing. So
// for create, replace and each edit.
TEST(Strace, AnInterruptedImgpackLeavesTheArchiveAsItWas) {
  const struct {
    const char* at;
    const char* signal;
    bool ignored;
  } cases[] = {
      {"fsync", "SIGINT", false},
      {"write", "SIGINT", false},
      {"write", "SIGTERM", false},
      {"write", "SIGQUIT", false},
      {"write", "SIGUSR1", false},
      {"write", "SIGALRM", false},
      {"write", "SIGHUP", false},
      {"write", "SIGHUP", true},
      // No handler runs on a kill: the new archive, still unnamed, goes
      // with the process.
      {"write", "SIGKILL", false},
      {"fsync", "SIGKILL", false},
  };
  const std::string archive = MakeEntry(2, 2, "a.bmp", PatternPixels(2, 2));
  const std::string old = archive + MakeEntry(1, 1, "old.bmp", PatternPixels(1, 1));
  // create, and replace and the edits, of the archive `old`: each command
  // and the archive it writes.
  const struct {
    std::vector<std::string> args;
    std::string after;
  } commands[] = {
      {{"create", "image.dat", "a.bmp"}, archive},
      {{"replace", "image.dat", "old.bmp"}, old},
      {{"add", "image.dat", "a.bmp", "--duplicate"}, old + archive},
      {{"delete", "image.dat", "old.bmp"}, archive},
      {{"rename", "image.dat", "old.bmp", "new.bmp"},
       archive + MakeEntry(1, 1, "new.bmp", PatternPixels(1, 1))},
      {{"move", "--to", "1", "image.dat", "old.bmp"},
       MakeEntry(1, 1, "old.bmp", PatternPixels(1, 1)) + archive},
  };
  for (const auto& command : commands) {
    for (const auto& c : cases) {
      const char* at = c.at;
      SCOPED_TRACE(command.args[0] + " " + at + " " + c.signal + (c.ignored ? " ignored" : ""));
      TTempDir dir;
      WriteFile(dir / "image.dat", old);
      ASSERT_EQ(RunImgunpack(dir.Path()).exitStatus, 0);
      TRunOptions options;
      options.cwd = dir.Path();
      options.env = {"ASAN_OPTIONS=detect_leaks=0"};
      if (c.ignored) options.inChild = [] { ::signal(SIGHUP, SIG_IGN); };
      // An edit that keeps every byte it writes may write them all by the
      // kernel's copy: its first copy is a first write too.
      const std::string calls =
          std::string_view(at) == "write" ? "write,copy_file_range" : std::string(at);
      options.args = {"-f",         "--quiet=all",
                      "-o",         "/dev/null",
                      "-e",         "inject=" + calls + ":signal=" + c.signal + ":when=1",
                      ImgpackPath()};
      options.args.insert(options.args.end(), command.args.begin(), command.args.end());
      const TRunResult r = RunProgram("/usr/bin/strace", options);
      if (c.ignored) {
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "image.dat"), command.after);
      } else {
        EXPECT_NE(r.exitStatus, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "image.dat"), old);
      }
      // A core dump (SIGQUIT) is no file of ours; a kill leaves a named new
      // file where new files are not made unnamed.
      std::vector<std::string> left = ListFolder(dir.Path());
      std::erase_if(left, [&](const std::string& n) {
        return n.starts_with("core") || (std::string_view(c.signal) == "SIGKILL" &&
                                         !MakesUnnamedFiles() && n.starts_with(".imgpack-"));
      });
      EXPECT_EQ(left, (std::vector<std::string>{"a.bmp", "image.dat", "old.bmp"}));
    }
  }
}

// The files of `count` entries of `width` x `height`, p0.bmp on, and their
// archive.
struct TLargeEntries {
  std::string archive;
  std::vector<std::string> whole;
};
TLargeEntries LargeEntries(std::uint32_t count, std::uint16_t width, std::uint16_t height) {
  TLargeEntries out;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::vector<std::uint16_t> pixels = PatternPixels(width, height, k + 1);
    out.archive += MakeEntry(width, height, "p" + std::to_string(k) + ".bmp", pixels);
    out.whole.push_back(ExpectedBmp(width, height, pixels));
  }
  return out;
}

// Each file of `entries` in `dir` is whole or not there, and nothing else
// is left but `others`.
void ExpectWholeOrNone(const std::string& dir, const TLargeEntries& entries,
                       const std::vector<std::string>& others) {
  std::vector<std::string> left = ListFolder(dir);
  for (std::size_t k = 0; k < entries.whole.size(); ++k) {
    const std::string name = "p" + std::to_string(k) + ".bmp";
    if (!Exists(dir + "/" + name)) continue;
    EXPECT_TRUE(ReadFile(dir + "/" + name) == entries.whole[k]) << name << " is cut";
    std::erase(left, name);
  }
  EXPECT_EQ(left, others);
}

// An interruption while a file is created under a free name removes it:
// what the run leaves of an entry is its whole BMP or nothing, never a
// part. strace sends the signal as the second write to p1.bmp returns, its
// first bytes on the disk, or as the create of p1.bmp itself returns, the
// file there and empty.
TEST(Strace, AnInterruptWhileCreatingLeavesNoPartOfTheFile) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  // Rows written straight from the archive, 511 at a time: several writes.
  const TLargeEntries entries = LargeEntries(3, 1536, 1536);
  const struct {
    const char* what;
    std::vector<std::string> command;
  } runs[] = {
      {"imgunpack", {ImgunpackPath()}},
      {"imgpack extract -j 1", {ImgpackPath(), "extract", "-j", "1"}},
  };
  const struct {
    const char* calls;
    const char* when;
  } moments[] = {
      {"write,writev", "2"},
      {"openat2,openat", "1"},
  };
  for (const auto& run : runs) {
    for (const auto& moment : moments) {
      for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP"}) {
        SCOPED_TRACE(std::string(run.what) + " " + moment.calls + " " + signal);
        TTempDir dir;
        WriteFile(dir / "image.dat", entries.archive);
        TRunOptions options;
        options.cwd = dir.Path();
        options.env = {"ASAN_OPTIONS=detect_leaks=0"};
        options.args = {
            "-f", "--quiet=all", "-o", "/dev/null",
            // The file by its descriptor, and by the name the
            // create is given, as the run names it.
            "-P", dir / "p1.bmp", "-P", "p1.bmp", "-e", std::string("trace=") + moment.calls, "-e",
            std::string("inject=") + moment.calls + ":signal=" + signal + ":when=" + moment.when};
        options.args.insert(options.args.end(), run.command.begin(), run.command.end());
        const TRunResult r = RunProgram("/usr/bin/strace", options);
        EXPECT_NE(r.exitStatus, 0) << "the run was not interrupted";
        EXPECT_FALSE(Exists(dir / "p1.bmp"));
        ExpectWholeOrNone(dir.Path(), entries, {"image.dat"});
      }
    }
  }
}

// The same for one large PNG whose pieces are made by four workers: the
// first thread writes them in order and takes the signal (the workers
// never do), at its second write of big.png, while the workers still make
// pieces; the file is removed and the run ends as the signal ends it.
TEST(Strace, AnInterruptWhileWorkersMakeAPngsPiecesLeavesNoFile) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP"}) {
    SCOPED_TRACE(signal);
    TTempDir dir;
    // Over the 8 MiB of rows compressed whole: pieces of about 1 MiB.
    WriteFile(dir / "image.dat", tools::PatternEntry(2048, 2048, "big.bmp", 3));
    TRunOptions options;
    options.cwd = dir.Path();
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    options.args = {"-f",
                    "--quiet=all",
                    "-o",
                    "/dev/null",
                    "-P",
                    dir / "big.png",
                    "-P",
                    "big.png",
                    "-e",
                    "trace=write,writev",
                    "-e",
                    std::string("inject=write,writev:signal=") + signal + ":when=2",
                    ImgpackPath(),
                    "extract",
                    "--png",
                    "-j",
                    "4"};
    const TRunResult r = RunProgram("/usr/bin/strace", options);
    EXPECT_NE(r.exitStatus, 0) << "the run was not interrupted";
    EXPECT_FALSE(Exists(dir / "big.png"));
    EXPECT_EQ(ListFolder(dir.Path()), std::vector<std::string>{"image.dat"});
  }
}

// A worker's create of p1.bmp is done but held by strace before it returns,
// the file there and empty, when the signal comes (to the first thread:
// workers never take one). The handler waits for the worker to publish it,
// or the worker sees the end begun and removes it itself: either way it is
// not left behind.
//
// The create is held until strace is ended (its 120 s are a guard only),
// and strace is ended only once the signal is in the run's handler (the
// first thread has it blocked, as a handler does while it runs), or has
// ended the run, as one that takes no heed of the worker does. Before
// that the signal could still be in the stop strace takes it in, which a
// detach would drop. Each wait is bounded only so that a run that goes
// wrong cannot hang the test. strace -D leaves the run the shell's own
// child, not strace's, so that it goes on once strace detaches (-I1: on
// SIGTERM), and its end and status are waited for.
TEST(Strace, AnInterruptWhileAWorkerCreatesLeavesNoPartOfTheFile) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace";
  // ThreadSanitizer's runtime takes a signal and runs the handler later, at
  // a moment of its own: the handler's moment, which this test waits for,
  // cannot be seen from outside. The other builds run it.
  if (std::getenv("TSAN_OPTIONS") != nullptr) {
    GTEST_SKIP() << "ThreadSanitizer defers a signal's handler";
  }
  const TLargeEntries entries = LargeEntries(4, 256, 256);
  // Job control keeps SIGINT as it was for the run in the background.
  const std::string script = R"sh(
    set -m
    signal=$1; shift
    number=$(kill -l "$signal")
    strace -D -I1 -f -o /dev/null --quiet=all -P p1.bmp -e trace=openat2,openat \
      -e inject=openat2,openat:delay_exit=120000000 "$@" >/dev/null 2>&1 &
    run=$!
    # Whether the run's first thread has the signal blocked; 2 once the run
    # has ended (it is not waited for yet).
    blocked() {
      set -- $(awk '/^(State|SigBlk):/ { print $2 }' /proc/$run/status)
      case $1 in
        Z | X | '') echo 2 ;;
        *) echo $((0x$2 >> (number - 1) & 1)) ;;
      esac
    }
    n=0
    until [ -e p1.bmp ]; do
      n=$((n + 1))
      [ $n -gt 3000 ] && exit 8
      kill -0 $run 2>/dev/null || exit 9
      sleep 0.01
    done
    tracer=$(awk '/^TracerPid:/ { print $2 }' /proc/$run/status)
    [ "$(blocked)" = 0 ] || exit 5
    kill -s "$signal" $run
    n=0
    until [ "$(blocked)" != 0 ]; do
      n=$((n + 1))
      [ $n -gt 3000 ] && exit 7
      sleep 0.01
    done
    kill -s TERM $tracer
    wait $run
  )sh";
  for (const char* signal : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(signal);
    TTempDir dir;
    WriteFile(dir / "image.dat", entries.archive);
    TRunOptions options;
    options.cwd = dir.Path();
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    options.args = {"-c", script, "interrupted", signal, ImgpackPath(), "extract", "-j", "4"};
    const TRunResult r = RunProgram("/bin/bash", options);
    ASSERT_NE(r.exitStatus, 8) << "p1.bmp was never made";
    ASSERT_NE(r.exitStatus, 9) << "the run ended before p1.bmp was made";
    ASSERT_NE(r.exitStatus, 5) << "the run's first thread blocks the signal already";
    ASSERT_NE(r.exitStatus, 7) << "the signal never reached the run's handler";
    const int number = std::string(signal) == "TERM"  ? SIGTERM
                       : std::string(signal) == "INT" ? SIGINT
                                                      : SIGHUP;
    EXPECT_EQ(r.exitStatus, 128 + number) << "the run did not end as the signal ends it";
    EXPECT_FALSE(Exists(dir / "p1.bmp"));
    ExpectWholeOrNone(dir.Path(), entries, {"image.dat"});
  }
}

// The same with four workers, each writing a large file, and the signal
// sent from outside (a worker never takes one: the first thread does) as
// soon as one of the files has bytes. Whenever it comes, each file is
// whole or not there. The poll pauses between looks, so that on a machine
// of two cores it leaves them to the run.
TEST(ImgpackWorkersInterrupted, LeaveEachFileWholeOrNone) {
  const TLargeEntries entries = LargeEntries(4, 4096, 2048);
  // Job control on, or bash starts the run with SIGINT ignored.
  const std::string script = R"sh(
    set -m
    signal=$1; shift
    "$@" >/dev/null 2>&1 &
    run=$!
    until [ -s p0.bmp ] || [ -s p1.bmp ] || [ -s p2.bmp ] || [ -s p3.bmp ]; do
      kill -0 $run 2>/dev/null || exit 8
      sleep 0.001
    done
    kill -s "$signal" $run
    wait $run
  )sh";
  // A reader of its lines that goes away ends it as well (its next line's
  // write fails), whichever files are being written then.
  const std::string readerGone = R"sh(
    shift
    "$@" -v 2>/dev/null | head -c 1 >/dev/null
  )sh";
  for (const std::string signal : {"TERM", "INT", "HUP", "PIPE"}) {
    SCOPED_TRACE(signal);
    TTempDir dir;
    WriteFile(dir / "image.dat", entries.archive);
    TRunOptions options;
    options.cwd = dir.Path();
    options.args = {"-c", signal == "PIPE" ? readerGone : script, "interrupted", signal};
    // Through the emulator where the build is another machine's.
    if (const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER"); runner && *runner) {
      options.args.push_back(runner);
    }
    options.args.insert(options.args.end(), {ImgpackPath(), "extract", "-j", "4"});
    const TRunResult r = RunProgram("/bin/bash", options);
    ASSERT_NE(r.exitStatus, 8) << "the run ended before any file had bytes";
    ExpectWholeOrNone(dir.Path(), entries, {"image.dat"});
  }
}

}  // namespace
}  // namespace imgunpack::testing
