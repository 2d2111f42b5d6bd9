// The folders an output needs, made beneath the working directory, and the
// working directory itself (Windows).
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

namespace imgunpack::platform {

bool host::MakeFoldersFor(std::string_view name, std::string& why) {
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
  THandleHolder folder(INVALID_HANDLE_VALUE);
  return OpenFolderOnTheWay(ComponentsToWalk(relative), folder, why, L".", nullptr, true);
}

TNewFolder host::MakeNewFolder(std::string_view path, std::string& why) {
  const std::wstring wide = Widen(path, CP_ACP);
  if (wide.empty()) {
    why = DescribeError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return TNewFolder::kFailed;
  }
  if (Win32Calls().createDirectory(wide.c_str())) return TNewFolder::kMade;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return TNewFolder::kExists;
  why = DescribeError(error);
  return TNewFolder::kFailed;
}

TEntered host::EnterNewFolder(std::string_view path, std::string& why) {
  const std::wstring wide = Widen(path, CP_ACP);
  if (wide.empty()) {
    why = DescribeError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return TEntered::kFailed;
  }
  // The folder itself (a link or junction at its name is not followed),
  // held without sharing its deletion: until the working directory holds
  // it too, it cannot be renamed or replaced.
  const HANDLE handle = Win32Calls().createFile(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return TEntered::kElsewhere;
    why = DescribeError(error);
    return TEntered::kFailed;
  }
  const TFile held = Adopted(handle);
  host::TFileFacts made;
  if (const THostError error = host::DescribeFile(held, made); error != 0) {
    why = DescribeError(static_cast<DWORD>(error));
    return TEntered::kFailed;
  }
  if (made.kind != host::TFileKind::kDirectory) return TEntered::kElsewhere;
  if (!Win32Calls().setCurrentDirectory(wide.c_str())) {
    why = DescribeError(::GetLastError());
    return TEntered::kFailed;
  }
  // And the working directory is that folder, not one a name on the way
  // now leads to.
  const HANDLE here = Win32Calls().createFile(
      L".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (here == INVALID_HANDLE_VALUE) {
    why = DescribeError(::GetLastError());
    return TEntered::kFailed;
  }
  host::TFileFacts entered;
  if (host::DescribeFile(Adopted(here), entered) != 0 || !(entered.identity == made.identity)) {
    return TEntered::kElsewhere;
  }
  return TEntered::kEntered;
}

bool host::ChangeWorkingDirectory(std::string_view path, std::string& why, bool make,
                                  bool* missing) {
  const std::wstring wide = Widen(path, CP_ACP);
  if (wide.empty()) {
    why = DescribeError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return false;
  }
  if (Win32Calls().setCurrentDirectory(wide.c_str())) return true;
  DWORD error = ::GetLastError();
  const auto isMissing = [](DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  };
  if (make && isMissing(error)) {
    // Each folder on the way, from the top; those there already stay (a
    // drive's root cannot be made and needs not be).
    for (std::size_t end = wide.find_first_of(L"\\/", 1);;
         end = wide.find_first_of(L"\\/", end + 1)) {
      (void)Win32Calls().createDirectory(wide.substr(0, end).c_str());
      if (end == std::wstring::npos) break;
    }
    if (Win32Calls().setCurrentDirectory(wide.c_str())) return true;
    error = ::GetLastError();
  }
  if (missing != nullptr) *missing = isMissing(error);
  why = DescribeError(error);
  return false;
}

bool host::InWorkingDirectory(std::string_view path, const std::function<void()>& work,
                              std::string& why) {
  std::wstring before(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(before.size());
    const DWORD length = Win32Calls().getCurrentDirectory(size, before.data());
    if (length == 0) {
      why = DescribeError(::GetLastError());
      return false;
    }
    if (length < size) {
      before.resize(length);
      break;
    }
    before.assign(length, L'\0');  // the room it needs, its null included
  }
  if (!host::ChangeWorkingDirectory(path, why, false, nullptr)) return false;
  work();
  if (Win32Calls().setCurrentDirectory(before.c_str())) return true;
  why = DescribeError(::GetLastError());
  return false;
}

TInTheWay host::LookWhatIsInTheWay(std::string_view name, std::string&) {
  TFile file;
  std::string why;
  if (host::LookAtOutput(name, file, why) != host::TLook::kFound) return TInTheWay::kNothingKnown;
  host::TFileFacts facts;
  if (host::DescribeFile(file, facts) != 0) return TInTheWay::kNothingKnown;
  switch (facts.kind) {
    case host::TFileKind::kLink:
      return TInTheWay::kLink;
    case host::TFileKind::kOther:
      return TInTheWay::kNotRegularFile;
    case host::TFileKind::kRegular:
    case host::TFileKind::kDirectory:
      break;
  }
  return TInTheWay::kNothingKnown;
}

}  // namespace imgunpack::platform
