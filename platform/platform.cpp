// The rules of the platform layer that every host shares, written once over
// the host's own answers (host.h): outputs, names and folders, streams (its
// files are in files.cpp).
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "names/output_name.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace imgunpack::platform {

// ---- Output files -----------------------------------------------------------

namespace {

// A name of its own for the new file beside an output: the prefix and eight
// letters or digits, from a generator seeded once per thread, so no system
// call is spent per file on randomness. A name that is taken is simply
// passed over for another.
constexpr std::string_view kBesideDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kBesideDrawn = 8;

std::string NameBeside(std::string_view prefix) {
  thread_local std::minstd_rand generator = [] {
    std::random_device seed;
    return std::minstd_rand(seed());
  }();
  std::string name(prefix);
  for (std::size_t k = 0; k < kBesideDrawn; ++k) {
    name.push_back(kBesideDigits[generator() % kBesideDigits.size()]);
  }
  return name;
}

// Creates the new file beside under a name of its own (`temporary`),
// passing over names that are taken; the host's error of the last try
// otherwise.
THostError CreateNamedBeside(const TFile& folder, std::string_view prefix,
                             const host::TFileFacts* old, TFile& file, std::string& temporary) {
  for (int attempt = 0;; ++attempt) {
    temporary = NameBeside(prefix);
    const THostError error = host::CreateBeside(folder, temporary, old, file);
    if (error == 0 || !host::MeansNameTaken(error) || attempt == 16) return error;
  }
}

// The last component of an output's name, as the create reads the name.
std::string_view LeafOfOutput(std::string_view name) {
  const auto separator = name.find_last_of("/\\");
  return separator == std::string_view::npos ? name : name.substr(separator + 1);
}

// Whether the output `name` may reach the archive's own name: only then is
// its folder looked at before the create (no call is spent on the others).
bool MayReachArchivesName(std::string_view name, const TArchivePlace* archive) {
  return archive != nullptr && archive->folderKnown &&
         host::NameKey(LeafOfOutput(name), false) == archive->leaf;
}

// Opens the folder the output `name` resolves into, for the create to use,
// and refuses the name if that folder is the archive's.
bool OpenFolderApartFromArchive(std::string_view name, const TArchivePlace& archive, TFile& folder,
                                std::string& leaf, std::string& why) {
  if (!host::OpenOutputFolder(name, folder, leaf, why)) return false;
  host::TFileFacts facts;
  if (const THostError error = host::DescribeFile(folder, facts); error != 0) {
    why = host::Describe(error);
    return false;
  }
  if (facts.identity == archive.folder) {
    why = kIsTheArchive;
    return false;
  }
  return true;
}

}  // namespace

bool FollowLinks(std::string_view path, std::string& followed, std::string& why) {
  std::string refused;
  const THostError error = host::FollowLinks(path, followed, refused);
  if (refused.empty()) {
    // The host's error (a chain too long to follow, a link that kept
    // changing while it was read) leaves a link on the way unjudged.
    if (error != 0) why = host::Describe(error);
    return error == 0;
  }
  why = (refused == path ? std::string("a symbolic link") : "it leads to " + refused + ", a link") +
        " in a shared folder (sticky, anyone may write it), owned by another user: it is not "
        "followed";
  return false;
}

TArchivePlace PlaceOfArchive(std::string_view path, const TFileIdentity& held) {
  TArchivePlace place;
  place.file = held;
  // Every link followed, a refused one too: the archive was opened through
  // them, and its place is what keeps an output from landing on it.
  std::string followed, refused;
  (void)host::FollowLinks(path, followed, refused);
  place.folderKnown = host::IdentifyFolderOf(followed, place.folder, place.leaf) == 0;
  place.leaf = host::NameKey(place.leaf, false);
  return place;
}

bool IsBesideArchive(std::string_view path, const TArchivePlace& place) {
  TFileIdentity folder;
  std::string leaf;
  return place.folderKnown && host::IdentifyFolderOf(path, folder, leaf) == 0 &&
         folder == place.folder;
}

bool IsOutputBesideArchive(const TOutputFile& output, const TArchivePlace& place) {
  host::TFileFacts facts;
  return place.folderKnown && output.folder_.IsOpen() &&
         host::DescribeFile(output.folder_, facts) == 0 && facts.identity == place.folder;
}

