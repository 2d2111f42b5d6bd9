// Makes any one system call of the platform table fail on demand, for faults
// the operating system cannot make at will (the n-th write ENOSPC, EIO on a
// read, no memory). Also keeps count of the descriptors opened and not yet
// closed. Its wrappers come from the table's own list, so every call of the
// backend can be failed and counted.
#pragma once

#include <cstddef>

#include "platform/posix_calls.h"

namespace imgunpack::testing {

// Every call of the backend's table, by the name of its entry.
enum class TSyscall {
#define IMGUNPACK_SEAM_NAME(name, result, parameters, arguments, failure) name,
  IMGUNPACK_POSIX_CALLS(IMGUNPACK_SEAM_NAME)
#undef IMGUNPACK_SEAM_NAME
      kCount
};

struct TFault {
  TSyscall call = TSyscall::write;
  int nth = 1;    // the call that fails, counting from 1
  int error = 0;  // its errno
  // For write, writev, pread and copyFileRange: the n-th call first moves only half of
  // what it was given, and the call after it fails, as on a disk that fills
  // up; with error 0 the calls after it go on as usual.
  bool shortFirst = false;
  // Every call of this kind fails, from the n-th on: a call the system does
  // not have at all (both entries of openat2 then).
  bool always = false;
  // The host copies nothing between files (copyFileRange says ENOSYS every
  // time, uncounted), as a kernel without the call: the kept bytes are read
  // and written, and those calls can fail.
  bool noKernelCopy = false;
  // For copyFileRange: the n-th call copies what it was given and says it
  // moved one byte more, as a host at fault would.
  bool overstates = false;
};

// Installs the fault for as long as it lives.
class TFaultSeam {
 public:
  explicit TFaultSeam(const TFault& fault);
  ~TFaultSeam();
  TFaultSeam(const TFaultSeam&) = delete;
  TFaultSeam& operator=(const TFaultSeam&) = delete;

  // Descriptors opened through the table and not closed.
  static int OpenDescriptors();
  // Whether the fault has happened.
  static bool Fired();
  // When the first byte goes to standard error (the failure report starts),
  // the number of descriptors still open is written to `fd` as text.
  static void TellOpenDescriptorsAtReport(int fd);
  // When the fault happens, one byte is written to `fd`: how a process that
  // ends without returning (a failure report) tells its parent it fired.
  static void TellFiredTo(int fd);
};

}  // namespace imgunpack::testing
