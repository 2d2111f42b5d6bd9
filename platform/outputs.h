// Output files: written under a free name or beside an existing file that
// they replace in one step, probed without changing anything, and a file of
// the user's choosing replaced whole under an update lock. Part of
// platform.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/paths.h"

namespace imgunpack::platform {

// ---- Output files ---------------------------------------------------------

// An output file being written. Where the name was free, the file itself;
// where a file of the name exists already, a new file beside it, in the same
// folder, that takes the existing file's place in one step once it is
// written and closed (FinishOutput). Until then the existing file is exactly
// as it was, and if the output is given up (AbandonOutput, or destroyed
// unfinished, a failure unwinding past it) the new file is removed.
enum class TFinishResult { kDone, kCloseFailed, kMoveFailed, kNameTaken };

// What stands where a file of the user's choosing is to be replaced (see
// CreateReplacement).
struct TPlaceFacts {
  bool existed = false;
  TFileIdentity identity;
  std::uint32_t links = 0;
  bool readOnly = false;
};

// The archive, as an output must never reach it: the file held open, and
// the name it has in its folder, which another program may rename a new
// file over while the run goes on.
struct TArchivePlace {
  TFileIdentity file;
  // Known where the folder could be looked at; else only the held file is
  // refused.
  bool folderKnown = false;
  TFileIdentity folder;
  // Its name there, as the host compares names (host::NameKey): byte for
  // byte on POSIX, without regard to case on Windows.
  std::string leaf;
};

// Where the archive `path`, held open as `held`, stands: links at its name
// followed, the folder that then holds it and its name there.
TArchivePlace PlaceOfArchive(std::string_view path, const TFileIdentity& held);

// Whether the folder that holds the name `path` is the one that holds the
// archive at `place`, so that a file named after it ("ARCHIVE.html") lies
// beside the archive. Not where a link at the name leads to another folder
// (/dev/stdin, to the file standard input was opened from), nor where
// either folder could not be looked at.
bool IsBesideArchive(std::string_view path, const TArchivePlace& place);

class TOutputFile;
// Whether the folder `output` was made in, held open until it takes its
// name there, is the one that holds the archive at `place`: what
// IsBesideArchive said of the name, said of the folder the file goes into,
// so that a folder on the way swapped since for a link to another leads no
// file named after the archive there.
bool IsOutputBesideArchive(const TOutputFile& output, const TArchivePlace& place);

class TOutputFile {
 public:
  TOutputFile() = default;
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  TFile& File() { return file_; }
  // Whether it is a new file beside an existing one.
  bool Replaces() const { return !temporary_.empty(); }
  // Asked before CreateOutput: a file it creates under a free name is
  // removed too where the output is given up unfinished (AbandonOutput,
  // destroyed, a close that reports a lost write), so that the name holds
  // the whole file or none. Only while the name still leads to the file
  // made: never one another program put there meanwhile.
  void RemoveUnfinished() { removeUnfinished_ = true; }

