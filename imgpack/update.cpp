// What every rewrite of an archive begins with (ARCHIVE followed through its
// links, the hold on updating it, its entries read whole), and what create,
// replace and the edits read of their command lines: the NAMEs given, the
// entries they are, the numbers of --at, --to and --entry.
#include "imgpack/update.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "imgpack/listing.h"
#include "imgpack/names.h"
#include "imgpack/output.h"
#include "imgpack/pack.h"
#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {

// Where a stored name's file lies: beneath DIR (or here), as imgunpack would
// write the name, '\' separating folders too.
std::string SourcePath(const TArguments& a, const std::string& name) {
  std::string path = WithForwardSlashes(name);
  if (a.directory && !a.directory->empty()) path = *a.directory + "/" + path;
  return path;
}

// The entries of an archive, whole; false (reported) when it cannot be read
// or is cut. `updating`: the command that rewrites it, and its line, whose
// ARCHIVE may be an image given first by mistake.
bool ReadAll(TEntryReader& reader, const std::string& path, std::vector<TEntry>& out, int& status,
             const char* updating, const TArguments* line) {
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

namespace {

void SayWaiting(std::string_view path) {
  Err("imgpack: waiting for another imgpack to finish with " + std::string(path) + "\n");
}

}  // namespace

// Takes the hold on updating `target` and, unless `onlyLooking` (a dry
// run, which writes nothing), removes what earlier runs that were killed
// left beside it. False (reported) when the hold cannot be had.
bool HoldForUpdate(const std::string& target, platform::TUpdateLock& lock, int& status,
                   bool onlyLooking) {
  std::string why;
  if (!platform::LockForUpdate(target, lock, SayWaiting, why)) {
    status = Failure(target + ": " + why);
    return false;
  }
  if (!onlyLooking) platform::RemoveLeftoversBeside(target, kTemporaryPrefix);
  return true;
}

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

namespace {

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

}  // namespace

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

// A name is stored as given: what imgunpack writes under a name of .png is
// a BMP, which is said once the archive holds it.
void SayStoredAsBmp(const std::string& name, const char* instead) {
  if (EndsWithAnyCase(name, ".png")) {
    Err("imgpack: " + ShowControlCharacters(name) +
        ": stored under this name, which imgunpack will write BMP bytes to" + instead + "\n");
  }
}

}  // namespace imgunpack::pack
