// The Windows backend on real files, run under wine. What wine cannot make
// (a junction, a file system that fails a write, a call that moves less than
// asked) goes through the backend's table of calls instead, and each such
// case says so.
#include <winternl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_index.h"
#include "archive/extract_bitmap.h"
#include "failure/failure.h"
#include "platform/platform.h"
#include "platform/windows_calls.h"
#include "tests/support/win32_fault_seam.h"
#include "tests/support/windows_work_folder.h"
#include "tools/archive_writer.h"

namespace imgunpack::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TWorkFolder;
using testing::WriteFile;

// Puts the real calls back when the test ends.
using TCallsGuard = TWin32CallsGuard;

// The one failure a case injects into CreateFileW, and what GetFileType says.
DWORD gCreateError = 0;
DWORD gFileType = FILE_TYPE_DISK;
HANDLE FailingCreate(const wchar_t*, DWORD, DWORD, DWORD, DWORD) {
  ::SetLastError(gCreateError);
  return INVALID_HANDLE_VALUE;
}
DWORD ChosenFileType(HANDLE) { return gFileType; }

TEST(WindowsBackend, ArchiveOpenTellsAbsentFromFailed) {
  TWorkFolder work;
  WriteFile("image.dat", "x");
  const struct {
    DWORD error;
    TOpenResult result;
    int code;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, TOpenResult::kAbsent, 2},
      {ERROR_PATH_NOT_FOUND, TOpenResult::kAbsent, 3},
      {ERROR_ACCESS_DENIED, TOpenResult::kAbsent, 5},
      {ERROR_INVALID_NAME, TOpenResult::kAbsent, 123},
      {ERROR_SHARING_VIOLATION, TOpenResult::kFailed, 32},
      {ERROR_TOO_MANY_OPEN_FILES, TOpenResult::kFailed, 4},
      {ERROR_NOT_READY, TOpenResult::kFailed, 21},
      {ERROR_TOO_MANY_SEMAPHORES, TOpenResult::kFailed, 1100},  // 100 is "Read beyond end of file"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TCallsGuard guard;
    gCreateError = c.error;
    Win32Calls().createFile = FailingCreate;
    const TOpenedFile opened = OpenForReading("image.dat");
    EXPECT_EQ(opened.result, c.result);
    EXPECT_EQ(opened.code, c.code);
    EXPECT_FALSE(opened.file.IsOpen());
  }
  // A pipe or a device under the name is no archive (wine makes no FIFO).
  for (DWORD type : {DWORD{FILE_TYPE_PIPE}, DWORD{FILE_TYPE_CHAR}}) {
    TCallsGuard guard;
    gFileType = type;
    Win32Calls().getFileType = ChosenFileType;
    const TOpenedFile opened = OpenForReading("image.dat");
    EXPECT_EQ(opened.result, TOpenResult::kAbsent);
    EXPECT_EQ(opened.code, 2);
  }
  gFileType = FILE_TYPE_DISK;
}

