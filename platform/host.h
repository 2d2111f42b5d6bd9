// The questions the platform layer asks of its host, for platform/ alone.
//
// platform.cpp writes the system's rules once over these calls: the read and
// write loops, what a failed open means, the order of the checks on an output
// that exists already. Each backend (posix.cpp, windows.cpp) answers them for
// its host and nothing more: open this, what kind of file is this, truncate
// it, what does this error mean and how does the host word it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace imgunpack::platform {

// The backend's way into what the shared types hold of the host.
struct THostAccess {
  static std::intptr_t Handle(const TFile& file) { return file.handle_; }
  static TFile Adopt(std::intptr_t handle) {
    TFile file;
    file.handle_ = handle;
    return file;
  }
  static std::intptr_t Release(TFile& file) { return std::exchange(file.handle_, TFile::kNone); }
  static constexpr std::intptr_t kNoHandle = TFile::kNone;

  using TMapping = TMappedRange::TMapping;
  // The range takes the mapping over, and unmaps it when it goes.
  static void Adopt(TMappedRange& range, TMapping* mapping) { range.mapping_.reset(mapping); }
  static void SetBytes(TMappedRange& range, std::span<const std::byte> bytes) {
    range.bytes_ = bytes;
  }
  static const TMapping* Mapping(const TMappedRange& range) { return range.mapping_.get(); }
};

