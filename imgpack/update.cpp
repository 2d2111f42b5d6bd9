// imgpack create and replace: archives made from BMP files, and entries of
// one replaced from theirs, written whole or not at all.
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "imgpack/commands.h"
#include "imgpack/listing.h"
#include "imgpack/names.h"
#include "imgpack/pack.h"
#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

// Where a stored name's file lies: beneath DIR (or here), as imgunpack would
// write the name, '\' separating folders too.
std::string SourcePath(const TArguments& a, const std::string& name) {
  std::string path = WithForwardSlashes(name);
  if (a.directory && !a.directory->empty()) path = *a.directory + "/" + path;
  return path;
}

// The entries of an archive, whole; false (reported) when it cannot be read
// or is cut. `replacing`: the line of replace, whose ARCHIVE may be an image
// given first by mistake.
bool ReadAll(TEntryReader& reader, const std::string& path, std::vector<TEntry>& out, int& status,
             const TArguments* replacing = nullptr) {
  std::string why;
  TEntries all;
  if (!OpenArchive(reader, path, why)) {
    status = Failure(why);
    return false;
  }
  if (const char* form = replacing != nullptr ? ImageNotArchive(reader) : nullptr) {
    status = UsageError(ImageGivenAsArchive(path, form, "replace", replacing->operands));
    return false;
  }
  if (!ReadArchive(reader, path, all, why)) {
    status = Failure(why);
    return false;
  }
  if (all.cut) {
    status = Failure(CutMessage(path, *all.cut));
    return false;
  }
  out = std::move(all.entries);
  return true;
}

// A name imgunpack would refuse here is refused as it would refuse it.
bool CheckName(const std::string& name, int& status) {
  if (const std::string refusal = RefuseEntryName(name); !refusal.empty()) {
    status = Failure(name + ": " + refusal);
    return false;
  }
  return true;
}

// Whether no file at all is at `path`.
bool IsMissing(const std::string& path) {
  const platform::TOpenedFile opened = platform::OpenForReading(path);
  return opened.result == platform::TOpenResult::kAbsent &&
         opened.code == platform::kIoFileNotFound;
}

void SayWaiting(std::string_view path) {
  Err("imgpack: waiting for another imgpack to finish with " + std::string(path) + "\n");
}

// Takes the hold on updating `target` and removes what earlier runs that
// were killed left beside it. False (reported) when the hold cannot be had.
bool HoldForUpdate(const std::string& target, platform::TUpdateLock& lock, int& status) {
  std::string why;
  if (!platform::LockForUpdate(target, lock, SayWaiting, why)) {
    status = Failure(target + ": " + why);
    return false;
  }
  platform::RemoveLeftoversBeside(target, kTemporaryPrefix);
  return true;
}

}  // namespace

int Create(const TArguments& a) {
  if (a.operands.empty()) return UsageError("create needs an archive");
  // Through a link to the file it names, which is replaced; the link stays.
  std::string target, why;
  if (!platform::FollowLinks(a.operands[0], target, why)) {
    return Failure(a.operands[0] + ": " + why + "; nothing changed");
  }
  // A create that began where no archive was makes a new one: an archive
  // that another run made meanwhile (while this one waited for the hold, or
  // up to the last step) is kept as it is.
  const bool mustBeNew = IsMissing(target);
  int status = 0;
  platform::TUpdateLock lock;
  if (!HoldForUpdate(target, lock, status)) return status;
  // A file that is there already is overwritten only if it reads as a whole
  // archive (an empty file is one), unless the user says so.
  std::optional<platform::TFileIdentity> existing;
  if (TEntryReader old; OpenArchive(old, target, why)) {
    if (mustBeNew) return Failure(target + ": " + kMadeMeanwhile);
    existing = old.Identity();
    TEntries all;
    if ((!ReadArchive(old, target, all, why) || all.cut) && !a.force) {
      return Failure(target +
                     ": not an image archive, and create would overwrite it; nothing changed "
                     "(--force overwrites it)");
    }
  }
  std::vector<TNewEntry> entries;
  if (a.like) {
    TEntryReader like;
    std::vector<TEntry> liked;
    if (!ReadAll(like, *a.like, liked, status)) return status;
    // The old entry comes along, so a 0-byte file of an empty image keeps
    // that image's width and height.
    for (const TEntry& e : liked) {
      // The entry's file, or its PNG file where only that is there.
      entries.push_back({e.name, SourcePath(a, e.name), a.directory.value_or(""), "", e,
                         SourcePath(a, PngName(e.name))});
    }
  }
  std::vector<std::string> names(a.operands.begin() + 1, a.operands.end());
  if (!NamesFrom(a, names, status)) return status;
  // OLD's entries by name and by PNG name, for the NAMEs given with --like.
  TEntriesByName byName, byPngName;
  for (std::size_t k = 0; k < entries.size() && !names.empty(); ++k) {
    byName[NameGivenKey(entries[k].name)].push_back(k);
    byPngName[NameGivenKey(PngName(entries[k].name))].push_back(k);
  }
  std::vector<std::string> givenFor(entries.size());  // the NAME that gives an entry's file
  for (const std::string& name : names) {
    // With --like, a NAME that is an entry's name or PNG name is that
    // entry's file, in its place; one entry given twice is not guessed.
    const auto found = byName.find(NameGivenKey(name));
    const auto png = found == byName.end() ? byPngName.find(NameGivenKey(name)) : byPngName.end();
    if (found != byName.end() || png != byPngName.end()) {
      for (const std::size_t k : (found != byName.end() ? found : png)->second) {
        if (!givenFor[k].empty() && NameGivenKey(givenFor[k]) != NameGivenKey(name)) {
          return Failure(ShowControlCharacters(SourcePath(a, givenFor[k])) + " and " +
                         ShowControlCharacters(SourcePath(a, name)) +
                         " are both given for one entry; nothing changed");
        }
        givenFor[k] = name;
        entries[k].bmpPath = SourcePath(a, name);
        entries[k].file = name;
        entries[k].pngPath.clear();
      }
      continue;
    }
    entries.push_back({name, SourcePath(a, name), a.directory.value_or(""), "", {}, ""});
    // A name is stored as given: what imgunpack writes under it is a BMP.
    if (EndsWithAnyCase(name, ".png")) {
      Err("imgpack: " + ShowControlCharacters(name) +
          ": stored under this name, which imgunpack will write BMP bytes to (--like OLD "
          "takes OLD's names)\n");
    }
  }
  for (const TNewEntry& e : entries) {
    if (!CheckName(e.name, status)) return status;
  }
  std::string failure;
  const platform::TFileIdentity* mustNotBe = existing ? &*existing : nullptr;
  if (!WriteArchive(target, entries, nullptr, a.force, mustNotBe, mustBeNew, failure))
    return Failure(failure);
  return 0;
}