TEST(WindowsBackend, ArchiveOpensSharedAndReadsAtOffsets) {
  TWorkFolder work;
  WriteFile("image.dat", "0123456789");
  TOpenedFile opened = OpenForReading("image.dat");
  ASSERT_EQ(opened.result, TOpenResult::kOpened);
  EXPECT_EQ(opened.code, 0);
  EXPECT_EQ(opened.size, 10);
  TFile& file = opened.file;
  // Others may still write and delete it while it is open.
  const HANDLE other = ::CreateFileW(L"image.dat", GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  ::CloseHandle(other);
  std::string out(4, '\0');
  std::size_t got = 0;
  EXPECT_EQ(ReadAt(file, std::as_writable_bytes(std::span(out)), 3, got), 0);
  EXPECT_EQ(out, "3456");
  EXPECT_EQ(ReadAt(file, std::as_writable_bytes(std::span(out)), 8, got), 0);
  EXPECT_EQ(got, 2U) << "the end of the file is no failure";
  EXPECT_EQ(ReadAt(file, std::as_writable_bytes(std::span(out)), 50, got), 0);
  EXPECT_EQ(got, 0U);
  EXPECT_EQ(Close(file), 0);
}

// Wine's files move everything in one call; a pipe or a network file may not.
BOOL HalfRead(HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* at) {
  return RealWin32Calls().readFile(file, buffer, size > 1 ? size / 2 : size, got, at);
}
BOOL HalfWrite(HANDLE file, const void* data, DWORD size, DWORD* put) {
  return RealWin32Calls().writeFile(file, data, size > 1 ? size / 2 : size, put);
}
int gWritesBeforeDiskFull = 0;
BOOL FillingWrite(HANDLE file, const void* data, DWORD size, DWORD* put) {
  if (gWritesBeforeDiskFull-- <= 0) {
    ::SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return HalfWrite(file, data, size, put);
}

TEST(WindowsBackend, ReadsAndWritesGoOnAfterShortTransfers) {
  TWorkFolder work;
  TCallsGuard guard;
  Win32Calls().readFile = HalfRead;
  Win32Calls().writeFile = HalfWrite;
  TOutputFile out;
  std::string why;
  ASSERT_TRUE(CreateOutput("out.bin", nullptr, out, why)) << why;
  const std::string data(1000, 'd');
  std::size_t put = 0;
  EXPECT_EQ(WriteAll(out.File(), std::as_bytes(std::span(data)), put), 0);
  EXPECT_EQ(put, data.size());
  EXPECT_EQ(FinishOutput(out, why), TFinishResult::kDone);
  TOpenedFile opened = OpenForReading("out.bin");
  ASSERT_EQ(opened.result, TOpenResult::kOpened);
  TFile& in = opened.file;
  std::string back(1000, '\0');
  std::size_t got = 0;
  EXPECT_EQ(ReadAt(in, std::as_writable_bytes(std::span(back)), 0, got), 0);
  EXPECT_EQ(got, back.size());
  EXPECT_EQ(back, data);

  // The disk fills after two short writes: the code says so, and what went
  // out is counted.
  gWritesBeforeDiskFull = 2;
  Win32Calls().writeFile = FillingWrite;
  TOutputFile full;
  ASSERT_TRUE(CreateOutput("full.bin", nullptr, full, why)) << why;
  EXPECT_EQ(WriteAll(full.File(), std::as_bytes(std::span(data)), put), 112);
  EXPECT_EQ(put, 750U);
  EXPECT_EQ(FinishOutput(full, why), TFinishResult::kDone);
  EXPECT_EQ(ReadFile("full.bin").size(), 750U);
}

// Wine cannot make a junction or a directory link (it shows a Unix link as
// the folder it leads to), so the attribute that marks one comes through the
// table: the handle of the folder named `gLinkName` reads as a reparse point.
std::wstring gLinkName;
HANDLE gLinkHandle = INVALID_HANDLE_VALUE;
DWORD OpenMarkingLink(HANDLE folder, const wchar_t* name, std::size_t length, DWORD access,
                      DWORD share, DWORD disposition, DWORD options, HANDLE* out) {
  const DWORD error =
      RealWin32Calls().openRelative(folder, name, length, access, share, disposition, options, out);
  if (error == 0 && std::wstring_view(name, length) == gLinkName) gLinkHandle = *out;
  return error;
}
BOOL InformationWithLink(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  const BOOL ok = RealWin32Calls().getFileInformation(file, info);
  if (ok && (gLinkHandle == file || gLinkName.empty())) {
    info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  return ok;
}

TEST(WindowsBackend, NoNamePassesThroughALinkOrJunction) {
  TWorkFolder work;
  fs::create_directories("sub/deeper");
  WriteFile("target.bmp", "old");
  TCallsGuard guard;
  Win32Calls().openRelative = OpenMarkingLink;
  Win32Calls().getFileInformation = InformationWithLink;
  for (const char* link : {"sub", "deeper"}) {
    gLinkName = std::wstring(link, link + std::strlen(link));
    for (const char* name : {"sub/deeper/a.bmp", "sub\\deeper\\a.bmp", "./sub/./deeper/a.bmp"}) {
      SCOPED_TRACE(name);
      gLinkHandle = INVALID_HANDLE_VALUE;
      TOutputFile file;
      std::string why;
      EXPECT_FALSE(CreateOutput(name, nullptr, file, why));
      EXPECT_EQ(why, kLeadsOut);
    }
  }
  EXPECT_TRUE(fs::is_empty("sub/deeper"));
  // A link as the target itself is opened, never followed, and refused
  // before it is emptied.
  gLinkName.clear();
  TOutputFile file;
  std::string why;
  EXPECT_FALSE(CreateOutput("target.bmp", nullptr, file, why));
  EXPECT_EQ(why, kLeadsOut);
  EXPECT_EQ(ReadFile("target.bmp"), "old");
}

// What a listing says the create will do is what it does: for each planted
// target the probe's reason is the create's.
TEST(WindowsBackend, TheProbeAgreesWithTheCreate) {
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* name;
  } cases[] = {
      {"a new file", [] {}, "new.bmp"},
      {"an existing file", [] { WriteFile("old.bmp", "old"); }, "old.bmp"},
      {"a folder at the name", [] { fs::create_directory("dir.bmp"); }, "dir.bmp"},
      {"a missing folder", [] {}, "missing/x.bmp"},
      {"a file as a folder", [] { WriteFile("f.txt", "f"); }, "f.txt/x.bmp"},
      {"the archive", [] {}, "image.dat"},
      {"a device", [] {}, "sub/nul.bmp"},
      {"a trailing dot", [] { fs::create_directory("sub"); }, "sub/a."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TWorkFolder work;
    WriteFile("image.dat", "archive");
    c.plant();
    TOpenedFile archive = OpenForReading("image.dat");
    ASSERT_EQ(archive.result, TOpenResult::kOpened);
    std::string probed;
    const TArchivePlace place = PlaceOfArchive("image.dat", archive.identity);
    const TOutputState state = ProbeOutput(c.name, &place, probed);
    TOutputFile file;
    std::string why;
    const bool created = CreateOutput(c.name, &place, file, why);
    EXPECT_EQ(created, state == TOutputState::kNew || state == TOutputState::kReplaces) << probed;
    if (!created) {
      EXPECT_EQ(probed, why);
    }
    AbandonOutput(file);
  }
}

// Folders made for a name are made one by one, each checked on its handle
// before the next is made in it: none is made through a junction.
TEST(WindowsBackend, FoldersAreMadeButNeverThroughALinkOrJunction) {
  TWorkFolder work;
  fs::create_directories("sub");
  TCallsGuard guard;
  Win32Calls().openRelative = OpenMarkingLink;
  Win32Calls().getFileInformation = InformationWithLink;
  std::string why;
  gLinkName = L"nothing";
  gLinkHandle = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(MakeFoldersFor("sub/new\\deeper/a.bmp", why)) << why;
  EXPECT_TRUE(fs::is_directory("sub/new/deeper"));
  EXPECT_FALSE(fs::exists("sub/new/deeper/a.bmp"));
  gLinkName = L"sub";
  gLinkHandle = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(MakeFoldersFor("sub/other/a.bmp", why));
  EXPECT_EQ(why, kLeadsOut);
  EXPECT_FALSE(fs::exists("sub/other"));
  EXPECT_FALSE(MakeFoldersFor("nul/a.bmp", why));
  EXPECT_EQ(why, "Device names are not allowed");
}

// The folders on the way are held by handle: one moved away and replaced
// (by a junction, on Windows; wine makes none, so by another folder) after
// the walk opened it still receives the file, and the folder now under its
// name receives nothing.
DWORD OpenThenSwap(HANDLE folder, const wchar_t* name, std::size_t length, DWORD access,
                   DWORD share, DWORD disposition, DWORD options, HANDLE* out) {
  const DWORD error =
      RealWin32Calls().openRelative(folder, name, length, access, share, disposition, options, out);
  if (error == 0 && std::wstring_view(name, length) == L"sub") {
    fs::rename("sub", "moved");
    fs::create_directory("sub");
  }
  return error;
}

TEST(WindowsBackend, AFolderSwappedBehindTheWalkCannotRedirectTheFile) {
  TWorkFolder work;
  fs::create_directory("sub");
  TCallsGuard guard;
  Win32Calls().openRelative = OpenThenSwap;
  TOutputFile file;
  std::string why;
  ASSERT_TRUE(CreateOutput("sub/a.bmp", nullptr, file, why)) << why;
  EXPECT_EQ(FinishOutput(file, why), TFinishResult::kDone);
  EXPECT_TRUE(fs::exists("moved/a.bmp"));
  EXPECT_TRUE(fs::is_empty("sub"));
}

// A read-only file: Windows refuses to open it for writing. Wine running as
// root opens it all the same, so the refusal comes through the table.
DWORD ReadOnlyExisting(HANDLE folder, const wchar_t* name, std::size_t length, DWORD access,
                       DWORD share, DWORD disposition, DWORD options, HANDLE* out) {
  if (disposition == FILE_OPEN && (access & GENERIC_WRITE) != 0) {
    *out = INVALID_HANDLE_VALUE;
    return ERROR_ACCESS_DENIED;
  }
  return RealWin32Calls().openRelative(folder, name, length, access, share, disposition, options,
                                       out);
}

BOOL FailingTruncate(HANDLE) {
  ::SetLastError(ERROR_WRITE_PROTECT);
  return FALSE;
}

// A folder that takes no new file (wine as root creates one anyway).
DWORD NoNewFileBeside(HANDLE folder, const wchar_t* name, std::size_t length, DWORD access,
                      DWORD share, DWORD disposition, DWORD options, HANDLE* out) {
  if (disposition == FILE_CREATE && std::wstring_view(name, length).starts_with(L".imgunpack-")) {
    *out = INVALID_HANDLE_VALUE;
    return ERROR_ACCESS_DENIED;
  }
  return RealWin32Calls().openRelative(folder, name, length, access, share, disposition, options,
                                       out);
}

std::vector<std::string> Folder() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("."))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void Put(TOutputFile& file, const std::string& data) {
  std::size_t put = 0;
  EXPECT_EQ(WriteAll(file.File(), std::as_bytes(std::span(data)), put), 0);
}

TEST(WindowsBackend, AnExistingOutputIsReplacedWholeOrLeftAsItWas) {
  TWorkFolder work;
  WriteFile("image.dat", "archive bytes");
  WriteFile("old.bmp", "old contents");
  fs::create_directory("folder");
  TOpenedFile archive = OpenForReading("image.dat");
  ASSERT_EQ(archive.result, TOpenResult::kOpened);
  const TArchivePlace identity = PlaceOfArchive("image.dat", archive.identity);

  std::string why;
  {
    // Found to be the archive, though the archive is held open meanwhile.
    TOutputFile file;
    EXPECT_FALSE(CreateOutput("image.dat", &identity, file, why));
    EXPECT_EQ(why, kIsTheArchive);
    EXPECT_FALSE(CreateOutput(".\\image.dat", &identity, file, why));
    EXPECT_EQ(why, kIsTheArchive);
    EXPECT_EQ(ReadFile("image.dat"), "archive bytes");
    EXPECT_FALSE(CreateOutput("folder", nullptr, file, why));
    EXPECT_FALSE(why.empty());
  }
  {
    // Another file at the archive's name, as when a new archive was renamed
    // over it meanwhile: refused by its name, spelt in any case. The same
    // name in another folder is another file.
    const TArchivePlace renamedOver = PlaceOfArchive("image.dat", {identity.file.volume, 1});
    for (const char* name : {"image.dat", "IMAGE.DAT", ".\\Image.Dat"}) {
      SCOPED_TRACE(name);
      TOutputFile file;
      EXPECT_FALSE(CreateOutput(name, &renamedOver, file, why));
      EXPECT_EQ(why, kIsTheArchive);
    }
    EXPECT_EQ(ReadFile("image.dat"), "archive bytes");
    TOutputFile file;
    EXPECT_TRUE(CreateOutput("folder\\IMAGE.DAT", &renamedOver, file, why)) << why;
  }
  ASSERT_EQ(Close(archive.file), 0);
  {
    TCallsGuard guard;
    Win32Calls().openRelative = ReadOnlyExisting;
    TOutputFile file;
    EXPECT_FALSE(CreateOutput("old.bmp", nullptr, file, why));
    EXPECT_EQ(why.substr(0, 13), "Access denied");
    EXPECT_EQ(ReadFile("old.bmp"), "old contents");
  }
  {
    // Written beside, and the old file as it was until the new one is whole.
    TOutputFile file;
    ASSERT_TRUE(CreateOutput("old.bmp", nullptr, file, why)) << why;
    EXPECT_TRUE(file.Replaces());
    Put(file, "new contents");
    EXPECT_EQ(ReadFile("old.bmp"), "old contents");
    const std::vector<std::string> during = Folder();
    ASSERT_EQ(during.size(), 4U);
    EXPECT_TRUE(during[0].starts_with(".imgunpack-")) << during[0];
    // Nobody else may open the new file while it is being written.
    EXPECT_EQ(::CreateFileW(fs::path(during[0]).wstring().c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(FinishOutput(file, why), TFinishResult::kDone) << why;
    EXPECT_EQ(ReadFile("old.bmp"), "new contents");
  }
  {
    // Given up: the new file goes, the old one stays.
    TOutputFile file;
    ASSERT_TRUE(CreateOutput("old.bmp", nullptr, file, why)) << why;
    Put(file, "half");
    AbandonOutput(file);
    EXPECT_EQ(ReadFile("old.bmp"), "new contents");
  }
  {
    // Destroyed unfinished, as when a failure unwinds past it: the same.
    TOutputFile file;
    ASSERT_TRUE(CreateOutput("old.bmp", nullptr, file, why)) << why;
    Put(file, "half");
  }
  EXPECT_EQ(ReadFile("old.bmp"), "new contents");
  EXPECT_EQ(Folder(), (std::vector<std::string>{"folder", "image.dat", "old.bmp"}));
  {
    // A folder that takes no new file: the file itself is emptied and
    // written in place; if the disk refuses that too, nothing changes.
    TCallsGuard guard;
    Win32Calls().openRelative = NoNewFileBeside;
    Win32Calls().setEndOfFile = FailingTruncate;
    TOutputFile file;
    EXPECT_FALSE(CreateOutput("old.bmp", nullptr, file, why));
    EXPECT_EQ(ReadFile("old.bmp"), "new contents");
    Win32Calls().setEndOfFile = RealWin32Calls().setEndOfFile;
    ASSERT_TRUE(CreateOutput("old.bmp", nullptr, file, why)) << why;
    EXPECT_FALSE(file.Replaces());
    Put(file, "in place");
    EXPECT_EQ(FinishOutput(file, why), TFinishResult::kDone);
    EXPECT_EQ(ReadFile("old.bmp"), "in place");
  }
  EXPECT_EQ(Folder(), (std::vector<std::string>{"folder", "image.dat", "old.bmp"}));
}

// The names the new files beside were moved onto, as the move was asked.
std::vector<std::wstring> gMovedOnto;
DWORD RecordedMove(HANDLE file, HANDLE folder, const wchar_t* name, std::size_t length,
                   bool replace) {
  gMovedOnto.emplace_back(name, length);
  return RealWin32Calls().renameRelative(file, folder, name, length, replace);
}
// What GetFinalPathNameByHandleW says instead, for the cases wine cannot make.
DWORD gFinalPathError = 0;
const wchar_t* gFinalPath = nullptr;
DWORD ChosenFinalPath(HANDLE file, wchar_t* path, DWORD size, DWORD flags) {
  if (gFinalPath == nullptr) {
    ::SetLastError(gFinalPathError);
    return gFinalPathError != 0 ? 0 : RealWin32Calls().finalPathName(file, path, size, flags);
  }
  const std::wstring_view chosen(gFinalPath);
  if (chosen.size() >= size) return static_cast<DWORD>(chosen.size() + 1);
  std::copy(chosen.begin(), chosen.end(), path);
  path[chosen.size()] = L'\0';
  return static_cast<DWORD>(chosen.size());
}

// Names that differ only in case are one file here: the new file takes the
// old one's place under the spelling the folder has (as a write in place
// leaves it), asked of the file's own handle; where that cannot be told, or
// is no other case of the name (a short name, a link's other name), the
// name as given.
TEST(WindowsBackend, AReplacementKeepsTheSpellingTheFolderHas) {
  TWorkFolder work;
  fs::create_directory("Sub");
  const std::wstring longPath = L"\\" + std::wstring(400, L'd') + L"\\PIC.bmp";
  const struct {
    const char* what;
    const char* name;
    DWORD finalPathError;
    const wchar_t* finalPath;  // nullptr: the real answer
    const wchar_t* movedOnto;
  } cases[] = {
      {"another case of the name", "pic.BMP", 0, nullptr, L"Pic.bmp"},
      {"in a folder, spelt otherwise too", "SUB\\PIC.BMP", 0, nullptr, L"Pic.bmp"},
      {"the name as the folder spells it", "Pic.bmp", 0, nullptr, L"Pic.bmp"},
      {"the folder's spelling cannot be told", "pic.BMP", ERROR_ACCESS_DENIED, nullptr, L"pic.BMP"},
      {"a path longer than the first guess", "pic.BMP", 0, longPath.c_str(), L"PIC.bmp"},
      {"a short name or a link's other name: not this name's spelling", "pic.BMP", 0,
       L"\\other\\PICTUR~1.BMP", L"pic.BMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("Pic.bmp", "old contents");
    WriteFile("Sub\\Pic.bmp", "old contents");
    TCallsGuard guard;
    gMovedOnto.clear();
    gFinalPathError = c.finalPathError;
    gFinalPath = c.finalPath;
    Win32Calls().renameRelative = RecordedMove;
    Win32Calls().finalPathName = ChosenFinalPath;
    std::string why;
    TOutputFile file;
    ASSERT_TRUE(CreateOutput(c.name, nullptr, file, why)) << why;
    ASSERT_TRUE(file.Replaces());
    Put(file, "new contents");
    EXPECT_EQ(FinishOutput(file, why), TFinishResult::kDone) << why;
    EXPECT_EQ(gMovedOnto, std::vector<std::wstring>{c.movedOnto});
    EXPECT_EQ(ReadFile(std::string(c.name)), "new contents");
  }
  gFinalPath = nullptr;
  gFinalPathError = 0;
  EXPECT_EQ(Folder(), (std::vector<std::string>{"Pic.bmp", "Sub"}));
}

TEST(WindowsBackend, FullPathsLongerThanMaxPath) {
  TWorkFolder work;
  std::string name;
  for (int level = 0; level < 6; ++level) {
    name += std::string(50, static_cast<char>('a' + level)) + "\\";
    const std::wstring full = L"\\\\?\\" + (work.Path() / fs::path(name)).wstring();
    ASSERT_TRUE(::CreateDirectoryW(full.c_str(), nullptr) ||
                ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  name += "deep.bmp";
  ASSERT_GT(FullPath(name).size(), static_cast<std::size_t>(MAX_PATH));
  TOutputFile file;
  std::string why;
  ASSERT_TRUE(CreateOutput(name, nullptr, file, why)) << why;
  const std::string data = "BM";
  std::size_t put = 0;
  EXPECT_EQ(WriteAll(file.File(), std::as_bytes(std::span(data)), put), 0);
  EXPECT_EQ(FinishOutput(file, why), TFinishResult::kDone);
  // Replaced whole, deep as it is: the move is relative to the folder's handle.
  TOutputFile again;
  ASSERT_TRUE(CreateOutput(name, nullptr, again, why)) << why;
  EXPECT_TRUE(again.Replaces());
  EXPECT_EQ(FinishOutput(again, why), TFinishResult::kDone) << why;
  EXPECT_EQ(FullPath("x.bmp"), (work.Path() / "x.bmp").string());
}

// A failed call carries the error it met from the backend to the words:
// each error keeps its own words (wine's), whatever code it has.
TEST(WindowsBackend, EachErrorKeepsItsCodeAndItsOwnWords) {
  using testing::TWin32Call;
  using testing::TWin32Fault;
  using testing::TWin32FaultSeam;
  const struct {
    TWin32Call call;
    DWORD error;
    TIoCode code;
    const char* words;
  } cases[] = {
      {TWin32Call::createFile, ERROR_FILENAME_EXCED_RANGE, 206, "File name is too long"},
      {TWin32Call::createFile, ERROR_INVALID_NAME, 123, "Invalid name"},
      {TWin32Call::createFile, ERROR_WRITE_PROTECT, 19, "Write protected"},
      {TWin32Call::createFile, ERROR_ACCESS_DENIED, kIoAccessDenied, "Access denied"},
      {TWin32Call::createFile, ERROR_SHARING_VIOLATION, 32, "Sharing violation"},
      {TWin32Call::createFile, ERROR_TOO_MANY_OPEN_FILES, kIoTooManyOpenFiles,
       "Too many open files"},
      {TWin32Call::createFile, ERROR_FILE_NOT_FOUND, kIoFileNotFound, "File not found"},
      {TWin32Call::createFile, ERROR_PATH_NOT_FOUND, kIoInvalidFilename, "Path not found"},
      {TWin32Call::readFile, ERROR_DISK_FULL, 112, "Disk full"},
      {TWin32Call::readFile, ERROR_NOT_ENOUGH_QUOTA, 1816, "Not enough quota"},
      {TWin32Call::readFile, ERROR_CRC, 23, "CRC error"},
      {TWin32Call::readFile, ERROR_NOT_READY, 21, "Not ready"},
  };
  TWorkFolder work;
  WriteFile("image.dat", "some bytes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TIoError failed;
    {
      TWin32FaultSeam seam(TWin32Fault{c.call, 1, c.error});
      TOpenedFile opened = OpenForReading("image.dat");
      failed = opened.code;
      if (c.call == TWin32Call::readFile) {
        ASSERT_EQ(opened.result, TOpenResult::kOpened);
        std::byte out[4];
        std::size_t got = 0;
        failed = ReadAt(opened.file, out, 0, got);
      }
      EXPECT_TRUE(TWin32FaultSeam::Fired());
    }
    EXPECT_EQ(failed.code, c.code);
    EXPECT_EQ(failed.host, THostError{c.error});
    EXPECT_EQ(DescribeIoError(failed), c.words);
  }
}

TEST(WindowsBackend, CodesAndCharacterSets) {
  const struct {
    DWORD error;
    int code;
  } cases[] = {{0, 0},     {2, 2},     {3, 3},      {4, 4},     {5, 5},      {32, 32},
               {112, 112}, {233, 233}, {100, 1100}, {101, 101}, {105, 1105}, {106, 106}};
  for (const auto& c : cases) EXPECT_EQ(IoCodeFromWin32(c.error), c.code) << c.error;
  // The report's ANSI text in the console's OEM page: 1252 and 437 here.
  ASSERT_EQ(::GetACP(), 1252U);
  ASSERT_EQ(::GetOEMCP(), 437U);
  EXPECT_EQ(ToConsoleCharacterSet("plain"), "plain");
  EXPECT_EQ(ToConsoleCharacterSet("caf\xe9 \xfc"), "caf\x82 \x81");
  EXPECT_FALSE(DescribeOutOfMemory().empty());
  EXPECT_EQ(ExecutableName(), "imgunpack_windows_tests.exe");
}

}  // namespace
}  // namespace imgunpack::platform
