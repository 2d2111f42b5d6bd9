// The folders an output needs, made beneath the working directory, and the
// working directory itself (Windows).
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
#include "platform/windows_files.h"

namespace imgunpack::platform {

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

}  // namespace imgunpack::platform
