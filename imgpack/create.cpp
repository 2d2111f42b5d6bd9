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
#include "imgpack/update.h"
#include "names/output_name.h"
#include "platform/output_keys.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

// Of each entry, the entry whose image its PNG file holds once extract --png
// has written them all where the files are read: of the entries whose PNG
// names reach one file, however spelt, the last, as extract tells which
// entry writes a file last (imgunpack leaves that one's), of those it does
// not refuse. Nothing, with `why`, where the working directory cannot be
// had back after DIR.
std::optional<std::vector<std::size_t>> PngFileOwners(const TArguments& a,
                                                      const std::vector<TEntry>& entries,
                                                      std::string& why) {
  std::vector<std::string> keyOf;
  const auto reach = [&](bool fromDirectory) {
    platform::TOutputKeys keys;
    keyOf.clear();
    keyOf.reserve(entries.size());
    for (const TEntry& e : entries) {
      const std::string png = PngName(e.name);
      keyOf.push_back(keys.Reach(fromDirectory ? png : SourcePath(a, png)).key);
    }
  };
  // The names reached from DIR, as extract -C DIR reaches them: DIR may be
  // given as an absolute path, through '..' or a link, and the links in it
  // lead from there.
  bool reached = false;
  if (a.directory && !a.directory->empty() &&
      !platform::InWorkingDirectory(
          *a.directory,
          [&] {
            reached = true;
            reach(true);
          },
          why) &&
      reached) {
    return std::nullopt;
  }
  // A DIR that cannot be entered has no file to read either: its names are
  // told apart as they are spelt.
  if (!reached) reach(false);
  // One whose PNG name extract refuses writes over no file: the one before
  // it stays. It is its own, and no other's.
  std::vector<bool> refused;
  refused.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    refused.push_back(!RefuseEntryName(PngName(entries[k].name)).empty());
    if (!refused.back()) last[keyOf[k]] = k;
  }
  std::vector<std::size_t> owners;
  owners.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    owners.push_back(refused[k] ? k : last.at(keyOf[k]));
  }
  return owners;
}

}  // namespace

