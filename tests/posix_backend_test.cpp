// The POSIX backend's own rules: how Linux errors become this system's codes.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/posix.h"

namespace imgunpack::platform {
namespace {

TEST(PosixIoCodeFromErrno, LinuxErrorsNeverBorrowAnotherMeaning) {
  const struct {
    int error;
    int code;
  } cases[] = {
      {ENOENT, 2},      {ENOTDIR, 3},     {ENAMETOOLONG, 3},   {EMFILE, 4},     {ENFILE, 4},
      {EACCES, 5},      {EPERM, 5},       {EROFS, 5},          {EIO, 1005},     {ESRCH, 1003},
      {EINTR, 1004},    {ENETDOWN, 1100}, {ENETUNREACH, 1101}, {ENOBUFS, 1105}, {EISCONN, 1106},
      {ENOSPC, ENOSPC}, {EPIPE, EPIPE},   {EBADF, EBADF},      {EFBIG, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(IoCodeFromErrno(c.error), c.code);
  }
}

}  // namespace
}  // namespace imgunpack::platform
