// What the Windows backend's files share: handles, UTF-16 names, the
// system's words for an error, and the walk to a name one folder at a time.
#pragma once

#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "names/name_parts.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/windows_calls.h"

namespace imgunpack::platform {

// One call moves at most a DWORD; a round gigabyte keeps clear of its edge.
inline constexpr std::size_t kMaxTransfer = 1U << 30;

inline HANDLE Handle(const TFile& file) {
  return reinterpret_cast<HANDLE>(THostAccess::Handle(file));
}
inline TFile Adopted(HANDLE handle) {
  return THostAccess::Adopt(reinterpret_cast<std::intptr_t>(handle));
}
inline std::intptr_t Raw(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

inline std::wstring Widen(std::string_view text, UINT codePage) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), n);
  return wide;
}

inline std::string Narrow(std::wstring_view wide, UINT codePage) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

// The system's text for an error, in the ANSI code page, as it gives it.
// The system's words for an error exactly as it gives them (a line break
// at the end), and trimmed as every description is.
inline std::string HostWords(DWORD error) {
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
inline std::string DescribeError(DWORD error) { return host::Trimmed(HostWords(error)); }

inline std::wstring FullWidePath(const std::wstring& name) {
  if (name.empty()) return {};
  const DWORD need = Win32Calls().getFullPathName(name.c_str(), 0, nullptr);
  if (need == 0) return {};
  std::wstring full(need, L'\0');
  const DWORD n = Win32Calls().getFullPathName(name.c_str(), need, full.data());
  if (n == 0 || n >= need) return {};
  full.resize(n);
  return full;
}

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
inline std::vector<std::u16string_view> ComponentsToWalk(std::u16string_view relative) {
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
// a folder cannot be swapped for a link behind the walk. With `make`, a
// folder that is missing is made in the one before (never through a link:
// that one was checked first). On failure `why` says why.
inline bool OpenFolderOnTheWay(const std::vector<std::u16string_view>& components,
                               THandleHolder& folder, std::string& why, const wchar_t* start = L".",
                               bool* folderMissing = nullptr, bool make = false) {
  const HANDLE top =
      Win32Calls().createFile(start, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (top == INVALID_HANDLE_VALUE) {
    why = DescribeError(::GetLastError());
    return false;
  }
  folder.Reset(top);
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    const std::u16string_view part = components[k];
    HANDLE next = INVALID_HANDLE_VALUE;
    const DWORD making = make ? FILE_ADD_SUBDIRECTORY | FILE_ADD_FILE : 0;
    DWORD error = Win32Calls().openRelative(
        folder.Get(), reinterpret_cast<const wchar_t*>(part.data()), part.size(),
        FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | making, kShareAll,
        make ? FILE_OPEN_IF : FILE_OPEN,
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

inline HANDLE StandardHandle(DWORD which) {
  const HANDLE handle = Win32Calls().getStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Around the create of an output under a free name: from BeginCreating on
// a console event waits for EndCreating, which publishes the file made
// (`created`, nullptr where none was) so that the event removes it (see
// host::WithdrawCreated).
void BeginCreating();
void EndCreating(HANDLE created);

}  // namespace imgunpack::platform
