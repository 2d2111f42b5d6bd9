// The POSIX backend's system calls, behind one table that tests can swap.
//
// Every entry has the shape of the call it stands for: it returns -1 (or
// nullptr, or SIG_ERR) and leaves errno set on failure. The backend makes
// every system call through this table, the set-up of the standard streams
// and the executable's own name included, so a test can make any of them
// fail at the n-th call with a chosen errno.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

namespace imgunpack::platform {

using TSignalHandler = void (*)(int);

struct TSyscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  // openat2 with RESOLVE_BENEATH where the kernel has it; -1 and ENOSYS where not.
  int (*openBeneath)(const char* path, int flags, mode_t mode);
  // The same beneath another folder than the working one.
  int (*openBeneathAt)(int dirFd, const char* path, int flags, mode_t mode);
  // For the walk beneath the working directory where openat2 is missing.
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  ssize_t (*readlinkat)(int dirFd, const char* path, char* buf, size_t size);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  ssize_t (*writev)(int fd, const struct iovec* pieces, int count);
  void* (*mmap)(void* at, size_t length, int protection, int flags, int fd, off_t offset);
  int (*madvise)(void* at, size_t length, int advice);
  int (*munmap)(void* at, size_t length);
  int (*dup)(int fd);
  int (*dup2)(int fd, int to);
  // fcntl(fd, F_GETFD): whether the descriptor is open at all.
  int (*descriptorFlags)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dirFd, const char* path, struct stat* st, int flags);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*renameat)(int fromDir, const char* from, int toDir, const char* to);
  // renameat2 with RENAME_NOREPLACE where the kernel has it; -1 and EINVAL
  // (or ENOSYS) where not.
  int (*renameNoReplace)(int fromDir, const char* from, int toDir, const char* to);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*flock)(int fd, int operation);
  int (*faccessat)(int dirFd, const char* path, int mode, int flags);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*unlinkat)(int dirFd, const char* path, int flags);
  int (*mkdirat)(int dirFd, const char* path, mode_t mode);
  int (*chdir)(const char* path);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  mode_t (*umask)(mode_t mask);
  uid_t (*geteuid)();
  gid_t (*getegid)();
  int (*close)(int fd);
  int (*isatty)(int fd);
  char* (*getcwd)(char* buf, size_t size);
  ssize_t (*readlink)(const char* path, char* buf, size_t size);
  TSignalHandler (*signal)(int number, TSignalHandler handler);
  int (*signalAction)(int number, const struct sigaction* action, struct sigaction* old);
  void* (*malloc)(size_t size);
  void (*free)(void* block);
};

// The table in use. Tests replace entries through a scoped guard and restore
// them afterwards; the backend only reads it.
TSyscalls& Syscalls();
// The table of the real calls, for tests that wrap one entry and forward the rest.
const TSyscalls& RealSyscalls();

// The I/O code for a Linux errno: ENOENT 2; ENOTDIR and ENAMETOOLONG 3;
// EMFILE and ENFILE 4; EACCES, EPERM and EROFS 5; any other errno is its own
// number, moved up by 1000 where that is one of this system's codes (EIO, 5,
// reads "I/O error 1005", never "File access denied").
int IoCodeFromErrno(int error);

// Closes a descriptor once: Linux has released it even when close says
// EINTR, so the close is never repeated (another thread's new descriptor
// could be the same number). 0 or the errno.
int CloseFd(int fd);

// Makes the call again for as long as it says EINTR.
template <typename TCall>
auto RetryInterrupted(TCall call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace imgunpack::platform
