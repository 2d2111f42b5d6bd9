// What create, replace and the edits share: an archive's rewrite begun
// (ARCHIVE followed through its links, held for the update, its entries
// read whole), and the NAMEs, numbers and names of files their command
// lines give.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "imgpack/arguments.h"
#include "imgpack/names.h"
#include "platform/platform.h"

namespace imgunpack::pack {

// An archive being rewritten in place: the file ARCHIVE leads to, held for
// the update, and its entries.
struct TUpdate {
  std::string target;
  platform::TUpdateLock lock;
  TEntryReader old;
  std::vector<TEntry> entries;
  TEntriesByName byName;  // the entries of each name, by NameGivenKey
};

// Where a stored name's file lies: beneath DIR (or here), as imgunpack would
// write the name, '\' separating folders too.
std::string SourcePath(const TArguments& a, const std::string& name);

// The entries of an archive, whole; false (reported) when it cannot be read
// or is cut. `updating`: the command that rewrites it, and its line, whose
// ARCHIVE may be an image given first by mistake.
bool ReadAll(TEntryReader& reader, const std::string& path, std::vector<TEntry>& out, int& status,
             const char* updating = nullptr, const TArguments* line = nullptr);

// A name imgunpack would refuse here is refused as it would refuse it.
bool CheckName(const std::string& name, int& status);

// Whether no file at all is at `path`.
bool IsMissing(const std::string& path);

// Takes the hold on updating `target` and, unless `onlyLooking` (a dry
// run, which writes nothing), removes what earlier runs that were killed
// left beside it. False (reported) when the hold cannot be had.
bool HoldForUpdate(const std::string& target, platform::TUpdateLock& lock, int& status,
                   bool onlyLooking = false);

// What every rewrite of an archive begins with: ARCHIVE followed through its
// links to the file it names (which is replaced; the links stay), the hold
// on updating it taken, and its entries read whole. False (reported) where
// any of it fails: nothing is written then.
bool BeginUpdate(const TArguments& a, const char* command, TUpdate& u, int& status);

// "#1, #3": entries by their numbers, as list counts them.
std::string Numbers(const std::vector<std::size_t>& entries);

// Why a NAME given is no entry's, with the name probably meant.
int NoEntry(const std::string& name, const std::string& target, const TEntriesByName& byName);

// Whether each number given (--at, --to, --entry) is one: 1 or more, as list
// counts entries, of any length (one past the end is told as such, once the
// archive is read). False (a usage error, reported) before anything is read.
bool NumbersGiven(const TArguments& a, int& status);

// The NAMEs after ARCHIVE and those of -T FILE; false (reported) where the
// list cannot be read, or there are none, a usage error that `needs` says,
// or a number given is none (NumbersGiven), or --entry N is given with
// more than one NAME.
bool NamesGiven(const TArguments& a, const char* needs, std::vector<std::string>& names,
                int& status);

// The number N of `option` (NumbersGiven took it), from 1 to `most`; false
// (reported) where the archive has no such place.
bool NumberOf(const std::optional<std::string>& given, const char* option, std::size_t most,
              const std::string& target, std::size_t& n, int& status);

// The entries the NAME given is: every one of that name, or with --entry N
// the one entry number N, which must have it. False (reported) where it is
// no entry's, or N is not one of them.
bool EntriesNamed(const TArguments& a, const TUpdate& u, const std::string& name,
                  std::vector<std::size_t>& out, int& status);

// A name is stored as given: what imgunpack writes under a name of .png is
// a BMP, which is said once the archive holds it.
void SayStoredAsBmp(const std::string& name, const char* instead);

}  // namespace imgunpack::pack
