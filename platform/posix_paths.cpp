// The POSIX backend's full-path form of a name, made from its text and the
// working directory.
#include <limits.h>

#include <string>
#include <string_view>
#include <vector>

#include "names/name_parts.h"
#include "platform/host.h"
#include "platform/posix_calls.h"

namespace imgunpack::platform {

std::string host::FullPath(std::string_view name) {
  // Formed from the text alone, so the file need not exist: "." and empty
  // components are dropped and ".." takes one back.
  if (name.empty()) return {};
  char cwd[PATH_MAX];
  if (Syscalls().getcwd(cwd, sizeof cwd) == nullptr) return {};
  std::vector<std::string_view> parts;
  const auto take = [&parts](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  };
  if (!IsNameSeparator(name.front())) ForEachNameComponent(std::string_view(cwd), take);
  ForEachNameComponent(name, take);
  std::string full;
  for (std::string_view part : parts) full.append("/").append(part);
  if (full.empty()) full.push_back('/');
  if (IsNameSeparator(name.back()) && full.back() != '/') full.push_back('/');
  return full;
}

}  // namespace imgunpack::platform
