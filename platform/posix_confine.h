// The calls that confine the process on Linux (Landlock), behind a table of
// their own that tests can swap, as the backend's other calls are (posix_calls.h).
// Kept apart from that table so that confining, which comes first, leaves
// the counts of the calls that tests make fail as they were.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/call_table.h"

namespace imgunpack::platform {

// The calls, in one list (call_table.h).
#define IMGUNPACK_CONFINE_CALLS(X)                                                      \
  /* prctl(PR_SET_NO_NEW_PRIVS, 1): no program started later gains rights. */           \
  X(noNewPrivileges, int, (), (), -1)                                                   \
  /* The three Landlock calls, as the kernel takes them; -1 and errno set on failure */ \
  /* (ENOSYS where the kernel has no Landlock, EOPNOTSUPP where it is switched off). */ \
  X(createRuleset, int, (const void* attr, std::size_t size, std::uint32_t flags),      \
    (attr, size, flags), -1)                                                            \
  X(addRule, int, (int ruleset, int type, const void* attr, std::uint32_t flags),       \
    (ruleset, type, attr, flags), -1)                                                   \
  X(restrictSelf, int, (int ruleset, std::uint32_t flags), (ruleset, flags), -1)        \
  /* A descriptor of the working directory, for the rule beneath it. */                 \
  X(openWorkingDirectory, int, (), (), -1)                                              \
  X(close, int, (int fd), (fd), -1)

struct TConfineCalls {
  IMGUNPACK_CONFINE_CALLS(IMGUNPACK_CALL_MEMBER)
};

TConfineCalls& ConfineCalls();
const TConfineCalls& RealConfineCalls();
struct TConfineCallsGuard : TCallsGuard<TConfineCalls> {
  TConfineCallsGuard() : TCallsGuard(ConfineCalls()) {}
};

// What the confinement handles, for the kernel's Landlock ABI `abi`: the
// file-system rights denied everywhere but beneath the working directory
// (`allowedBeneath`), those denied everywhere, and the network rights and
// scopes denied outright.
struct TConfinement {
  std::uint64_t handledFs = 0;
  std::uint64_t allowedBeneath = 0;
  std::uint64_t handledNet = 0;
  std::uint64_t scoped = 0;
  // How much of the ruleset's attribute this ABI reads.
  std::size_t attrSize = 0;
};
TConfinement ConfinementForAbi(int abi);

}  // namespace imgunpack::platform