 private:
  friend bool CreateOutput(std::string_view, const TArchivePlace*, TOutputFile&, std::string&);
  friend TFinishResult FinishOutput(TOutputFile&, std::string&);
  friend void AbandonOutput(TOutputFile&);
  friend bool CreateReplacement(std::string_view, std::string_view, TOutputFile&, TPlaceFacts&,
                                std::string&, bool);
  friend bool IsOutputBesideArchive(const TOutputFile&, const TArchivePlace&);
  TFile file_;
  // Where the existing file lies: the folder that holds it, held open from
  // the checks to the move (none: the working directory), and its own name
  // there; the new file's name beside it.
  TFile folder_;
  std::string leaf_;
  std::string temporary_;
  // Flushed to the disk before the move, and the move itself after.
  bool durable_ = false;
  // Moved over a file of the name; else only into a name that is free.
  bool replace_ = true;
  // Created under a free name, and published to the interruption's
  // handler until closed; `name_` is its name where it is removed
  // unfinished.
  bool created_ = false;
  bool removeUnfinished_ = false;
  std::string name_;
};

// Opens the output `name` (a relative name that has passed the rules every
// host shares: see names/output_name.h) for writing. The host's own rules
// apply on top: what its file system would misread, and no link or junction
// may lead the name out of the working directory or be the target itself.
// `archive`, when given, is the archive being unpacked: the output may be
// neither the file held open nor any file at the archive's name (the folder
// the name resolves into is the archive's, and its last component is the
// archive's name as the host compares names), whatever stands there now.
// That is decided on the handle of the folder the file is then created in.
//
// A free name is created. A name that exists is opened as it is, to be
// checked (its kind, then whether it is the archive, and that this user may
// write it) and left unchanged: the output is then a new file beside it,
// given its mode and, where the process may set them, its owner and group
// (on Windows its attributes). Only where the folder takes no new file but
// the file itself may be written is the existing file emptied and written
// in place, which cannot be undone.
//
// On failure nothing was created or changed, and `why` says why: the host's
// own description of its error (trimmed, as every host's words are), or the
// refusal.
bool CreateOutput(std::string_view name, const TArchivePlace* archive, TOutputFile& output,
                  std::string& why);

// Closes the output and, where it is a new file beside an existing one, puts
// it in that one's place in one step: a reader sees the old file or the new
// one, never a part. kCloseFailed: the close reported a lost write;
// kMoveFailed: the move failed, `why` says why; kNameTaken: a move into a
// name that was free found it taken (another program made that file
// meanwhile). Either way the new file
// beside is gone and the existing file is as it was.
TFinishResult FinishOutput(TOutputFile& output, std::string& why);

// Gives the output up: closes it, and removes it where it is a new file
// beside an existing one. A file created under a free name stays with what
// was written, unless RemoveUnfinished was asked.
void AbandonOutput(TOutputFile& output);

// The name prefix of a new file beside an existing output, short so that a
// name of the longest length still has room beside it. An interruption
// (Ctrl-C, a request to end, a terminal that goes away) removes the one
// being written, and a file being created under a free name; only a kill
// that cannot be caught or a power cut leaves one behind.
inline constexpr const char* kOutputTemporaryPrefix = ".imgunpack-";

// Opens the existing file `name` beneath `folder` (empty: the working
// directory) for reading, resolved as CreateOutput resolves a name beneath
// the working directory: no link may lead out of the folder or be the file
// itself, and it must be an ordinary file. False with `why` (the host's
// words, or the refusal).
bool OpenForReadingBeneath(std::string_view folder, std::string_view name, TOpenedFile& opened,
                           std::string& why);

// What CreateOutput would do with `name` now, found without creating or
// changing anything: a new file, an existing file replaced, or a refusal
// (`why` says why, as CreateOutput would, `archive` included). For a
// listing of an archive.
// kNeedsFolder: refused only because a folder on the way does not exist
// (making it would let the name be written).
enum class TOutputState { kNew, kReplaces, kRefused, kNeedsFolder };
TOutputState ProbeOutput(std::string_view name, const TArchivePlace* archive, std::string& why);

// ---- A file of the user's choosing, replaced whole -----------------------

// Opens a new file to take the place of `path` (a path as the user gave it,
// not resolved beneath anything: imgpack's archive), in the folder that
// holds it, named `prefix` and random letters. It always goes beside, even
// where no file of the name exists yet, and FinishOutput flushes it to the
// disk before it takes the name and makes the move durable after, so a
// crash or a power cut leaves the old file or the new one, never a part.
// The new file gets an existing file's mode and owner as CreateOutput's
// does, or the mode a new file gets. An interruption removes it. On failure
// nothing was created, and `why` says why.
//
// `facts` says what stands at `path` now: whether a file does, which one,
// how many names it has and whether it is marked read-only, for the caller
// to refuse what it would not replace. Where none did, FinishOutput moves
// the new file into place only if the name is still free (another run that
// created it meanwhile is not replaced: kNameTaken), unless `replaceAnyway`
// says the last file written wins.
bool CreateReplacement(std::string_view path, std::string_view prefix, TOutputFile& output,
                       TPlaceFacts& facts, std::string& why, bool replaceAnyway = false);

// Opens `path` for writing as it is, where it names a file that is no
// regular file and no folder: a device, a FIFO. Such a file is written to,
// never replaced. `path` is where FollowLinks led: a link at its end, put
// there since, is not followed on the hosts whose links FollowLinks
// follows. False with `why` empty where `path` names a regular file, a
// folder, a link or nothing (a file to replace whole, as CreateReplacement
// does), with `why` set where it cannot be opened.
bool OpenStreamForWriting(std::string_view path, TFile& file, std::string& why);

// Whether `name` is one a new file beside is given: `prefix`, then exactly
// the 8 characters drawn for it (digits and lowercase letters).
bool IsNameBeside(std::string_view name, std::string_view prefix);

// Removes the files beside `path` that are what a kill that could not be
// caught, or a power cut, left of an earlier replacement: a name a new file
// beside is given (IsNameBeside), an ordinary file, owned by this user where
// the host says who owns a file (POSIX), held by no running process and
// unchanged for a minute (POSIX).
// Any other file is the user's, whatever its name. Failures are not
// reported.
void RemoveLeftoversBeside(std::string_view path, std::string_view prefix);

// The path a chain of symbolic links at the end of `path` leads to (`path`
// itself when it names no link), in `followed`, so that the file replaced is
// the one the link names and the link stays. Hosts without such links give
// `path`. False, with `why` naming the link, where a link on the chain lies
// in a shared folder (sticky, and anyone may write it, as /tmp) and is owned
// neither by this user nor by the folder's owner: another user may have put
// it there to lead this user's write to a file of this user's, so it is not
// followed, whatever the host's own setting for such links says. False with
// the host's words too where the chain is longer than the host follows in
// one name. The links to folders on the way are resolved by the host as it
// resolves any name.
bool FollowLinks(std::string_view path, std::string& followed, std::string& why);

// Whether the file that several names of one file (spelt in other cases)
// leave when each is written in turn has the first one's spelling: where
// the host moves a replacement onto the name the folder has (Windows). On
// POSIX the move takes the name it is given, and a folder that folds case
// (casefold ext4, vfat) keeps whatever its file system keeps.
bool ReplacementKeepsSpelling();

// Whether this user may write the file, or create files in the folder, at
// `path` now, as the host decides it (not only its permission bits).
bool MayWrite(std::string_view path);
// Why not, where MayWrite says no: the host's error (access denied, a
// read-only file system), for its words; code 0 where it may.
TIoError WriteRefusal(std::string_view path);

// How CreateOutput would replace the existing output `name` now, found
// without changing anything: whole (a new file beside it moved over it);
// in place, not whole (`why` says why: the folder takes no new file, or
// its sticky bit keeps another user's file from being replaced); or not at
// all (`why` in the words the create's own open would have).
enum class TReplacing { kWhole, kInPlace, kRefused };
TReplacing ProbeReplacing(std::string_view name, std::string& why);

class TUpdateLock;
namespace host {
bool LockForUpdate(std::string_view, TUpdateLock&, void (*)(std::string_view), std::string&);
}  // namespace host

// An exclusive hold on updating the archive at `path`: while one process
// has it, another one's LockForUpdate waits. Readers are not kept out.
class TUpdateLock {
 public:
  TUpdateLock() = default;
  ~TUpdateLock();
  TUpdateLock(const TUpdateLock&) = delete;
  TUpdateLock& operator=(const TUpdateLock&) = delete;

 private:
  friend bool host::LockForUpdate(std::string_view, TUpdateLock&, void (*)(std::string_view),
                                  std::string&);
  std::intptr_t handle_ = -1;
};
// Takes the hold, waiting as long as another process has it; `onWait` is
// called once when the wait has lasted a second. A file that does not exist
// is nothing to hold: true, and nothing held. False with `why` when the
// file cannot be opened or locked.
bool LockForUpdate(std::string_view path, TUpdateLock& lock, void (*onWait)(std::string_view path),
                   std::string& why);

}  // namespace imgunpack::platform
