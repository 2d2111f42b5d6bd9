// How a stored name splits into its components, on every host: at '/' and
// at '\', since archives made on other systems use either; and how the host
// reads a name's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace imgunpack {

// Whether the host reads a name's bytes as UTF-8 (POSIX hosts) or as text of
// its ANSI code page (Windows).
// Whether users of the host write a folder with '\' (Windows).
#ifdef _WIN32
inline constexpr bool kHostTextIsUtf8 = false;
inline constexpr bool kUsersWriteFoldersWithBackslash = true;
#else
inline constexpr bool kHostTextIsUtf8 = true;
inline constexpr bool kUsersWriteFoldersWithBackslash = false;
#endif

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

// The name with every '\' made a '/': the one separator a POSIX host knows.
inline std::string WithForwardSlashes(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace imgunpack