int Replace(const TArguments& a) {
  if (a.operands.empty()) return UsageError("replace needs an archive and a name");
  std::vector<std::string> names(a.operands.begin() + 1, a.operands.end());
  int status = 0;
  if (!NamesFrom(a, names, status)) return status;
  if (names.empty()) return UsageError("replace needs an archive and a name");
  std::string target, why;
  if (!platform::FollowLinks(a.operands[0], target, why)) {
    return Failure(a.operands[0] + ": " + why + "; nothing changed");
  }
  platform::TUpdateLock lock;
  if (!HoldForUpdate(target, lock, status)) return status;
  TEntryReader old;
  std::vector<TEntry> existing;
  if (!ReadAll(old, target, existing, status, &a)) return status;
  TEntriesByName byName, byPngName;
  for (std::size_t k = 0; k < existing.size(); ++k) {
    byName[NameGivenKey(existing[k].name)].push_back(k);
  }
  // By PNG name, made the first time a NAME is no entry's name.
  const auto pngNames = [&]() -> const TEntriesByName& {
    if (byPngName.empty()) {
      for (std::size_t k = 0; k < existing.size(); ++k) {
        byPngName[NameGivenKey(PngName(existing[k].name))].push_back(k);
      }
    }
    return byPngName;
  };
  std::set<std::string> told;
  // An entry's name -> the file as messages show it, and its name there
  // where it is not the entry's.
  std::unordered_map<std::string, std::pair<std::string, std::string>> replaced;
  for (const std::string& name : names) {
    if (!CheckName(name, status)) return status;
    auto found = byName.find(NameGivenKey(name));
    std::string file;  // where it is not the entry's own name
    if (found == byName.end()) {
      // The entry whose PNG file it is.
      if (const auto png = pngNames().find(NameGivenKey(name)); png != byPngName.end()) {
        found = byName.find(NameGivenKey(existing[png->second.front()].name));
        file = name;
        if (told.insert(NameGivenKey(name)).second) {
          Err("imgpack: " + ShowControlCharacters(name) + " replaces " +
              ShowControlCharacters(existing[png->second.front()].name) + "\n");
        }
      }
    }
    if (found == byName.end()) {
      return Failure(name + ": no entry of this name in " + target + Suggestion(name, byName));
    }
    const std::string key = found->first;
    if (found->second.size() > 1 && !replaced.contains(key)) {
      std::string numbers;
      for (const std::size_t k : found->second) {
        numbers += (numbers.empty() ? "#" : ", #") + std::to_string(k + 1);
      }
      Err("imgpack: " + ShowControlCharacters(name) + ": entries " + numbers +
          " have this name; each is replaced\n");
    }
    replaced[key] = {SourcePath(a, name), file};
  }
  std::vector<TNewEntry> entries;
  for (const TEntry& e : existing) {
    const auto file = replaced.find(NameGivenKey(e.name));
    if (file == replaced.end()) {
      entries.push_back({e.name, "", a.directory.value_or(""), "", e, ""});
    } else {
      entries.push_back(
          {e.name, file->second.first, a.directory.value_or(""), file->second.second, e, ""});
    }
  }
  std::string failure;
  if (!WriteArchive(target, entries, &old, a.force, &old.Identity(), false, failure)) {
    return Failure(failure);
  }
  // Each file read, once the archive that holds it is written.
  if (a.verbose) {
    std::set<std::string> read;
    for (const std::string& name : names) {
      if (read.insert(NameGivenKey(name)).second) {
        Out(ShowControlCharacters(SourcePath(a, name)) + "\n");
      }
    }
  }
  return 0;
}

}  // namespace imgunpack::pack
