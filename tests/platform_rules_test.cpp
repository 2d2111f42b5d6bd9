// The platform layer's shared rules against a fake host: the order of the
// checks on an existing output, what a failed open means, the read and write
// loops. Linked without any backend, so these cases hold for every host.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/output_keys.h"
#include "platform/platform.h"
#include "tests/support/fake_host.h"

namespace imgunpack::platform {

bool TMappedRange::FileShrank() const { return false; }
struct TMappedRange::TMapping {};
void TMappedRange::TUnmap::operator()(TMapping* mapping) const { delete mapping; }

namespace host {

std::string RefuseHostName(std::string_view name) {
  return name == gHostRefuses ? gHostRefusal : std::string();
}
THostError FollowLinks(std::string_view path, std::string& followed, std::string& refused) {
  refused.clear();
  followed.assign(path);
  return 0;
}

TIoCode IoCode(THostError error) { return static_cast<TIoCode>(error); }
std::string Describe(THostError error) { return "host error " + std::to_string(error); }
THostError DiskFull() { return 28; }

THostError OpenExisting(std::string_view, TFile& file) {
  gHost->asked.push_back("open");
  if (gHost->openError != 0) return gHost->openError;
  file = THostAccess::Adopt(kFakeHandle);
  return 0;
}
bool MeansAbsent(THostError) { return gHost->absent; }

THostError DescribeFile(const TFile& file, TFileFacts& facts) {
  gHost->asked.push_back("describe");
  if (gHost->describeError != 0) return gHost->describeError;
  facts = THostAccess::Handle(file) == kFakeFolderHandle
              ? TFileFacts{TFileKind::kDirectory, 0, gHost->folder}
              : gHost->facts;
  return 0;
}

THostError ReadOnce(const TFile&, std::span<std::byte> out, std::int64_t offset, std::size_t& got) {
  const auto at = static_cast<std::size_t>(offset);
  got = at >= gHost->content.size()
            ? 0
            : std::min({out.size(), gHost->readChunk, gHost->content.size() - at});
  std::memcpy(out.data(), gHost->content.data() + std::min(at, gHost->content.size()), got);
  return 0;
}

THostError CopyOnce(const TFile&, std::int64_t offset, std::intptr_t, std::size_t length,
                    std::size_t& copied) {
  copied = 0;
  if (gHost->copies++ >= gHost->copiesBeforeError && gHost->copyError != 0) {
    return gHost->copyError;
  }
  const auto at = static_cast<std::size_t>(offset);
  if (at < gHost->content.size()) {
    copied = std::min({length, gHost->copyChunk, gHost->content.size() - at});
  }
  gHost->written.append(gHost->content, std::min(at, gHost->content.size()), copied);
  return 0;
}
bool MeansCopyNotOffered(THostError error) { return error == kCopyNotOffered; }

// The reads in order are the host's alone: nothing of them is asked here.
THostError OpenInOrder(std::string_view, TFile&) { return 2; }
THostError ReadNext(std::intptr_t, std::span<std::byte>, std::size_t& got) {
  got = 0;
  return 0;
}
std::intptr_t StandardInput() { return THostAccess::kNoHandle; }

THostError WriteOnce(std::intptr_t, std::span<const std::byte> data, std::size_t& put) {
  put = gHost->writesBeforeZero-- > 0 ? std::min(data.size(), gHost->writeChunk) : 0;
  gHost->written.append(reinterpret_cast<const char*>(data.data()), put);
  return 0;
}

THostError CloseHandle(std::intptr_t) {
  gHost->asked.push_back("close");
  return 0;
}

TLook LookAtOutput(std::string_view, TFile& file, std::string& why) {
  gHost->asked.push_back("look");
  if (gHost->look == TLook::kFound) file = THostAccess::Adopt(kFakeHandle);
  if (gHost->look != TLook::kFound && gHost->look != TLook::kMissing) why = "host's refusal";
  return gHost->look;
}
std::string RefuseKindAtName(TFileKind kind) {
  return kind == TFileKind::kLink ? "host's words for a link" : "host's words for a folder";
}

THostError Truncate(const TFile&) {
  gHost->asked.push_back("truncate");
  return gHost->truncateError;
}

bool OpenOutput(std::string_view, TFile& file, bool& existed, TFile&, std::string& leaf,
                std::string& why) {
  gHost->asked.push_back("create");
  if (!gHost->refusal.empty()) {
    why = gHost->refusal;
    return false;
  }
  existed = gHost->existed;
  if (existed) leaf = "x.bmp";
  file = THostAccess::Adopt(kFakeHandle);
  return true;
}

bool OpenOutputFolder(std::string_view name, TFile& folder, std::string& leaf, std::string&) {
  gHost->asked.push_back("folder");
  leaf = name.substr(name.find_last_of("/\\") + 1);
  folder = THostAccess::Adopt(kFakeFolderHandle);
  return true;
}
bool OpenOutputIn(const TFile&, std::string_view, std::string_view, TFile& file, bool& existed,
                  std::string&) {
  gHost->asked.push_back("create in");
  existed = gHost->existed;
  file = THostAccess::Adopt(kFakeHandle);
  return true;
}
bool OpenExistingBeneath(std::string_view, std::string_view, TFile& file, std::string&) {
  file = THostAccess::Adopt(kFakeHandle);
  return true;
}
// Names fold to lower case where the folder folds case.
std::string NameKey(std::string_view name, bool foldsCase) {
  std::string key(name);
  if (foldsCase) std::transform(key.begin(), key.end(), key.begin(), ::tolower);
  return key;
}
// "" and "here" are the working directory; "folding" is a folder that
// folds case; a name starting "missing" or "sub/missing", or through
// "sub/dangling" or "sub/undone", is not there.
THostError IdentifyOutputFolder(std::string_view folder, TFileIdentity& identity, bool& missing,
                                bool& foldsCase) {
  missing = folder.starts_with("missing") || folder.starts_with("folding/") ||
            folder.starts_with("sub/dangling") || folder.starts_with("sub/missing") ||
            folder.starts_with("sub/undone");
  foldsCase = folder.starts_with("folding");
  if (missing) return 2;
  identity = {1, folder.empty() || folder == "here" ? 100U : folder == "folding" ? 300U : 200U};
  return 0;
}
// "sub/dangling" is a link to "../missing/made", a folder still to make;
// "sub/undone", to "missing/..", beneath one.
THostError ReadOutputLink(std::string_view path, std::string& text) {
  if (path != "sub/dangling" && path != "sub/undone") return 22;
  text = path == "sub/dangling" ? "../missing/made" : "missing/..";
  return 0;
}
THostError IdentifyFolderOf(std::string_view path, TFileIdentity& folder, std::string& leaf) {
  leaf = path;
  folder = {1, 9};
  return 0;
}

THostError CreateBeside(const TFile&, std::string_view temporary, const TFileFacts*, TFile& file) {
  gHost->asked.push_back("beside");
  EXPECT_TRUE(temporary.starts_with(kOutputTemporaryPrefix)) << temporary;
  EXPECT_LE(temporary.size(), 24U);
  if (gHost->besideTaken > 0) {
    --gHost->besideTaken;
    return kTaken;
  }
  if (gHost->besideError != 0) return gHost->besideError;
  file = THostAccess::Adopt(kFakeHandle);
  return 0;
}
bool OpenPlaceOf(std::string_view, TFile&, std::string& leaf, bool& existed, TFileFacts&,
                 std::string&) {
  gHost->asked.push_back("place of");
  leaf = "x.bmp";
  existed = gHost->existed;
  return true;
}
THostError SyncFile(const TFile&) {
  gHost->asked.push_back("sync");
  return 0;
}
THostError SyncFolder(const TFile&) {
  gHost->asked.push_back("sync folder");
  return 0;
}

bool MeansNameTaken(THostError error) { return error == kTaken; }
bool MeansFolderRefuses(THostError error) { return error == kFolderRefuses; }

void HoldAsLive(const TFile&) {}
std::string SpellingInFolder(const TFile&, std::string_view leaf) {
  return gHost->spelling.empty() ? std::string(leaf) : gHost->spelling;
}
bool MoveOverRefused(const TFile&, const TFileFacts&) { return gHost->moveRefused; }
bool MeansHeldByAnother(THostError) { return false; }

THostError PutInPlace(const TFile&, std::string_view, std::string_view leaf, TFile& file, bool,
                      bool, bool& closeFailed) {
  gHost->asked.push_back("place " + std::string(leaf));
  (void)THostAccess::Release(file);
  closeFailed = gHost->placeCloseFails;
  return gHost->placeCloseFails ? 5 : gHost->placeError;
}

void RemoveBeside(const TFile&, std::string_view, TFile& file) {
  gHost->asked.push_back("remove");
  (void)THostAccess::Release(file);
}
void WithdrawCreated() {}
void RemoveCreated(std::string_view name, const TFile&) {
  gHost->asked.push_back("remove created " + std::string(name));
}
THostError CloseCreated(TFile& file, std::string_view) {
  return CloseHandle(THostAccess::Release(file));
}

// What the shared rules never ask of the host: a stub for each, so the
// layer links with no backend.
TBlock AllocateBlock(std::size_t) { return nullptr; }
bool ChangeWorkingDirectory(std::string_view, std::string&, bool, bool*) { return false; }
bool InWorkingDirectory(std::string_view, const std::function<void()>&, std::string&) {
  return false;
}
TIoError CloseStandardOutput() { return {}; }
std::uint32_t CodeOffset(const void*) { return 0; }
TIoError ConfineToWorkingDirectory() { return {}; }
bool ConsoleIsThisProcessAlone() { return false; }
bool DroppedFilesComeAsOperands() { return false; }
bool OperandsKeepTheirNames() { return true; }
std::string DescribeOutOfMemory(bool) { return {}; }
std::string ExecutableName() { return {}; }
std::string FullPath(std::string_view name) { return std::string(name); }
void KeepFreedMemoryForReuse() {}
unsigned ProcessorsAvailable() { return 1; }
void BecomeWorker(unsigned) {}
bool LockForUpdate(std::string_view, TUpdateLock&, void (*)(std::string_view), std::string&) {
  return false;
}
TInTheWay LookWhatIsInTheWay(std::string_view, std::string&) { return TInTheWay::kNothingKnown; }
bool MakeFoldersFor(std::string_view, std::string&) { return false; }
TNewFolder MakeNewFolder(std::string_view, std::string&) { return TNewFolder::kFailed; }
TEntered EnterNewFolder(std::string_view, std::string&) { return TEntered::kFailed; }
TMapResult MapForReading(TFile&, std::int64_t, std::size_t, TMappedRange&, TIoError&) {
  return TMapResult::kNotOffered;
}
THostError WriteRefusal(std::string_view) { return 13; }
bool ReplacementKeepsSpelling() { return false; }
bool MeansReaderGone(TIoCode) { return false; }
void NoteCommandName(const char*) {}
bool OpenStreamForWriting(std::string_view, TFile&, std::string&) { return false; }
bool PrepareStandardStreams() { return false; }
TReplacing ProbeReplacing(std::string_view, std::string&) { return TReplacing::kWhole; }
void RemoveLeftoversBeside(std::string_view, std::string_view) {}
bool StandardErrorIsTerminal() { return false; }
bool StandardInputIsTerminal() { return false; }
bool StandardOutputIsTerminal() { return false; }
std::string ToConsoleCharacterSet(std::string_view text) { return std::string(text); }
TIoError WriteGathered(TFile&, std::span<const std::span<const std::byte>>, std::size_t&) {
  return {};
}
void WriteStandardError(std::span<const std::byte>) {}
TIoError WriteStandardOutput(std::span<const std::byte>) { return {}; }
[[noreturn]] void EndForReaderGone() { std::abort(); }
[[noreturn]] void EndProcess(int) { std::abort(); }

}  // namespace host

namespace {

class PlatformRules : public ::testing::Test {
 protected:
  void SetUp() override { gHost = &host_; }
  void TearDown() override { gHost = nullptr; }
  TFakeHost host_;
};

TEST_F(PlatformRules, AnExistingOutputIsCheckedThenReplacedByANewFileBeside) {
  using K = host::TFileKind;
  const TFileIdentity archive{1, 2}, other{1, 3};
  const TArchivePlace place{archive, true, {1, 9}, "image.dat"};
  const struct {
    const char* what;
    bool existed;
    K kind;
    TFileIdentity identity;
    std::int64_t size;
    THostError describeError;
    int besideTaken;
    THostError besideError, truncateError;
    const char* why;  // empty: created
    bool replaces;
    std::vector<std::string> asked;
  } cases[] = {
      {"new file: nothing to check",
       false,
       K::kRegular,
       archive,
       9,
       0,
       0,
       0,
       0,
       "",
       false,
       {"create"}},
      {"existing: a new file beside, the existing one closed unchanged",
       true,
       K::kRegular,
       other,
       9,
       0,
       0,
       0,
       0,
       "",
       true,
       {"create", "describe", "beside", "close"}},
      {"a name beside that is taken: another",
       true,
       K::kRegular,
       other,
       9,
       0,
       2,
       0,
       0,
       "",
       true,
       {"create", "describe", "beside", "beside", "beside", "close"}},
      {"a directory",
       true,
       K::kDirectory,
       other,
       9,
       0,
       0,
       0,
       0,
       "host's words for a folder",
       false,
       {"create", "describe", "close"}},
      {"a FIFO or device",
       true,
       K::kOther,
       other,
       9,
       0,
       0,
       0,
       0,
       kNotRegularFile,
       false,
       {"create", "describe", "close"}},
      {"a link or junction",
       true,
       K::kLink,
       other,
       9,
       0,
       0,
       0,
       0,
       "host's words for a link",
       false,
       {"create", "describe", "close"}},
      {"the archive",
       true,
       K::kRegular,
       archive,
       9,
       0,
       0,
       0,
       0,
       kIsTheArchive,
       false,
       {"create", "describe", "close"}},
      {"kind unknown",
       true,
       K::kRegular,
       other,
       9,
       13,
       0,
       0,
       0,
       "host error 13",
       false,
       {"create", "describe", "close"}},
      {"no new file possible",
       true,
       K::kRegular,
       other,
       9,
       0,
       0,
       28,
       0,
       "host error 28",
       false,
       {"create", "describe", "beside", "close"}},
      {"the folder takes no new file: emptied in place",
       true,
       K::kRegular,
       other,
       9,
       0,
       0,
       kFolderRefuses,
       0,
       "",
       false,
       {"create", "describe", "beside", "truncate"}},
      {"... already empty",
       true,
       K::kRegular,
       other,
       0,
       0,
       0,
       kFolderRefuses,
       0,
       "",
       false,
       {"create", "describe", "beside"}},
      {"... and the truncate fails",
       true,
       K::kRegular,
       other,
       9,
       0,
       0,
       kFolderRefuses,
       5,
       "host error 5",
       false,
       {"create", "describe", "beside", "truncate", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_ = {};
    host_.existed = c.existed;
    host_.facts = {c.kind, c.size, c.identity};
    host_.describeError = c.describeError;
    host_.besideTaken = c.besideTaken;
    host_.besideError = c.besideError;
    host_.truncateError = c.truncateError;
    TOutputFile output;
    std::string why;
    EXPECT_EQ(CreateOutput("x.bmp", &place, output, why), *c.why == '\0');
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(output.File().IsOpen(), *c.why == '\0');
    EXPECT_EQ(output.Replaces(), c.replaces);
    EXPECT_EQ(host_.asked, c.asked);
    (void)THostAccess::Release(output.File());
    host_.asked.clear();
  }
  // The host's own refusal comes back as it is, and nothing else is asked.
  host_ = {};
  host_.refusal = "Names may not lead out of the working directory";
  TOutputFile output;
  std::string why;
  EXPECT_FALSE(CreateOutput("x.bmp", nullptr, output, why));
  EXPECT_EQ(why, host_.refusal);
  EXPECT_EQ(host_.asked, std::vector<std::string>{"create"});
}

// A new file beside an existing one takes its place only when it is closed
// whole; any other way out removes it.
// An output is never at the archive's name, whatever stands there now: a
// name whose last component is the archive's has its folder opened and
// checked first, and the file is created in that folder, on its handle.
// Other names cost nothing more.
TEST_F(PlatformRules, NoOutputReachesTheArchivesName) {
  const TArchivePlace place{{1, 2}, true, {1, 9}, "image.dat"};
  const struct {
    const char* what;
    const char* name;
    TFileIdentity folder;
    const char* why;
    std::vector<std::string> asked;
  } cases[] = {
      {"the archive's name, whatever stands there",
       "here/image.dat",
       {1, 9},
       kIsTheArchive,
       {"folder", "describe", "close"}},
      {"that name in another folder",
       "sub/image.dat",
       {1, 10},
       "",
       {"folder", "describe", "create in", "close"}},
      {"another name", "image.bmp", {1, 9}, "", {"create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_ = {};
    host_.folder = c.folder;
    {
      TOutputFile output;
      std::string why;
      EXPECT_EQ(CreateOutput(c.name, &place, output, why), *c.why == '\0');
      EXPECT_EQ(why, c.why);
      EXPECT_EQ(host_.asked, c.asked);
      (void)THostAccess::Release(output.File());
    }
    host_.asked.clear();
    std::string why;
    const TOutputState state = ProbeOutput(c.name, &place, why);
    EXPECT_EQ(state == TOutputState::kRefused, *c.why != '\0');
    EXPECT_EQ(why, c.why);
  }
}

// Where the host would refuse the move over the existing file (a sticky
// folder, another user's file), no new file is made: the file is emptied
// and written in place, the one it was checked as.
TEST_F(PlatformRules, AFileTheMoveWouldNotReplaceIsWrittenInPlace) {
  host_.existed = true;
  host_.facts = {host::TFileKind::kRegular, 9, {1, 3}};
  host_.moveRefused = true;
  TOutputFile output;
  std::string why;
  EXPECT_TRUE(CreateOutput("x.bmp", nullptr, output, why)) << why;
  EXPECT_FALSE(output.Replaces());
  EXPECT_EQ(host_.asked, (std::vector<std::string>{"create", "describe", "truncate"}));
  (void)THostAccess::Release(output.File());
}

// Names reach one file when their folders are one folder (by identity; a
// folder still to make by the nearest one there and the rest) and their
// last components one name: spellings, "." and links to a folder aside.
TEST_F(PlatformRules, NamesThatReachOneFileShareAKey) {
  TOutputKeys keys;
  const std::vector<std::vector<std::string>> same = {
      {"x.bmp", "./x.bmp", "here/x.bmp", ".//x.bmp"},
      {"sub/y.bmp", "sub//y.bmp", "sub/./y.bmp", "sub\\y.bmp", "other/y.bmp"},
      {"missing/a/b.bmp", "missing//a/./b.bmp"},
      // Through a link to a folder still to make, as the create will go
      // once it is made.
      {"missing/made/c.bmp", "sub/dangling/c.bmp", "sub/dangling/../made/c.bmp"},
  };
  std::vector<std::string> distinct;
  for (const auto& group : same) {
    SCOPED_TRACE(group.front());
    for (const std::string& name : group) {
      EXPECT_EQ(keys.Reach(name).key, keys.Reach(group.front()).key) << name;
    }
    distinct.push_back(keys.Reach(group.front()).key);
  }
  distinct.push_back(keys.Reach("missing/b.bmp").key);
  distinct.push_back(keys.Reach("X.bmp").key);  // this host compares bytes
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_TRUE(keys.Reach("here/x.bmp").inWorkingDirectory);
  EXPECT_FALSE(keys.Reach("sub/y.bmp").inWorkingDirectory);
  EXPECT_EQ(keys.Reach("sub/./y.bmp").folder, "sub");
  // A create through a link walks the folders its text names: a file
  // written at one of them first stops it, where the folder still to be
  // made is one once a '..' has left it.
  EXPECT_EQ(keys.FolderWayOf("sub/dangling"),
            (std::vector<std::string>{keys.Reach("missing").key, keys.Reach("missing/made").key}));
  EXPECT_EQ(keys.FolderKeyOf("sub/undone"), keys.FolderKeyOf("sub"));
  EXPECT_EQ(keys.FolderWayOf("sub/undone"),
            (std::vector<std::string>{keys.Reach("sub/missing").key, keys.FolderKeyOf("sub")}));
  // In a folder that compares names without regard to case (every folder on
  // Windows, a casefold one on Linux: this kernel has none to make, so the
  // fake host stands for it), and in the folders still to make in it, names
  // that differ in case only are one.
  EXPECT_EQ(keys.Reach("folding/Pic.bmp").key, keys.Reach("folding/pic.BMP").key);
  EXPECT_EQ(keys.Reach("folding/New/a.bmp").key, keys.Reach("folding/NEW/A.bmp").key);
  EXPECT_NE(keys.Reach("sub/Pic.bmp").key, keys.Reach("sub/pic.BMP").key);
  // Folders are spelt alike as the folders that hold them compare names.
  EXPECT_TRUE(keys.SpeltAlike("sub/a", "sub/a"));
  EXPECT_TRUE(keys.SpeltAlike("folding/New/b", "folding/NEW/B"));
  EXPECT_FALSE(keys.SpeltAlike("Sub/a", "sub/a"));
  EXPECT_FALSE(keys.SpeltAlike("sub/a", "sub/A"));
  EXPECT_FALSE(keys.SpeltAlike("sub", "sub/a"));
  EXPECT_FALSE(keys.SpeltAlike("sub/a", "sub"));
}

TEST_F(PlatformRules, ANewFileBesideIsPutInPlaceOrRemoved) {
  const struct {
    const char* what;
    THostError placeError;
    bool closeFails;
    bool abandon;          // given up before the finish
    const char* spelling;  // the folder's own spelling of the name
    TFinishResult result;
    std::vector<std::string> asked;
  } cases[] = {
      {"closed and moved", 0, false, false, "", TFinishResult::kDone, {"place x.bmp"}},
      {"the folder spells the name otherwise: moved onto its spelling",
       0,
       false,
       false,
       "X.Bmp",
       TFinishResult::kDone,
       {"place X.Bmp"}},
      {"the move fails",
       18,
       false,
       false,
       "",
       TFinishResult::kMoveFailed,
       {"place x.bmp", "remove"}},
      {"the close fails",
       0,
       true,
       false,
       "",
       TFinishResult::kCloseFailed,
       {"place x.bmp", "remove"}},
      {"given up", 0, false, true, "", TFinishResult::kDone, {"remove"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_ = {};
    host_.existed = true;
    host_.facts = {host::TFileKind::kRegular, 9, {1, 3}};
    host_.placeError = c.placeError;
    host_.placeCloseFails = c.closeFails;
    host_.spelling = c.spelling;
    {
      TOutputFile output;
      std::string why;
      ASSERT_TRUE(CreateOutput("x.bmp", nullptr, output, why));
      host_.asked.clear();
      if (c.abandon) {
        AbandonOutput(output);
      } else {
        EXPECT_EQ(FinishOutput(output, why), c.result);
      }
      EXPECT_FALSE(output.Replaces());
    }
    EXPECT_EQ(host_.asked, c.asked) << "nothing more when it goes";
  }
  // Destroyed unfinished, as a failure unwinds past it: removed.
  host_ = {};
  host_.existed = true;
  host_.facts = {host::TFileKind::kRegular, 9, {1, 3}};
  {
    TOutputFile output;
    std::string why;
    ASSERT_TRUE(CreateOutput("x.bmp", nullptr, output, why));
    host_.asked.clear();
  }
  EXPECT_EQ(host_.asked, (std::vector<std::string>{"remove"}));
}

TEST_F(PlatformRules, AnArchiveIsOpenedAbsentOrFailed) {
  using K = host::TFileKind;
  const struct {
    const char* what;
    THostError openError;
    bool absent;
    THostError describeError;
    K kind;
    TOpenResult result;
    TIoCode code;
  } cases[] = {
      {"a file", 0, false, 0, K::kRegular, TOpenResult::kOpened, 0},
      {"missing", 2, true, 0, K::kRegular, TOpenResult::kAbsent, 2},
      {"no handles left", 24, false, 0, K::kRegular, TOpenResult::kFailed, 24},
      {"kind unknown", 0, false, 5, K::kRegular, TOpenResult::kFailed, 5},
      {"a directory", 0, false, 0, K::kDirectory, TOpenResult::kAbsent, kIoFileNotFound},
      {"a FIFO", 0, false, 0, K::kOther, TOpenResult::kAbsent, kIoFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_ = {};
    host_.openError = c.openError;
    host_.absent = c.absent;
    host_.describeError = c.describeError;
    host_.facts = {c.kind, 42, {3, 4}};
    const TOpenedFile opened = OpenForReading("image.dat");
    EXPECT_EQ(opened.result, c.result);
    EXPECT_EQ(opened.code, c.code);
    if (c.result == TOpenResult::kOpened) {
      EXPECT_EQ(opened.size, 42);
      EXPECT_EQ(opened.identity, (TFileIdentity{3, 4}));
    }
  }
}

TEST_F(PlatformRules, ReadsAndWritesGoOnAfterShortTransfers) {
  host_.content = "0123456789";
  host_.readChunk = 3;
  TFile file = THostAccess::Adopt(kFakeHandle);
  std::string back(8, '\0');
  std::size_t got = 0;
  EXPECT_EQ(ReadAt(file, std::as_writable_bytes(std::span(back)), 1, got), 0);
  EXPECT_EQ(back, "12345678");
  // One read only, and the end of the file is no failure.
  EXPECT_EQ(ReadSomeAt(file, std::as_writable_bytes(std::span(back)), 0, got), 0);
  EXPECT_EQ(got, 3U);
  EXPECT_EQ(ReadAt(file, std::as_writable_bytes(std::span(back)), 6, got), 0);
  EXPECT_EQ(got, 4U);

  const std::string data = "abcdefghij";
  host_.writeChunk = 4;
  std::size_t put = 0;
  EXPECT_EQ(WriteAll(file, std::as_bytes(std::span(data)), put), 0);
  EXPECT_EQ(host_.written, data);
  // A write that moves nothing is a full disk, with what went out counted.
  host_.written.clear();
  host_.writesBeforeZero = 2;
  EXPECT_EQ(WriteAll(file, std::as_bytes(std::span(data)), put), 28);
  EXPECT_EQ(put, 8U);
  EXPECT_EQ(host_.written, "abcdefgh");
}

// A range copied by the host where it can, read and written where it cannot
// (from the start, or from where it stops copying), and failed with the
// host's error otherwise; every byte once, in order, whichever way it went.
TEST_F(PlatformRules, ARangeIsCopiedByTheHostOrReadAndWritten) {
  const struct {
    const char* what;
    std::size_t copyChunk;
    int copiesBeforeError;
    THostError copyError;
    std::uint64_t length;  // from offset 2 of "0123456789"
    TIoCode code;
    const char* written;
    int copies;  // the host's copy calls
  } cases[] = {
      {"copied whole", 1 << 20, 1 << 30, 0, 6, 0, "234567", 1},
      {"copied in short pieces", 4, 1 << 30, 0, 6, 0, "234567", 2},
      {"not offered at all", 1 << 20, 0, kCopyNotOffered, 6, 0, "234567", 1},
      {"not offered after a piece", 3, 1, kCopyNotOffered, 6, 0, "234567", 2},
      {"a copy that moves nothing", 0, 1 << 30, 0, 6, 0, "234567", 1},
      {"a host error after a piece", 3, 1, 5, 6, 5, "234", 2},
      {"the file ends first", 3, 1 << 30, 0, 20, 0, "23456789", 4},
      {"the file ends first, read", 1 << 20, 0, kCopyNotOffered, 20, 0, "23456789", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_ = {};
    host_.content = "0123456789";
    host_.readChunk = 2;  // the read and write of the rest resume as well
    host_.copyChunk = c.copyChunk;
    host_.copiesBeforeError = c.copiesBeforeError;
    host_.copyError = c.copyError;
    TFile from = THostAccess::Adopt(kFakeHandle);
    TFile to = THostAccess::Adopt(kFakeHandle);
    std::string buffer(3, '\0');
    std::uint64_t copied = 0;
    const TIoError code =
        CopyRange(from, 2, c.length, to, std::as_writable_bytes(std::span(buffer)), copied);
    EXPECT_EQ(code.code, c.code);
    EXPECT_EQ(host_.written, c.written);
    EXPECT_EQ(copied, host_.written.size());
    EXPECT_EQ(host_.copies, c.copies);
  }
}

TEST(IoCodes, HostErrorsNeverBorrowAnOwnCodesMeaning) {
  for (int own : {2, 3, 4, 5, 100, 105, 150}) EXPECT_EQ(IoCodeOfUnmappedHostError(own), own + 1000);
  for (int other : {1, 6, 28, 32, 99, 101, 102, 106, 112, 1005})
    EXPECT_EQ(IoCodeOfUnmappedHostError(other), other);
}

}  // namespace
}  // namespace imgunpack::platform
