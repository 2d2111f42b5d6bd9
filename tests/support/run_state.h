// The state a run of imgunpack keeps for the whole program: the archive's
// index, the archive held open, the pending I/O code and the host's call
// tables. A test that scans, extracts or fakes a call holds a TRunStateGuard,
// which starts that state clean and leaves it clean however the test ends,
// so the next test in the same process (or a child it forks) meets a fresh
// program. run_state_check.cpp fails the run of any test that leaves some
// of it behind.
#pragma once

#include <string>

#include "archive/archive_index.h"
#include "failure/failure.h"
#include "platform/posix_calls.h"
#include "platform/posix_confine.h"

namespace imgunpack::testing {

// Puts the index, the held archive and the pending code back to how a
// program starts, closing the archive quietly.
inline void ResetRunState() {
  DropArchive();
  BitmapCount = 0;
  EntryOffsets.clear();
  EntrySums.clear();
  PendingIoError = 0;
}

class TRunStateGuard {
 public:
  TRunStateGuard() = default;
  TRunStateGuard(const TRunStateGuard&) = delete;
  TRunStateGuard& operator=(const TRunStateGuard&) = delete;

 private:
  struct TReset {
    TReset() { ResetRunState(); }
    ~TReset() { ResetRunState(); }
  };
  // Members end in the reverse order: the tables are put back first, so the
  // archive is closed through the real calls.
  TReset reset_;
  platform::TSyscallsGuard calls_;
  platform::TConfineCallsGuard confineCalls_;
};

// What is left of that state that a fresh program would not have, one
// phrase per thing; empty when it is all clean.
std::string LeftoverRunState();

}  // namespace imgunpack::testing
