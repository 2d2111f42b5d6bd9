// imgpack's edits (add, delete, rename, move): entries added to an archive,
// taken out, renamed or put in another place, written whole or not at all.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "imgpack/commands.h"
#include "imgpack/names.h"
#include "imgpack/pack.h"
#include "imgpack/update.h"
#include "names/output_name.h"

namespace imgunpack::pack {
namespace {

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

}  // namespace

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
