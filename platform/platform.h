// What imgunpack asks of its host, in its own terms.
//
// Everything above this layer (the failures, the archive, the writer, the
// console) reaches files, the standard streams, memory and the process only
// through these calls. None of them throws. A call that can fail returns an
// I/O error (TIoError, see io_code.h): code 0 when it worked, else the code the
// failure report prints, with the host's own error that the backend saw.
//
// Every call declared here is defined in platform.cpp, where the system's
// rules are written once: the read and write loops, the order of the checks
// on an existing output, what an open that fails means. A call that is the
// host's alone is passed straight on there, in one line. Below it there is
// one backend per host (posix*.cpp, windows*.cpp), which implements host.h
// and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "names/name_parts.h"
#include "platform/io_code.h"

namespace imgunpack::platform {

// Whether the host's names and messages are UTF-8 (POSIX) or text in the
// ANSI code page (Windows), which decides how control characters in a name
// are told apart from the characters around them.
using imgunpack::kHostTextIsUtf8;

// An open file. Move-only; a file still open when this is destroyed (a
// failure unwinding past it) is closed quietly. What it holds of the host is
// the backend's alone.
class TFile {
 public:
  TFile() = default;
  ~TFile();
  TFile(TFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  TFile& operator=(TFile&& other) noexcept {
    if (this != &other) {
      TFile previous(std::move(*this));  // closed quietly as it goes
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  bool IsOpen() const { return handle_ != kNone; }

 private:
  friend struct THostAccess;
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Which file an open file is, so two names of one file (a hard link, "./x",
// "sub/../x") are told apart from two files.
struct TFileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};

// ---- The archive ----------------------------------------------------------

enum class TOpenResult {
  kOpened,
  // Not there for us: missing, not accessible, or not an ordinary file on a
  // disk. The code is still given, and the caller drops it.
  kAbsent,
  // Any other failure (no handles left, an I/O error): the run ends with it.
  kFailed,
};

// An archive opened for reading, or why not.
struct TOpenedFile {
  TOpenResult result = TOpenResult::kFailed;
  TIoError code;  // 0 when opened
  TFile file;
  std::int64_t size = 0;
  TFileIdentity identity;
};

// Opens an existing file in the working directory for reading only, without
// keeping others from reading, writing or deleting it, and without waiting
// on a FIFO or a device planted under its name. A directory, FIFO or device
// under the name is absent (code 2).
TOpenedFile OpenForReading(std::string_view name);

// Reads at `offset` until `out` is full or the file ends, resuming after
// interruptions and short transfers. `got` is what was read, also on failure;
// fewer than asked with code 0 means the file ended.
TIoError ReadAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got);

// One read at `offset` of at most `out.size()` bytes, resuming only after an
// interruption: `got` may be short of the size without the file having
// ended, and 0 means the end. For reads ahead into a buffer, where a second
// call to learn that the file ended would be wasted.
TIoError ReadSomeAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got);

// Writes all of `data` at the current position, through as many calls as it
// takes. `put` is what reached the file, also on failure.
TIoError WriteAll(TFile& file, std::span<const std::byte> data, std::size_t& put);

// Writes the pieces one after the other at the current position, gathered
// into as few calls as the host allows, so rows can go to the file straight
// from where they lie. `put` is what reached the file, also on failure.
TIoError WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces,
                       std::size_t& put);

// Closes the file; it is closed afterwards whatever the result. Some file
// systems report a lost write only here.
TIoError Close(TFile& file);

// A range of a file mapped read-only and read in, for writing out from where
// it lies with no copy in user space. Nothing of ours reads the mapped bytes:
// if another program cuts the file short meanwhile, a write from the range
// fails instead of the process dying of a bus error. Unmapped when destroyed.
class TMappedRange {
 public:
  TMappedRange();
  ~TMappedRange();
  TMappedRange(TMappedRange&& other) noexcept;
  TMappedRange& operator=(TMappedRange&& other) noexcept;
  TMappedRange(const TMappedRange&) = delete;
  TMappedRange& operator=(const TMappedRange&) = delete;

  std::span<const std::byte> Bytes() const { return bytes_; }
  // Whether the file no longer holds the whole range (it was cut short).
  bool FileShrank() const;

