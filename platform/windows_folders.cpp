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
  THandleHolder folder(INVALID_HANDLE_VALUE);
  return OpenFolderOnTheWay(ComponentsToWalk(relative), folder, why, L".", nullptr, true);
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
