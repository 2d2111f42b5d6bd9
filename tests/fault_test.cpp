// Every checked system call made to fail in turn, in a child that runs the
// whole program: one failure report of the right class and message, exit 1,
// the console text before it complete, finished files intact, the file being
// written closed and as far as it got, and no descriptor left open.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "app/run.h"
#include "tests/support/e2e_support.h"
#include "tests/support/fault_seam.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;

// What the parent learns about one run. An exitStatus of -1 means that the child did not exit
// normally, for instance that a signal ended it.
struct TChildResult {
  int exitStatus = -1;
  std::string out, err;
  // Text sent by the child through a pipe when its report starts; the tests compare it with "0" in
  // runs that must fail.
  std::string openAtReport;
  bool fired = false;  // the fault happened
};

// Runs the program in `work`, its standard output and error going to files in
// `streams`.
TChildResult RunMainWithFault(const std::string& work, const std::string& streams,
                              const TFault& fault) {
  const std::string outPath = streams + "/out.txt", errPath = streams + "/err.txt";
  // One pipe brings the count of open descriptors, the other a single byte if the fault happened.
  // The console text goes to files instead, so the child cannot block on a full pipe while the
  // parent is reading another one.
  int tell[2], fired[2];
  EXPECT_EQ(::pipe(tell), 0);
  EXPECT_EQ(::pipe(fired), 0);
  // A forked child is used because Main closes standard output and runs with failing calls,
  // neither of which may reach the test process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(tell[0]);
    ::close(fired[0]);
    // 126 is neither the 0 nor the 1 that the tests expect, so a failed chdir cannot pass for a
    // result of the program.
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    // Set up after the redirection, so that the fault meets the program's calls and not the
    // preparation. The child then leaves by _exit, which skips the exit handlers and buffered
    // output it inherited from the test process.
    TFaultSeam seam(fault);
    TFaultSeam::TellOpenDescriptorsAtReport(tell[1]);
    TFaultSeam::TellFiredTo(fired[1]);
    ::_exit(Main());
  }
  ::close(tell[1]);
  ::close(fired[1]);
  TChildResult r;
  char buf[32];
  // Reads until end of file, which comes once no write end is left open. That is why the parent
  // closes its own write ends first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(tell[0], buf, sizeof buf)) > 0;)
    r.openAtReport.append(buf, static_cast<std::size_t>(n));
  ::close(tell[0]);
  // End of file without a byte gives 0 here, which means the fault was never reached.
  r.fired = ::read(fired[0], buf, 1) == 1;
  ::close(fired[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

// The archive: three small entries; b.bmp exists beforehand, so its create
// goes the way of an existing file (open, check, a new file beside it,
// written, closed and moved into its place).
const std::string kOldB = "an older b.bmp, to be replaced";
// The expected images have a 54-byte header and rows of 2-byte pixels padded to a multiple of 4. A
// is 54 + 4 = 58 bytes; B has two rows of 6 bytes padded to 8, so 70.
std::string A() { return ExpectedBmp(2, 1, PatternPixels(2, 1, 1)); }
std::string B() { return ExpectedBmp(3, 2, PatternPixels(3, 2, 2)); }
std::string C() { return ExpectedBmp(1, 1, PatternPixels(1, 1, 3)); }
// Stands in a row's file table for a file that must not exist; it is compared as text and is never
// the content of a file here.
const char* kGone = "<absent>";
// Negative, as is kNoArchive, so that neither can be mistaken for a number of console lines, 0 to
// 5.
constexpr int kAll = -1;
constexpr int kNoArchive = -2;

struct TSite {
  const char* what;
  // In the rows' order: the call, which of its occurrences fails, and the errno, then two optional
  // flags. The first lets part of a write through before the failure, the second makes the call go
  // on failing.
  TFault fault;
  // Console lines before the failure (1 the summary, 2 and the first
  // progress line...); kAll: the whole listing of 3, kNoArchive: of 0.
  int lines;
  const char* className;  // nullptr: the run completes
  std::string message;    // "%d" stands for the folder
  // Expected contents by name after the run. image.dat is not listed, since the loop below adds it
  // itself.
  std::map<std::string, std::string> files;
};

// The occurrence numbers follow the order of calls in a run without faults, so a change in that
// order moves the rows. Writes 1 to 3 are a.bmp, the new file for b.bmp and c.bmp; write 4 is the
// whole console text, so its failure leaves no lines although the images are finished. Of the
// openat calls, 1 opens the old b.bmp and 2 makes the new file beside it. Among the closes, 1 is
// a.bmp, 3 the new file for b.bmp, 5 the archive and 6 standard output.
TEST(Faults, EveryCheckedCallFailingInTurn) {
  using enum TSyscall;
  const std::map<std::string, std::string> none{
      {"a.bmp", kGone}, {"b.bmp", kOldB}, {"c.bmp", kGone}};
  const std::map<std::string, std::string> all{{"a.bmp", A()}, {"b.bmp", B()}, {"c.bmp", C()}};
  // The same expectation under a second name, for rows that fail in the first entry, when the
  // summary and one progress line are already due.
  const std::map<std::string, std::string>& noA = none;
  // A failed write to a.bmp, which did not exist, leaves what was written: half of its 58 bytes,
  // 29, when the disk fills midway. b.bmp is replaced by a move, so a failure before that leaves
  // the old content and no new file beside it. Interrupted calls are repeated, except close: Linux
  // has released the descriptor by then, and a second close could hit another file.
  const TSite sites[] = {
      {"scan open: access denied reads as no archive",
       {open, 1, EACCES},
       kNoArchive,
       nullptr,
       "",
       none},
      {"scan open: no descriptors",
       {open, 1, EMFILE},
       0,
       "EInOutError",
       "Too many open files.",
       none},
      {"scan open: I/O error", {open, 1, EIO}, 0, "EInOutError", "I/O error 1005.", none},
      {"scan size", {fstat, 1, EIO}, 0, "EInOutError", "I/O error 1005.", none},
      {"scan read", {pread, 1, EIO}, 0, "EInOutError", "I/O error 1005.", none},
      {"scan read interrupted resumes", {pread, 1, EINTR}, kAll, nullptr, "", all},
      {"scan open interrupted resumes", {open, 1, EINTR}, kAll, nullptr, "", all},
      {"create interrupted resumes", {openBeneath, 1, EINTR}, kAll, nullptr, "", all},
      {"new file beside interrupted resumes", {openat, 2, EINTR}, kAll, nullptr, "", all},
      {"a folder that takes no new file: written in place",
       {openat, 2, EACCES},
       kAll,
       nullptr,
       "",
       all},
      {"close interrupted has closed", {close, 1, EINTR}, kAll, nullptr, "", all},
      {"archive close after the last entry",
       {close, 5, EIO},
       4,
       "EInOutError",
       "I/O error 1005.",
       all},
      {"entry read", {pread, 2, EIO}, 2, "EInOutError", "I/O error 1005.", noA},
      {"pixel block memory", {malloc, 1, ENOMEM}, 2, "EOutOfMemory", "Out of memory.", noA},
      {"BMP buffer memory",
       {malloc, 2, ENOMEM},
       2,
       "EOutOfResources",
       "Cannot allocate memory.",
       noA},
      {"create refused",
       {openBeneath, 1, EACCES},
       2,
       "EFCreateError",
       "Cannot create file \"%d/a.bmp\". Permission denied.",
       noA},
      {"no openat2: the walk beneath the folder",
       {openBeneath, 1, ENOSYS, false, true},
       kAll,
       nullptr,
       "",
       all},
      {"openat2 refused by a sandbox: the walk",
       {openBeneath, 1, EPERM, false, true},
       kAll,
       nullptr,
       "",
       all},
      {"openat2 raced by a rename elsewhere: asked again",
       {openBeneath, 1, EAGAIN},
       kAll,
       nullptr,
       "",
       all},
      {"openat2 raced every time: the walk",
       {openBeneath, 1, EAGAIN, false, true},
       kAll,
       nullptr,
       "",
       all},
      {"open of an existing output",
       {openat, 1, EIO},
       3,
       "EFCreateError",
       "Cannot create file \"%d/b.bmp\". Input/output error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"check of an existing output",
       {fstat, 2, EIO},
       3,
       "EFCreateError",
       "Cannot create file \"%d/b.bmp\". Input/output error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"new file beside an existing output",
       {openat, 2, EIO},
       3,
       "EFCreateError",
       "Cannot create file \"%d/b.bmp\". Input/output error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"mode of the new file beside",
       {fchmod, 1, EIO},
       3,
       "EFCreateError",
       "Cannot create file \"%d/b.bmp\". Input/output error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"disk full writing the new file beside",
       {write, 2, ENOSPC},
       3,
       "EWriteError",
       "Stream write error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"disk fills midway through the new file beside",
       {write, 2, ENOSPC, true},
       3,
       "EWriteError",
       "Stream write error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"close of the new file beside",
       {close, 3, EIO},
       3,
       "EWriteError",
       "Stream write error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"move of the new file into place",
       {renameat, 1, EIO},
       3,
       "EFCreateError",
       "Cannot create file \"%d/b.bmp\". Input/output error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"output write: disk full",
       {write, 1, ENOSPC},
       2,
       "EWriteError",
       "Stream write error.",
       {{"a.bmp", ""}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"output write: disk fills midway",
       {write, 1, ENOSPC, true},
       2,
       "EWriteError",
       "Stream write error.",
       {{"a.bmp", A().substr(0, 29)}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"output write interrupted resumes", {write, 1, EINTR}, kAll, nullptr, "", all},
      {"output close",
       {close, 1, EIO},
       2,
       "EWriteError",
       "Stream write error.",
       {{"a.bmp", A()}, {"b.bmp", kOldB}, {"c.bmp", kGone}}},
      {"later output write",
       {write, 3, ENOSPC},
       4,
       "EWriteError",
       "Stream write error.",
       {{"a.bmp", A()}, {"b.bmp", B()}, {"c.bmp", ""}}},
      {"console text at the end", {write, 4, EPIPE}, 0, "EInOutError", "I/O error 32.", all},
      {"close of standard output", {close, 6, EIO}, 5, "EInOutError", "I/O error 1005.", all},
  };
  const std::vector<std::string> console = {"Image.dat contains 3 bitmaps.", "processing #1/3",
                                            "processing #2/3", "processing #3/3", "Done."};
  for (const TSite& site : sites) {
    SCOPED_TRACE(site.what);
    // A fresh folder for each row. The program works in a subfolder, so out.txt and err.txt,
    // written one level up, do not appear in the listing checked below.
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1, 1)) +
                                      MakeEntry(3, 2, "b.bmp", PatternPixels(3, 2, 2)) +
                                      MakeEntry(1, 1, "c.bmp", PatternPixels(1, 1, 3)));
    WriteFile(dir + "/b.bmp", kOldB);
    // A mode the umask would not give, so a new b.bmp must be given it.
    ASSERT_EQ(::chmod((dir + "/b.bmp").c_str(), 0666), 0);
    const TChildResult r = RunMainWithFault(dir, outer.Path(), site.fault);
    // Rows for resumed calls expect the same result as a run without a fault, so they would pass
    // even if the fault had never happened.
    EXPECT_TRUE(r.fired) << "the fault never happened: the row shows nothing";
    if (site.lines == kNoArchive) {
      EXPECT_EQ(r.out, Listing(0));
    } else {
      const int lines = site.lines == kAll ? 5 : site.lines;
      // The expected text is a prefix of the full listing: 3 lines, for example, are the summary
      // and the progress lines of entries 1 and 2.
      EXPECT_EQ(r.out, Lines(std::vector<std::string>(console.begin(), console.begin() + lines)));
    }
    if (site.className == nullptr) {
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.err, "");
    } else {
      std::string message = site.message;
      if (auto at = message.find("%d"); at != std::string::npos) message.replace(at, 2, dir);
      // The module is the test program's name, because the forked child runs Main inside that
      // executable.
      ExpectReport(r.err, site.className, message, "imgunpack_unit_tests");
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.openAtReport, "0") << "descriptors left open when the report started";
    }
    std::vector<std::string> present{"image.dat"};
    for (const auto& [name, content] : site.files) {
      SCOPED_TRACE(name);
      if (content == kGone) {
        EXPECT_FALSE(Exists(dir + "/" + name));
      } else {
        EXPECT_EQ(ReadFile(dir + "/" + name), content);
        present.push_back(name);
      }
    }
    // image.dat was put in first but sorts after the .bmp names. A new file left behind by a
    // failed replacement would show up in this comparison.
    std::sort(present.begin(), present.end());
    EXPECT_EQ(ListFolder(dir), present) << "nothing else is created";
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/b.bmp").c_str(), &st), 0);
    // The mask drops the file type bits. With a umask of 022, for example, a new file would get
    // 0644 unless it was given the old mode.
    EXPECT_EQ(st.st_mode & 07777, 0666U) << "b.bmp, old or new, has the mode it had";
  }
}

