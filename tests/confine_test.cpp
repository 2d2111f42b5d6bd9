// The kernel's confinement of the process on Linux (Landlock), shown in a
// child that runs the whole program with our own name handling taken out of
// the way through the seam, so that only the kernel stands between a stored
// name and the rest of the disk.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "app/run.h"
#include "imgpack/workers.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "platform/posix_confine.h"
#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace imgunpack::testing {
namespace {

// Whether this kernel confines at all; without Landlock there is nothing to
// show but that the run goes on as before. CI runs where it has it.
bool KernelConfines() {
  const bool has = platform::RealConfineCalls().createRuleset(nullptr, 0, 1) >= 1;
  const char* ci = std::getenv("CI");
  if (!has && ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE() << "CI runs on a kernel with Landlock, and this one has none";
  }
  return has;
}

// Runs `body` in a child in `work` and returns its exit status; its output
// goes to `log`.
int InChild(const std::string& work, const std::string& log, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close(out);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The create with no beneath-resolution at all: a plain open, which follows
// a folder link wherever it leads.
int PlainOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int MissingLandlock(const void*, std::size_t, std::uint32_t) {
  errno = ENOSYS;
  return -1;
}

TEST(Confinement, AWriteLeadingOutIsRefusedByTheKernel) {
  if (!KernelConfines()) GTEST_SKIP() << "this kernel has no Landlock";
  for (const bool landlock : {true, false}) {
    SCOPED_TRACE(landlock ? "confined" : "Landlock missing");
    TTempDir dir;
    const std::string work = dir / "work", outside = dir / "outside";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../outside", (work + "/sub").c_str()), 0);
    const auto pixels = tools::PatternPixels(2, 1);
    WriteFile(work + "/image.dat", tools::MakeEntry(2, 1, "in.bmp", pixels) +
                                       tools::MakeEntry(2, 1, "sub/x.bmp", pixels));
    const int status = InChild(work, dir / "log.txt", [&] {
      platform::Syscalls().openBeneath = PlainOpen;
      if (!landlock) platform::ConfineCalls().createRuleset = MissingLandlock;
      return Main();
    });
    const std::string log = ReadFile(dir / "log.txt");
    EXPECT_TRUE(Exists(work + "/in.bmp"));
    if (landlock) {
      EXPECT_EQ(status, 1) << log;
      EXPECT_NE(log.find("Exception EFCreateError"), std::string::npos) << log;
      EXPECT_NE(log.find("/sub/x.bmp\". Permission denied."), std::string::npos) << log;
      EXPECT_EQ(ListFolder(outside), std::vector<std::string>{});
    } else {
      // Without it the run is what it was before confinement existed: here,
      // with the name rules out of the way, the write lands outside.
      EXPECT_EQ(status, 0) << log;
      EXPECT_EQ(ListFolder(outside), std::vector<std::string>{"x.bmp"});
    }
  }
}

// The workers of imgpack start once the process is confined, and are
// confined with it: a worker's create outside the folder is refused by the
// kernel, one inside is not.
TEST(Confinement, AWorkerIsConfinedAsTheProcessIs) {
  if (!KernelConfines()) GTEST_SKIP() << "this kernel has no Landlock";
  TTempDir dir;
  const std::string work = dir / "work", outside = dir / "outside";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const int status = InChild(work, dir / "log.txt", [&] {
    if (platform::ConfineToWorkingDirectory() != 0) return 10;
    std::atomic<int> refused{0}, made{0};
    pack::TInOrder run;
    run.Run(
        2, 2, 2,
        [&](std::size_t k, unsigned) {
          const std::string name = (k == 0 ? "../outside/w" : "in") + std::to_string(k);
          const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (fd >= 0) {
            ::close(fd);
            ++made;
          } else if (errno == EACCES) {
            ++refused;
          }
          return true;
        },
        [](std::size_t) {});
    return refused == 1 && made == 1 ? 0 : 11;
  });
  EXPECT_EQ(status, 0) << ReadFile(dir / "log.txt");
  EXPECT_EQ(ListFolder(outside), std::vector<std::string>{});
  EXPECT_EQ(ListFolder(work), std::vector<std::string>{"in1"});
}

// Without the descriptors or memory to confine itself the run fails, as any
// other want of them fails it, and never goes on unconfined; a kernel that
// refuses Landlock otherwise leaves the run as it was.
int gFailCreateAt = 0;
int gFailWith = 0;
int FailingCreateRuleset(const void* attr, std::size_t size, std::uint32_t flags) {
  if (attr != nullptr && gFailCreateAt == 1) {
    errno = gFailWith;
    return -1;
  }
  return platform::RealConfineCalls().createRuleset(attr, size, flags);
}
int FailingOpenWorkingDirectory() {
  if (gFailCreateAt == 2) {
    errno = gFailWith;
    return -1;
  }
  return platform::RealConfineCalls().openWorkingDirectory();
}

TEST(Confinement, NoDescriptorsToConfineFailsTheRun) {
  if (!KernelConfines()) GTEST_SKIP() << "this kernel has no Landlock";
  const struct {
    int at, error, status;
    const char* message;
  } cases[] = {
      {1, EMFILE, 1, "Too many open files."},
      {2, ENFILE, 1, "Too many open files."},
      {1, ENOMEM, 1, "I/O error 12."},
      {1, EINVAL, 0, nullptr},  // refused: unconfined, as without Landlock
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + " " + std::to_string(c.error));
    TTempDir dir;
    WriteFile(dir / "image.dat", tools::MakeEntry(2, 1, "a.bmp", tools::PatternPixels(2, 1)));
    gFailCreateAt = c.at;
    gFailWith = c.error;
    const int status = InChild(dir.Path(), dir / "log.txt", [] {
      platform::ConfineCalls().createRuleset = FailingCreateRuleset;
      platform::ConfineCalls().openWorkingDirectory = FailingOpenWorkingDirectory;
      return Main();
    });
    const std::string log = ReadFile(dir / "log.txt");
    EXPECT_EQ(status, c.status) << log;
    if (c.message != nullptr) {
      EXPECT_NE(log.find("Exception EInOutError"), std::string::npos) << log;
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      EXPECT_FALSE(Exists(dir / "a.bmp"));
    } else {
      EXPECT_TRUE(Exists(dir / "a.bmp"));
    }
  }
}

// Beyond the file system: no program is run, no TCP connection made, no
// signal sent out of the process, while writing beneath the folder and
// reading anywhere go on.
TEST(Confinement, NoProgramNoConnectionNoSignalOut) {
  if (!KernelConfines()) GTEST_SKIP() << "this kernel has no Landlock";
  TTempDir dir;
  WriteFile(dir / "elsewhere.txt", "read me");
  ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
  const pid_t parent = ::getpid();
  const int status = InChild(dir / "work", dir / "log.txt", [&] {
    if (platform::ConfineToWorkingDirectory() != 0) return 128;
    int failures = 0;
    const int out = ::open("here.txt", O_WRONLY | O_CREAT, 0644);
    if (out < 0) failures |= 1;
    if (::open("../there.txt", O_WRONLY | O_CREAT, 0644) >= 0 || errno != EACCES) failures |= 2;
    if (::open("../elsewhere.txt", O_RDONLY) < 0) failures |= 4;
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    if (::execv("/bin/true", argv) == 0 || errno != EACCES) failures |= 8;
    const int abi = platform::RealConfineCalls().createRuleset(nullptr, 0, 1);
    if (abi >= 4) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno != EACCES) {
        failures |= 16;
      }
    }
    if (abi >= 6 && (::kill(parent, 0) == 0 || errno != EPERM)) failures |= 32;
    if (::kill(::getpid(), 0) != 0) failures |= 64;  // itself it may still signal
    return failures;
  });
  EXPECT_EQ(status, 0) << "failed checks (bits): " << status;
  EXPECT_FALSE(Exists(dir / "there.txt"));
  EXPECT_TRUE(Exists(dir / "work/here.txt"));
}

