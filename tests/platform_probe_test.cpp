// The shared rules that judge rather than do, against the fake host: how a
// code is told, what the probe says of what stands at a name, and the order
// of the name rules.
#include <string>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/platform.h"
#include "tests/support/fake_host.h"

namespace imgunpack::platform {
namespace {

// A failure is told in the host's words for the host error it carries, never
// for one rebuilt from its code (two host errors of one code read apart); the
// system's own conditions, which no host error is, in words of their own; a
// code that carries no host error in the failure report's message for it.
TEST(IoCodes, EachIsToldInTheHostsWordsForTheErrorItCarries) {
  const struct {
    TIoError error;
    const char* words;
  } cases[] = {
      {{kIoInvalidFilename, 36}, "host error 36"},
      {{kIoInvalidFilename, 20}, "host error 20"},
      {{kIoAccessDenied, 30}, "host error 30"},
      {{28, 28}, "host error 28"},
      {host::Failure(5), "host error 5"},
      {TIoError(kIoReadBeyondEnd), "Read beyond end of file"},
      {{kIoArchiveChanged, 9}, "The archive changed while it was read"},
      {TIoError(kIoNoStandardOutput), kNoStandardOutputWords},
      {TIoError(kIoFileNotFound), "File not found"},
      {TIoError(28), "I/O error 28"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeIoError(c.error), c.words) << c.error.code << " " << c.error.host;
  }
}

// The probe reads what stands at a name as the create does: a regular file
// is replaced unless it is the archive, a link or a folder is refused in the
// host's words, anything else is no regular file; a free name is new, a
// missing folder one to make.
TEST(ProbeRules, TheProbesReasons) {
  using K = host::TFileKind;
  using L = host::TLook;
  const TFileIdentity archive{1, 2};
  const struct {
    const char* what;
    L look;
    K kind;
    TFileIdentity identity;
    TOutputState state;
    const char* why;
  } cases[] = {
      {"a file", L::kFound, K::kRegular, {1, 3}, TOutputState::kReplaces, ""},
      {"the archive", L::kFound, K::kRegular, {1, 2}, TOutputState::kRefused, kIsTheArchive},
      {"a link", L::kFound, K::kLink, {}, TOutputState::kRefused, "host's words for a link"},
      {"a folder",
       L::kFound,
       K::kDirectory,
       {},
       TOutputState::kRefused,
       "host's words for a folder"},
      {"a FIFO", L::kFound, K::kOther, {}, TOutputState::kRefused, kNotRegularFile},
      {"nothing", L::kMissing, K::kOther, {}, TOutputState::kNew, ""},
      {"no folder", L::kFolderMissing, K::kOther, {}, TOutputState::kNeedsFolder, "host's refusal"},
      {"refused", L::kRefused, K::kOther, {}, TOutputState::kRefused, "host's refusal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFakeHost host;
    host.look = c.look;
    host.facts = {c.kind, 0, c.identity};
    gHost = &host;
    std::string why;
    const TArchivePlace place{archive, false, {}, ""};
    EXPECT_EQ(ProbeOutput("a.bmp", &place, why), c.state);
    EXPECT_EQ(why, c.why);
    gHost = nullptr;
  }
}

// A name is judged by the rules every host shares first, in their words,
// and only then by the host's own.
TEST(NameRules, TheSharedRulesComeBeforeTheHosts) {
  gHostRefuses = "nul.bmp";
  gHostRefusal = "Device names are not allowed";
  EXPECT_EQ(RefuseName("a.bmp"), "");
  EXPECT_EQ(RefuseName("nul.bmp"), "Device names are not allowed");
  gHostRefuses = "/abs.bmp";
  EXPECT_EQ(RefuseName("/abs.bmp"), "Absolute names are not allowed");
  gHostRefuses.clear();
}

// The one composition, as each caller asks it: a name to write (the empty
// one left to the host), a stored name in imgunpack's words and in imgpack's.
// The host refuses every name here: the shared rules come first, in the
// words asked, and the host's only after them, in its own.
TEST(NameRules, EachCallerGetsTheSharedRulesInItsWordsThenTheHosts) {
  gHostRefusal = "refused by the host";
  const struct {
    const char* name;
    TSharedNameRules shared;
    TNameRefusalWording words;
    const char* refusal;
  } cases[] = {
      {"a/../b.bmp", OutputNameRefusal, NameRefusalWords,
       "Names may not lead out of the working directory"},
      {"a/../b.bmp", EntryNameRefusal, NameRefusalWords,
       "Names may not lead out of the working directory"},
      {"a/../b.bmp", EntryNameRefusal, NameRefusalWordsOfImgpack,
       "Names may not have a .. component"},
      {"", OutputNameRefusal, NameRefusalWords, "refused by the host"},
      {"", EntryNameRefusal, NameRefusalWords, "An empty name names no file"},
      {"", EntryNameRefusal, NameRefusalWordsOfImgpack, "An empty name names no file"},
      {"nul.bmp", EntryNameRefusal, NameRefusalWordsOfImgpack, "refused by the host"},
      {"a.bmp", OutputNameRefusal, NameRefusalWords, "refused by the host"},
  };
  for (const auto& c : cases) {
    gHostRefuses = c.name;
    EXPECT_EQ(RefuseName(c.name, c.shared, c.words), c.refusal) << "'" << c.name << "'";
  }
  gHostRefuses.clear();
}

}  // namespace
}  // namespace imgunpack::platform
