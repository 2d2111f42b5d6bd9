#include "platform/posix.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>

namespace imgunpack::platform {
namespace {

int RealOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int RealOpenBeneath(const char* path, int flags, mode_t mode) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
#else
  (void)path;
  (void)flags;
  (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

ssize_t RealPread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}
ssize_t RealWrite(int fd, const void* buf, size_t count) {
  return ::write(fd, buf, count);
}
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int RealClose(int fd) { return ::close(fd); }
int RealIsatty(int fd) { return ::isatty(fd); }
void* RealMalloc(size_t size) { return std::malloc(size); }
void RealFree(void* block) { std::free(block); }

constexpr TSyscalls kReal{RealOpen,      RealOpenBeneath, RealPread, RealWrite,
                          RealFstat,     RealFtruncate,   RealClose, RealIsatty,
                          RealMalloc,    RealFree};

TSyscalls gSyscalls = kReal;

// Linux moves at most this much in one read or write.
constexpr std::size_t kMaxTransfer = 0x7ffff000;

}  // namespace

TSyscalls& Syscalls() { return gSyscalls; }

void TFreeBlock::operator()(std::byte* block) const { gSyscalls.free(block); }

TBlock AllocateBlock(std::size_t size) {
  errno = 0;
  return TBlock(static_cast<std::byte*>(gSyscalls.malloc(size)));
}
const TSyscalls& RealSyscalls() { return kReal; }

TErrno ReadFullAt(int fd, std::span<std::byte> out, std::int64_t offset,
                  std::size_t& got) {
  got = 0;
  while (got < out.size()) {
    const std::size_t want = std::min(out.size() - got, kMaxTransfer);
    const ssize_t n = gSyscalls.pread(fd, out.data() + got, want,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;  // end of file: the caller sees got < out.size()
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

TErrno WriteFull(int fd, std::span<const std::byte> data, std::size_t& put) {
  put = 0;
  while (put < data.size()) {
    const std::size_t want = std::min(data.size() - put, kMaxTransfer);
    const ssize_t n = gSyscalls.write(fd, data.data() + put, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;  // a write that moves nothing would loop forever
    put += static_cast<std::size_t>(n);
  }
  return 0;
}

unsigned FillClosedStandardDescriptors() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1U << fd;
    // open() takes the lowest free descriptor, which is this one, since the
    // lower ones are all open by now.
    const int got = ::open("/dev/null", O_RDWR);
    if (got != fd && got >= 0) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
  return closed;
}

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // The largest threshold glibc accepts; larger blocks are still mapped.
  constexpr int kMaxMmapThreshold = 32 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMaxMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMaxMmapThreshold + 4 * 1024 * 1024);
#endif
}

}  // namespace imgunpack::platform
