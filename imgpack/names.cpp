#include "imgpack/names.h"

#include <algorithm>
#include <string_view>

#include "imgpack/cli.h"
#include "names/name_parts.h"
#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {

std::string RefuseName(const std::string& name) {
  if (name.empty()) return kEmptyName;
  std::string refusal = platform::RefuseName(name);
  // The shared rules word a ".." component as leading out; imgpack names it.
  bool dotDot = false;
  ForEachNameComponent(std::string_view(name),
                       [&](std::string_view part) { dotDot = dotDot || part == ".."; });
  if (dotDot && !refusal.empty() && refusal == RefuseOutputName(name)) {
    refusal = "Names may not have a .. component";
  }
  return refusal;
}

std::string Suggestion(const std::string& name, const TEntriesByName& byName) {
  std::vector<std::string> tries;
  std::string bare = name;
  while (bare.starts_with("./") || bare.starts_with(".\\")) bare.erase(0, 2);
  tries.push_back(bare);
  for (const char from : {'/', '\\'}) {
    std::string other = bare;
    std::replace(other.begin(), other.end(), from, from == '/' ? '\\' : '/');
    tries.push_back(other);
  }
  for (const std::string& t : tries) {
    if (t != name && byName.contains(t)) {
      return " (did you mean '" + ShowControlCharacters(t) + "'?)";
    }
  }
  return "";
}

}  // namespace imgunpack::pack