TOutputFile::~TOutputFile() { AbandonOutput(*this); }

bool IsNameBeside(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kBesideDrawn || !name.starts_with(prefix)) return false;
  return name.substr(prefix.size()).find_first_not_of(kBesideDigits) == std::string_view::npos;
}

std::string RefusalOfExisting(const host::TFileFacts& facts, const TFileIdentity* mustNotBe) {
  switch (facts.kind) {
    case host::TFileKind::kRegular:
      return mustNotBe != nullptr && facts.identity == *mustNotBe ? kIsTheArchive : "";
    case host::TFileKind::kLink:
    case host::TFileKind::kDirectory:
      return host::RefuseKindAtName(facts.kind);
    case host::TFileKind::kOther:
      break;
  }
  return kNotRegularFile;
}

TOutputState ProbeOutput(std::string_view name, const TArchivePlace* archive, std::string& why) {
  if (MayReachArchivesName(name, archive)) {
    // A folder that cannot be opened is no folder of the archive: the look
    // below says what the create would.
    TFile folder;
    std::string leaf;
    if (!OpenFolderApartFromArchive(name, *archive, folder, leaf, why) && why == kIsTheArchive) {
      return TOutputState::kRefused;
    }
  }
  TFile file;
  switch (host::LookAtOutput(name, file, why)) {
    case host::TLook::kMissing:
      return TOutputState::kNew;
    case host::TLook::kFolderMissing:
      return TOutputState::kNeedsFolder;
    case host::TLook::kRefused:
      return TOutputState::kRefused;
    case host::TLook::kFound:
      break;
  }
  host::TFileFacts facts;
  if (const THostError error = host::DescribeFile(file, facts); error != 0) {
    why = host::Describe(error);
    return TOutputState::kRefused;
  }
  why = RefusalOfExisting(facts, archive != nullptr ? &archive->file : nullptr);
  return why.empty() ? TOutputState::kReplaces : TOutputState::kRefused;
}

bool OpenForReadingBeneath(std::string_view folder, std::string_view name, TOpenedFile& opened,
                           std::string& why) {
  if (!host::OpenExistingBeneath(folder, name, opened.file, why)) return false;
  // An ordinary file, as an output's name must be.
  host::TFileFacts facts;
  if (const THostError failed = host::DescribeFile(opened.file, facts); failed != 0) {
    why = host::Describe(failed);
    return false;
  }
  if (why = RefusalOfExisting(facts, nullptr); !why.empty()) return false;
  opened.result = TOpenResult::kOpened;
  opened.size = facts.size;
  opened.identity = facts.identity;
  return true;
}

std::string RefuseName(std::string_view name, TSharedNameRules shared, TNameRefusalWording words) {
  if (const TNameRefusal refusal = shared(name); refusal != TNameRefusal::kNone) {
    return words(refusal);
  }
  return RefuseHostName(name);
}

bool CreateOutput(std::string_view name, const TArchivePlace* archive, TOutputFile& output,
                  std::string& why) {
  TFile opened, folder;
  std::string leaf;
  bool existed = false;
  if (MayReachArchivesName(name, archive)) {
    // The folder is checked on the handle the file is then created in, so
    // no rename between the two can make it the archive's.
    if (!OpenFolderApartFromArchive(name, *archive, folder, leaf, why) ||
        !host::OpenOutputIn(folder, leaf, name, opened, existed, why)) {
      return false;
    }
  } else if (!host::OpenOutput(name, opened, existed, folder, leaf, why)) {
    return false;
  }
  if (!existed) {
    // Until it is closed whole, an interruption removes it: the host
    // published it as it made it.
    output.file_ = std::move(opened);
    output.created_ = true;
    if (output.removeUnfinished_) output.name_ = name;
    return true;
  }
  // An existing file is checked before anything is written: first its kind,
  // then whether it is the archive. That this user may write it the open
  // itself has shown, for reading and writing.
  host::TFileFacts facts;
  if (const THostError error = host::DescribeFile(opened, facts); error != 0) {
    why = host::Describe(error);
    return false;
  }
  if (why = RefusalOfExisting(facts, archive != nullptr ? &archive->file : nullptr); !why.empty())
    return false;
  // The new file beside it, under a name of its own, unless the host would
  // refuse to move it over this one.
  TFile beside;
  std::string temporary;
  THostError error = 0;
  if (!host::MoveOverRefused(folder, facts)) {
    error = CreateNamedBeside(folder, kOutputTemporaryPrefix, &facts, beside, temporary);
  }
  if (error != 0 && !host::MeansFolderRefuses(error)) {
    why = host::Describe(error);
    return false;
  }
  if (!beside.IsOpen()) {
    // The folder takes no new file, or keeps this one from being replaced,
    // but the file itself may be written: it is emptied and written in
    // place, as the only way left.
    if (facts.size != 0) {
      if (const THostError failed = host::Truncate(opened); failed != 0) {
        why = host::Describe(failed);
        return false;
      }
    }
    output.file_ = std::move(opened);
    return true;
  }
  output.file_ = std::move(beside);
  output.folder_ = std::move(folder);
  // The new file takes the old one's place under the old one's spelling,
  // as a write in place would leave it.
  output.leaf_ = host::SpellingInFolder(opened, leaf);
  output.temporary_ = std::move(temporary);
  return true;
}

