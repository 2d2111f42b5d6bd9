// The POSIX backend's own rules: how Linux errors become this system's codes,
// which links it follows itself, what it writes as a stream.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "platform/posix_interrupt.h"
#include "tests/support/fault_seam.h"
#include "tests/support/run_state.h"
#include "tests/support/test_support.h"

namespace imgunpack::platform {
namespace {

TEST(PosixIoCodeFromErrno, LinuxErrorsNeverBorrowAnotherMeaning) {
  const struct {
    int error;
    int code;
  } cases[] = {
      {ENOENT, 2},      {ENOTDIR, 3},     {ENAMETOOLONG, 3},  {EMFILE, 4},     {ENFILE, 4},
      {EACCES, 5},      {EPERM, 5},       {EROFS, 5},         {EIO, 1005},     {ESRCH, 1003},
      {EINTR, 1004},    {ENETDOWN, 1100}, {ENETUNREACH, 101}, {ENOBUFS, 1105}, {EISCONN, 106},
      {ENOSPC, ENOSPC}, {EPIPE, EPIPE},   {EBADF, EBADF},     {EFBIG, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(IoCodeFromErrno(c.error), c.code);
  }
}

// A failed call carries the errno it met from the backend to the words:
// each error keeps its own words, whatever code it shares with others.
TEST(PosixIoError, EachErrnoKeepsItsCodeAndItsOwnWords) {
  using testing::TFault;
  using testing::TFaultSeam;
  using testing::TSyscall;
  const struct {
    TSyscall call;
    int error;
    TIoCode code;
    const char* words;
  } cases[] = {
      {TSyscall::open, ENAMETOOLONG, kIoInvalidFilename, "File name too long"},
      {TSyscall::open, ENOTDIR, kIoInvalidFilename, "Not a directory"},
      {TSyscall::open, EROFS, kIoAccessDenied, "Read-only file system"},
      {TSyscall::open, EPERM, kIoAccessDenied, "Operation not permitted"},
      {TSyscall::open, EACCES, kIoAccessDenied, "Permission denied"},
      {TSyscall::open, ENFILE, kIoTooManyOpenFiles, "Too many open files in system"},
      {TSyscall::open, EMFILE, kIoTooManyOpenFiles, "Too many open files"},
      {TSyscall::open, ENOENT, kIoFileNotFound, "No such file or directory"},
      {TSyscall::pread, ENOSPC, ENOSPC, "No space left on device"},
      {TSyscall::pread, EDQUOT, EDQUOT, "Disk quota exceeded"},
      {TSyscall::pread, EIO, EIO + 1000, "Input/output error"},
  };
  testing::TRunStateGuard guard;
  testing::TTempDir dir;
  dir.Enter();
  testing::WriteFile("image.dat", "some bytes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    TIoError failed;
    {
      TFaultSeam seam(TFault{c.call, 1, c.error});
      TOpenedFile opened = OpenForReading("image.dat");
      failed = opened.code;
      if (c.call == TSyscall::pread) {
        ASSERT_EQ(opened.result, TOpenResult::kOpened);
        std::byte out[4];
        std::size_t got = 0;
        failed = ReadAt(opened.file, out, 0, got);
      }
      EXPECT_TRUE(TFaultSeam::Fired());
    }
    EXPECT_EQ(failed.code, c.code);
    EXPECT_EQ(failed.host, static_cast<THostError>(c.error));
    EXPECT_EQ(DescribeIoError(failed), c.words);
  }
}

// A new folder is entered as the folder it is, never through a link put
// at its name: the working directory is then left as it was.
TEST(PosixBackend, ANewFolderIsEnteredNeverThroughALink) {
  testing::TRunStateGuard guard;
  testing::TTempDir dir;
  dir.Enter();
  ASSERT_EQ(::mkdir("made", 0755), 0);
  ASSERT_EQ(::mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(::symlink("elsewhere", "link"), 0);
  testing::WriteFile("file", "x");
  const struct {
    const char* name;
    TEntered entered;
    std::string cwd;  // the working directory after, beneath the temp folder
  } cases[] = {
      {"link", TEntered::kElsewhere, ""},
      {"file", TEntered::kElsewhere, ""},
      {"gone", TEntered::kElsewhere, ""},
      {"made", TEntered::kEntered, "/made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(EnterNewFolder(dir / c.name, why), c.entered);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(cwd, FullPath(dir.Path()) + c.cwd);
  }
}

// The numbers a text lists as "3, 4, 5 and 150" (or "or 150"), after `lead`.
std::set<int> ListedAfter(std::string text, const std::string& lead, const std::string& tail) {
  text = std::regex_replace(text, std::regex("\\s+"), " ");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(lead + " ([0-9, andor]+) " + tail))) return {};
  std::set<int> numbers;
  const std::string list = m[1].str();
  static const std::regex number("[0-9]+");
  for (std::sregex_iterator it(list.begin(), list.end(), number), end; it != end; ++it) {
    numbers.insert(std::stoi(it->str()));
  }
  return numbers;
}

// The man page and doc/ list the host errors reported with 1000
// added: the ones whose numbers are codes of this system, as the backends
// map them (on Linux every such errno but ENOENT, 2; on Windows all but 2
// to 5, which mean there what they mean here).
TEST(IoErrorMessage, TheDocsListTheCodesThatMoveUp) {
  std::set<int> posix, windows;
  for (int code = 1; code < 1000; ++code) {
    if (!IsOwnIoCode(code)) continue;
    if (IoCodeFromErrno(code) == code + 1000) posix.insert(code);
    if (code > 5) windows.insert(code);
  }
  EXPECT_EQ(posix, (std::set<int>{3, 4, 5, 100, 105, 150}));
  const std::string source = IMGUNPACK_SOURCE_DIR;
  EXPECT_EQ(ListedAfter(testing::ReadFile(source + "/doc/imgunpack.1"), "errno",
                        "are reported as N \\+ 1000"),
            posix);
  EXPECT_EQ(ListedAfter(testing::ReadFile(source + "/doc/behaviour.md"), "\\| errno",
                        "which would read as another code's message"),
            posix);
  EXPECT_EQ(ListedAfter(testing::ReadFile(source + "/doc/windows.md"), "only", "move up by 1000"),
            windows);
}

// The table of codes in doc/behaviour.md and the man page's list of
// messages say what the code says: each of this system's codes with the
// message the report prints for it, and on Linux the errnos each of the
// host's codes comes from (every errno the backend maps to it, no other).
TEST(IoErrorMessage, TheDocsTablesOfCodesAreTheCodes) {
  const std::string source = IMGUNPACK_SOURCE_DIR;
  const std::string doc = testing::ReadFile(source + "/doc/behaviour.md");
  std::map<int, std::pair<std::string, std::string>> rows;  // code -> message, produced by
  static const std::regex row("\\| ([0-9]+) \\| ([^|]+) \\| ([^|\n]+) \\|");
  for (std::sregex_iterator it(doc.begin(), doc.end(), row), end; it != end; ++it) {
    rows[std::stoi((*it)[1].str())] = {(*it)[2].str(), (*it)[3].str()};
  }
  std::set<int> documented, own;
  for (const auto& [code, row] : rows) documented.insert(code);
  for (const TOwnIoCode& c : kOwnIoCodes) own.insert(c.code);
  EXPECT_EQ(documented, own);
  const std::string page =
      std::regex_replace(testing::ReadFile(source + "/doc/imgunpack.1"), std::regex("\\s+"), " ");
  for (const TOwnIoCode& c : kOwnIoCodes) {
    SCOPED_TRACE(c.code);
    const std::string message =
        c.message != nullptr ? c.message : "I/O error " + std::to_string(c.code);
    EXPECT_EQ(rows[c.code].first.substr(0, rows[c.code].first.find_last_not_of(' ') + 1), message);
    if (c.message != nullptr) {
      EXPECT_NE(page.find(std::to_string(c.code) + " \"" + message + "\""), std::string::npos);
    }
    if (c.ownCondition) continue;
    // The errnos that come to this code, as the table names them.
    std::set<std::string> named, mapped;
    static const std::regex name("E[A-Z]+");
    const std::string& from = rows[c.code].second;
    for (std::sregex_iterator it(from.begin(), from.end(), name), end; it != end; ++it) {
      named.insert(it->str());
    }
    for (int error = 1; error < 200; ++error) {
      const char* spelt = ::strerrorname_np(error);
      if (spelt != nullptr && IoCodeFromErrno(error) == c.code) mapped.insert(spelt);
    }
    EXPECT_EQ(named, mapped);
  }
}

}  // namespace
}  // namespace imgunpack::platform

namespace imgunpack::platform {
namespace {

// The calls that settle the process (its own name, the working directory,
// the standard streams) go through the table like every other.
TEST(PosixBackend, ProcessCallsGoThroughTheTable) {
  {
    const TSyscallsGuard restore;
    Syscalls().readlink = [](const char*, char*, size_t) -> ssize_t {
      errno = EACCES;
      return -1;
    };
    Syscalls().getcwd = [](char*, size_t) -> char* {
      errno = EACCES;
      return nullptr;
    };
    static int asked = 0;
    Syscalls().descriptorFlags = [](int) {
      ++asked;
      return 0;
    };
    Syscalls().signal = [](int, TSignalHandler) -> TSignalHandler {
      ++asked;
      return SIG_DFL;
    };
    EXPECT_EQ(ExecutableName(), "imgunpack");  // the name it has when it cannot tell
    EXPECT_EQ(FullPath("a.bmp"), "");
    EXPECT_FALSE(PrepareStandardStreams());
    EXPECT_EQ(asked, 5);  // three descriptors looked at, two signals set
  }
  EXPECT_NE(ExecutableName(), "imgunpack");
  EXPECT_NE(FullPath("a.bmp"), "");
}

// A signal ignored when the run started (nohup's SIGHUP) is never given the
// handler, not even for an instant: the handler is installed by the first
// thread to make a file, often a worker, while the thread that started it
// takes the run's signals. Here a SIGHUP is sent at the moment the handler
// would be set on the ignored signal, and waited for until a thread has
// taken it; a run that stays ignored ends as the child exits.
int SendHangUpOnceHandled(int number, const struct sigaction* action, struct sigaction* old) {
  const int done = RealSyscalls().signalAction(number, action, old);
  if (done == 0 && number == SIGHUP && action != nullptr && action->sa_handler != SIG_IGN &&
      old != nullptr && old->sa_handler == SIG_IGN) {
    (void)::kill(::getpid(), SIGHUP);
    // Held on this thread: pending here until the other thread takes it.
    for (sigset_t pending; ::sigpending(&pending) == 0 && sigismember(&pending, SIGHUP) == 1;) {
    }
    for (;;) ::pause();  // the handler taken ends the process
  }
  return done;
}

// The child: SIGHUP ignored, the handler installed by a worker's first file.
[[noreturn]] void InstallOnAWorkerUnderNohup() {
  (void)::signal(SIGHUP, SIG_IGN);
  // This thread takes it, whatever mask the test was started with.
  sigset_t hangUpOnly;
  sigemptyset(&hangUpOnly);
  sigaddset(&hangUpOnly, SIGHUP);
  (void)::pthread_sigmask(SIG_UNBLOCK, &hangUpOnly, nullptr);
  Syscalls().signalAction = SendHangUpOnceHandled;
  std::thread worker([] {
    BecomeWorker(1);
    BeginNaming();
    EndNaming(false, AT_FDCWD, "", -1);
  });
  worker.join();
  struct sigaction hangUp {};
  struct sigaction interrupt {};
  (void)::sigaction(SIGHUP, nullptr, &hangUp);
  (void)::sigaction(SIGINT, nullptr, &interrupt);
  // Still ignored, and the handler set on the others.
  ::_exit(hangUp.sa_handler == SIG_IGN && interrupt.sa_handler != SIG_DFL ? 0 : 3);
}

TEST(PosixBackend, ASignalIgnoredAtTheStartIsNeverTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InstallOnAWorkerUnderNohup(), ::testing::ExitedWithCode(0), "");
}

// A file given up unfinished is looked at and removed while a descriptor
// of it is still open: once none is, another program could remove it and
// its new file take the same identity, which the look would then take for
// the file made. What the close of the output's descriptor found.
struct TAtTheClose {
  int file = -1;            // the output's descriptor, from its first write
  bool closeFails = false;  // that close reports a lost write
  bool nameThere = false;   // the output's name still named a file
  bool held = false;        // another descriptor held the same file
  long fileSystem = -1;     // the working directory's, as statfs says; -1 fails
  int asked = 0;            // how often the file system was asked for
};
TAtTheClose gAtTheClose;

ssize_t FullDisk(int fd, const void* data, size_t size) {
  if (fd <= 2) return RealSyscalls().write(fd, data, size);
  gAtTheClose.file = fd;
  errno = ENOSPC;
  return -1;
}
ssize_t NotedWrite(int fd, const void* data, size_t size) {
  if (fd > 2) gAtTheClose.file = fd;
  return RealSyscalls().write(fd, data, size);
}
int NotedClose(int fd) {
  if (fd != gAtTheClose.file) return RealSyscalls().close(fd);
  gAtTheClose.file = -1;  // its number may be given to another
  struct stat file {
  }, other{}, named{};
  gAtTheClose.nameThere = ::stat("f.bmp", &named) == 0;
  if (::fstat(fd, &file) == 0) {
    for (int k = 3; k < 1024; ++k) {
      if (k != fd && ::fstat(k, &other) == 0 && other.st_dev == file.st_dev &&
          other.st_ino == file.st_ino) {
        gAtTheClose.held = true;
      }
    }
  }
  const int closed = RealSyscalls().close(fd);
  if (!gAtTheClose.closeFails) return closed;
  errno = EIO;
  return -1;
}
long ChosenFileSystem(const char*) {
  ++gAtTheClose.asked;
  if (gAtTheClose.fileSystem == -1) errno = ENOSYS;
  return gAtTheClose.fileSystem;
}

TEST(PosixBackend, AnUnfinishedFileIsRemovedWhileItIsHeldOpen) {
  enum TBit { kNameThere = 1, kHeld = 2, kLeft = 4, kFailed = 8, kAskedOnce = 16 };
  enum TFault { kNone, kWrite, kClose };  // kClose: the close reports a lost write
  constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kNfs = 0x6969, kFuse = 0x65735546;
  const struct {
    const char* what;
    bool removeUnfinished;
    TFault fault;
    long fileSystem;  // -1: statfs fails
    int bits;         // what the close found, and whether the file was left
  } cases[] = {
      // The name is gone before the descriptor closes.
      {"a failed write, removed unfinished", true, kWrite, kNfs, 0},
      // Where a close may report a lost write, a second descriptor holds the
      // file across it, for the look after.
      {"a lost write at the close on NFS", true, kClose, kNfs, kNameThere | kHeld | kAskedOnce},
      {"a lost write at the close on FUSE", true, kClose, kFuse, kNameThere | kHeld | kAskedOnce},
      {"a lost write at the close, statfs failing", true, kClose, -1,
       kNameThere | kHeld | kAskedOnce},
      {"a whole file on NFS", true, kNone, kNfs, kNameThere | kHeld | kLeft | kAskedOnce},
      // A local file system reports nothing at the close: no second
      // descriptor, and a close that fails all the same leaves the file, as
      // its name could by then be another's.
      {"a whole file on ext4", true, kNone, kExt4, kNameThere | kLeft | kAskedOnce},
      {"a whole file on xfs", true, kNone, kXfs, kNameThere | kLeft | kAskedOnce},
      {"a failed close on ext4", true, kClose, kExt4, kNameThere | kLeft | kAskedOnce},
      // imgunpack's file stays with what was written, and costs no call.
      {"a failed write, kept", false, kWrite, kNfs, kNameThere | kLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string why;
      // As -C changes it: what was found of the one before is forgotten.
      if (!ChangeWorkingDirectory(dir.Path(), why)) ::_exit(126);
      gAtTheClose.closeFails = c.fault == kClose;
      gAtTheClose.fileSystem = c.fileSystem;
      Syscalls().write = c.fault == kWrite ? FullDisk : NotedWrite;
      Syscalls().close = NotedClose;
      Syscalls().fileSystemType = ChosenFileSystem;
      int bits = 0;
      {
        TOutputFile output;
        if (c.removeUnfinished) output.RemoveUnfinished();
        if (!CreateOutput("f.bmp", nullptr, output, why)) ::_exit(120);
        const std::string bytes = "BM";
        std::size_t put = 0;
        const TIoCode written = WriteAll(output.File(), std::as_bytes(std::span(bytes)), put);
        if ((written != 0) != (c.fault == kWrite)) ::_exit(121);
        const TFinishResult expected =
            c.fault == kClose ? TFinishResult::kCloseFailed : TFinishResult::kDone;
        if (written != 0) {
          AbandonOutput(output);
        } else if (FinishOutput(output, why) != expected) {
          bits |= kFailed;
        }
      }
      struct stat st {};
      if (::stat("f.bmp", &st) == 0) bits |= kLeft;
      if (gAtTheClose.nameThere) bits |= kNameThere;
      if (gAtTheClose.held) bits |= kHeld;
      if (gAtTheClose.asked == 1) bits |= kAskedOnce;
      if (gAtTheClose.asked > 1) bits |= kFailed;
      ::_exit(bits);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.bits);
  }
}

// ---- The links imgpack follows itself -----------------------------------

constexpr uid_t kOther = 65534;
const std::string kShared =
    " in a shared folder (sticky, anyone may write it), owned by another user: it is not "
    "followed";

// shared/, a folder anyone may write with its sticky bit, and in it out,
// another user's link to victim/image.dat.
void PlantInSharedFolder() {
  ASSERT_EQ(::mkdir("shared", 0755), 0);
  ASSERT_EQ(::chmod("shared", 01777), 0);
  ASSERT_EQ(::mkdir("victim", 0755), 0);
  testing::WriteFile("victim/image.dat", "the victim's");
  ASSERT_EQ(::symlink("../victim/image.dat", "shared/out"), 0);
  ASSERT_EQ(::lchown("shared/out", kOther, kOther), 0);
}

// A chain longer than the host follows in one name ends in the host's own
// words, whatever its last link is: it is never taken for the file at its
// end, unjudged. 40 links are followed, as the kernel follows them.
TEST(PosixFollowLinks, AChainLongerThanTheHostFollowsIsRefusedInItsWords) {
  const struct {
    const char* what;
    int links;     // chain/l0 -> l1 -> ... of this user's own
    bool planted;  // the last of them leads to shared/out
    bool followed;
    std::string end;  // where it is followed to; else the words
  } cases[] = {
      {"40 links", 40, false, true, "chain/end"},
      {"41 links", 41, false, false, "Too many levels of symbolic links"},
      {"39, then one planted in a shared folder", 39, true, false,
       "it leads to chain/../shared/out, a link" + kShared},
      {"40, then one planted in a shared folder", 40, true, false,
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.planted && !testing::IsRoot()) continue;  // a link of another user's needs root
    testing::TTempDir dir;
    dir.Enter();
    ASSERT_EQ(::mkdir("chain", 0755), 0);
    testing::WriteFile("chain/end", "");
    if (c.planted) PlantInSharedFolder();
    for (int k = 0; k < c.links; ++k) {
      const std::string next = k + 1 < c.links ? "l" + std::to_string(k + 1)
                               : c.planted     ? std::string("../shared/out")
                                               : std::string("end");
      ASSERT_EQ(::symlink(next.c_str(), ("chain/l" + std::to_string(k)).c_str()), 0);
    }
    std::string followed, why;
    EXPECT_EQ(FollowLinks("chain/l0", followed, why), c.followed) << followed;
    EXPECT_EQ(c.followed ? followed : why, c.end);
  }
}

// The link whose owner is judged is the link whose text is followed: a link
// of this user's that another user moves over the planted one while its
// text is read (the planted text in hand) does not let that text through.
// A link that changes at every read is given up, in the host's words.
int gMovesLeft = 0;
TEST(PosixFollowLinks, TheLinkJudgedIsTheOneWhoseTextIsFollowed) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  const struct {
    const char* what;
    int moves;  // links of this user's moved over shared/out, one a read
    bool followed;
    std::string end;  // where it is followed to; else the words
  } cases[] = {
      {"one moved over the planted one as it is read", 1, true, "shared/elsewhere"},
      {"one moved over at every read", 1000, false, "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    PlantInSharedFolder();
    ASSERT_EQ(::mkdir("theirs", 0755), 0);  // a folder of that user's
    const TSyscallsGuard restore;
    gMovesLeft = c.moves;
    Syscalls().readlink = [](const char* path, char* text, size_t size) -> ssize_t {
      const ssize_t n = RealSyscalls().readlink(path, text, size);
      if (gMovesLeft > 0 && std::string(path) == "shared/out") {
        --gMovesLeft;
        EXPECT_EQ(::symlink("elsewhere", "theirs/mine"), 0);
        EXPECT_EQ(std::rename("theirs/mine", "shared/out"), 0);
      }
      return n;
    };
    std::string followed, why;
    EXPECT_EQ(FollowLinks("shared/out", followed, why), c.followed) << followed;
    EXPECT_EQ(c.followed ? followed : why, c.end);
    EXPECT_LT(gMovesLeft, c.moves);
  }
}

// The page's path is where the links at its name led, so a link that stands
// at its last component now was put there since: it is not written through
// (to a device, or a FIFO another program reads) but left to be replaced as
// any file. A device named as it is stays a stream.
TEST(PosixOpenStream, ALinkAtTheNameIsNotWrittenThrough) {
  const struct {
    const char* what;
    bool link;       // page is a link to /dev/null
    bool movedLate;  // page is a FIFO, made that link once it was looked at
    bool stream;
  } cases[] = {
      {"a device", false, false, true},
      {"a link to a device", true, false, false},
      {"a link to a device, put in a FIFO's place after the look", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    if (c.link) {
      ASSERT_EQ(::symlink("/dev/null", "page"), 0);
    }
    if (c.movedLate) {
      ASSERT_EQ(::mkfifo("page", 0600), 0);
    }
    const TSyscallsGuard restore;
    Syscalls().fstatat = [](int at, const char* path, struct stat* st, int flags) {
      const int result = RealSyscalls().fstatat(at, path, st, flags);
      struct stat page {};
      if (std::string(path) == "page" && ::lstat("page", &page) == 0 && S_ISFIFO(page.st_mode)) {
        (void)::unlink("page");
        (void)::symlink("/dev/null", "page");
      }
      return result;
    };
    TFile file;
    std::string why;
    EXPECT_EQ(OpenStreamForWriting(c.link || c.movedLate ? "page" : "/dev/null", file, why),
              c.stream);
    EXPECT_EQ(file.IsOpen(), c.stream);
    EXPECT_EQ(why, "");
  }
}

}  // namespace
}  // namespace imgunpack::platform
