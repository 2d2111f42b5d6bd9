// The calls that confine the process on Linux (Landlock), behind a table of
// their own that tests can swap, as the backend's other calls are (posix.h).
// Kept apart from that table so that confining, which comes first, leaves
// the counts of the calls that tests make fail as they were.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgunpack::platform {

struct TConfineCalls {
  // prctl(PR_SET_NO_NEW_PRIVS, 1): no program started later gains rights.
  int (*noNewPrivileges)();
  // The three Landlock calls, as the kernel takes them; -1 and errno set on
  // failure (ENOSYS where the kernel has no Landlock, EOPNOTSUPP where it is
  // switched off).
  int (*createRuleset)(const void* attr, std::size_t size, std::uint32_t flags);
  int (*addRule)(int ruleset, int type, const void* attr, std::uint32_t flags);
  int (*restrictSelf)(int ruleset, std::uint32_t flags);
  // A descriptor of the working directory, for the rule beneath it.
  int (*openWorkingDirectory)();
  int (*close)(int fd);
};

TConfineCalls& ConfineCalls();
const TConfineCalls& RealConfineCalls();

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
