// Archives dropped on imgpack.exe's icon, in process under wine: whether
// the console is this process's alone, the new folder beside an archive, and
// the window kept open. Wine cannot start a program as Explorer does (a
// console of its own, made for it): the console's process list goes through
// the backend's table of calls, and so do the standard streams, a pipe with
// the user's Enter in it and files for what the window shows.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/commands.h"
#include "imgpack/output.h"
#include "platform/platform.h"
#include "platform/windows_calls.h"
#include "tests/support/windows_work_folder.h"
#include "tools/archive_writer.h"

namespace imgunpack::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TWorkFolder;
using testing::WriteFile;
using tools::MakeEntry;
using tools::PatternPixels;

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

// The standard streams of a case: input a pipe holding what the user
// typed, output and error files.
HANDLE gInput = nullptr, gOutput = nullptr, gError = nullptr;
HANDLE ChosenStandardHandle(DWORD which) {
  if (which == STD_INPUT_HANDLE) return gInput;
  if (which == STD_OUTPUT_HANDLE) return gOutput;
  if (which == STD_ERROR_HANDLE) return gError;
  return RealWin32Calls().getStdHandle(which);
}

// Whether standard input is the console's keyboard (as in Explorer's
// window) or the pipe it is.
bool gInputIsConsole = true;
DWORD ChosenFileType(HANDLE file) {
  if (file == gInput && gInputIsConsole) return FILE_TYPE_CHAR;
  return RealWin32Calls().getFileType(file);
}
BOOL ChosenConsoleMode(HANDLE console, DWORD* mode) {
  if (console == gInput && gInputIsConsole) {
    *mode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    return TRUE;
  }
  return RealWin32Calls().getConsoleMode(console, mode);
}

// What is left in the pipe `read` (its writer closed).
std::string LeftIn(HANDLE read) {
  std::string left;
  char buffer[64];
  DWORD got = 0;
  while (::ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got != 0)
    left.append(buffer, got);
  return left;
}

HANDLE NewFile(const fs::path& path) {
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  return file;
}

// A run with no command, `operands` alone, `typed` on standard input (the
// console's keyboard, or with `!console` a pipe) and the console listing
// `listed` processes: the status, what standard output and standard error
// were given, and what was left unread.
struct TRun {
  int status = -1;
  std::string shown, said, unread;
  fs::path left;  // the working directory the run ended in
};
TRun RunWithout(const std::vector<std::string>& operands, const std::string& typed, DWORD listed,
                bool console = true) {
  HANDLE write = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, FALSE};
  EXPECT_TRUE(::CreatePipe(&gInput, &write, &inherit, 0));
  DWORD put = 0;
  EXPECT_TRUE(::WriteFile(write, typed.data(), static_cast<DWORD>(typed.size()), &put, nullptr));
  ::CloseHandle(write);
  const fs::path shown = fs::current_path() / "shown.txt", said = fs::current_path() / "said.txt";
  gOutput = NewFile(shown);
  gError = NewFile(said);
  TRun out;
  {
    TWin32CallsGuard guard;
    gConsoleProcesses = listed;
    Win32Calls().consoleProcesses = ListedProcesses;
    Win32Calls().getStdHandle = ChosenStandardHandle;
    gInputIsConsole = console;
    Win32Calls().getFileType = ChosenFileType;
    Win32Calls().getConsoleMode = ChosenConsoleMode;
    const fs::path before = fs::current_path();
    out.status = pack::RunWithoutCommand(operands, [] { return pack::UsageError("refused"); });
    out.left = fs::current_path();
    fs::current_path(before);
  }
  ::CloseHandle(gOutput);
  ::CloseHandle(gError);
  out.unread = LeftIn(gInput);
  ::CloseHandle(gInput);
  out.shown = ReadFile(shown);
  out.said = ReadFile(said);
  fs::remove(shown);
  fs::remove(said);
  return out;
}

