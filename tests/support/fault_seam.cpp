#include "tests/support/fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "platform/posix.h"

namespace imgunpack::testing {
namespace {

struct TState {
  TFault fault;
  int calls[32] = {};
  bool fired = false;
  bool failNext = false;  // after a short transfer
  std::set<int> open;
  int tellFd = -1;
};

TState* gState = nullptr;
platform::TSyscalls gSaved;

// True when this call is the one to fail (errno is then set).
bool Fails(TSyscall call) {
  TState& s = *gState;
  const int n = ++s.calls[static_cast<int>(call)];
  if (s.fault.call != call) return false;
  if (s.failNext) {
    s.failNext = false;
    if (s.fault.error == 0) return false;  // only short, then as usual
    errno = s.fault.error;
    return true;
  }
  if (s.fault.always && n >= s.fault.nth) {
    s.fired = true;
    errno = s.fault.error;
    return true;
  }
  if (n != s.fault.nth || s.fault.shortFirst) return false;
  s.fired = true;
  errno = s.fault.error;
  return true;
}

bool ShortensThisCall(TSyscall call) {
  TState& s = *gState;
  if (s.fault.call != call || !s.fault.shortFirst ||
      s.calls[static_cast<int>(call)] != s.fault.nth) {
    return false;
  }
  s.fired = true;
  s.failNext = true;
  return true;
}

int Opened(int fd) {
  if (fd >= 0) gState->open.insert(fd);
  return fd;
}

int Open(const char* path, int flags, mode_t mode) {
  if (Fails(TSyscall::kOpen)) return -1;
  return Opened(platform::RealSyscalls().open(path, flags, mode));
}
int OpenBeneath(const char* path, int flags, mode_t mode) {
  if (Fails(TSyscall::kOpenBeneath)) return -1;
  return Opened(platform::RealSyscalls().openBeneath(path, flags, mode));
}
int OpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  if (Fails(TSyscall::kOpenAt)) return -1;
  return Opened(platform::RealSyscalls().openat(dirFd, path, flags, mode));
}
ssize_t ReadlinkAt(int dirFd, const char* path, char* buf, size_t size) {
  if (Fails(TSyscall::kReadlinkAt)) return -1;
  return platform::RealSyscalls().readlinkat(dirFd, path, buf, size);
}
ssize_t Pread(int fd, void* buf, size_t count, off_t offset) {
  if (Fails(TSyscall::kPread)) return -1;
  if (ShortensThisCall(TSyscall::kPread)) count /= 2;
  return platform::RealSyscalls().pread(fd, buf, count, offset);
}
ssize_t Write(int fd, const void* buf, size_t count) {
  if (fd == 2) {  // the report itself
    if (gState->tellFd >= 0) {
      const std::string n = std::to_string(gState->open.size());
      (void)platform::RealSyscalls().write(gState->tellFd, n.data(), n.size());
      gState->tellFd = -1;
    }
    return platform::RealSyscalls().write(fd, buf, count);
  }
  if (Fails(TSyscall::kWrite)) return -1;
  if (ShortensThisCall(TSyscall::kWrite)) count /= 2;
  return platform::RealSyscalls().write(fd, buf, count);
}
ssize_t Writev(int fd, const struct iovec* pieces, int count) {
  if (Fails(TSyscall::kWritev)) return -1;
  if (ShortensThisCall(TSyscall::kWritev)) {
    // Half of what was asked, ending inside a piece.
    std::size_t total = 0;
    for (int k = 0; k < count; ++k) total += pieces[k].iov_len;
    std::size_t left = total / 2 + 1;
    std::vector<iovec> some;
    for (int k = 0; k < count && left > 0; ++k) {
      const std::size_t take = std::min(left, pieces[k].iov_len);
      some.push_back({pieces[k].iov_base, take});
      left -= take;
    }
    return platform::RealSyscalls().writev(fd, some.data(), static_cast<int>(some.size()));
  }
  return platform::RealSyscalls().writev(fd, pieces, count);
}
void* Mmap(void* at, size_t length, int protection, int flags, int fd, off_t offset) {
  if (Fails(TSyscall::kMmap)) return reinterpret_cast<void*>(-1);
  return platform::RealSyscalls().mmap(at, length, protection, flags, fd, offset);
}
int Madvise(void* at, size_t length, int advice) {
  if (Fails(TSyscall::kMadvise)) return -1;
  return platform::RealSyscalls().madvise(at, length, advice);
}
int Munmap(void* at, size_t length) {
  const int result = platform::RealSyscalls().munmap(at, length);
  if (Fails(TSyscall::kMunmap)) return -1;
  return result;
}
int Dup(int fd) { return Opened(platform::RealSyscalls().dup(fd)); }
int Fstat(int fd, struct stat* st) {
  if (Fails(TSyscall::kFstat)) return -1;
  return platform::RealSyscalls().fstat(fd, st);
}
int Ftruncate(int fd, off_t length) {
  if (Fails(TSyscall::kFtruncate)) return -1;
  return platform::RealSyscalls().ftruncate(fd, length);
}
int Close(int fd) {
  gState->open.erase(fd);
  const int result = platform::RealSyscalls().close(fd);
  // A failed close has still closed the descriptor, as on Linux.
  if (Fails(TSyscall::kClose)) return -1;
  return result;
}
int Fsync(int fd) {
  if (Fails(TSyscall::kFsync)) return -1;
  return platform::RealSyscalls().fsync(fd);
}
int RenameAt(int fromDir, const char* from, int toDir, const char* to) {
  if (Fails(TSyscall::kRenameAt)) return -1;
  return platform::RealSyscalls().renameat(fromDir, from, toDir, to);
}
int UnlinkAt(int dirFd, const char* path, int flags) {
  if (Fails(TSyscall::kUnlinkAt)) return -1;
  return platform::RealSyscalls().unlinkat(dirFd, path, flags);
}
int Fchmod(int fd, mode_t mode) {
  if (Fails(TSyscall::kFchmod)) return -1;
  return platform::RealSyscalls().fchmod(fd, mode);
}
int Fchown(int fd, uid_t owner, gid_t group) {
  if (Fails(TSyscall::kFchown)) return -1;
  return platform::RealSyscalls().fchown(fd, owner, group);
}
int OpenBeneathAt(int dirFd, const char* path, int flags, mode_t mode) {
  if (Fails(TSyscall::kOpenBeneathAt)) return -1;
  return Opened(platform::RealSyscalls().openBeneathAt(dirFd, path, flags, mode));
}
void* Malloc(size_t size) {
  if (Fails(TSyscall::kMalloc)) return nullptr;
  return platform::RealSyscalls().malloc(size);
}

}  // namespace

