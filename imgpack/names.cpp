/*
 * Judges a stored name by the shared rules and then the host's, derives its PNG name, and makes
 * the key under which names are compared. Suggestion looks up its guesses through NameGivenKey, so
 * the map it gets must be keyed the same way.
 */
#include "imgpack/names.h"

#include <algorithm>
#include <string_view>

#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {

bool EndsWithAnyCase(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // The size check above keeps this start inside the name.
  return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

std::string PngName(std::string_view name) {
  if (EndsWithAnyCase(name, ".bmp")) name.remove_suffix(4);
  return std::string(name) + ".png";
}

std::string RefuseEntryName(const std::string& name) {
  if (const TNameRefusal refusal = EntryNameRefusal(name); refusal != TNameRefusal::kNone) {
    return NameRefusalWordsOfImgpack(refusal);
  }
  return platform::RefuseHostName(name);
}

std::string NameGivenKey(std::string_view name) {
  return kUsersWriteFoldersWithBackslash ? WithForwardSlashes(name) : std::string(name);
}

std::string Suggestion(const std::string& name, const TEntriesByName& byName) {
  std::vector<std::string> tries;
  std::string bare = name;
  while (bare.starts_with("./") || bare.starts_with(".\\")) bare.erase(0, 2);
  // For "./a/b" the tries are "a/b", "a\b" and "a/b" again; the first that an entry has wins.
  tries.push_back(bare);
  for (const char from : {'/', '\\'}) {
    std::string other = bare;
    std::replace(other.begin(), other.end(), from, from == '/' ? '\\' : '/');
    tries.push_back(other);
  }
  for (const std::string& t : tries) {
    // A try with the same key as the given name would be no new guess, so it is passed over.
    if (NameGivenKey(t) != NameGivenKey(name) && byName.contains(NameGivenKey(t))) {
      return " (did you mean '" + ShowControlCharacters(t) + "'?)";
    }
  }
  return "";
}

}  // namespace imgunpack::pack