// A dropped archive is extracted into a new folder beside it, and where the
// console is this process's alone the run ends with "Press Enter to close"
// and a wait for one line of input, no more; where it is shared, or at the
// input's end, no wait. A file that is no archive among the operands is
// said to be, nothing made; a command line that is no drop (a word that
// names no file, or none at all) is the usage error; both wait the same way.
TEST(WindowsDrop, TheWindowWaitsForEnterOnlyWhereItIsThisRunsAlone) {
  TWorkFolder work;
  WriteFile("image.dat", MakeEntry(2, 1, "sub\\a.bmp", PatternPixels(2, 1)));
  WriteFile("notes.txt", "not an archive\n");
  const std::string archive = FullPath("image.dat");
  const std::string extracted =
      archive + ": extracting into " + FullPath("image") + "\\\n" + "sub\\a.bmp\n" + "Done.\n";
  const std::string refused = "imgpack: refused. See 'imgpack --help'.\n";
  const std::string nothing =
      "Nothing extracted: only archives dropped on imgpack are extracted.\n";
  const std::string notWhole = "imgpack: " + FullPath("notes.txt") +
                               ": not a whole archive (read as one, it is cut short: 'imgpack "
                               "list' says where)\n";
  const struct {
    const char* what;
    std::vector<std::string> operands;
    DWORD listed;
    std::string typed, unread;
    int status;
    std::string shown, said;
  } cases[] = {
      {"the console made for this run",
       {archive},
       1,
       "\r\nnext line\r\n",
       "next line\r\n",
       0,
       extracted + "Press Enter to close\n",
       ""},
      {"... whose input ends before a line does",
       {archive},
       1,
       "",
       "",
       0,
       extracted + "Press Enter to close\n",
       ""},
      {"a console a prompt shares", {archive}, 2, "\r\nnext\r\n", "\r\nnext\r\n", 0, extracted, ""},
      {"no console", {archive}, 0, "\r\n", "\r\n", 0, extracted, ""},
      {"a file that is no archive among them",
       {archive, FullPath("notes.txt")},
       1,
       "\r\nnext",
       "next",
       1,
       nothing + "Press Enter to close\n",
       notWhole},
      {"... from a prompt",
       {archive, FullPath("notes.txt")},
       2,
       "\r\n",
       "\r\n",
       1,
       nothing,
       notWhole},
      {"a word that names no file",
       {archive, "nosuch"},
       1,
       "\r\nnext",
       "next",
       2,
       "Press Enter to close\n",
       refused},
      {"no command at all", {}, 1, "\r\n", "", 2, "Press Enter to close\n", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TRun run = RunWithout(c.operands, c.typed, c.listed);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.shown, c.shown);
    EXPECT_EQ(run.said, c.said);
    EXPECT_EQ(run.unread, c.unread);
    // Not in the folder made, which a working directory would keep from
    // being renamed or removed while the window waits.
    EXPECT_EQ(run.left, work.Path());
    EXPECT_EQ(fs::is_regular_file("image/sub/a.bmp"), c.status == 0);
    EXPECT_EQ(fs::exists("image"), c.status == 0);
    fs::remove_all("image");
  }
}

// Between the new folder's make and the run's entry into it, its name may
// come to lead elsewhere (the folder renamed, a junction put in its place:
// wine makes no junction, so the entry into the folder is sent elsewhere
// through the table, as the junction would send it). Nothing is written
// there; the archive is said to be left, and the next one is still done.
std::wstring gRedirectedFrom;
BOOL RedirectedCurrentDirectory(const wchar_t* path) {
  if (std::wstring_view(path).ends_with(gRedirectedFrom)) {
    return RealWin32Calls().setCurrentDirectory(L"elsewhere");
  }
  return RealWin32Calls().setCurrentDirectory(path);
}