int Create(const TArguments& a) {
  if (a.operands.empty()) return UsageError("create needs an archive");
  // An archive of nothing is made only from a list that is empty, or an
  // archive like an empty one: with nothing given at all, a name was
  // probably left out, and the file at ARCHIVE would be emptied for it.
  if (a.operands.size() == 1 && !a.filesFrom && !a.like) {
    return UsageError("create needs what to store: NAME..., -T FILE or --like OLD");
  }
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
  std::vector<std::size_t> pngOwners;  // of each of OLD's entries
  if (a.like) {
    TEntryReader like;
    std::vector<TEntry> liked;
    if (!ReadAll(like, *a.like, liked, status)) return status;
    std::string why;
    const auto owners = PngFileOwners(a, liked, why);
    if (!owners) return Failure("cannot return to the working directory: " + why);
    pngOwners = *owners;
    // The old entry comes along, so a 0-byte file of an empty image keeps
    // that image's width and height.
    for (std::size_t k = 0; k < liked.size(); ++k) {
      const TEntry& e = liked[k];
      // The entry's file, or its PNG file where only that is there; a PNG
      // file that holds a later entry (of the same PNG name) is that one's.
      entries.push_back({e.name, SourcePath(a, e.name), a.directory.value_or(""), "", e, "", ""});
      if (const std::size_t owner = pngOwners[k]; owner == k) {
        entries.back().pngPath = SourcePath(a, PngName(e.name));
      } else {
        entries.back().pngOfAnother =
            "its PNG file " + ShowControlCharacters(SourcePath(a, PngName(e.name))) + " is #" +
            std::to_string(owner + 1) + "'s, " + ShowControlCharacters(liked[owner].name) +
            ": extract --png writes it from the last entry of that PNG name";
      }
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
    // A PNG name is the file of the one entry extract --png writes it from.
    const auto found = byName.find(NameGivenKey(name));
    const auto png = found == byName.end() ? byPngName.find(NameGivenKey(name)) : byPngName.end();
    if (found != byName.end() || png != byPngName.end()) {
      const std::vector<std::size_t> owner =
          found != byName.end() ? std::vector<std::size_t>{}
                                : std::vector<std::size_t>{pngOwners[png->second.front()]};
      for (const std::size_t k : (found != byName.end() ? found->second : owner)) {
        if (!givenFor[k].empty() && NameGivenKey(givenFor[k]) != NameGivenKey(name)) {
          return Failure(ShowControlCharacters(SourcePath(a, givenFor[k])) + " and " +
                         ShowControlCharacters(SourcePath(a, name)) +
                         " are both given for one entry; nothing changed");
        }
        givenFor[k] = name;
        entries[k].bmpPath = SourcePath(a, name);
        entries[k].file = name;
        entries[k].pngPath.clear();
        entries[k].pngOfAnother.clear();
      }
      continue;
    }
    entries.emplace_back();
    entries.back().name = name;
    entries.back().bmpPath = SourcePath(a, name);
    entries.back().folder = a.directory.value_or("");
  }
  for (const TNewEntry& e : entries) {
    if (!CheckName(e.name, status)) return status;
  }
  std::string failure;
  const platform::TFileIdentity* mustNotBe = existing ? &*existing : nullptr;
  if (!WriteArchive(target, entries, nullptr, a.force, mustNotBe, mustBeNew, failure))
    return Failure(failure);
  // A name is stored as given: what imgunpack writes under it is a BMP.
  // Said of the entries written, once the archive holds them.
  for (std::size_t k = pngOwners.size(); k < entries.size(); ++k) {
    SayStoredAsBmp(entries[k].name, " (--like OLD takes OLD's names)");
  }
  return 0;
}

int Replace(const TArguments& a) {
  std::vector<std::string> names;
  int status = 0;
  if (!NamesGiven(a, "replace needs an archive and a name", names, status)) return status;
  TUpdate u;
  if (!BeginUpdate(a, "replace", u, status)) return status;
  const std::string& target = u.target;
  TEntryReader& old = u.old;
  const std::vector<TEntry>& existing = u.entries;
  const TEntriesByName& byName = u.byName;
  TEntriesByName byPngName;
  // By PNG name, made the first time a NAME is no entry's name.
  const auto pngNames = [&]() -> const TEntriesByName& {
    if (byPngName.empty()) {
      for (std::size_t k = 0; k < existing.size(); ++k) {
        byPngName[NameGivenKey(PngName(existing[k].name))].push_back(k);
      }
    }
    return byPngName;
  };
  // Of each entry, the one whose image its PNG file holds, made the first
  // time a NAME is an entry's PNG name.
  std::vector<std::size_t> owners;
  std::string lost;  // why the working directory could not be had back
  const auto pngOwners = [&]() -> bool {
    if (!owners.empty()) return true;
    auto found = PngFileOwners(a, existing, lost);
    if (found) owners = std::move(*found);
    return found.has_value();
  };
  std::set<std::string> told;
  // The PNG names given that other entries share, with the entry each is.
  std::vector<std::pair<std::string, std::size_t>> shared;
  // Each entry replaced -> the file as messages show it, and its name there
  // where it is not the entry's.
  std::unordered_map<std::size_t, std::pair<std::string, std::string>> replaced;
  for (const std::string& name : names) {
    if (!CheckName(name, status)) return status;
    // --entry N: the one entry of the name, from the file of the name.
    if (a.entry) {
      std::vector<std::size_t> one;
      if (!EntriesNamed(a, u, name, one, status)) return status;
      replaced[one.front()] = {SourcePath(a, name), ""};
      continue;
    }
    const auto found = byName.find(NameGivenKey(name));
    std::vector<std::size_t> pngOf;  // the one entry whose PNG file it is
    std::string file;                // where it is not the entry's own name
    if (found == byName.end()) {
      // A PNG name several entries share is the file of the one extract
      // --png writes it from, and of no other.
      if (const auto png = pngNames().find(NameGivenKey(name)); png != byPngName.end()) {
        if (!pngOwners()) return Failure("cannot return to the working directory: " + lost);
        const std::size_t owner = owners[png->second.front()];
        pngOf.push_back(owner);
        file = name;
        if (told.insert(NameGivenKey(name)).second) {
          Err("imgpack: " + ShowControlCharacters(name) + " replaces " +
              ShowControlCharacters(existing[owner].name) + "\n");
          if (std::count(owners.begin(), owners.end(), owner) > 1) shared.emplace_back(name, owner);
        }
      } else {
        return NoEntry(name, target, byName);
      }
    } else if (found->second.size() > 1 && told.insert(found->first).second) {
      Err("imgpack: " + ShowControlCharacters(name) + ": entries " + Numbers(found->second) +
          " have this name; each is replaced\n");
    }
    for (const std::size_t k : found != byName.end() ? found->second : pngOf) {
      replaced[k] = {SourcePath(a, name), file};
    }
  }
  // The other entries of a shared PNG name that no NAME replaces are kept,
  // and said to be.
  for (const auto& [name, owner] : shared) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t k = 0; k < owner; ++k) {
      if (owners[k] != owner || replaced.contains(k)) continue;
      kept += (kept.empty() ? "#" : ", #") + std::to_string(k + 1) + " (" +
              ShowControlCharacters(existing[k].name) + ")";
      ++count;
    }
    if (count == 0) continue;
    Err("imgpack: " + ShowControlCharacters(name) + ": " + kept +
        (count == 1 ? " has this PNG name too and is kept as it is"
                    : " have this PNG name too and are kept as they are") +
        " (extract --png writes the file from the last of them, #" + std::to_string(owner + 1) +
        ")\n");
  }
  std::vector<TNewEntry> entries;
  entries.reserve(existing.size());
  for (std::size_t k = 0; k < existing.size(); ++k) {
    const TEntry& e = existing[k];
    const auto file = replaced.find(k);
    if (file == replaced.end()) {
      entries.push_back({e.name, "", a.directory.value_or(""), "", e, "", ""});
    } else {
      entries.push_back(
          {e.name, file->second.first, a.directory.value_or(""), file->second.second, e, "", ""});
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
