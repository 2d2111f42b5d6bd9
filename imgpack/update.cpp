// imgpack create, replace and the edits (add, delete, rename, move):
// archives made from BMP files, entries of one replaced from theirs, added,
// taken out, renamed or put in another place, written whole or not at all.
#include <algorithm>
#include <limits>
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
#include "platform/output_keys.h"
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

// The entries of an archive, whole; false (reported) when it cannot be read
// or is cut. `updating`: the command that rewrites it, and its line, whose
// ARCHIVE may be an image given first by mistake.
bool ReadAll(TEntryReader& reader, const std::string& path, std::vector<TEntry>& out, int& status,
             const char* updating = nullptr, const TArguments* line = nullptr) {
  std::string why;
  TEntries all;
  status = updating != nullptr ? OpenArchiveFor(reader, path, updating, line->operands)
                               : OpenArchiveFor(reader, path, nullptr);
  if (status != 0) return false;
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

// Takes the hold on updating `target` and, unless `onlyLooking` (a dry
// run, which writes nothing), removes what earlier runs that were killed
// left beside it. False (reported) when the hold cannot be had.
bool HoldForUpdate(const std::string& target, platform::TUpdateLock& lock, int& status,
                   bool onlyLooking = false) {
  std::string why;
  if (!platform::LockForUpdate(target, lock, SayWaiting, why)) {
    status = Failure(target + ": " + why);
    return false;
  }
  if (!onlyLooking) platform::RemoveLeftoversBeside(target, kTemporaryPrefix);
  return true;
}

// An archive being rewritten in place: the file ARCHIVE leads to, held for
// the update, and its entries.
struct TUpdate {
  std::string target;
  platform::TUpdateLock lock;
  TEntryReader old;
  std::vector<TEntry> entries;
  TEntriesByName byName;  // the entries of each name, by NameGivenKey
};

// What every rewrite of an archive begins with: ARCHIVE followed through its
// links to the file it names (which is replaced; the links stay), the hold
// on updating it taken, and its entries read whole. False (reported) where
// any of it fails: nothing is written then.
bool BeginUpdate(const TArguments& a, const char* command, TUpdate& u, int& status) {
  std::string why;
  if (!platform::FollowLinks(a.operands[0], u.target, why)) {
    status = Failure(a.operands[0] + ": " + why + "; nothing changed");
    return false;
  }
  if (!HoldForUpdate(u.target, u.lock, status, a.dryRun)) return false;
  if (!ReadAll(u.old, u.target, u.entries, status, command, &a)) return false;
  // Sized once for every entry: an archive of many small entries would
  // otherwise rehash its names over and over.
  u.byName.reserve(u.entries.size());
  for (std::size_t k = 0; k < u.entries.size(); ++k) {
    u.byName[NameGivenKey(u.entries[k].name)].push_back(k);
  }
  return true;
}

// "#1, #3": entries by their numbers, as list counts them.
std::string Numbers(const std::vector<std::size_t>& entries) {
  std::string numbers;
  for (const std::size_t k : entries) {
    numbers += (numbers.empty() ? "#" : ", #") + std::to_string(k + 1);
  }
  return numbers;
}

// Why a NAME given is no entry's, with the name probably meant.
int NoEntry(const std::string& name, const std::string& target, const TEntriesByName& byName) {
  return Failure(name + ": no entry of this name in " + target + Suggestion(name, byName));
}

// The value of a number given in decimal digits; one past what any archive
// can count (2^32, 2^64 and more) is the largest, past every archive's end.
std::size_t ValueOf(const std::string& digits) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  std::size_t n = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::size_t>(c - '0');
    if (n > (kMost - digit) / 10) return kMost;
    n = n * 10 + digit;
  }
  return n;
}

// Whether each number given (--at, --to, --entry) is one: 1 or more, as list
// counts entries, of any length (one past the end is told as such, once the
// archive is read). False (a usage error, reported) before anything is read.
bool NumbersGiven(const TArguments& a, int& status) {
  for (const auto& [given, option] : {std::pair{&a.at, "at"}, {&a.to, "to"}, {&a.entry, "entry"}}) {
    if (!*given) continue;
    const std::string& text = **given;
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || ValueOf(text) == 0) {
      status = UsageError(std::string("--") + option + " takes an entry's number, 1 or more (" +
                          text + " given)");
      return false;
    }
  }
  return true;
}