TFaultSeam::TFaultSeam(const TFault& fault) {
  gState = new TState{};
  gState->fault = fault;
  gSaved = platform::Syscalls();
  platform::TSyscalls& table = platform::Syscalls();
  table.open = Open;
  table.openBeneath = OpenBeneath;
  table.openat = OpenAt;
  table.readlinkat = ReadlinkAt;
  table.pread = Pread;
  table.write = Write;
  table.writev = Writev;
  table.mmap = Mmap;
  table.madvise = Madvise;
  table.munmap = Munmap;
  table.dup = Dup;
  table.fstat = Fstat;
  table.ftruncate = Ftruncate;
  table.close = Close;
  table.malloc = Malloc;
  table.fsync = Fsync;
  table.renameat = RenameAt;
  table.unlinkat = UnlinkAt;
  table.fchmod = Fchmod;
  table.fchown = Fchown;
  table.openBeneathAt = OpenBeneathAt;
}

TFaultSeam::~TFaultSeam() {
  platform::Syscalls() = gSaved;
  delete gState;
  gState = nullptr;
}

int TFaultSeam::OpenDescriptors() { return static_cast<int>(gState->open.size()); }
bool TFaultSeam::Fired() { return gState->fired; }
void TFaultSeam::TellOpenDescriptorsAtReport(int fd) { gState->tellFd = fd; }

}  // namespace imgunpack::testing
