#include "tests/support/fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace imgunpack::testing {
namespace {

using platform::TSignalHandler;

struct TState {
  TFault fault;
  int calls[static_cast<int>(TSyscall::kCount)] = {};
  bool fired = false;
  bool failNext = false;  // after a short transfer
  std::set<int> open;
  int tellFd = -1;
  int firedFd = -1;
};

TState* gState = nullptr;
platform::TSyscalls gSaved;

void NoteFired() {
  TState& s = *gState;
  if (!s.fired && s.firedFd >= 0) (void)platform::RealSyscalls().write(s.firedFd, "!", 1);
  s.fired = true;
}

// Whether two entries of the table are one system call (openat2 from the
// working directory or from a folder), which a system lacks together.
constexpr bool OneCall(TSyscall a, TSyscall b) {
  const auto beneath = [](TSyscall c) {
    return c == TSyscall::openBeneath || c == TSyscall::openBeneathAt;
  };
  return a == b || (beneath(a) && beneath(b));
}

// True when this call is the one to fail (errno is then set).
bool Fails(TSyscall call) {
  TState& s = *gState;
  const int n = ++s.calls[static_cast<int>(call)];
  if (s.fault.call != call && !(s.fault.always && OneCall(s.fault.call, call))) return false;
  if (s.failNext) {
    s.failNext = false;
    if (s.fault.error == 0) return false;  // only short, then as usual
    errno = s.fault.error;
    return true;
  }
  if (s.fault.always && n >= s.fault.nth) {
    NoteFired();
    errno = s.fault.error;
    return true;
  }
  if (n != s.fault.nth || s.fault.shortFirst || s.fault.overstates) return false;
  NoteFired();
  errno = s.fault.error;
  return true;
}

bool ShortensThisCall(TSyscall call) {
  TState& s = *gState;
  if (s.fault.call != call || !s.fault.shortFirst ||
      s.calls[static_cast<int>(call)] != s.fault.nth) {
    return false;
  }
  NoteFired();
  s.failNext = true;
  return true;
}

// The calls that give a descriptor, counted until it is closed.
constexpr bool GivesDescriptor(TSyscall call) {
  return call == TSyscall::open || call == TSyscall::openBeneath ||
         call == TSyscall::openBeneathAt || call == TSyscall::openat || call == TSyscall::dup;
}
// The calls that release what they are given even when they fail, as close
// and munmap do on Linux: the real call is made first, then the fault.
constexpr bool ReleasesAnyway(TSyscall call) {
  return call == TSyscall::close || call == TSyscall::munmap;
}

template <TSyscall kCall, typename TResult>
TResult Passed(TResult result) {
  if constexpr (GivesDescriptor(kCall)) {
    if (result >= 0) gState->open.insert(result);
  }
  return result;
}
template <TSyscall kCall, typename... TArgs>
void Before(TArgs... args) {
  if constexpr (kCall == TSyscall::close) {
    const int fd[] = {args...};
    gState->open.erase(fd[0]);
  }
}

// Makes the call, or fails it when it is the one.
template <TSyscall kCall, typename TCall, typename TFailure>
auto Through(TCall call, TFailure failure) {
  using TResult = decltype(call());
  if constexpr (std::is_void_v<TResult>) {
    if (!Fails(kCall)) call();
  } else if constexpr (ReleasesAnyway(kCall)) {
    const TResult done = call();
    if (Fails(kCall)) return static_cast<TResult>(failure());
    return done;
  } else {
    if (Fails(kCall)) return static_cast<TResult>(failure());
    return Passed<kCall>(call());
  }
}

// One wrapper a call of the list.
#define IMGUNPACK_SEAM_WRAPPER(name, result, parameters, arguments, failure)                \
  result Seam_##name parameters {                                                           \
    Before<TSyscall::name> arguments;                                                       \
    return Through<TSyscall::name>([&] { return platform::RealSyscalls().name arguments; }, \
                                   [] { return failure; });                                 \
  }
IMGUNPACK_POSIX_CALLS(IMGUNPACK_SEAM_WRAPPER)
#undef IMGUNPACK_SEAM_WRAPPER

// Reads and writes can also move only half of what they are given.
ssize_t Pread(int fd, void* buf, size_t count, off_t offset) {
  if (Fails(TSyscall::pread)) return -1;
  if (ShortensThisCall(TSyscall::pread)) count /= 2;
  return platform::RealSyscalls().pread(fd, buf, count, offset);
}
ssize_t CopyFileRange(int in, off_t* inAt, int out, size_t count) {
  if (gState->fault.noKernelCopy) {
    errno = ENOSYS;
    return -1;
  }
  if (Fails(TSyscall::copyFileRange)) return -1;
  if (ShortensThisCall(TSyscall::copyFileRange)) count /= 2;
  const ssize_t n = platform::RealSyscalls().copyFileRange(in, inAt, out, count);
  TState& s = *gState;
  if (n < 0 || !s.fault.overstates || s.fault.call != TSyscall::copyFileRange ||
      s.calls[static_cast<int>(TSyscall::copyFileRange)] != s.fault.nth) {
    return n;
  }
  NoteFired();
  return n + 1;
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
  if (Fails(TSyscall::write)) return -1;
  if (ShortensThisCall(TSyscall::write)) count /= 2;
  return platform::RealSyscalls().write(fd, buf, count);
}
ssize_t Writev(int fd, const struct iovec* pieces, int count) {
  if (Fails(TSyscall::writev)) return -1;
  if (ShortensThisCall(TSyscall::writev)) {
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

}  // namespace

TFaultSeam::TFaultSeam(const TFault& fault) {
  gState = new TState{};
  gState->fault = fault;
  gSaved = platform::Syscalls();
  platform::TSyscalls& table = platform::Syscalls();
#define IMGUNPACK_SEAM_INSTALL(name, result, parameters, arguments, failure) \
  table.name = Seam_##name;
  IMGUNPACK_POSIX_CALLS(IMGUNPACK_SEAM_INSTALL)
#undef IMGUNPACK_SEAM_INSTALL
  table.pread = Pread;
  table.write = Write;
  table.writev = Writev;
  table.copyFileRange = CopyFileRange;
}

TFaultSeam::~TFaultSeam() {
  platform::Syscalls() = gSaved;
  delete gState;
  gState = nullptr;
}

int TFaultSeam::OpenDescriptors() { return static_cast<int>(gState->open.size()); }
bool TFaultSeam::Fired() { return gState->fired; }
void TFaultSeam::TellOpenDescriptorsAtReport(int fd) { gState->tellFd = fd; }
void TFaultSeam::TellFiredTo(int fd) { gState->firedFd = fd; }

}  // namespace imgunpack::testing
