#include "tests/support/win32_fault_seam.h"

#include <type_traits>

namespace imgunpack::testing {
namespace {

TWin32Fault gFault;
int gCalls[static_cast<int>(TWin32Call::kCount)] = {};
bool gFired = false;

bool Fails(TWin32Call call) {
  if (++gCalls[static_cast<int>(call)] != gFault.nth || call != gFault.call) return false;
  gFired = true;
  ::SetLastError(gFault.error);
  return true;
}

// A handle is closed even by a CloseHandle that fails, as a descriptor is
// by a close on POSIX: the real call is made first, then the fault.
template <TWin32Call kCall, typename TCall, typename TFailure>
auto Through(TCall call, TFailure failure) {
  using TResult = decltype(call());
  if constexpr (std::is_void_v<TResult>) {
    if (!Fails(kCall)) call();
  } else if constexpr (kCall == TWin32Call::closeHandle) {
    const TResult done = call();
    if (Fails(kCall)) return static_cast<TResult>(failure());
    return done;
  } else {
    if (Fails(kCall)) return static_cast<TResult>(failure());
    return call();
  }
}

// What openRelative and renameRelative return when they fail.
#define theError gFault.error
#define IMGUNPACK_SEAM_WRAPPER(name, result, parameters, arguments, failure)                    \
  result Seam_##name parameters {                                                               \
    return Through<TWin32Call::name>([&] { return platform::RealWin32Calls().name arguments; }, \
                                     [] { return failure; });                                   \
  }
IMGUNPACK_WIN32_CALLS(IMGUNPACK_SEAM_WRAPPER)
#undef IMGUNPACK_SEAM_WRAPPER
#undef theError

}  // namespace

TWin32FaultSeam::TWin32FaultSeam(const TWin32Fault& fault) {
  gFault = fault;
  for (int& n : gCalls) n = 0;
  gFired = false;
  platform::TWin32Calls& table = platform::Win32Calls();
#define IMGUNPACK_SEAM_INSTALL(name, result, parameters, arguments, failure) \
  table.name = Seam_##name;
  IMGUNPACK_WIN32_CALLS(IMGUNPACK_SEAM_INSTALL)
#undef IMGUNPACK_SEAM_INSTALL
}

TWin32FaultSeam::~TWin32FaultSeam() = default;

bool TWin32FaultSeam::Fired() { return gFired; }

}  // namespace imgunpack::testing
