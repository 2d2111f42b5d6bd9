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
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

#include "platform/call_table.h"

namespace imgunpack::platform {

using TSignalHandler = void (*)(int);

// Every system call of the backend, in one list (call_table.h). Each has
// the shape of the call it stands for and returns `failure` (errno set) when
// it fails.
#define IMGUNPACK_POSIX_CALLS(X)                                                                   \
  X(open, int, (const char* path, int flags, mode_t mode), (path, flags, mode), -1)                \
  /* openat2 with RESOLVE_BENEATH where the kernel has it; -1 and ENOSYS where not. */             \
  X(openBeneath, int, (const char* path, int flags, mode_t mode), (path, flags, mode), -1)         \
  /* The same beneath another folder than the working one. */                                      \
  X(openBeneathAt, int, (int dirFd, const char* path, int flags, mode_t mode),                     \
    (dirFd, path, flags, mode), -1)                                                                \
  /* For the walk beneath the working directory where openat2 is missing. */                       \
  X(openat, int, (int dirFd, const char* path, int flags, mode_t mode),                            \
    (dirFd, path, flags, mode), -1)                                                                \
  X(readlinkat, ssize_t, (int dirFd, const char* path, char* buf, size_t size),                    \
    (dirFd, path, buf, size), -1)                                                                  \
  X(pread, ssize_t, (int fd, void* buf, size_t count, off_t offset), (fd, buf, count, offset), -1) \
  /* At the descriptor's position: a pipe, a FIFO or a device read in order. */                    \
  X(read, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count), -1)                        \
  X(write, ssize_t, (int fd, const void* buf, size_t count), (fd, buf, count), -1)                 \
  X(writev, ssize_t, (int fd, const struct iovec* pieces, int count), (fd, pieces, count), -1)     \
  /* copy_file_range from `in` at `*inAt` (advanced) to `out` at its position, the kernel */       \
  /* sharing blocks where the file system can; -1 and ENOSYS where the host has no such call. */   \
  X(copyFileRange, ssize_t, (int in, off_t* inAt, int out, size_t count), (in, inAt, out, count),  \
    -1)                                                                                            \
  X(mmap, void*, (void* at, size_t length, int protection, int flags, int fd, off_t offset),       \
    (at, length, protection, flags, fd, offset), MAP_FAILED)                                       \
  X(madvise, int, (void* at, size_t length, int advice), (at, length, advice), -1)                 \
  X(munmap, int, (void* at, size_t length), (at, length), -1)                                      \
  X(dup, int, (int fd), (fd), -1)                                                                  \
  X(dup2, int, (int fd, int to), (fd, to), -1)                                                     \
  /* fcntl(fd, F_GETFD): whether the descriptor is open at all. */                                 \
  X(descriptorFlags, int, (int fd), (fd), -1)                                                      \
  X(fstat, int, (int fd, struct stat* st), (fd, st), -1)                                           \
  X(fstatat, int, (int dirFd, const char* path, struct stat* st, int flags),                       \
    (dirFd, path, st, flags), -1)                                                                  \
  /* Whether the folder `dirFd` (opened for reading) compares names without regard to case */      \
  /* (Linux's casefold attribute): 1 or 0; -1 with errno where that cannot be asked. */            \
  X(foldsCase, int, (int dirFd), (dirFd), -1)                                                      \
  /* Whether the kernel keeps the links in a shared folder as SharedFolderLets says */             \
  /* (fs.protected_symlinks): 1 or 0; -1 with errno where that cannot be asked. */                 \
  X(protectsSharedLinks, int, (), (), -1)                                                          \
  /* The kind of file system `path` is on (statfs's f_type, Linux); -1 with errno where */         \
  /* that cannot be asked. */                                                                      \
  X(fileSystemType, long, (const char* path), (path), -1)                                          \
  X(ftruncate, int, (int fd, off_t length), (fd, length), -1)                                      \
  X(fsync, int, (int fd), (fd), -1)                                                                \
  X(renameat, int, (int fromDir, const char* from, int toDir, const char* to),                     \
    (fromDir, from, toDir, to), -1)                                                                \
  /* renameat2 with RENAME_NOREPLACE where the kernel has it; -1 and EINVAL (or ENOSYS) */         \
  /* where not. */                                                                                 \
  X(renameNoReplace, int, (int fromDir, const char* from, int toDir, const char* to),              \
    (fromDir, from, toDir, to), -1)                                                                \
  X(linkat, int, (int fromDir, const char* from, int toDir, const char* to, int flags),            \
    (fromDir, from, toDir, to, flags), -1)                                                         \
  X(flock, int, (int fd, int operation), (fd, operation), -1)                                      \
  X(faccessat, int, (int dirFd, const char* path, int mode, int flags),                            \
    (dirFd, path, mode, flags), -1)                                                                \
  X(opendir, DIR*, (const char* path), (path), nullptr)                                            \
  X(readdir, struct dirent*, (DIR * dir), (dir), nullptr)                                          \
  X(closedir, int, (DIR * dir), (dir), -1)                                                         \
  X(unlinkat, int, (int dirFd, const char* path, int flags), (dirFd, path, flags), -1)             \
  X(mkdirat, int, (int dirFd, const char* path, mode_t mode), (dirFd, path, mode), -1)             \
  X(chdir, int, (const char* path), (path), -1)                                                    \
  X(fchdir, int, (int fd), (fd), -1)                                                               \
  X(fchmod, int, (int fd, mode_t mode), (fd, mode), -1)                                            \
  X(fchown, int, (int fd, uid_t owner, gid_t group), (fd, owner, group), -1)                       \
  /* These three cannot fail; a fault gives the answer that keeps the most back. */                \
  X(umask, mode_t, (mode_t mask), (mask), 0777)                                                    \
  X(geteuid, uid_t, (), (), static_cast<uid_t>(-1))                                                \
  X(getegid, gid_t, (), (), static_cast<gid_t>(-1))                                                \
  X(close, int, (int fd), (fd), -1)                                                                \
  X(isatty, int, (int fd), (fd), 0)                                                                \
  X(getcwd, char*, (char* buf, size_t size), (buf, size), nullptr)                                 \
  X(readlink, ssize_t, (const char* path, char* buf, size_t size), (path, buf, size), -1)          \
  X(signal, TSignalHandler, (int number, TSignalHandler handler), (number, handler), SIG_ERR)      \
  X(signalAction, int, (int number, const struct sigaction* action, struct sigaction* old),        \
    (number, action, old), -1)                                                                     \
  X(raise, int, (int number), (number), -1)                                                        \
  /* The wait between two polls of a lock another process holds. */                                \
  X(sleepMicroseconds, int, (unsigned microseconds), (microseconds), -1)                           \
  X(dirfd, int, (DIR * listing), (listing), -1)                                                    \
  /* The size of a memory page (sysconf(_SC_PAGESIZE)). */                                         \
  X(pageSize, long, (), (), -1)                                                                    \
  X(malloc, void*, (size_t size), (size), nullptr)                                                 \
  /* free cannot fail: a fault keeps the block. */                                                 \
  X(free, void, (void* block), (block), )

struct TSyscalls {
  IMGUNPACK_POSIX_CALLS(IMGUNPACK_CALL_MEMBER)
};

// The table in use. Tests replace entries under a TSyscallsGuard, which
// restores them; the backend only reads it.
extern TSyscalls gSyscallTable;
inline TSyscalls& Syscalls() { return gSyscallTable; }
struct TSyscallsGuard : TCallsGuard<TSyscalls> {
  TSyscallsGuard() : TCallsGuard(Syscalls()) {}
};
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
