// Names and folders: the host's name rules and the shared ones composed, a
// name's full path, the folders an output needs, the working directory, and
// the refusals every host words alike. Part of platform.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "names/output_name.h"

namespace imgunpack::platform {

// Why the host's own name rules refuse `name` (a relative name that has
// passed the rules every host shares), looking at its text alone; empty
// when they do not. Windows refuses what it would misread; POSIX hosts
// refuse nothing by its text.
std::string RefuseHostName(std::string_view name);

// The rules every host shares, as names/output_name.h judges a name:
// OutputNameRefusal for a name to write, EntryNameRefusal for a name as an
// archive stores it (an empty one refused).
using TSharedNameRules = TNameRefusal (*)(std::string_view);
// The words a refusal by those rules is said in: imgunpack's
// (NameRefusalWords) or imgpack's (NameRefusalWordsOfImgpack).
using TNameRefusalWording = const char* (*)(TNameRefusal);

// Why `name` is refused here by its text alone: the rules every host shares
// (`shared`, said in `words`), then the host's own, in the host's words.
// Empty when it is not. The one composition of the two, for everything that
// writes or judges a name.
std::string RefuseName(std::string_view name, TSharedNameRules shared = OutputNameRefusal,
                       TNameRefusalWording words = NameRefusalWords);

// Makes the folders that the output `name` (a relative name that has
// passed the rules every host shares) needs beneath the working directory,
// one after the other, each opened beneath the working directory as
// CreateOutput opens a name's folder: no link or junction on the way may lead
// out, and nothing is made where one would. Existing folders are used as
// they are. False with `why` (the host's words, or the refusal).
bool MakeFoldersFor(std::string_view name, std::string& why);

// Makes the one folder `path` (the folder above it is there), never taking
// one that is there already: kExists where anything has that name, kFailed
// with `why` (the host's words) where it cannot be made.
enum class TNewFolder { kMade, kExists, kFailed };
TNewFolder MakeNewFolder(std::string_view path, std::string& why);

// Makes the folder `path` that MakeNewFolder made the working directory,
// where its name still leads to that folder: kElsewhere where it now leads
// to another (the folder renamed, a link or junction put in its place),
// and the working directory is then no folder to write in; kFailed with
// `why` (the host's words) where it cannot be entered. The folder is held
// from its opening to the entry, so that it cannot be renamed meanwhile
// where the host keeps a held folder in place (Windows).
enum class TEntered { kEntered, kElsewhere, kFailed };
TEntered EnterNewFolder(std::string_view path, std::string& why);

// Makes `path` the working directory; false with `why`, the host's words,
// and `missing` set where the folder is not there. With `make`, a missing
// folder is made first, with the missing folders above it (mkdir -p).
bool ChangeWorkingDirectory(std::string_view path, std::string& why, bool make = false,
                            bool* missing = nullptr);

// Runs `work` with `path` as the working directory, and then makes the
// working directory the one it was again, for a look at names as they are
// reached from there. False with `why`, the host's words, where `path`
// cannot be made the working directory (`work` is not run), or where the
// one before cannot be had back, which a caller must not go on from.
bool InWorkingDirectory(std::string_view path, const std::function<void()>& work, std::string& why);

// What stands in the way of the output `name`, looked at again after a
// refusal, so that a caller with words of its own can say what it is:
// a link at the name itself, a file that is no regular file (a socket, a
// FIFO, a device), a link on the way that leads out, or a folder on the way
// that is a link to nothing (`folder` then names it as `name` spells it).
enum class TInTheWay { kNothingKnown, kLink, kNotRegularFile, kLeadsOut, kLinkToNothing };
TInTheWay LookWhatIsInTheWay(std::string_view name, std::string& folder);

// The name in the host's full-path form, resolved against the working
// directory (the file need not exist); empty when it cannot be formed.
std::string FullPath(std::string_view name);

// Why refusals that every host shares are given; the backend uses the same
// words for them.
inline constexpr const char* kNotRegularFile = "Not a regular file";
inline constexpr const char* kIsTheArchive = "It is the archive being unpacked";
inline constexpr const char* kLeadsOut = "Names may not lead out of the working directory";

}  // namespace imgunpack::platform