// The NAMEs after ARCHIVE and those of -T FILE; false (reported) where the
// list cannot be read, or there are none, a usage error that `needs` says,
// or a number given is none (NumbersGiven), or --entry N is given with
// more than one NAME.
bool NamesGiven(const TArguments& a, const char* needs, std::vector<std::string>& names,
                int& status) {
  if (a.operands.empty()) {
    status = UsageError(needs);
    return false;
  }
  names.assign(a.operands.begin() + 1, a.operands.end());
  if (!NamesFrom(a, names, status)) return false;
  if (names.empty()) {
    status = UsageError(needs);
    return false;
  }
  if (!NumbersGiven(a, status)) return false;
  if (a.entry && names.size() > 1) {
    status = UsageError("--entry N picks an entry of one NAME");
    return false;
  }
  return true;
}

// The number N of `option` (NumbersGiven took it), from 1 to `most`; false
// (reported) where the archive has no such place.
bool NumberOf(const std::optional<std::string>& given, const char* option, std::size_t most,
              const std::string& target, std::size_t& n, int& status) {
  const std::string& text = *given;
  n = ValueOf(text);
  if (n > most && std::string_view(option) == "entry") {
    status = Failure(target + ": --entry " + text + ": it has " +
                     (most == 1 ? "one entry" : std::to_string(most) + " entries") +
                     "; nothing changed");
    return false;
  }
  if (n > most) {
    status = Failure(target + ": --" + option + " " + text + ": there " +
                     (most == 1 ? "is one place" : "are " + std::to_string(most) + " places") +
                     " for it, 1 to " + std::to_string(most) + "; nothing changed");
    return false;
  }
  return true;
}

// The entries the NAME given is: every one of that name, or with --entry N
// the one entry number N, which must have it. False (reported) where it is
// no entry's, or N is not one of them.
bool EntriesNamed(const TArguments& a, const TUpdate& u, const std::string& name,
                  std::vector<std::size_t>& out, int& status) {
  const auto found = u.byName.find(NameGivenKey(name));
  if (found == u.byName.end()) {
    status = NoEntry(name, u.target, u.byName);
    return false;
  }
  out = found->second;
  if (!a.entry) return true;
  std::size_t n = 0;
  if (!NumberOf(a.entry, "entry", u.entries.size(), u.target, n, status)) return false;
  if (std::find(out.begin(), out.end(), n - 1) == out.end()) {
    status =
        Failure(name + ": #" + std::to_string(n) + " of " + u.target + " is " +
                ShowControlCharacters(u.entries[n - 1].name) + ", not an entry of this name (" +
                Numbers(out) + " " + (out.size() == 1 ? "is" : "are") + "); nothing changed");
    return false;
  }
  out = {n - 1};
  return true;
}

// The one entry the NAME given is: `verb` says what would be done to each
// of several, which is not guessed.
bool OneEntryNamed(const TArguments& a, const TUpdate& u, const std::string& name, const char* verb,
                   std::size_t& k, int& status) {
  std::vector<std::size_t> found;
  if (!EntriesNamed(a, u, name, found, status)) return false;
  if (found.size() > 1) {
    status = Failure(name + ": entries " + Numbers(found) + " have this name; --entry N " + verb +
                     " one of them; nothing changed");
    return false;
  }
  k = found.front();
  return true;
}

// The one entry --before or --after NAME puts entries beside: of a name
// several have, which one is not guessed, and `instead` says what picks the
// place.
bool EntryBeside(const TUpdate& u, const std::string& name, const char* instead, std::size_t& k,
                 int& status) {
  const auto found = u.byName.find(NameGivenKey(name));
  if (found == u.byName.end()) {
    status = NoEntry(name, u.target, u.byName);
    return false;
  }
  if (found->second.size() > 1) {
    status = Failure(name + ": entries " + Numbers(found->second) + " have this name; " + instead +
                     " beside one of them; nothing changed");
    return false;
  }
  k = found->second.front();
  return true;
}

// A new name (add, rename) that other entries have already: refused unless
// --duplicate, which stores it all the same; imgunpack then writes the last
// entry of the name, which is said. `others`: the entries of the name in
// the new archive, by their numbers there. What is said goes to `notes`,
// told once the archive holds it.
bool NameTaken(const TArguments& a, const std::string& name, const std::string& target,
               const char* verb, const std::vector<std::size_t>& others, std::size_t at,
               std::vector<std::string>& notes, int& status) {
  if (others.empty()) return false;
  const std::string holders = (others.size() == 1 ? "#" : "entries ") +
                              Numbers(others).substr(others.size() == 1 ? 1 : 0) +
                              (others.size() == 1 ? " has" : " have");
  if (!a.duplicate) {
    status = Failure(name + ": " + holders + " this name in " + target +
                     "; nothing changed (--duplicate " + verb +
                     " it all the same: imgunpack writes the last entry of a name)");
    return true;
  }
  const std::size_t last = std::max(at, others.back());
  notes.push_back(ShowControlCharacters(name) + ": " + holders +
                  " this name too; imgunpack writes the last of them, #" +
                  std::to_string(last + 1));
  return false;
}