bool CreateReplacement(std::string_view path, std::string_view prefix, TOutputFile& output,
                       TPlaceFacts& place, std::string& why, bool replaceAnyway) {
  TFile folder;
  std::string leaf;
  bool existed = false;
  host::TFileFacts facts;
  if (!host::OpenPlaceOf(path, folder, leaf, existed, facts, why)) return false;
  place = {existed, facts.identity, facts.links, facts.readOnly};
  TFile beside;
  std::string temporary;
  if (const THostError error =
          CreateNamedBeside(folder, prefix, existed ? &facts : nullptr, beside, temporary);
      error != 0) {
    // The new file is the one that could not be made: it is named, so the
    // reason is not taken for one about the file itself.
    why = "no new file " + temporary + " in its folder: " + host::Describe(error);
    return false;
  }
  host::HoldAsLive(beside);
  output.file_ = std::move(beside);
  output.folder_ = std::move(folder);
  output.leaf_ = std::move(leaf);
  output.temporary_ = std::move(temporary);
  output.durable_ = true;
  output.replace_ = existed || replaceAnyway;
  return true;
}

TFinishResult FinishOutput(TOutputFile& output, std::string& why) {
  if (!output.Replaces()) {
    const bool removable = output.created_ && output.removeUnfinished_;
    if (output.created_) host::WithdrawCreated();
    output.created_ = false;
    const TIoError code = removable ? host::Failure(host::CloseCreated(output.file_, output.name_))
                                    : Close(output.file_);
    return code == 0 ? TFinishResult::kDone : TFinishResult::kCloseFailed;
  }
  if (output.durable_) {
    if (const THostError error = host::SyncFile(output.file_); error != 0) {
      why = host::Describe(error);
      AbandonOutput(output);
      return TFinishResult::kCloseFailed;
    }
  }
  bool closeFailed = false;
  const THostError error =
      host::PutInPlace(output.folder_, output.temporary_, output.leaf_, output.file_,
                       output.replace_, output.durable_, closeFailed);
  if (error != 0) {
    why = output.durable_ && host::MeansHeldByAnother(error)
              ? "in use by another program; nothing changed"
              : host::Describe(error);
    AbandonOutput(output);
    if (closeFailed) return TFinishResult::kCloseFailed;
    return !output.replace_ && host::MeansNameTaken(error) ? TFinishResult::kNameTaken
                                                           : TFinishResult::kMoveFailed;
  }
  output.temporary_.clear();
  // The move itself is made durable by a flush of the folder that holds it;
  // the new file is in place whatever that says.
  if (output.durable_) (void)host::SyncFolder(output.folder_);
  output.folder_ = TFile{};
  return TFinishResult::kDone;
}

void AbandonOutput(TOutputFile& output) {
  if (output.Replaces()) {
    host::RemoveBeside(output.folder_, output.temporary_, output.file_);
    output.temporary_.clear();
  }
  if (output.created_) {
    // Removed while it is still open, so the file looked at is surely the
    // one made: once closed, another program's new file could take its
    // identity.
    if (output.removeUnfinished_) host::RemoveCreated(output.name_, output.file_);
    host::WithdrawCreated();
    output.created_ = false;
  }
  output.file_ = TFile{};  // closed quietly
  output.folder_ = TFile{};
}

