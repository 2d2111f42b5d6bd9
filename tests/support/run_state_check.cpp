// After every test of the binary it is linked into, whether the test left
// program-wide state behind (see run_state.h): the test is named and the run
// fails, and the state is made clean so the tests after it are not blamed.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/support/run_state.h"

namespace imgunpack::testing {

namespace {

template <typename TTable>
bool SameTable(const TTable& a, const TTable& b) {
  bool same = true;
#define IMGUNPACK_SAME_ENTRY(name, result, parameters, arguments, failure) \
  same = same && a.name == b.name;
  if constexpr (std::is_same_v<TTable, platform::TSyscalls>) {
    IMGUNPACK_POSIX_CALLS(IMGUNPACK_SAME_ENTRY)
  } else {
    IMGUNPACK_CONFINE_CALLS(IMGUNPACK_SAME_ENTRY)
  }
#undef IMGUNPACK_SAME_ENTRY
  return same;
}

std::string WorkingDirectory() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

class TRunStateCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { cwd_ = WorkingDirectory(); }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::string left = LeftoverRunState();
    if (WorkingDirectory() != cwd_) left += " the working directory;";
    if (left.empty()) return;
    ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                  << " left program-wide state behind:" << left;
    platform::Syscalls() = platform::RealSyscalls();
    platform::ConfineCalls() = platform::RealConfineCalls();
    ResetRunState();
    if (::chdir(cwd_.c_str()) != 0) std::abort();
  }

 private:
  std::string cwd_;
};

// Registered before main runs: gtest's own main appends nothing after it.
[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TRunStateCheck);
  return true;
}();

}  // namespace

std::string LeftoverRunState() {
  std::string left;
  if (HeldArchive() != nullptr) left += " the archive held open;";
  if (BitmapCount != 0 || !EntryOffsets.empty() || !EntrySums.empty()) left += " the index;";
  if (PendingIoError != 0) left += " a pending I/O code;";
  if (!SameTable(platform::Syscalls(), platform::RealSyscalls())) left += " the call table;";
  if (!SameTable(platform::ConfineCalls(), platform::RealConfineCalls()))
    left += " the confinement's call table;";
  return left;
}

}  // namespace imgunpack::testing
