// What a drop on imgpack.exe's icon asks of the Windows backend, under
// wine: whether the console is this process's alone, and a new folder.
// Wine cannot start a program as Explorer does (a console of its own, made
// for it): the console's process list goes through the backend's table of
// calls.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/windows_calls.h"
#include "tests/support/windows_work_folder.h"

namespace imgunpack::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TWorkFolder;
using testing::WriteFile;

// How many processes the console lists (0: the call fails, no console).
DWORD gConsoleProcesses = 0;
DWORD ListedProcesses(DWORD* list, DWORD count) {
  for (DWORD k = 0; k < gConsoleProcesses && k < count; ++k) list[k] = 100 + k;
  if (gConsoleProcesses == 0) ::SetLastError(ERROR_INVALID_HANDLE);
  return gConsoleProcesses;
}

TEST(WindowsConsole, ThisProcessAloneOnlyWhereTheListHoldsItAlone) {
  const struct {
    DWORD listed;
    bool alone;
  } cases[] = {{1, true}, {2, false}, {3, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    TWin32CallsGuard guard;
    gConsoleProcesses = c.listed;
    Win32Calls().consoleProcesses = ListedProcesses;
    EXPECT_EQ(ConsoleIsThisProcessAlone(), c.alone);
  }
  EXPECT_TRUE(DroppedFilesComeAsOperands());
}

TEST(WindowsConsole, ANewFolderIsNeverOneThatIsThere) {
  TWorkFolder work;
  std::string why;
  EXPECT_EQ(MakeNewFolder("made", why), TNewFolder::kMade);
  EXPECT_TRUE(fs::is_directory("made"));
  EXPECT_EQ(MakeNewFolder("made", why), TNewFolder::kExists);
  WriteFile("file", "x");
  EXPECT_EQ(MakeNewFolder("file", why), TNewFolder::kExists);
  EXPECT_EQ(ReadFile("file"), "x");
  EXPECT_EQ(MakeNewFolder("missing\\below", why), TNewFolder::kFailed);
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(fs::exists("missing"));
}

}  // namespace
}  // namespace imgunpack::platform
