#include "imgpack/names.h"

#include <algorithm>
#include <span>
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
  // The size check above keeps this start inside the name.
  return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

std::string PngName(std::string_view name) {
  if (EndsWithAnyCase(name, ".bmp")) name.remove_suffix(4);
  return std::string(name) + ".png";
}

std::string RefuseEntryName(const std::string& name) {
  return platform::RefuseName(name, EntryNameRefusal, NameRefusalWordsOfImgpack);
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

bool NamesFrom(const TArguments& a, std::vector<std::string>& names, int& status) {
  if (!a.filesFrom) return true;
  const bool standardInput = *a.filesFrom == "-";
  platform::TFile file;
  if (!standardInput) {
    if (const platform::TIoError code = platform::OpenForReadingInOrder(*a.filesFrom, file);
        code != 0) {
      status = Failure(*a.filesFrom + ": " + platform::DescribeIoError(code));
      return false;
    }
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
  // Read in blocks, in order (standard input or a FIFO is no file to read
  // at an offset), each block's names cut out at their ends.
  std::vector<char> block(std::size_t{64} << 10);
  for (;;) {
    std::size_t got = 0;
    const std::span<std::byte> into = std::as_writable_bytes(std::span(block));
    const platform::TIoError code = standardInput ? platform::ReadStandardInput(into, got)
                                                  : platform::ReadNext(file, into, got);
    if (code != 0) {
      status = Failure(*a.filesFrom + ": cannot be read: " + platform::DescribeIoError(code));
      return false;
    }
    if (got == 0) break;
    const char* at = block.data();
    const char* const stop = at + got;
    while (at < stop) {
      const char* const cut = std::find(at, stop, end);
      // No stored name holds a 0 byte: one inside a line would end the name
      // where the file is opened, and the archive's own name there, so that
      // another file is stored under a name that cuts the archive. Refused
      // unless the name grows too long before it.
      const char* const zero = a.null ? cut : std::find(at, cut, '\0');
      const std::size_t taken = static_cast<std::size_t>(zero - at);
      if (name.size() + taken > longest) return refuse(count + 1);
      if (zero != cut) {
        status = Failure(*a.filesFrom + ": line " + std::to_string(count + 1) +
                         ": a 0 byte in the name (names each ended by a 0 byte are read with "
                         "--null)");
        return false;
      }
      name.append(at, taken);
      if (cut == stop) break;
      if (!endName()) return false;
      at = cut + 1;
    }
  }
  return name.empty() || endName();
}

}  // namespace imgunpack::pack
