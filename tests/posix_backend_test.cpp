// The POSIX backend's own rules: how Linux errors become this system's codes.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix.h"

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

}  // namespace
}  // namespace imgunpack::platform