// The end of every edit: the new archive written in the old one's place, as
// replace writes it, then its `notes` told, and each change said (-v); with
// --dry-run each change is said, and the notes, and nothing is written.
int FinishEdit(const TArguments& a, TUpdate& u, const std::vector<TNewEntry>& entries,
               const std::vector<std::string>& changes,
               const std::vector<std::string>& notes = {}) {
  std::string said;
  for (const std::string& change : changes) said += ShowControlCharacters(change) + "\n";
  std::string failure;
  if (!a.dryRun &&
      !WriteArchive(u.target, entries, &u.old, a.force, &u.old.Identity(), false, failure)) {
    return Failure(failure);
  }
  for (const std::string& note : notes) Err("imgpack: " + note + "\n");
  if (a.verbose || a.dryRun) Out(said);
  return 0;
}

// An entry of the old archive, kept as it was.
TNewEntry Kept(const TEntry& e) { return {e.name, "", "", "", e, "", ""}; }

// A name is stored as given: what imgunpack writes under a name of .png is
// a BMP, which is said once the archive holds it.
void SayStoredAsBmp(const std::string& name, const char* instead) {
  if (EndsWithAnyCase(name, ".png")) {
    Err("imgpack: " + ShowControlCharacters(name) +
        ": stored under this name, which imgunpack will write BMP bytes to" + instead + "\n");
  }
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

int Add(const TArguments& a) {
  std::vector<std::string> names;
  int status = 0;
  if (!NamesGiven(a, "add needs an archive and a file", names, status)) return status;
  if ((a.at ? 1 : 0) + (a.before ? 1 : 0) + (a.after ? 1 : 0) > 1) {
    return UsageError("--at, --before and --after are other choices: one of them at most");
  }
  for (const std::string& name : names) {
    if (!CheckName(name, status)) return status;
  }
  TUpdate u;
  if (!BeginUpdate(a, "add", u, status)) return status;
  // Where the new entries go, one after the other: before the old entry
  // `place` (its index), or at the end.
  std::size_t place = u.entries.size();
  if (a.at) {
    std::size_t n = 0;
    if (!NumberOf(a.at, "at", u.entries.size() + 1, u.target, n, status)) return status;
    place = n - 1;
  } else if (a.before || a.after) {
    std::size_t k = 0;
    if (!EntryBeside(u, a.before ? *a.before : *a.after, "--at N puts them", k, status)) {
      return status;
    }
    place = a.before ? k : k + 1;
  }
  // Each name's entries in the new archive, by index there, for the names
  // stored twice.
  const auto shifted = [&](std::size_t k) { return k < place ? k : k + names.size(); };
  std::unordered_map<std::string, std::vector<std::size_t>> added;
  std::vector<TNewEntry> entries;
  std::vector<std::string> changes, notes;
  for (std::size_t j = 0; j < names.size(); ++j) {
    const std::string& name = names[j];
    const std::string key = NameGivenKey(name);
    std::vector<std::size_t> others = added[key];
    if (const auto old = u.byName.find(key); old != u.byName.end()) {
      for (const std::size_t k : old->second) others.push_back(shifted(k));
    }
    std::sort(others.begin(), others.end());
    if (NameTaken(a, name, u.target, "adds", others, place + j, notes, status)) return status;
    added[key].push_back(place + j);
    entries.emplace_back();
    entries.back().name = name;
    entries.back().bmpPath = SourcePath(a, name);
    entries.back().folder = a.directory.value_or("");
    changes.push_back("add #" + std::to_string(place + j + 1) + " " + name + " from " +
                      SourcePath(a, name));
  }
  std::vector<TNewEntry> all;
  all.reserve(u.entries.size() + entries.size());
  for (std::size_t k = 0; k < place; ++k) all.push_back(Kept(u.entries[k]));
  all.insert(all.end(), entries.begin(), entries.end());
  for (std::size_t k = place; k < u.entries.size(); ++k) all.push_back(Kept(u.entries[k]));
  if (const int done = FinishEdit(a, u, all, changes, notes); done != 0 || a.dryRun) return done;
  for (const std::string& name : names) SayStoredAsBmp(name, "");
  return 0;
}

int Delete(const TArguments& a) {
  std::vector<std::string> names;
  int status = 0;
  if (!NamesGiven(a, "delete needs an archive and a name", names, status)) return status;
  TUpdate u;
  if (!BeginUpdate(a, "delete", u, status)) return status;
  std::vector<bool> deleted(u.entries.size());
  std::set<std::string> told;
  for (const std::string& name : names) {
    std::vector<std::size_t> found;
    if (!EntriesNamed(a, u, name, found, status)) return status;
    if (found.size() > 1 && told.insert(NameGivenKey(name)).second) {
      Err("imgpack: " + ShowControlCharacters(name) + ": entries " + Numbers(found) +
          " have this name; each is deleted (--entry N deletes one)\n");
    }
    for (const std::size_t k : found) deleted[k] = true;
  }
  std::vector<TNewEntry> entries;
  entries.reserve(u.entries.size());
  std::vector<std::string> changes;
  for (std::size_t k = 0; k < u.entries.size(); ++k) {
    if (deleted[k]) {
      changes.push_back("delete #" + std::to_string(k + 1) + " " + u.entries[k].name);
    } else {
      entries.push_back(Kept(u.entries[k]));
    }
  }
  return FinishEdit(a, u, entries, changes);
}

int Rename(const TArguments& a) {
  if (a.operands.size() != 3) return UsageError("rename needs an archive, a name and the new one");
  const std::string& from = a.operands[1];
  const std::string& to = a.operands[2];
  int status = 0;
  if (!NumbersGiven(a, status) || !CheckName(to, status)) return status;
  TUpdate u;
  if (!BeginUpdate(a, "rename", u, status)) return status;
  std::size_t k = 0;
  if (!OneEntryNamed(a, u, from, "renames", k, status)) return status;
  if (to == u.entries[k].name) {
    return Failure(to + ": it is the name of #" + std::to_string(k + 1) +
                   " already; nothing changed");
  }
  std::vector<std::size_t> others;
  if (const auto found = u.byName.find(NameGivenKey(to)); found != u.byName.end()) {
    for (const std::size_t other : found->second) {
      if (other != k) others.push_back(other);
    }
  }
  std::vector<std::string> notes;
  if (NameTaken(a, to, u.target, "renames", others, k, notes, status)) return status;
  std::vector<TNewEntry> entries;
  entries.reserve(u.entries.size());
  for (const TEntry& e : u.entries) entries.push_back(Kept(e));
  entries[k].name = to;
  return FinishEdit(a, u, entries,
                    {"rename #" + std::to_string(k + 1) + " " + u.entries[k].name + " to " + to},
                    notes);
}

int Move(const TArguments& a) {
  if (a.operands.size() != 2) return UsageError("move needs an archive and a name");
  const int places = (a.to ? 1 : 0) + (a.before ? 1 : 0) + (a.after ? 1 : 0);
  if (places != 1) {
    return UsageError(places == 0 ? "move needs where: --to N, --before NAME or --after NAME"
                                  : "--to, --before and --after are other choices: one of them");
  }
  int status = 0;
  if (!NumbersGiven(a, status)) return status;
  TUpdate u;
  if (!BeginUpdate(a, "move", u, status)) return status;
  std::size_t k = 0;
  if (!OneEntryNamed(a, u, a.operands[1], "moves", k, status)) return status;
  // The entry's index in the new archive.
  std::size_t to = 0;
  if (a.to) {
    std::size_t n = 0;
    if (!NumberOf(a.to, "to", u.entries.size(), u.target, n, status)) return status;
    to = n - 1;
  } else {
    std::size_t other = 0;
    if (!EntryBeside(u, a.before ? *a.before : *a.after, "--to N moves it", other, status)) {
      return status;
    }
    if (other == k) {
      return Failure(u.entries[k].name + ": it is the entry moved; nothing changed");
    }
    // Its index once the entry moved is out of the order.
    const std::size_t without = other > k ? other - 1 : other;
    to = a.before ? without : without + 1;
  }
  std::vector<TNewEntry> entries;
  entries.reserve(u.entries.size());
  // In their new order at once: an insertion near the front would move every
  // entry after it.
  for (std::size_t j = 0; j < u.entries.size(); ++j) {
    if (entries.size() == to) entries.push_back(Kept(u.entries[k]));
    if (j != k) entries.push_back(Kept(u.entries[j]));
  }
  if (entries.size() == to) entries.push_back(Kept(u.entries[k]));
  return FinishEdit(a, u, entries,
                    {"move #" + std::to_string(k + 1) + " " + u.entries[k].name + " to #" +
                     std::to_string(to + 1)});
}

}  // namespace imgunpack::pack