 private:
  friend struct THostAccess;
  // What the backend holds of a mapping; only a host that maps has one.
  struct TMapping;
  struct TUnmap {
    void operator()(TMapping* mapping) const;
  };
  std::span<const std::byte> bytes_;
  std::unique_ptr<TMapping, TUnmap> mapping_;
};

enum class TMapResult {
  kMapped,
  // The host does not map or read in a range here (an older kernel, a
  // backend that chooses not to): read the range into memory instead.
  kNotOffered,
  // The range could not be read in: the code says why (100 when the file is
  // now shorter than the range).
  kFailed,
};
TMapResult MapForReading(TFile& file, std::int64_t offset, std::size_t length, TMappedRange& range,
                         TIoError& code);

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

// Why the host's own name rules refuse `name` (a relative name that has
// passed the rules every host shares), looking at its text alone; empty
// when they do not. Windows refuses what it would misread; POSIX hosts
// refuse nothing by its text.
std::string RefuseHostName(std::string_view name);

// Why `name` is refused here by its text alone: the rules every host shares
// (names/output_name.h), then the host's own. Empty when it is not. The one
// composition of the two, for everything that writes or judges a name.
std::string RefuseName(std::string_view name);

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

// Makes the folders that the output `name` (a relative name that has
// passed the rules every host shares) needs beneath the working directory,
// one after the other, each opened beneath the working directory as
// CreateOutput opens a name's folder: no link or junction on the way may lead
// out, and nothing is made where one would. Existing folders are used as
// they are. False with `why` (the host's words, or the refusal).
bool MakeFoldersFor(std::string_view name, std::string& why);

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

// The words of a failed read or write: this system's own for its own
// conditions, else the host's for the host error the failure carries
// (trimmed, as every host's words are), else the failure report's message
// for the code ("I/O error N" where it has none).
std::string DescribeIoError(const TIoError& error);

// ---- Standard streams -----------------------------------------------------

// Makes the standard streams safe to use before anything else runs: on POSIX
// closed descriptors 0 to 2 are filled with the null device (so no file the
// program opens lands on them) and a reader that goes away or a file-size
// limit becomes a failed write, not a death by signal. Returns whether
// standard output was missing at start (every console write then fails with
// code 105).
bool PrepareStandardStreams();

// Whether standard output is a terminal, which decides when lines go out.
bool StandardOutputIsTerminal();
// Whether standard error is, for a progress line that only a person sees.
bool StandardErrorIsTerminal();

// Writes all of `data` to standard output, every byte as it is.
TIoError WriteStandardOutput(std::span<const std::byte> data);

// Closes standard output; nothing may be written to it afterwards.
TIoError CloseStandardOutput();

// Whether a write to standard output failed because its reader went away
// (the other end of a pipe closed, as `| head` closes it).
bool MeansReaderGone(TIoCode code);
// Ends the process as a reader that went away ends a command-line tool:
// quietly, a new file beside an output removed first, by SIGPIPE where the
// host has it (the status a shell shows for `ls | head`); on Windows with
// status 1.
[[noreturn]] void EndForReaderGone();

// Writes all of `data` to standard error. The outcome is ignored: this is the
// failure report, and there is nowhere left to report its own failure.
void WriteStandardError(std::span<const std::byte> data);

// The failure report in the console's character set: on Windows the program's
// text is in the ANSI code page and the console's in the OEM one; elsewhere a
// plain copy.
std::string ToConsoleCharacterSet(std::string_view text);

// ---- The process ----------------------------------------------------------

// The command line's first word, for a host that cannot tell the
// executable's name otherwise. Given once, by main, before anything else.
void NoteCommandName(const char* name);

// The file name of the running executable, without its directory.
std::string ExecutableName();

// The offset of a code address from the start of the loaded executable, so a
// location survives address space randomisation and can be looked up in the
// executable file.
std::uint32_t CodeOffset(const void* codeAddress);

// Keeps the process from changing the file system anywhere but beneath the
// working directory, and from running any program; where the host can, also
// from TCP connections and from signals and abstract sockets beyond itself.
// Reading stays as it was. A host without the means runs on as it would
// have, with nothing said; but a host that has the means and cannot use
// them for want of descriptors or memory returns that code, and the run
// fails rather than going on unconfined. Called once the standard streams
// are settled and before the archive is first opened.
TIoError ConfineToWorkingDirectory();

// Ends the process at once with this status: nothing is unwound or flushed.
[[noreturn]] void EndProcess(int status);

// ---- Memory ---------------------------------------------------------------

struct TFreeBlock {
  void operator()(std::byte* block) const;
};
using TBlock = std::unique_ptr<std::byte[], TFreeBlock>;

// A block of raw memory, not zero-filled; empty when it cannot be had.
TBlock AllocateBlock(std::size_t size);

// The host's description of a failed memory request, trimmed as every
// description is; with `asIs`, exactly as the host gives it (a trailing line
// break included), as the failure report carries it.
std::string DescribeOutOfMemory(bool asIs = false);

// Lets the allocator keep large freed blocks for the next request instead of
// handing them back at once. Images of one size follow each other, and
// without this every pixel block and BMP buffer would be mapped afresh and
// pay a page fault for each page of it.
void KeepFreedMemoryForReuse();

// ---- Threads --------------------------------------------------------------

// The most worker threads a run starts.
inline constexpr unsigned kMaxWorkers = 16;

// How many processors this process may run on now (its affinity, which a
// user may have narrowed with taskset or start /affinity), at least 1.
unsigned ProcessorsAvailable();

// Makes the calling thread worker `number` (1 to kMaxWorkers) of the run:
// called first thing in a thread the run starts, which it starts only once
// the process is confined (a thread inherits its confinement). An
// interruption is never taken on this thread but on the one that started it;
// the new file beside an output that this thread writes is published in a
// slot of its own, and an interruption removes every thread's.
void BecomeWorker(unsigned number);

}  // namespace imgunpack::platform
