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

// A code is told in the host's words for the error it stands for; the
// system's own conditions, which no host error is, in words of their own.
TEST(IoCodes, EachIsToldInTheHostsWordsButTheSystemsOwn) {
  EXPECT_EQ(DescribeIoCode(28), "host error 7028");
  EXPECT_EQ(DescribeIoCode(kIoFileNotFound), "host error 7002");
  EXPECT_EQ(DescribeIoCode(kIoReadBeyondEnd), "Read beyond end of file");
  EXPECT_EQ(DescribeIoCode(kIoArchiveChanged), "The archive changed while it was read");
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

}  // namespace
}  // namespace imgunpack::platform