namespace host {

// The host's words for an error as every message takes them: without what a
// host ends them with (a line break, spaces, a full stop), which would clash
// with the message around them. Made so where the words are made.
inline std::string Trimmed(std::string text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// This system's code for a host error, and the host's own words for it
// (trimmed).
TIoCode IoCode(THostError error);
std::string Describe(THostError error);
// A host error as a failure carries it: its code, and the error itself for
// its words.
inline TIoError Failure(THostError error) { return {IoCode(error), error}; }
// The error a write that moves nothing stands for: the disk is full.
THostError DiskFull();

// Opens an existing file for reading only (see OpenForReading).
THostError OpenExisting(std::string_view name, TFile& file);
// Whether a failed OpenExisting means the file is not there for us: missing,
// not accessible, or a name that cannot be a file.
bool MeansAbsent(THostError error);

enum class TFileKind { kRegular, kDirectory, kLink, kOther };
struct TFileFacts {
  TFileKind kind = TFileKind::kOther;
  std::int64_t size = 0;
  TFileIdentity identity;
  std::uint32_t links = 1;
  bool readOnly = false;
  // What a file that takes this one's place is given: on POSIX the mode,
  // owner and group; on Windows the attributes, in `mode`.
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};
// What the open file is. For anything but a regular file only the kind is
// known.
THostError DescribeFile(const TFile& file, TFileFacts& facts);

// One read at `offset` of at most `out.size()` bytes, resumed only after an
// interruption; `got` 0 is the end of the file.
THostError ReadOnce(const TFile& file, std::span<std::byte> out, std::int64_t offset,
                    std::size_t& got);
// Opens an existing file of any kind for reading in order, waiting on a
// FIFO for its writer (see OpenForReadingInOrder).
THostError OpenInOrder(std::string_view name, TFile& file);
// One read of at most `out.size()` bytes at the handle's position, resumed
// only after an interruption; `got` 0 is the end (of a pipe too).
THostError ReadNext(std::intptr_t handle, std::span<std::byte> out, std::size_t& got);
// The handle of standard input; THostAccess::kNoHandle where it is missing.
std::intptr_t StandardInput();
// One write of at most `data.size()` bytes at the current position, resumed
// only after an interruption.
THostError WriteOnce(std::intptr_t handle, std::span<const std::byte> data, std::size_t& put);
// One copy by the host itself of at most `length` bytes of `from` at
// `offset` to the handle `to` at its position (which it advances), resumed
// only after an interruption; `copied` 0 is the end of `from`, or a file
// system that copies nothing this way. An error that MeansCopyNotOffered
// says the host does not copy between these two files at all.
THostError CopyOnce(const TFile& from, std::int64_t offset, std::intptr_t to, std::size_t length,
                    std::size_t& copied);
bool MeansCopyNotOffered(THostError error);
// Closes the handle; it is closed afterwards whatever the result.
THostError CloseHandle(std::intptr_t handle);
// Empties the open file.
THostError Truncate(const TFile& file);

// Creates the file `name` (a name that has passed the rules every host
// shares) under the host's own rules, beneath the working directory, or
// opens the file of the name that is there already (`existed`), for reading
// and writing, without following a link at the name and without changing
// it. For an existing file, `folder` is the folder that holds it, opened
// beneath the working directory as the name was (left closed for the
// working directory itself, where the host can name that without a handle),
// and `leaf` its own name in that folder. On failure `why` says why, and
// nothing was created.
//
// A file it creates is published from the moment it is there, so that an
// interruption of the process removes it (where the name still leads to
// it) until WithdrawCreated: no interruption finds it there and not
// published. Publishing costs no system call.
bool OpenOutput(std::string_view name, TFile& file, bool& existed, TFile& folder, std::string& leaf,
                std::string& why);

// Opens the existing file `name` beneath `folder` for reading, resolved as
// OpenForReadingBeneath says; what it is is checked above.
bool OpenExistingBeneath(std::string_view folder, std::string_view name, TFile& file,
                         std::string& why);

// OpenOutput in two steps, for a name whose folder must be checked before
// anything is created in it: the folder that `name` resolves into, opened
// beneath the working directory as OpenOutput resolves it (the working
// directory itself opened too), and the name's last component, `leaf`; then
// the file `leaf` created or opened in that folder as OpenOutput does (a
// file it creates published as the output `name`).
bool OpenOutputFolder(std::string_view name, TFile& folder, std::string& leaf, std::string& why);
bool OpenOutputIn(const TFile& folder, std::string_view leaf, std::string_view name, TFile& file,
                  bool& existed, std::string& why);
// The identity of the folder that the folder part of an output's name
// resolves into, as OpenOutput resolves it beneath the working directory
// (the working directory itself for an empty `folder`); `missing` says a
// failure is that a folder on the way does not exist; `foldsCase`, that
// the folder compares names without regard to case (always on Windows; a
// casefold folder on Linux), as the folders made in it will.
THostError IdentifyOutputFolder(std::string_view folder, TFileIdentity& identity, bool& missing,
                                bool& foldsCase);
// The text of the link that the last component of `path` is, its folder
// opened beneath the working directory as IdentifyOutputFolder opens one:
// for a folder still to be made that a link names. An error where no link
// is there (nothing is, or something else is), or where the host follows
// none here; access denied (kIoAccessDenied) for a link that a create would
// be refused to follow, as another user's link in a shared folder.
THostError ReadOutputLink(std::string_view path, std::string& text);
// A name as the host compares names in a folder that folds case or not:
// itself, or its upper case (Windows) or lower case (Linux, where only
// ASCII letters are folded here). Two names are one there when these are
// equal.
std::string NameKey(std::string_view name, bool foldsCase);
// The identity of the folder that holds the last component of `path` (any
// path, resolved as the host resolves it), and that component.
THostError IdentifyFolderOf(std::string_view path, TFileIdentity& folder, std::string& leaf);

// Creates the new file `temporary` in `folder` (as OpenOutput gave it), for
// writing, failing if the name is taken, and gives it what `old` says a file
// in that one's place has (mode and owner where the process may set them;
// attributes), or, with no `old`, what a new file gets. From here until
// PutInPlace or RemoveBeside an interruption of the process removes it. On
// failure nothing is left.
THostError CreateBeside(const TFile& folder, std::string_view temporary, const TFileFacts* old,
                        TFile& file);

// Opens the folder that holds `path` (any path, resolved as the host
// resolves it) for a new file beside it, and gives the path's last
// component; `existed` says whether a regular file of that name is there,
// and `facts` what it is. On failure `why` says why.
bool OpenPlaceOf(std::string_view path, TFile& folder, std::string& leaf, bool& existed,
                 TFileFacts& facts, std::string& why);
// Makes what was written to the file, or a change to the folder's names,
// durable.
THostError SyncFile(const TFile& file);
THostError SyncFolder(const TFile& folder);
// The name that the existing file `file`, opened as `leaf` in its folder,
// has there, spelt as the folder holds it: where a folder compares names
// without regard to case, the file made for the first of several spellings
// keeps that spelling as later ones replace it, so the new file is moved
// onto the name the folder has. `leaf` itself where the host keeps one
// spelling only, or the folder's cannot be told.
std::string SpellingInFolder(const TFile& file, std::string_view leaf);
// Whether the host would refuse to move a new file over `file` (as
// DescribeFile gave it) in `folder` (as OpenOutput gave it): POSIX's sticky
// folder keeps another user's file, where the folder is not this user's
// either. Such a file is written in place.
bool MoveOverRefused(const TFile& folder, const TFileFacts& file);
// Whether CreateBeside failed because the name is taken (another is tried),
// or because the folder takes no new file at all (not writable, a read-only
// mount).
bool MeansNameTaken(THostError error);
bool MeansFolderRefuses(THostError error);
// Closes `file` and moves `temporary` over `leaf` in `folder`, replacing it
// in one step, in the order the host needs. `closeFailed` says the close
// reported a lost write (then nothing was moved). On failure the new file
// is still there for RemoveBeside.
//
// With `replace` false the move takes only a name that is free, failing as
// the host says a name exists otherwise. With `patient`, a move that another
// program's hold on the file refuses is tried again for a few seconds.
THostError PutInPlace(const TFile& folder, std::string_view temporary, std::string_view leaf,
                      TFile& file, bool replace, bool patient, bool& closeFailed);
// Whether a failed move means another program holds the file open and the
// host moves nothing over such a file.
bool MeansHeldByAnother(THostError error);
// Marks the new file as held by a running process, so that a later run
// never takes it for a leftover (RemoveLeftoversBeside).
void HoldAsLive(const TFile& file);
// Closes `file` if it is open and removes `temporary` from `folder`; what
// happens is not reported.
void RemoveBeside(const TFile& folder, std::string_view temporary, TFile& file);

// Ends the publishing of the file OpenOutput created, so that an
// interruption leaves it.
void WithdrawCreated();
// Removes the file at the output's name `name` (resolved beneath the working
// directory as OpenOutput resolves it) if it is still `file`, which is open
// (its open handle keeps its identity, which no other file can take
// meanwhile); what happens is not reported.
void RemoveCreated(std::string_view name, const TFile& file);
// Closes `file`, created at the output's name `name`, and where the close
// reports a lost write removes it as RemoveCreated does, checked on a
// handle of its own kept open across the close.
THostError CloseCreated(TFile& file, std::string_view name);

// What stands at an output's name, looked at without creating or changing
// anything, resolved as OpenOutput resolves the name: kFound with `file`
// open on it (a link at the name itself, never followed, where the host can
// open one), kMissing where the name is free and its folder is there,
// kFolderMissing where a folder on the way does not exist, kRefused with
// `why` otherwise.
enum class TLook { kFound, kMissing, kFolderMissing, kRefused };
TLook LookAtOutput(std::string_view name, TFile& file, std::string& why);
// The host's words for a link, or a folder, at an output's name: what its
// create would say of one.
std::string RefuseKindAtName(TFileKind kind);

// The path a chain of symbolic links at the end of `path` leads to, as
// platform.h's FollowLinks says, and in `refused` the first link on the way
// that the host keeps this user from following (empty where none is): on
// POSIX, a link in a sticky folder that anyone may write, owned neither by
// this user nor by the folder's owner. Each link is judged as the link
// whose text is followed. The host's error where the chain is longer than
// it follows in one name, or a link kept changing while it was read
// (`followed` is then where it stopped, still a link).
THostError FollowLinks(std::string_view path, std::string& followed, std::string& refused);

// The calls of platform.h that are the host's alone, with no rule of this
// system above them: platform.cpp passes each straight on, and platform.h
// says what each does.
TBlock AllocateBlock(std::size_t size);
bool ChangeWorkingDirectory(std::string_view path, std::string& why, bool make, bool* missing);
bool InWorkingDirectory(std::string_view path, const std::function<void()>& work, std::string& why);
TIoError CloseStandardOutput();
std::uint32_t CodeOffset(const void* codeAddress);
TIoError ConfineToWorkingDirectory();
bool ConsoleIsThisProcessAlone();
bool DroppedFilesComeAsOperands();
bool OperandsKeepTheirNames();
std::string DescribeOutOfMemory(bool asIs);
std::string ExecutableName();
std::string FullPath(std::string_view name);
void KeepFreedMemoryForReuse();
unsigned ProcessorsAvailable();
void BecomeWorker(unsigned number);
bool LockForUpdate(std::string_view path, TUpdateLock& lock, void (*onWait)(std::string_view path),
                   std::string& why);
TInTheWay LookWhatIsInTheWay(std::string_view name, std::string& folder);
bool MakeFoldersFor(std::string_view name, std::string& why);
TNewFolder MakeNewFolder(std::string_view path, std::string& why);
TEntered EnterNewFolder(std::string_view path, std::string& why);
TMapResult MapForReading(TFile& file, std::int64_t offset, std::size_t length, TMappedRange& range,
                         TIoError& code);
THostError WriteRefusal(std::string_view path);
bool ReplacementKeepsSpelling();
bool MeansReaderGone(TIoCode code);
void NoteCommandName(const char* name);
bool OpenStreamForWriting(std::string_view path, TFile& file, std::string& why);
bool PrepareStandardStreams();
TReplacing ProbeReplacing(std::string_view name, std::string& why);
std::string RefuseHostName(std::string_view name);
void RemoveLeftoversBeside(std::string_view path, std::string_view prefix);
bool StandardErrorIsTerminal();
bool StandardInputIsTerminal();
bool StandardOutputIsTerminal();
std::string ToConsoleCharacterSet(std::string_view text);
TIoError WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces,
                       std::size_t& put);
void WriteStandardError(std::span<const std::byte> data);
TIoError WriteStandardOutput(std::span<const std::byte> data);
[[noreturn]] void EndForReaderGone();
[[noreturn]] void EndProcess(int status);

}  // namespace host

// Why an existing file at an output's name may not be replaced or read: its
// kind, then whether it is `mustNotBe`. Empty when it may. The one mapping of
// a file's kind to a refusal, for CreateOutput, ProbeOutput and the reads
// beneath a folder.
std::string RefusalOfExisting(const host::TFileFacts& facts, const TFileIdentity* mustNotBe);

// Writes all of `data` through as many host writes as it takes: the loop of
// WriteAll, for the backends' own handles too (the standard streams).
THostError WriteAllThrough(std::intptr_t handle, std::span<const std::byte> data, std::size_t& put);

}  // namespace imgunpack::platform
