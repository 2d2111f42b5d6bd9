// What an archive holds and what imgunpack would do with each entry here:
// the one walk that list and sheet both show, each in its own form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry_reader.h"
#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {

// One more byte of a name than the longest an output may have is kept, so a
// name that is too long is still seen to be.
inline constexpr std::size_t kNameKept = static_cast<std::size_t>(kMaxNameLength) + 1;

// Opens the archive at `path`; false with `why` ("PATH: reason") when it
// cannot be read.
bool OpenArchive(TEntryReader& reader, const std::string& path, std::string& why);
// Every entry of the archive `reader` has open at `path`, and where it is
// cut; false with `why` ("PATH: reason") when a read fails.
bool ReadArchive(TEntryReader& reader, const std::string& path, TEntries& out, std::string& why);

// The preamble of every command that reads an archive: opens the archive at
// `path` and, for `command` (its name; nullptr for an archive that is no
// operand of the line), refuses an image given in its place, `operands`
// being the line's. 0 when it is open, else the command's exit status, said.
int OpenArchiveFor(TEntryReader& reader, const std::string& path, const char* command,
                   const std::vector<std::string>& operands = {});

// Whether the file `reader` has open is an image and no whole archive, as
// when a user leaves the archive out and names an image first: "BMP" (the
// BMP reader takes it), "PNG" (it has PNG's signature), else nullptr. Cheap
// for an archive: only one whose first width reads "BM" (19778) or "\x89P"
// (20617) is looked at further. Rewinds the reader.
const char* ImageNotArchive(TEntryReader& reader);
// The usage error of such an operand: "PATH is a BMP image, not an
// archive; ..." with what the user likely meant.
std::string ImageGivenAsArchive(const std::string& path, const char* form, const char* command,
                                const std::vector<std::string>& operands);

// What an entry's file would be: new, replaces, refused, replaced by #k
// (imgunpack); ok, refused (Windows).
enum class TOutcome { kNew, kReplaces, kRefused, kReplacedBy, kOk };

struct TVerdict {
  TOutcome outcome = TOutcome::kRefused;
  std::string reason;
  bool needsFolder = false;     // refused only for a folder that is missing here
  std::string folderWhy{};      // then: the host's words for it
  std::int64_t replacedBy = 0;  // kReplacedBy: the number of the entry whose file it is

  bool Refused() const { return outcome == TOutcome::kRefused; }
};

// The reason of a verdict refused for a missing folder, said of a place:
// "its folder is missing here (WHY)", or "in NAME" where a page is read
// somewhere else.
std::string FolderMissing(std::string_view where, const std::string& why);

// What imgunpack would do with the entry here, as this user: the name rules,
// the size a BMP can state, what stands under the name, and whether this
// user may write it or add a file to its folder. `archive` is the file
// imgunpack would read here, if there is one.
TVerdict HereVerdict(const TEntry& entry, const platform::TArchivePlace* archive);
// Whether Windows would take the name.
TVerdict WindowsVerdict(const std::string& name);
// The create's (or the probe's) refusal of the output `name`, `why`, in
// imgpack's words where what stands in the way says more than the host's:
// a link at the name, a file that is no regular file, a folder on the way
// that is a link to nothing, a link that leads out of `directory` (the
// folder extract writes beneath, -C; else the working directory).
std::string RefusalWords(const std::string& name, const std::string& why,
                         const std::string* directory = nullptr);
// The outcome's words, as list, its --json form and the sheet show them:
// "new", "replaces", "refused", "replaced by #k", "ok".
std::string OutcomeWords(const TVerdict& v);
// "outcome" or "outcome: reason".
std::string Shown(const TVerdict& v);
// A name as a listing shows it: control characters as \xHH, and a marker
// where only the first bytes of a name too long for any rule were kept.
std::string ShownName(const TEntry& entry);
// The text as valid UTF-8: each byte that is not part of a valid sequence
// becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

// One entry as the walk found it.
struct TListedEntry {
  std::int64_t number = 0;  // from 1
  TEntry entry;
  bool cut = false;  // the archive ends inside its pixels
  TVerdict here, windows;
};

struct TListing {
  std::int64_t count = 0;  // a cut in the pixels is counted, as imgunpack counts it
  std::int64_t pixelBytes = 0;
  std::int64_t size = 0;  // of the archive
  bool begun = false;     // entries began to be handed on
  // The folders that the names imgunpack would write need.
  std::set<std::string> folders;
  std::optional<TCut> cut;
};

// Walks the archive `reader` has open (at `path`, as messages show it): a
// first pass over the headers fills `listing`'s count, sizes and cut and
// hands it to `onBegin`, then each entry goes to `onEntry`, and the folders
// are filled in. False with `why` ("PATH: reason") when a read fails, or
// when `onEntry` returns false and sets `why` itself; the entries before
// that have been handed on.
bool WalkListing(TEntryReader& reader, const std::string& path,
                 const std::function<bool(const TListedEntry&)>& onEntry, TListing& listing,
                 std::string& why, const std::function<void(const TListing&)>& onBegin = {});

// "PATH: the archive ends inside entry N (at offset K), in its header or
// name" or "... in its pixels".
std::string CutMessage(const std::string& path, const TCut& cut);

// Why an entry's pixels were not had: "the archive ends inside its
// pixels", no memory, or the read's own code.
std::string FetchFailure(TFetch fetch, platform::TIoError code);

}  // namespace imgunpack::pack