// The rights asked for follow what the kernel's ABI knows, so an older
// kernel gets a ruleset it accepts.
TEST(Confinement, RightsFollowTheKernelsAbi) {
  const auto truncate = 1ULL << 14, refer = 1ULL << 13, execute = 1ULL << 0;
  const struct {
    int abi;
    bool refer, truncate, net, scoped;
    std::size_t attrSize;
  } cases[] = {
      {0, false, false, false, false, 0}, {1, false, false, false, false, 8},
      {2, true, false, false, false, 8},  {3, true, true, false, false, 8},
      {4, true, true, true, false, 16},   {5, true, true, true, false, 16},
      {6, true, true, true, true, 24},    {7, true, true, true, true, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abi);
    const platform::TConfinement got = platform::ConfinementForAbi(c.abi);
    EXPECT_EQ((got.handledFs & refer) != 0, c.refer);
    EXPECT_EQ((got.handledFs & truncate) != 0, c.truncate);
    EXPECT_EQ(got.handledNet != 0, c.net);
    EXPECT_EQ(got.scoped != 0, c.scoped);
    EXPECT_EQ(got.attrSize, c.attrSize);
    // Execution is handled and allowed nowhere; every other handled right
    // is allowed beneath the folder.
    EXPECT_EQ(got.handledFs & ~got.allowedBeneath, c.abi >= 1 ? execute : 0);
  }
}

}  // namespace
}  // namespace imgunpack::testing
