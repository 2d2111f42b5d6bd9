// How a stored name splits into its components, on every host: at '/' and
// at '\', since archives made on other systems use either.
#pragma once

#include <cstddef>
#include <string_view>

namespace imgunpack::platform {

template <typename TChar>
constexpr bool IsNameSeparator(TChar c) {
  return c == TChar('/') || c == TChar('\\');
}

// Calls `visit` with each component between separators, in order, empty ones
// included ("a//b" gives "a", "", "b"; "a/" gives "a", "").
template <typename TChar, typename TVisit>
void ForEachNameComponent(std::basic_string_view<TChar> name, TVisit visit) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsNameSeparator(name[i])) {
      visit(name.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace imgunpack::platform
