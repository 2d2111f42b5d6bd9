// The POSIX backend's table of system calls: each entry of the list in
// posix_calls.h, as the host makes it.
#include "platform/posix_host.h"

#include <fcntl.h>
#if IMGUNPACK_HAVE_OPENAT2
#include <linux/openat2.h>
#endif
#include <dirent.h>
#if IMGUNPACK_HOST_LINUX
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/posix_calls.h"

namespace imgunpack::platform {
namespace real {

int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int openBeneathAt(int dirFd, const char* path, int flags, mode_t mode) {
#if IMGUNPACK_HAVE_OPENAT2 && defined(SYS_openat2)
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
#else
  (void)dirFd;
  (void)path;
  (void)flags;
  (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

int openBeneath(const char* path, int flags, mode_t mode) {
  return openBeneathAt(AT_FDCWD, path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}
ssize_t readlinkat(int dirFd, const char* path, char* buf, size_t size) {
  return ::readlinkat(dirFd, path, buf, size);
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}
ssize_t read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
ssize_t writev(int fd, const struct iovec* pieces, int count) {
  return ::writev(fd, pieces, count);
}
ssize_t copyFileRange(int in, off_t* inAt, int out, size_t count) {
#if IMGUNPACK_HOST_LINUX && defined(SYS_copy_file_range)
  // The bench's way to time the plain read and write on a host that has the
  // call: the same path as a kernel without it.
  static const bool off = [] {
    const char* value = std::getenv("IMGPACK_BENCH_NO_KERNEL_COPY");
    return value != nullptr && *value != '\0';
  }();
  if (off) {
    errno = ENOSYS;
    return -1;
  }
  std::int64_t from = *inAt;
  const auto n =
      static_cast<ssize_t>(::syscall(SYS_copy_file_range, in, &from, out, nullptr, count, 0U));
  if (n > 0) *inAt = static_cast<off_t>(from);
  return n;
#else
  (void)in;
  (void)inAt;
  (void)out;
  (void)count;
  errno = ENOSYS;
  return -1;
#endif
}
void* mmap(void* at, size_t length, int protection, int flags, int fd, off_t offset) {
  return ::mmap(at, length, protection, flags, fd, offset);
}
int madvise(void* at, size_t length, int advice) { return ::madvise(at, length, advice); }
int munmap(void* at, size_t length) { return ::munmap(at, length); }
int dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int dup2(int fd, int to) { return ::dup2(fd, to); }
int descriptorFlags(int fd) { return ::fcntl(fd, F_GETFD); }
int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int foldsCase(int dirFd) {
#if IMGUNPACK_HOST_LINUX && defined(FS_IOC_GETFLAGS)
  // FS_CASEFOLD_FL, which the headers of older kernels do not name.
  constexpr unsigned long kCasefold = 0x40000000;
  unsigned long flags = 0;
  if (::ioctl(dirFd, FS_IOC_GETFLAGS, &flags) != 0) return -1;
  return (flags & kCasefold) != 0 ? 1 : 0;
#else
  (void)dirFd;
  errno = ENOTTY;
  return -1;
#endif
}
int fstatat(int dirFd, const char* path, struct stat* st, int flags) {
  return ::fstatat(dirFd, path, st, flags);
}
int protectsSharedLinks() {
#if IMGUNPACK_HOST_LINUX
  // Read once: the setting is the machine's, and a walk may meet many links.
  static const int answer = [] {
    const int fd = ::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    char digit = 0;
    const ssize_t n = ::read(fd, &digit, 1);
    const int error = errno;
    (void)::close(fd);
    if (n != 1) return n < 0 ? -error : -EINVAL;
    return digit == '0' ? 0 : 1;
  }();
  if (answer >= 0) return answer;
  errno = -answer;
  return -1;
#else
  errno = ENOSYS;
  return -1;
#endif
}
long fileSystemType(const char* path) {
#if IMGUNPACK_HOST_LINUX
  struct statfs facts {};
  if (::statfs(path, &facts) != 0) return -1;
  return static_cast<long>(facts.f_type);
#else
  (void)path;
  errno = ENOSYS;
  return -1;
#endif
}
int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int fsync(int fd) { return ::fsync(fd); }
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return ::renameat(fromDir, from, toDir, to);
}
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
#if IMGUNPACK_HOST_LINUX && defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, kNoReplace));
#else
  (void)fromDir;
  (void)from;
  (void)toDir;
  (void)to;
  errno = ENOSYS;
  return -1;
#endif
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return ::linkat(fromDir, from, toDir, to, flags);
}
int flock(int fd, int operation) { return ::flock(fd, operation); }
int faccessat(int dirFd, const char* path, int mode, int flags) {
  return ::faccessat(dirFd, path, mode, flags);
}
DIR* opendir(const char* path) { return ::opendir(path); }
struct dirent* readdir(DIR* dir) {
  return ::readdir(dir);
}
int closedir(DIR* dir) { return ::closedir(dir); }
int unlinkat(int dirFd, const char* path, int flags) { return ::unlinkat(dirFd, path, flags); }
int mkdirat(int dirFd, const char* path, mode_t mode) { return ::mkdirat(dirFd, path, mode); }
int chdir(const char* path) { return ::chdir(path); }
int fchdir(int fd) { return ::fchdir(fd); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
mode_t umask(mode_t mask) { return ::umask(mask); }
uid_t geteuid() { return ::geteuid(); }
gid_t getegid() { return ::getegid(); }
int signalAction(int number, const struct sigaction* action, struct sigaction* old) {
  return ::sigaction(number, action, old);
}
int close(int fd) { return ::close(fd); }
int isatty(int fd) { return ::isatty(fd); }
int sleepMicroseconds(unsigned microseconds) { return ::usleep(microseconds); }
int dirfd(DIR* listing) { return ::dirfd(listing); }
long pageSize() { return ::sysconf(_SC_PAGESIZE); }
char* getcwd(char* buf, size_t size) { return ::getcwd(buf, size); }
ssize_t readlink(const char* path, char* buf, size_t size) { return ::readlink(path, buf, size); }
TSignalHandler signal(int number, TSignalHandler handler) { return ::signal(number, handler); }
int raise(int number) { return ::raise(number); }
void* malloc(size_t size) { return std::malloc(size); }
void free(void* block) { std::free(block); }

}  // namespace real

namespace {
constexpr TSyscalls kReal{IMGUNPACK_POSIX_CALLS(IMGUNPACK_CALL_REAL)};
}  // namespace

TSyscalls gSyscallTable = kReal;
const TSyscalls& RealSyscalls() { return kReal; }

}  // namespace imgunpack::platform
