// The Windows backend's new files beside an output (created with the old
// file's attributes, moved into place by handle, removed on a console
// event) and the user's own files replaced whole: leftovers, the update lock.
#include "platform/windows_calls.h"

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
#include "platform/windows_files.h"
#include "platform/windows_interrupt.h"

namespace imgunpack::platform {

namespace {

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
  BeginNaming();
  const DWORD error = Win32Calls().openRelative(
      Handle(folder), name.c_str(), name.size(),
      GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, 0, FILE_CREATE,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  EndNaming(error == 0 ? handle : nullptr);
  if (error != 0) return error;
  const DWORD attributes = old != nullptr ? old->mode & kKeptAttributes : 0;
  if ((attributes & ~FILE_ATTRIBUTE_ARCHIVE) != 0) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes;
    if (!Win32Calls().setFileInformation(handle, FileBasicInfo, &basic, sizeof basic)) {
      const DWORD failed = ::GetLastError();
      (void)MarkForRemoval(handle);
      WithdrawBeside();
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
  const HANDLE handle =
      Win32Calls().createFile(dir.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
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

std::string SpellingInFolder(const TFile& file, std::string_view leaf) {
  // The file's path as its folder spells it (normalized), without a drive;
  // a rename onto another spelling would store that one instead.
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    length = Win32Calls().finalPathName(Handle(file), path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (length < path.size()) break;
    path.resize(length + 1);
  }
  if (length == 0 || length >= path.size()) return std::string(leaf);
  path.resize(length);
  const std::wstring found = path.substr(path.find_last_of(L'\\') + 1);
  // Only another case of the name given: a name reached otherwise (a short
  // name, a link's other name) is not this folder's name for `leaf`.
  const std::wstring given = Widen(leaf, CP_UTF8);
  const auto upper = [](const std::wstring& name) {
    std::wstring out(name.size(), L'\0');
    const int n = Win32Calls().mapCase(LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                                       out.data(), static_cast<int>(out.size()));
    return n > 0 ? out : std::wstring();
  };
  if (found.empty() || found.size() != given.size() || upper(found).empty() ||
      upper(found) != upper(given)) {
    return std::string(leaf);
  }
  return Narrow(found, CP_UTF8);
}

// SpellingInFolder gives the folder's own spelling.
bool ReplacementKeepsSpelling() { return true; }

// Windows moves a file over any other this user may write.
bool MoveOverRefused(const TFile&, const TFileFacts&) { return false; }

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
  //
  // A console event during the move waits for it: the file is withdrawn as
  // it takes the old one's place, and is still marked where the move fails.
  const std::wstring to = Widen(leaf, CP_UTF8);
  for (int attempt = 0;; ++attempt) {
    BeginNaming();
    const DWORD error =
        Win32Calls().renameRelative(Handle(file), Handle(folder), to.c_str(), to.size(), replace);
    EndNaming(error == 0 ? nullptr : Handle(file));
    if (error == 0) break;
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!patient || !held) return error;
    if (attempt == 30) return ERROR_SHARING_VIOLATION;
    Win32Calls().sleep(100);
  }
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
  WithdrawBeside();
  file = TFile{};
}

// A file under a free name is created with the right to be deleted by its
// handle, and a console event marks it as it marks a new file beside.
void WithdrawCreated() { WithdrawBeside(); }

// Marked by the handle held, which is the file made whatever its name now
// leads to; the system removes it as the handle closes.
void RemoveCreated(std::string_view, const TFile& file) { (void)MarkForRemoval(Handle(file)); }

// A handle's close reports no lost write of a file on Windows, and once it
// is closed the file is not reopened by its name: that could be another's.
THostError CloseCreated(TFile& file, std::string_view) {
  return CloseHandle(THostAccess::Release(file));
}

}  // namespace host

// ---- A file of the user's choosing, replaced whole --------------------------

void host::RemoveLeftoversBeside(std::string_view path, std::string_view prefix) {
  const std::wstring wide = Widen(path, CP_ACP);
  const auto separator = wide.find_last_of(L"\\/");
  const std::wstring dir =
      separator == std::wstring::npos ? std::wstring() : wide.substr(0, separator + 1);
  const std::wstring pattern = dir + Widen(prefix, CP_ACP) + L"*";
  WIN32_FIND_DATAW found{};
  const HANDLE search = Win32Calls().findFirst(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // A running process holds its new file open for exclusive access, so
    // the delete fails on it; one that no process holds is a leftover.
    // Only a name a new file beside is given (ASCII throughout) is looked at.
    const std::wstring_view wide(found.cFileName);
    std::string name;
    for (const wchar_t c : wide) name.push_back(c < 128 ? static_cast<char>(c) : '\0');
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && IsNameBeside(name, prefix)) {
      (void)Win32Calls().deleteFile((dir + found.cFileName).c_str());
    }
  } while (Win32Calls().findNext(search, &found));
  (void)Win32Calls().findClose(search);
}

// Windows' links are rare and reparse points besides; the path is taken as
// it is.
THostError host::FollowLinks(std::string_view path, std::string& followed, std::string& refused) {
  refused.clear();
  followed.assign(path);
  return 0;
}

bool host::OpenStreamForWriting(std::string_view path, TFile& file, std::string&) {
  // A file that cannot be opened so is left to the replacement to tell.
  const std::wstring wide = Widen(path, CP_ACP);
  const HANDLE handle = Win32Calls().createFile(wide.c_str(), GENERIC_WRITE, kShareAll,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return false;
  TFile opened = Adopted(handle);
  // A file on a disk is replaced whole; NUL, a console or a pipe is written.
  if (Win32Calls().getFileType(handle) == FILE_TYPE_DISK) return false;
  file = std::move(opened);
  return true;
}

THostError host::WriteRefusal(std::string_view path) {
  const DWORD attributes = Win32Calls().fileAttributes(Widen(path, CP_ACP).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error != 0 ? error : ERROR_ACCESS_DENIED;
  }
  // A folder's read-only mark means nothing of the kind on Windows.
  const bool may =
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  return may ? 0 : ERROR_ACCESS_DENIED;
}

TReplacing host::ProbeReplacing(std::string_view name, std::string& why) {
  const std::wstring wide = Widen(name, CP_ACP);
  const auto separator = wide.find_last_of(L"\\/");
  const std::string folder =
      separator == std::wstring::npos ? std::string(".") : std::string(name.substr(0, separator));
  if (WriteRefusal(name) != 0) {
    why = DescribeError(ERROR_ACCESS_DENIED);
    return TReplacing::kRefused;
  }
  if (WriteRefusal(folder) != 0) {
    why = "the folder takes no new file";
    return TReplacing::kInPlace;
  }
  return TReplacing::kWhole;
}

TUpdateLock::~TUpdateLock() {
  if (handle_ != -1) {
    const auto mutex = reinterpret_cast<HANDLE>(handle_);
    (void)Win32Calls().releaseMutex(mutex);
    (void)Win32Calls().closeHandle(mutex);
  }
}

bool host::LockForUpdate(std::string_view path, TUpdateLock& lock, void (*onWait)(std::string_view),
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
  if (Win32Calls().mapCase(LCMAP_LOWERCASE, full.data(), static_cast<int>(full.size()),
                           folded.data(), static_cast<int>(folded.size())) > 0) {
    full = folded;
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const wchar_t c : full) hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001b3ULL;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  const std::wstring name = L"Local\\imgpack-" + Widen(digits, CP_ACP);
  const HANDLE mutex = Win32Calls().createMutex(name.c_str());
  if (mutex == nullptr) {
    why = DescribeError(::GetLastError());
    return false;
  }
  DWORD waited = Win32Calls().waitFor(mutex, 1000);
  if (waited == WAIT_TIMEOUT) {
    if (onWait != nullptr) onWait(path);
    waited = Win32Calls().waitFor(mutex, INFINITE);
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

}  // namespace imgunpack::platform