// A wide image goes to its file straight from the mapped archive: the map,
// the read-in, the gathered writes and the unmap each failing in turn.
TEST(Faults, WideImagesThroughTheMapping) {
  using enum TSyscall;
  // A row is 1023 * 2 = 2046 bytes and needs 2 bytes of padding, so the file holds 54 + 2048 *
  // 2100 = 4,300,854 bytes and cannot be one unbroken copy of the archive's pixels.
  const std::vector<std::uint16_t> pixels = PatternPixels(1023, 2100, 7);
  const std::string wide = ExpectedBmp(1023, 2100, pixels);
  const struct {
    const char* what;
    TFault fault;
    const char* className;  // nullptr: the run completes
    std::string message;
    // 0 means created but empty, while npos shows that mapping and read-in come before the file is
    // created. For the disk that fills midway, the first gathered write counts as the header and
    // 511 rows, 1,046,582 bytes; half of that plus one is 523,292.
    std::size_t written;  // bytes of w.bmp afterwards; npos: not created
  } sites[] = {
      {"no mapping here: read into memory", {mmap, 1, ENODEV}, nullptr, "", wide.size()},
      {"no address space: read into memory", {mmap, 1, ENOMEM}, nullptr, "", wide.size()},
      {"older kernel without read-in: read into memory",
       {madvise, 1, EINVAL},
       nullptr,
       "",
       wide.size()},
      {"read-in fails", {madvise, 1, EFAULT}, "EInOutError", "I/O error 1005.", std::string::npos},
      {"map fails otherwise",
       {mmap, 1, EACCES},
       "EInOutError",
       "File access denied.",
       std::string::npos},
      {"gathered write: disk full", {writev, 1, ENOSPC}, "EWriteError", "Stream write error.", 0},
      {"gathered write: disk fills midway",
       {writev, 1, ENOSPC, true},
       "EWriteError",
       "Stream write error.",
       (54 + 2048 * 511) / 2 + 1},
      {"gathered write interrupted resumes", {writev, 1, EINTR}, nullptr, "", wide.size()},
      {"gathered write short, then the rest", {writev, 1, 0, true}, nullptr, "", wide.size()},
      {"unmap fails: nothing to tell", {munmap, 1, EINVAL}, nullptr, "", wide.size()},
  };
  for (const auto& site : sites) {
    SCOPED_TRACE(site.what);
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/image.dat", MakeEntry(1023, 2100, "w.bmp", pixels));
    const TChildResult r = RunMainWithFault(dir, outer.Path(), site.fault);
    EXPECT_TRUE(r.fired) << "the fault never happened: the row shows nothing";
    if (site.className == nullptr) {
      EXPECT_EQ(r.out, Listing(1));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitStatus, 0);
    } else {
      // Both lines are due in every failing row, since the faults strike after the first entry has
      // been announced.
      EXPECT_EQ(r.out, Lines({"Image.dat contains 1 bitmaps.", "processing #1/1"}));
      ExpectReport(r.err, site.className, site.message, "imgunpack_unit_tests");
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.openAtReport, "0") << "descriptors left open when the report started";
    }
    if (site.written == std::string::npos) {
      EXPECT_FALSE(Exists(dir + "/w.bmp"));
    } else {
      const std::string written = ReadFile(dir + "/w.bmp");
      EXPECT_EQ(written.size(), site.written);
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
      // mismatch.
      EXPECT_TRUE(written == wide.substr(0, site.written)) << "other bytes than the image's";
    }
  }
}

}  // namespace
}  // namespace imgunpack::testing
