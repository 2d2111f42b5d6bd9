#include "imgpack/names.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string_view>

#include "imgpack/output.h"
#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {

bool EndsWithAnyCase(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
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
  tries.push_back(bare);
  for (const char from : {'/', '\\'}) {
    std::string other = bare;
    std::replace(other.begin(), other.end(), from, from == '/' ? '\\' : '/');
    tries.push_back(other);
  }
  for (const std::string& t : tries) {
    if (NameGivenKey(t) != NameGivenKey(name) && byName.contains(NameGivenKey(t))) {
      return " (did you mean '" + ShowControlCharacters(t) + "'?)";
    }
  }
  return "";
}

bool NamesFrom(const TArguments& a, std::vector<std::string>& names, int& status) {
  if (!a.filesFrom) return true;
  std::ifstream file;
  std::istream* in = &std::cin;
  if (*a.filesFrom != "-") {
    file.open(*a.filesFrom, std::ios::binary);
    if (!file) {
      // The host's reason, from an open of its own.
      const platform::TOpenedFile opened = platform::OpenForReading(*a.filesFrom);
      status = Failure(*a.filesFrom + ": " +
                       (opened.code != 0 ? platform::DescribeIoError(opened.code)
                                         : std::string("cannot be read")));
      return false;
    }
    in = &file;
  }
  const char end = a.null ? '\0' : '\n';
  // A line may carry a '\r' past the name, dropped when the line ends.
  const std::size_t longest = kMaxNameLength + (a.null ? 0 : 1);
  // Where a name is too long, or the list too long, is told as soon as the
  // reading passes it, and nothing after it is read: a list that never ends
  // (/dev/zero) ends the run, and never fills the memory.
  const auto refuse = [&](std::size_t number) {
    status = Failure(*a.filesFrom + ": " + (a.null ? "name " : "line ") + std::to_string(number) +
                     ": " + NameRefusalWordsOfImgpack(TNameRefusal::kTooLong) + " (more than " +
                     std::to_string(kMaxNameLength) + " bytes)");
    return false;
  };
  std::size_t count = 0;  // names ended so far, empty ones too
  std::string name;       // the bytes read since the last name ended
  const auto endName = [&]() {
    ++count;
    if (count > kMaxListNames) {
      status = Failure(*a.filesFrom + ": more than " + std::to_string(kMaxListNames) +
                       " names, empty ones counted: longer than imgpack reads a list");
      return false;
    }
    if (!a.null && name.ends_with('\r')) name.pop_back();
    if (name.size() > kMaxNameLength) return refuse(count);
    // Kept at its own size: the buffer it grew in, up to twice that, is
    // kept for the next name, so 2^20 names take the 256 MiB they are.
    if (!name.empty()) names.push_back(name);
    name.clear();
    return true;
  };
  for (char c; in->get(c);) {
    if (c == end) {
      if (!endName()) return false;
      continue;
    }
    // No stored name holds a 0 byte: one inside a line would end the name
    // where the file is opened, and the archive's own name there, so that
    // another file is stored under a name that cuts the archive.
    if (c == '\0') {
      status = Failure(*a.filesFrom + ": line " + std::to_string(count + 1) +
                       ": a 0 byte in the name (names each ended by a 0 byte are read with "
                       "--null)");
      return false;
    }
    name.push_back(c);
    if (name.size() > longest) return refuse(count + 1);
  }
  if (in->bad()) {
    status = Failure(*a.filesFrom + ": cannot be read");
    return false;
  }
  return name.empty() || endName();
}

}  // namespace imgunpack::pack