// What the host does alone, passed straight on.
TBlock AllocateBlock(std::size_t size) { return host::AllocateBlock(size); }
bool ChangeWorkingDirectory(std::string_view path, std::string& why, bool make, bool* missing) {
  return host::ChangeWorkingDirectory(path, why, make, missing);
}
bool InWorkingDirectory(std::string_view path, const std::function<void()>& work,
                        std::string& why) {
  return host::InWorkingDirectory(path, work, why);
}
TIoError CloseStandardOutput() { return host::CloseStandardOutput(); }
std::uint32_t CodeOffset(const void* codeAddress) { return host::CodeOffset(codeAddress); }
TIoError ConfineToWorkingDirectory() { return host::ConfineToWorkingDirectory(); }
std::string DescribeOutOfMemory(bool asIs) { return host::DescribeOutOfMemory(asIs); }
std::string ExecutableName() { return host::ExecutableName(); }
std::string FullPath(std::string_view name) { return host::FullPath(name); }
void KeepFreedMemoryForReuse() { host::KeepFreedMemoryForReuse(); }
unsigned ProcessorsAvailable() { return host::ProcessorsAvailable(); }
void BecomeWorker(unsigned number) { host::BecomeWorker(number); }
bool LockForUpdate(std::string_view path, TUpdateLock& lock, void (*onWait)(std::string_view path),
                   std::string& why) {
  return host::LockForUpdate(path, lock, onWait, why);
}
TInTheWay LookWhatIsInTheWay(std::string_view name, std::string& folder) {
  return host::LookWhatIsInTheWay(name, folder);
}
bool MakeFoldersFor(std::string_view name, std::string& why) {
  return host::MakeFoldersFor(name, why);
}
TNewFolder MakeNewFolder(std::string_view path, std::string& why) {
  return host::MakeNewFolder(path, why);
}
TEntered EnterNewFolder(std::string_view path, std::string& why) {
  return host::EnterNewFolder(path, why);
}
TMapResult MapForReading(TFile& file, std::int64_t offset, std::size_t length, TMappedRange& range,
                         TIoError& code) {
  return host::MapForReading(file, offset, length, range, code);
}
bool MayWrite(std::string_view path) { return host::WriteRefusal(path) == 0; }
TIoError WriteRefusal(std::string_view path) { return host::Failure(host::WriteRefusal(path)); }
bool ReplacementKeepsSpelling() { return host::ReplacementKeepsSpelling(); }
bool MeansReaderGone(TIoCode code) { return host::MeansReaderGone(code); }
void NoteCommandName(const char* name) { host::NoteCommandName(name); }
bool OpenStreamForWriting(std::string_view path, TFile& file, std::string& why) {
  return host::OpenStreamForWriting(path, file, why);
}
bool PrepareStandardStreams() { return host::PrepareStandardStreams(); }
TReplacing ProbeReplacing(std::string_view name, std::string& why) {
  return host::ProbeReplacing(name, why);
}
std::string RefuseHostName(std::string_view name) { return host::RefuseHostName(name); }
void RemoveLeftoversBeside(std::string_view path, std::string_view prefix) {
  host::RemoveLeftoversBeside(path, prefix);
}
bool StandardErrorIsTerminal() { return host::StandardErrorIsTerminal(); }
bool StandardInputIsTerminal() { return host::StandardInputIsTerminal(); }
bool ConsoleIsThisProcessAlone() { return host::ConsoleIsThisProcessAlone(); }
bool DroppedFilesComeAsOperands() { return host::DroppedFilesComeAsOperands(); }
bool OperandsKeepTheirNames() { return host::OperandsKeepTheirNames(); }
bool StandardOutputIsTerminal() { return host::StandardOutputIsTerminal(); }
std::string ToConsoleCharacterSet(std::string_view text) {
  return host::ToConsoleCharacterSet(text);
}
TIoError WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces,
                       std::size_t& put) {
  return host::WriteGathered(file, pieces, put);
}
void WriteStandardError(std::span<const std::byte> data) { host::WriteStandardError(data); }
TIoError WriteStandardOutput(std::span<const std::byte> data) {
  return host::WriteStandardOutput(data);
}
[[noreturn]] void EndForReaderGone() { host::EndForReaderGone(); }
[[noreturn]] void EndProcess(int status) { host::EndProcess(status); }

}  // namespace imgunpack::platform
