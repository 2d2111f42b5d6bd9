// Makes any one call of the Windows backend's table fail on demand, as the
// POSIX seam does for that backend: the n-th call of a kind fails with a
// chosen error. Its wrappers come from the table's own list, so every call
// can be failed.
#pragma once

#include "platform/windows_calls.h"

namespace imgunpack::testing {

// Every call of the table, by the name of its entry.
enum class TWin32Call {
#define IMGUNPACK_SEAM_NAME(name, result, parameters, arguments, failure) name,
  IMGUNPACK_WIN32_CALLS(IMGUNPACK_SEAM_NAME)
#undef IMGUNPACK_SEAM_NAME
      kCount
};

struct TWin32Fault {
  TWin32Call call = TWin32Call::writeFile;
  int nth = 1;      // the call that fails, counting from 1
  DWORD error = 0;  // its error
};

// Installs the fault for as long as it lives.
class TWin32FaultSeam {
 public:
  explicit TWin32FaultSeam(const TWin32Fault& fault);
  ~TWin32FaultSeam();
  TWin32FaultSeam(const TWin32FaultSeam&) = delete;
  TWin32FaultSeam& operator=(const TWin32FaultSeam&) = delete;

  // Whether the fault has happened.
  static bool Fired();

 private:
  platform::TWin32CallsGuard restore_;
};

}  // namespace imgunpack::testing
