// Confinement on Linux with Landlock: once the process has settled its
// standard streams, it may change the file system only beneath the working
// directory, run no program at all, and, where the kernel can say so, make
// no TCP connection and send no signal out of itself. Reading is left alone:
// the archive may be a link to a file anywhere.
#include "platform/posix_confine.h"

#include "platform/posix_host.h"

#include <fcntl.h>
#if IMGUNPACK_HAVE_LANDLOCK
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <cerrno>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"

namespace imgunpack::platform {
namespace {

// The Landlock interface, as the kernel defines it (linux/landlock.h), spelt
// out here so that the rights of a later ABI than the build machine's
// headers know are still asked for where the running kernel has them.
constexpr long kCreateRuleset = 444;
constexpr long kAddRule = 445;
constexpr long kRestrictSelf = 446;
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

namespace fs {
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2: links and renames across folders
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
}  // namespace fs
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;         // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

struct TRulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // read from ABI 4 on
  std::uint64_t scoped;            // read from ABI 6 on
};

struct [[gnu::packed]] TPathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

namespace real {
#if IMGUNPACK_HAVE_LANDLOCK
int noNewPrivileges() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); }
int createRuleset(const void* attr, std::size_t size, std::uint32_t flags) {
  return static_cast<int>(::syscall(kCreateRuleset, attr, size, flags));
}
int addRule(int ruleset, int type, const void* attr, std::uint32_t flags) {
  return static_cast<int>(::syscall(kAddRule, ruleset, type, attr, flags));
}
int restrictSelf(int ruleset, std::uint32_t flags) {
  return static_cast<int>(::syscall(kRestrictSelf, ruleset, flags));
}
#else
// A host without Landlock: the calls say so, and the run goes on unconfined.
int noNewPrivileges() { return 0; }
int createRuleset(const void*, std::size_t, std::uint32_t) {
  errno = ENOSYS;
  return -1;
}
int addRule(int, int, const void*, std::uint32_t) {
  errno = ENOSYS;
  return -1;
}
int restrictSelf(int, std::uint32_t) {
  errno = ENOSYS;
  return -1;
}
#endif
int openWorkingDirectory() { return ::open(".", kFolderOnly | O_DIRECTORY | O_CLOEXEC); }
int close(int fd) { return ::close(fd); }

}  // namespace real

constexpr TConfineCalls kReal{IMGUNPACK_CONFINE_CALLS(IMGUNPACK_CALL_REAL)};

TConfineCalls gCalls = kReal;

}  // namespace

TConfineCalls& ConfineCalls() { return gCalls; }
const TConfineCalls& RealConfineCalls() { return kReal; }

TConfinement ConfinementForAbi(int abi) {
  TConfinement c;
  if (abi < 1) return c;
  const std::uint64_t changes = fs::kWriteFile | fs::kRemoveDir | fs::kRemoveFile | fs::kMakeChar |
                                fs::kMakeDir | fs::kMakeReg | fs::kMakeSock | fs::kMakeFifo |
                                fs::kMakeBlock | fs::kMakeSym | (abi >= 2 ? fs::kRefer : 0) |
                                (abi >= 3 ? fs::kTruncate : 0);
  c.allowedBeneath = changes;
  c.handledFs = changes | fs::kExecute;  // execution is allowed nowhere
  c.attrSize = sizeof(std::uint64_t);
  if (abi >= 4) {
    c.handledNet = kNetBindTcp | kNetConnectTcp;  // no rule allows either
    c.attrSize = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6) {
    c.scoped = kScopeAbstractUnix | kScopeSignal;
    c.attrSize = sizeof(TRulesetAttr);
  }
  return c;
}

namespace {

// Whether a failed step means the process is out of descriptors or memory.
// Then the run fails rather than going on unconfined: a confinement that a
// low descriptor limit could switch off would be none.
bool OutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

TIoError FailedFor(int error) {
  return OutOfResources(error) ? host::Failure(static_cast<THostError>(error)) : TIoError();
}

}  // namespace

TIoError host::ConfineToWorkingDirectory() {
  // Where the kernel has no Landlock, or it is switched off, or a step is
  // refused, the run goes on as it would have without: nothing is printed.
  if (gCalls.noNewPrivileges() != 0) return FailedFor(errno);
  const int abi = gCalls.createRuleset(nullptr, 0, kCreateRulesetVersion);
  if (abi < 1) return abi < 0 ? FailedFor(errno) : TIoError();
  const TConfinement c = ConfinementForAbi(abi);
  const TRulesetAttr attr{c.handledFs, c.handledNet, c.scoped};
  const int ruleset = gCalls.createRuleset(&attr, c.attrSize, 0);
  if (ruleset < 0) return FailedFor(errno);
  TIoError code;
  const int here = gCalls.openWorkingDirectory();
  if (here >= 0) {
    const TPathBeneathAttr beneath{c.allowedBeneath, here};
    if (gCalls.addRule(ruleset, kRulePathBeneath, &beneath, 0) == 0) {
      if (gCalls.restrictSelf(ruleset, 0) != 0) code = FailedFor(errno);
    } else {
      code = FailedFor(errno);
    }
    (void)gCalls.close(here);
  } else {
    code = FailedFor(errno);
  }
  (void)gCalls.close(ruleset);
  return code;
}

}  // namespace imgunpack::platform