TEST(WindowsDrop, ANewFolderWhoseNameLeadsElsewhereIsNotWrittenIn) {
  TWorkFolder work;
  fs::create_directory("elsewhere");
  WriteFile("image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)));
  WriteFile("next.dat", MakeEntry(2, 1, "b.bmp", PatternPixels(2, 1)));
  TRun run;
  {
    TWin32CallsGuard guard;
    gRedirectedFrom = L"\\image";
    Win32Calls().setCurrentDirectory = RedirectedCurrentDirectory;
    run = RunWithout({FullPath("image.dat"), FullPath("next.dat")}, "", 2);
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(fs::is_empty("elsewhere"));
  EXPECT_EQ(run.said, "imgpack: " + FullPath("image") +
                          ": is no longer the folder made for the archive (renamed, or a link "
                          "put in its place): nothing is extracted there\n");
  EXPECT_TRUE(fs::is_regular_file("next/b.bmp"));
  EXPECT_TRUE(run.shown.ends_with("1 of 2 archives extracted whole.\n")) << run.shown;
}

// The window is waited on only where standard input is its keyboard: a
// program that made the console and gives the input through a pipe or a
// file (which may never end, or never hold a line) is not waited for, and
// none of its input is taken.
TEST(WindowsDrop, NoWaitWhereTheInputIsNoConsole) {
  TWorkFolder work;
  WriteFile("image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)));
  const std::string archive = FullPath("image.dat");
  const std::string extracted =
      archive + ": extracting into " + FullPath("image") + "\\\n" + "a.bmp\n" + "Done.\n";
  const struct {
    const char* what;
    std::vector<std::string> operands;
    int status;
    std::string shown;
  } cases[] = {
      {"an archive dropped", {archive}, 0, extracted},
      {"no command at all", {}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TRun run = RunWithout(c.operands, "\r\nnext", 1, false);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.shown, c.shown);
    EXPECT_EQ(run.unread, "\r\nnext");
    fs::remove_all("image");
  }
}

// A folder is never made under a name Windows keeps for a device, though
// a \\?\ path (which Explorer may pass) would make one that no other
// program could open or remove: the numbered name is made instead, and the
// run says why. Wine takes the superscript forms as plain names, as Windows
// does not.
TEST(WindowsDrop, NoFolderIsMadeUnderADevicesName) {
  TWorkFolder work;
  const std::wstring here = L"\\\\?\\" + fs::current_path().wstring() + L"\\";
  const std::string entry = MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1));
  // The folder's full path, as the operands give it ("nul.dat" alone is the
  // device's, "\\\\.\\nul").
  const std::string full = FullPath("a"), dir = full.substr(0, full.size() - 1);
  const struct {
    const char* what;
    std::wstring file;    // the archive, as made
    std::string operand;  // as dropped
    std::wstring device;  // the folder never made
    std::wstring made;    // the one made instead
    std::string said;     // after the archive's path
  } cases[] = {
      {"nul, through \\\\?\\", L"nul.dat", "\\\\?\\" + dir + "nul.dat", L"nul", L"nul (2)",
       ": extracting into \\\\?\\" + dir + "nul (2)" + "\\ (nul: Device names are not allowed)\n"},
      {"CONOUT$, through \\\\?\\", L"CONOUT$.x.dat", "\\\\?\\" + dir + "CONOUT$.x.dat",
       L"CONOUT$.x", L"CONOUT$ (2).x",
       ": extracting into \\\\?\\" + dir + "CONOUT$ (2).x" +
           "\\ (CONOUT$.x: Device names are not allowed)\n"},
      {"COM and a superscript one", L"COM\u00b9.dat", dir + "COM\xb9.dat", L"COM\u00b9",
       L"COM\u00b9 (2)",
       ": extracting into " + dir + "COM\xb9 (2)" + "\\ (COM\xb9: Device names are not allowed)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(here + c.file, entry);
    const TRun run = RunWithout({c.operand}, "", 1);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.said, "");
    EXPECT_EQ(run.shown, c.operand + c.said + "a.bmp\nDone.\nPress Enter to close\n");
    EXPECT_FALSE(fs::exists(here + c.device));
    EXPECT_TRUE(fs::is_regular_file(here + c.made + L"\\a.bmp"));
    std::error_code ignored;
    fs::remove_all(here + c.device, ignored);
    fs::remove_all(here + c.made, ignored);
    fs::remove(here + c.file, ignored);
  }
}

// A dropped archive that is there but cannot be opened (another program
// holds it and shares it with no one) is said to be, with the host's
// reason, and nothing is made: it is no word typed, so no usage error.
TEST(WindowsDrop, AnArchiveThatCannotBeOpenedIsSaidToBe) {
  TWorkFolder work;
  WriteFile("image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)));
  WriteFile("held.dat", MakeEntry(2, 1, "b.bmp", PatternPixels(2, 1)));
  const HANDLE held = ::CreateFileW(L"held.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const TRun run = RunWithout({FullPath("image.dat"), FullPath("held.dat")}, "\r\n", 1);
  ::CloseHandle(held);
  EXPECT_EQ(run.status, 1);
  const std::string cannot = "imgpack: " + FullPath("held.dat") + ": cannot be opened: ";
  EXPECT_TRUE(run.said.starts_with(cannot) && run.said.size() > cannot.size() + 1 &&
              run.said.find('\n') == run.said.size() - 1)
      << run.said;
  EXPECT_EQ(run.shown,
            "Nothing extracted: only archives dropped on imgpack are extracted.\n"
            "Press Enter to close\n");
  EXPECT_FALSE(fs::exists("image"));
  EXPECT_FALSE(fs::exists("held"));
}

}  // namespace
}  // namespace imgunpack::platform
