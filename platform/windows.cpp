// The Windows backend: handles, GetLastError(), UTF-16 names.
//
// Stored names are text in the ANSI code page, turned into UTF-16 for every
// call. An output is reached one folder at a time from a handle of the
// working directory, each folder checked on its own handle and the file
// created relative to the last one, so no path is resolved afresh by the
// system and full paths longer than MAX_PATH work.
#include "platform/windows.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "names/name_parts.h"
#include "names/windows_names.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace imgunpack::platform {
namespace {

// One call moves at most a DWORD; a round gigabyte keeps clear of its edge.
constexpr std::size_t kMaxTransfer = 1U << 30;

HANDLE Handle(const TFile& file) { return reinterpret_cast<HANDLE>(THostAccess::Handle(file)); }
TFile Adopted(HANDLE handle) { return THostAccess::Adopt(reinterpret_cast<std::intptr_t>(handle)); }
std::intptr_t Raw(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

std::wstring Widen(std::string_view text, UINT codePage) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide, UINT codePage) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

// The system's text for an error, in the ANSI code page, as it gives it.
std::string DescribeError(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string description;
  if (n > 0 && text != nullptr) description = Narrow(std::wstring_view(text, n), CP_ACP);
  if (text != nullptr) ::LocalFree(text);
  if (description.empty()) description = "Error " + std::to_string(error);
  return description;
}

std::wstring FullWidePath(const std::wstring& name) {
  if (name.empty()) return {};
  const DWORD need = Win32Calls().getFullPathName(name.c_str(), 0, nullptr);
  if (need == 0) return {};
  std::wstring full(need, L'\0');
  const DWORD n = Win32Calls().getFullPathName(name.c_str(), need, full.data());
  if (n == 0 || n >= need) return {};
  full.resize(n);
  return full;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes a handle when it goes out of scope.
class THandleHolder {
 public:
  explicit THandleHolder(HANDLE handle) : handle_(handle) {}
  ~THandleHolder() { Reset(INVALID_HANDLE_VALUE); }
  THandleHolder(const THandleHolder&) = delete;
  THandleHolder& operator=(const THandleHolder&) = delete;
  HANDLE Get() const { return handle_; }
  void Release() { handle_ = INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle) {
    if (handle_ != INVALID_HANDLE_VALUE) (void)Win32Calls().closeHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// The components of a relative name to walk: an empty one or a "." is the
// folder it is in.
std::vector<std::u16string_view> ComponentsToWalk(std::u16string_view relative) {
  std::vector<std::u16string_view> components;
  ForEachNameComponent(relative, [&components](std::u16string_view part) {
    if (!part.empty() && part != u".") components.push_back(part);
  });
  return components;
}

// Opens the folders of `components` but the last one after the other, each
// relative to the handle of the one before, starting from the working
// directory, and checks each on its handle: a folder that is a link or a
// junction (a reparse point) could lead anywhere and is refused. Held open,
// a folder cannot be swapped for a link behind the walk. On failure `why`
// says why.
bool OpenFolderOnTheWay(const std::vector<std::u16string_view>& components, THandleHolder& folder,
                        std::string& why, const wchar_t* start = L".",
                        bool* folderMissing = nullptr) {
  const HANDLE top = Win32Calls().createFile(start, FILE_TRAVERSE | SYNCHRONIZE, kShareAll,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (top == INVALID_HANDLE_VALUE) {
    why = DescribeError(::GetLastError());
    return false;
  }
  folder.Reset(top);
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    const std::u16string_view part = components[k];
    HANDLE next = INVALID_HANDLE_VALUE;
    DWORD error = Win32Calls().openRelative(
        folder.Get(), reinterpret_cast<const wchar_t*>(part.data()), part.size(),
        FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN,
        FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &next);
    // A folder on the way that is missing, or is a file, is a path that
    // cannot be found, as the system says of a path it resolves itself.
    if (error == ERROR_FILE_NOT_FOUND) {
      error = ERROR_PATH_NOT_FOUND;
      if (folderMissing != nullptr) *folderMissing = true;
    }
    if (error == ERROR_DIRECTORY) error = ERROR_PATH_NOT_FOUND;
    if (error != 0) {
      why = DescribeError(error);
      return false;
    }
    folder.Reset(next);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!Win32Calls().getFileInformation(next, &info)) {
      why = DescribeError(::GetLastError());
      return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      why = kLeadsOut;
      return false;
    }
  }
  return true;
}

HANDLE StandardHandle(DWORD which) {
  const HANDLE handle = Win32Calls().getStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool gStandardOutputMissing = false;

}  // namespace

int IoCodeFromWin32(DWORD error) {
  // 2, 3, 4 and 5 already mean file not found, path not found, too many open
  // files and access denied here.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return kIoFileNotFound;
    case ERROR_PATH_NOT_FOUND:
      return kIoInvalidFilename;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kIoTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
      return kIoAccessDenied;
    default:
      return IoCodeOfUnmappedHostError(static_cast<int>(error));
  }
}

// ---- What the shared rules ask ----------------------------------------------

namespace host {

TIoCode IoCode(THostError error) { return IoCodeFromWin32(static_cast<DWORD>(error)); }
std::string Describe(THostError error) { return DescribeError(static_cast<DWORD>(error)); }
THostError DiskFull() { return ERROR_DISK_FULL; }
// Windows' own errors 2 to 5 are this system's codes of those numbers.
THostError ErrorOfCode(TIoCode code) {
  return static_cast<THostError>(code >= 1000 ? code - 1000 : code);
}

THostError OpenExisting(std::string_view name, TFile& file) {
  const std::wstring wide = Widen(name, CP_ACP);
  // Others may go on reading, writing and even deleting it meanwhile.
  const HANDLE handle = Win32Calls().createFile(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  file = Adopted(handle);
  return 0;
}

bool MeansAbsent(THostError error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
      return true;
    default:
      return false;
  }
}

THostError DescribeFile(const TFile& file, TFileFacts& facts) {
  // A pipe, a console or a printer is no file on a disk.
  if (Win32Calls().getFileType(Handle(file)) != FILE_TYPE_DISK) {
    facts.kind = TFileKind::kOther;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Win32Calls().getFileInformation(Handle(file), &info)) return ::GetLastError();
  facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? TFileKind::kLink
               : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? TFileKind::kDirectory
                                                                           : TFileKind::kRegular;
  facts.size =
      static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  facts.mode = info.dwFileAttributes;
  facts.links = info.nNumberOfLinks;
  facts.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  facts.identity = {info.dwVolumeSerialNumber,
                    (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return 0;
}

THostError ReadOnce(const TFile& file, std::span<std::byte> out, std::int64_t offset,
                    std::size_t& got) {
  got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min(out.size(), kMaxTransfer));
  if (!Win32Calls().readFile(Handle(file), out.data(), want, &n, &at)) {
    const DWORD error = ::GetLastError();
    // A read that starts at or past the end says so; it is the end, not a failure.
    return error == ERROR_HANDLE_EOF ? 0 : error;
  }
  got = n;
  return 0;
}

THostError WriteOnce(std::intptr_t handle, std::span<const std::byte> data, std::size_t& put) {
  put = 0;
  const auto want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
  DWORD n = 0;
  if (!Win32Calls().writeFile(reinterpret_cast<HANDLE>(handle), data.data(), want, &n))
    return ::GetLastError();
  put = n;
  return 0;
}

THostError CloseHandle(std::intptr_t handle) {
  return Win32Calls().closeHandle(reinterpret_cast<HANDLE>(handle)) ? 0 : ::GetLastError();
}

THostError Truncate(const TFile& file) {
  // Opened at offset 0, so this empties it.
  return Win32Calls().setEndOfFile(Handle(file)) ? 0 : ::GetLastError();
}

bool OpenOutput(std::string_view name, TFile& file, bool& existed, TFile& place, std::string& leaf,
                std::string& why) {
  existed = false;
  const std::wstring wide = Widen(name, CP_ACP);
  if (wide.empty()) {
    why = DescribeError(name.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return false;
  }
  const std::u16string_view relative(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
  if (std::string refusal = RefuseWindowsName(relative); !refusal.empty()) {
    why = std::move(refusal);
    return false;
  }
  // The components to walk: an empty one or a "." on the way is the folder
  // it is in. The rules every host shares leave a file name last.
  const std::vector<std::u16string_view> components = ComponentsToWalk(relative);
  if (components.empty() || IsNameSeparator(relative.back())) {
    why = DescribeError(ERROR_INVALID_NAME);
    return false;
  }
  THandleHolder folder(INVALID_HANDLE_VALUE);
  if (!OpenFolderOnTheWay(components, folder, why)) return false;
  // The file itself, relative to the last folder's handle: read and write,
  // shared with no one while it is open. A link or junction at the name is
  // opened itself, never followed, and refused by the checks on an existing
  // file; a folder at the name is refused here.
  const std::u16string_view last = components.back();
  // An existing file is opened to be checked, sharing with every other
  // opener: the archive, held open since the scan, may be the file itself,
  // and must be found to be so rather than fail as in use.
  const auto open = [&](DWORD disposition, HANDLE& handle) {
    return Win32Calls().openRelative(
        folder.Get(), reinterpret_cast<const wchar_t*>(last.data()), last.size(),
        GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, disposition == FILE_OPEN ? kShareAll : 0,
        disposition,
        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  };
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = open(FILE_CREATE, handle);
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
    existed = true;
    error = open(FILE_OPEN, handle);
  }
  if (error != 0) {
    why = DescribeError(error);
    return false;
  }
  file = Adopted(handle);
  if (existed) {
    // The folder's handle is kept for the new file beside it and the move.
    place = Adopted(folder.Get());
    folder.Release();
    leaf = Narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(last.data()), last.size()),
                  CP_UTF8);
  }
  return true;
}

}  // namespace host

namespace {

// The new file beside an output that a console event (Ctrl-C, Ctrl-Break,
// the window closed) removes: the handler runs on a thread of its own and
// marks the file to be deleted through this handle, which has the right to,
// and the system removes it when the process ends. Published with one store.
std::atomic<HANDLE> gBeside{nullptr};

// Marks the file to be removed when its last handle goes.
bool MarkForRemoval(HANDLE file) {
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  return Win32Calls().setFileInformation(file, FileDispositionInfo, &remove, sizeof remove) != 0;
}

BOOL WINAPI RemoveBesideAndEnd(DWORD) {
  if (const HANDLE beside = gBeside.load(); beside != nullptr) (void)MarkForRemoval(beside);
  return FALSE;  // the next handler, the system's own, ends the process
}

void PublishBeside(HANDLE beside) {
  static const bool installed = ::SetConsoleCtrlHandler(RemoveBesideAndEnd, TRUE) != 0;
  (void)installed;
  gBeside.store(beside);
}

// The attributes a new file takes from the one whose place it takes; the
// others (read-only, a link, compression) are the system's or never reach here.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

namespace host {

THostError CreateBeside(const TFile& folder, std::string_view temporary, const TFileFacts* old,
                        TFile& file) {
  const std::wstring name = Widen(temporary, CP_ACP);
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Exclusive, and with the right to be deleted or renamed by its handle.
  const DWORD error = Win32Calls().openRelative(
      Handle(folder), name.c_str(), name.size(),
      GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, 0, FILE_CREATE,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  if (error != 0) return error;
  PublishBeside(handle);
  const DWORD attributes = old != nullptr ? old->mode & kKeptAttributes : 0;
  if ((attributes & ~FILE_ATTRIBUTE_ARCHIVE) != 0) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    if (!Win32Calls().setFileInformation(handle, FileBasicInfo, &basic, sizeof basic)) {
      const DWORD failed = ::GetLastError();
      (void)MarkForRemoval(handle);
      gBeside.store(nullptr);
      (void)Win32Calls().closeHandle(handle);
      return failed;
    }
  }
  file = Adopted(handle);
  return 0;
}

bool OpenPlaceOf(std::string_view path, TFile& folder, std::string& leaf, bool& existed,
                 TFileFacts& facts, std::string& why) {
  const std::wstring wide = Widen(path, CP_ACP);
  const auto separator = wide.find_last_of(L"\\/");
  const std::wstring name = separator == std::wstring::npos ? wide : wide.substr(separator + 1);
  // "C:x" names x in the current folder of drive C.
  const std::wstring dir = separator != std::wstring::npos       ? wide.substr(0, separator + 1)
                           : wide.size() >= 2 && wide[1] == L':' ? wide.substr(0, 2)
                                                                 : std::wstring(L".");
  if (name.empty() || name == L"." || name == L".." || (dir.size() == 2 && dir[1] == L':')) {
    why = DescribeError(ERROR_INVALID_NAME);
    return false;
  }
  const HANDLE handle = Win32Calls().createFile(dir.c_str(), FILE_TRAVERSE | SYNCHRONIZE, kShareAll,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) {
    why = DescribeError(::GetLastError());
    return false;
  }
  folder = Adopted(handle);
  leaf = Narrow(name, CP_UTF8);
  HANDLE existing = INVALID_HANDLE_VALUE;
  existed = false;
  if (Win32Calls().openRelative(
          handle, name.c_str(), name.size(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
          FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &existing) == 0) {
    const TFile opened = Adopted(existing);
    existed = DescribeFile(opened, facts) == 0 && facts.kind == TFileKind::kRegular;
  }
  return true;
}

THostError SyncFile(const TFile& file) {
  return Win32Calls().flushFileBuffers(Handle(file)) ? 0 : ::GetLastError();
}

// A folder's names are durable once the system has them; Windows flushes no
// folder by handle.
THostError SyncFolder(const TFile&) { return 0; }

bool MeansNameTaken(THostError error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

bool MeansFolderRefuses(THostError error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

THostError PutInPlace(const TFile& folder, std::string_view, std::string_view leaf, TFile& file,
                      bool replace, bool patient, bool& closeFailed) {
  closeFailed = false;
  // Renamed by its own handle, relative to the folder's, over the existing
  // file: one step, with no path resolved afresh. (ReplaceFileW is not one
  // step under wine.) Then closed. Windows moves nothing over a file that
  // another program holds open (wine has no rename of POSIX semantics): a
  // patient move waits a few seconds for it to let go.
  const std::wstring to = Widen(leaf, CP_UTF8);
  for (int attempt = 0;; ++attempt) {
    const DWORD error =
        Win32Calls().renameRelative(Handle(file), Handle(folder), to.c_str(), to.size(), replace);
    if (error == 0) break;
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!patient || !held) return error;
    if (attempt == 30) return ERROR_SHARING_VIOLATION;
    ::Sleep(100);
  }
  gBeside.store(nullptr);
  if (const THostError error = CloseHandle(THostAccess::Release(file)); error != 0) {
    closeFailed = true;
    return error;
  }
  return 0;
}

bool MeansHeldByAnother(THostError error) { return error == ERROR_SHARING_VIOLATION; }

// A new file here is opened for exclusive access: no other process can open
// it, let alone delete it, while this one runs.
void HoldAsLive(const TFile&) {}

void RemoveBeside(const TFile&, std::string_view, TFile& file) {
  if (file.IsOpen()) (void)MarkForRemoval(Handle(file));
  gBeside.store(nullptr);
  file = TFile{};
}

}  // namespace host

bool OpenForReadingBeneath(std::string_view folder, std::string_view name, TOpenedFile& opened,
                           std::string& why) {
  const std::wstring wide = Widen(name, CP_ACP);
  const std::wstring top = folder.empty() ? std::wstring(L".") : Widen(folder, CP_ACP);
  const std::u16string_view relative(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
  const std::vector<std::u16string_view> components = ComponentsToWalk(relative);
  if (components.empty() || top.empty()) {
    why = DescribeError(ERROR_INVALID_NAME);
    return false;
  }
  THandleHolder dir(INVALID_HANDLE_VALUE);
  if (!OpenFolderOnTheWay(components, dir, why, top.c_str())) return false;
  const std::u16string_view last = components.back();
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = Win32Calls().openRelative(
      dir.Get(), reinterpret_cast<const wchar_t*>(last.data()), last.size(),
      GENERIC_READ | SYNCHRONIZE, kShareAll, FILE_OPEN,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  if (error != 0) {
    why = DescribeError(error);
    return false;
  }
  opened.file = Adopted(handle);
  host::TFileFacts facts;
  if (const THostError failed = host::DescribeFile(opened.file, facts); failed != 0) {
    why = DescribeError(static_cast<DWORD>(failed));
    return false;
  }
  if (why = RefusalOfExisting(facts, nullptr); !why.empty()) return false;
  opened.result = TOpenResult::kOpened;
  opened.size = facts.size;
  opened.identity = facts.identity;
  return true;
}

std::string RefuseHostName(std::string_view name) {
  const std::wstring wide = Widen(name, CP_ACP);
  return RefuseWindowsName(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

namespace host {

TLook LookAtOutput(std::string_view name, TFile& file, std::string& why) {
  const std::wstring wide = Widen(name, CP_ACP);
  if (wide.empty()) {
    why = DescribeError(name.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return TLook::kRefused;
  }
  const std::u16string_view relative(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
  if (std::string refusal = RefuseWindowsName(relative); !refusal.empty()) {
    why = std::move(refusal);
    return TLook::kRefused;
  }
  const std::vector<std::u16string_view> components = ComponentsToWalk(relative);
  if (components.empty()) {
    why = DescribeError(ERROR_INVALID_NAME);
    return TLook::kRefused;
  }
  THandleHolder folder(INVALID_HANDLE_VALUE);
  bool folderMissing = false;
  if (!OpenFolderOnTheWay(components, folder, why, L".", &folderMissing)) {
    return folderMissing ? TLook::kFolderMissing : TLook::kRefused;
  }
  const std::u16string_view last = components.back();
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = Win32Calls().openRelative(
      folder.Get(), reinterpret_cast<const wchar_t*>(last.data()), last.size(),
      FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  if (error == ERROR_FILE_NOT_FOUND) return TLook::kMissing;
  if (error != 0) {
    why = DescribeError(error);
    return TLook::kRefused;
  }
  file = Adopted(handle);
  return TLook::kFound;
}

// A link or junction at the name could lead anywhere; a folder is what the
// create's open of a file refuses, in its words.
std::string RefuseKindAtName(TFileKind kind) {
  return kind == TFileKind::kLink ? std::string(kLeadsOut) : DescribeError(ERROR_ACCESS_DENIED);
}

}  // namespace host

bool MakeFoldersFor(std::string_view name, std::string& why) {
  const std::wstring wide = Widen(name, CP_ACP);
  const std::u16string_view relative(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
  if (std::string refusal = RefuseWindowsName(relative); !refusal.empty()) {
    why = std::move(refusal);
    return false;
  }
  // Each folder on the way relative to the handle of the one before, made
  // where missing, and checked on its handle as the walk to an output checks
  // it: a link or junction could lead anywhere and is refused before
  // anything is made through it.
  const std::vector<std::u16string_view> components = ComponentsToWalk(relative);
  THandleHolder folder(Win32Calls().createFile(L".", FILE_TRAVERSE | SYNCHRONIZE, kShareAll,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (folder.Get() == INVALID_HANDLE_VALUE) {
    why = DescribeError(::GetLastError());
    return false;
  }
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    const std::u16string_view part = components[k];
    HANDLE next = INVALID_HANDLE_VALUE;
    const DWORD error = Win32Calls().openRelative(
        folder.Get(), reinterpret_cast<const wchar_t*>(part.data()), part.size(),
        FILE_TRAVERSE | FILE_READ_ATTRIBUTES | FILE_ADD_SUBDIRECTORY | FILE_ADD_FILE | SYNCHRONIZE,
        kShareAll, FILE_OPEN_IF,
        FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &next);
    if (error != 0) {
      why = DescribeError(error == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : error);
      return false;
    }
    folder.Reset(next);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!Win32Calls().getFileInformation(next, &info)) {
      why = DescribeError(::GetLastError());
      return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      why = kLeadsOut;
      return false;
    }
  }
  return true;
}

bool ChangeWorkingDirectory(std::string_view path, std::string& why) {
  const std::wstring wide = Widen(path, CP_ACP);
  if (wide.empty()) {
    why = DescribeError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return false;
  }
  if (Win32Calls().setCurrentDirectory(wide.c_str())) return true;
  why = DescribeError(::GetLastError());
  return false;
}

// ---- A file of the user's choosing, replaced whole --------------------------

void RemoveLeftoversBeside(std::string_view path, std::string_view prefix) {
  const std::wstring wide = Widen(path, CP_ACP);
  const auto separator = wide.find_last_of(L"\\/");
  const std::wstring dir =
      separator == std::wstring::npos ? std::wstring() : wide.substr(0, separator + 1);
  const std::wstring pattern = dir + Widen(prefix, CP_ACP) + L"*";
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // A running process holds its new file open for exclusive access, so
    // the delete fails on it; one that no process holds is a leftover.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      (void)::DeleteFileW((dir + found.cFileName).c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// Windows' links are rare and reparse points besides; the path is taken as
// it is.
std::string FollowLinks(std::string_view path) { return std::string(path); }

bool MayWrite(std::string_view path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path, CP_ACP).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // A folder's read-only mark means nothing of the kind on Windows.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
         (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

TUpdateLock::~TUpdateLock() {
  if (handle_ != -1) {
    const auto mutex = reinterpret_cast<HANDLE>(handle_);
    (void)::ReleaseMutex(mutex);
    (void)Win32Calls().closeHandle(mutex);
  }
}

bool LockForUpdate(std::string_view path, TUpdateLock& lock, void (*onWait)(std::string_view),
                   std::string& why) {
  // Not a lock on the archive itself: a locked range keeps readers out, and
  // every handle to it must be closed before the new one takes its place. A
  // mutex named after the archive's full path, case folded, serves instead.
  std::wstring full = FullWidePath(Widen(path, CP_ACP));
  if (full.empty()) {
    why = DescribeError(ERROR_INVALID_NAME);
    return false;
  }
  // Case folded by KERNEL32's own mapping (the executable imports nothing
  // else of Windows).
  std::wstring folded(full.size(), L'\0');
  if (::LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, full.data(), static_cast<int>(full.size()),
                     folded.data(), static_cast<int>(folded.size())) > 0) {
    full = folded;
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const wchar_t c : full) hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001b3ULL;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  const std::wstring name = L"Local\\imgpack-" + Widen(digits, CP_ACP);
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    why = DescribeError(::GetLastError());
    return false;
  }
  DWORD waited = ::WaitForSingleObject(mutex, 1000);
  if (waited == WAIT_TIMEOUT) {
    if (onWait != nullptr) onWait(path);
    waited = ::WaitForSingleObject(mutex, INFINITE);
  }
  // An abandoned mutex (its holder died) is held now all the same.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    why = DescribeError(::GetLastError());
    (void)Win32Calls().closeHandle(mutex);
    return false;
  }
  lock.handle_ = reinterpret_cast<std::intptr_t>(mutex);
  return true;
}

// ---- Files ------------------------------------------------------------------

TIoCode WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces,
                      std::size_t& put) {
  // WriteFile takes one piece at a time, so pieces are gathered into a
  // buffer of ours and go out a megabyte at a time. This host maps no
  // archive (see MapForReading), so the pieces are plain memory to read.
  constexpr std::size_t kGathered = 1 << 20;
  const TBlock buffer = AllocateBlock(kGathered);
  put = 0;
  std::size_t held = 0;
  const auto writeOut = [&](std::span<const std::byte> data) {
    std::size_t n = 0;
    const TIoCode code = WriteAll(file, data, n);
    put += n;
    return code;
  };
  for (const std::span<const std::byte> piece : pieces) {
    if (buffer && piece.size() < kGathered) {
      if (held + piece.size() > kGathered) {
        if (const TIoCode code = writeOut({buffer.get(), held}); code != 0) return code;
        held = 0;
      }
      std::copy(piece.begin(), piece.end(), buffer.get() + held);
      held += piece.size();
      continue;
    }
    if (held > 0) {
      if (const TIoCode code = writeOut({buffer.get(), held}); code != 0) return code;
      held = 0;
    }
    if (const TIoCode code = writeOut(piece); code != 0) return code;
  }
  return held > 0 ? writeOut({buffer.get(), held}) : 0;
}

// This host reads ranges into memory: the one path there keeps its writes
// simple, and the mapped path is what makes large images fast on Linux. So
// no range here ever holds a mapping.
struct TMappedRange::TMapping {};
void TMappedRange::TUnmap::operator()(TMapping* mapping) const { delete mapping; }
bool TMappedRange::FileShrank() const { return false; }

TMapResult MapForReading(TFile&, std::int64_t, std::size_t, TMappedRange&, TIoCode& code) {
  code = 0;
  return TMapResult::kNotOffered;
}

std::string FullPath(std::string_view name) {
  return Narrow(FullWidePath(Widen(name, CP_ACP)), CP_ACP);
}

// ---- Standard streams -------------------------------------------------------

bool PrepareStandardStreams() {
  // A missing handle is a closed one. Nothing else is needed: Windows sends
  // no signal for a reader that goes away, the write fails instead.
  gStandardOutputMissing = StandardHandle(STD_OUTPUT_HANDLE) == nullptr;
  return gStandardOutputMissing;
}

bool StandardOutputIsTerminal() {
  const HANDLE handle = StandardHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && Win32Calls().getFileType(handle) == FILE_TYPE_CHAR &&
         Win32Calls().getConsoleMode(handle, &mode) != 0;
}

bool StandardErrorIsTerminal() {
  const HANDLE handle = StandardHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && Win32Calls().getFileType(handle) == FILE_TYPE_CHAR &&
         Win32Calls().getConsoleMode(handle, &mode) != 0;
}

TIoCode WriteStandardOutput(std::span<const std::byte> data) {
  const HANDLE handle = StandardHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr) return kIoNoStandardOutput;
  std::size_t put = 0;
  const THostError error = WriteAllThrough(Raw(handle), data, put);
  // A handle that was closed before the start, though still named, is no
  // standard output either.
  if (error == ERROR_INVALID_HANDLE) return kIoNoStandardOutput;
  return host::IoCode(error);
}

TIoCode CloseStandardOutput() {
  const HANDLE handle = StandardHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr) return 0;
  const THostError error = host::CloseHandle(Raw(handle));
  (void)Win32Calls().setStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
  return error == ERROR_INVALID_HANDLE ? kIoNoStandardOutput : host::IoCode(error);
}

void WriteStandardError(std::span<const std::byte> data) {
  if (const HANDLE handle = StandardHandle(STD_ERROR_HANDLE); handle != nullptr) {
    std::size_t put = 0;
    (void)WriteAllThrough(Raw(handle), data, put);
  }
}

std::string ToConsoleCharacterSet(std::string_view text) {
  const std::string converted = Narrow(Widen(text, CP_ACP), CP_OEMCP);
  return converted.empty() ? std::string(text) : converted;
}

// ---- The process ------------------------------------------------------------

// The module's own file name is always to be had here.
void NoteCommandName(const char*) {}

std::string ExecutableName() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = Win32Calls().getModuleFileName(path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "imgunpack.exe";
    if (n < path.size()) {
      std::wstring_view full(path.data(), n);
      if (const auto slash = full.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
        full.remove_prefix(slash + 1);
      }
      return Narrow(full, CP_ACP);
    }
    path.resize(path.size() * 2);
  }
}

std::uint32_t CodeOffset(const void* codeAddress) {
  const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(codeAddress) - base);
}

// Windows has no confinement a program can put on itself without a second
// process; the name rules and the checks on handles stand alone there.
TIoCode ConfineToWorkingDirectory() { return 0; }

void EndProcess(int status) { ::ExitProcess(static_cast<UINT>(status)); }

// ---- Memory -----------------------------------------------------------------

void TFreeBlock::operator()(std::byte* block) const { Win32Calls().free(block); }

TBlock AllocateBlock(std::size_t size) {
  return TBlock(static_cast<std::byte*>(Win32Calls().malloc(size)));
}

std::string DescribeOutOfMemory() { return DescribeError(ERROR_NOT_ENOUGH_MEMORY); }

void KeepFreedMemoryForReuse() {}

}  // namespace imgunpack::platform
