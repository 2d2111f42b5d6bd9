// Outputs stay beneath the working directory whether the kernel has openat2
// or not: every planted target gives the same outcome with openat2 and with
// it taken away (ENOSYS, as an older kernel says; EPERM, as a sandbox's
// filter says), where the backend walks the name itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "archive/save_bmp.h"
#include "failure/failure.h"
#include "names/output_name.h"
#include "platform/output_keys.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "tests/support/fault_seam.h"
#include "tests/support/test_support.h"

namespace imgunpack {
namespace {

using testing::TFault;
using testing::TFaultSeam;
using testing::TSyscall;

const std::string kLeadsOut = "Names may not lead out of the working directory";
const std::string kLoop = "Too many levels of symbolic links";
const std::string kNoFileName = NameRefusalWords(TNameRefusal::kNoFileName);

struct TPlanted {
  const char* what;
  std::function<void()> plant;  // run in work/, beside ../outside/
  std::string name;
  // Where the file must land, relative to work/; empty when it is refused.
  std::string writes;
  std::string refusal;  // the end of the message, when refused
};

void Link(const char* target, const char* at) { ASSERT_EQ(::symlink(target, at), 0) << at; }
void Dir(const char* at) { ASSERT_EQ(::mkdir(at, 0755), 0) << at; }

const TPlanted kPlanted[] = {
    {"plain name", [] {}, "a.bmp", "a.bmp", ""},
    {"in a folder", [] { Dir("sub"); }, "sub/a.bmp", "sub/a.bmp", ""},
    {"link to a file inside, at the target",
     [] {
       testing::WriteFile("real.bmp", "r");
       Link("real.bmp", "l.bmp");
     },
     "l.bmp", "", kLoop},
    {"link to a file outside, at the target", [] { Link("../outside/o.bmp", "l.bmp"); }, "l.bmp",
     "", kLoop},
    {"link to the archive, at the target",
     [] {
       testing::WriteFile("image.dat", "x");
       Link("image.dat", "l.bmp");
     },
     "l.bmp", "", kLoop},
    {"folder link leading out", [] { Link("..", "up"); }, "up/outside/o.bmp", "", kLeadsOut},
    {"folder link to an absolute path", [] { Link("/tmp", "abs"); }, "abs/o.bmp", "", kLeadsOut},
    {"magic link", [] { Link("/proc/self/cwd", "magic"); }, "magic/o.bmp", "", kLeadsOut},
    {"folder link to itself", [] { Link(".", "here"); }, "here/here/a.bmp", "a.bmp", ""},
    {"folder link a -> b/c",
     [] {
       Dir("b");
       Dir("b/c");
       Link("b/c", "a");
     },
     "a/x.bmp", "b/c/x.bmp", ""},
    {"chain of links",
     [] {
       Dir("sub");
       Link("sub", "l2");
       Link("l2", "l1");
     },
     "l1/x.bmp", "sub/x.bmp", ""},
    {"link climbing but staying inside",
     [] {
       Dir("sub");
       Dir("sub2");
       Link("../sub2", "sub/back");
     },
     "sub/back/x.bmp", "sub2/x.bmp", ""},
    {"link climbing out and back in",
     [] {
       Dir("sub");
       Link("../../work", "sub/loop");
     },
     "sub/loop/x.bmp", "", kLeadsOut},
    {"link that is itself", [] { Link("self", "self"); }, "self/x.bmp", "", kLoop},
    {"two links that are each other",
     [] {
       Link("p", "q");
       Link("q", "p");
     },
     "p/x.bmp", "", kLoop},
    {"dangling folder link", [] { Link("nowhere", "gone"); }, "gone/x.bmp", "",
     "No such file or directory"},
    {"file as a folder", [] { testing::WriteFile("f.txt", "f"); }, "f.txt/x.bmp", "",
     "Not a directory"},
    {"missing folder", [] {}, "nodir/x.bmp", "", "No such file or directory"},
    {"folder at the target", [] { Dir("sub"); }, "sub", "", "Is a directory"},
    // A name must end in a file name, whatever lies on the way.
    {"name ending in a slash", [] {}, "new/", "", kNoFileName},
    {"slash after a file", [] { testing::WriteFile("f.txt", "f"); }, "f.txt/", "", kNoFileName},
    {"dot after a missing folder", [] {}, "new/.", "", kNoFileName},
    {"dot after a file", [] { testing::WriteFile("f.txt", "f"); }, "f.txt/.", "", kNoFileName},
    {"dot after a folder", [] { Dir("sub"); }, "sub/.", "", kNoFileName},
    {"dot after a folder link", [] { Link(".", "here"); }, "here/.", "", kNoFileName},
    {"dot after a folder link leading out", [] { Link("..", "up"); }, "up/.", "", kNoFileName},
    {"dot alone", [] {}, ".", "", kNoFileName},
    // A "." on the way is the folder it is in, as the kernel reads it.
    {"dot on the way", [] { Dir("sub"); }, "sub/./x.bmp", "sub/x.bmp", ""},
    {"dot after a file on the way", [] { testing::WriteFile("f.txt", "f"); }, "f.txt/./x.bmp", "",
     "Not a directory"},
    {"dot after a missing folder on the way", [] {}, "new/./x.bmp", "",
     "No such file or directory"},
    {"dot in a link's text",
     [] {
       Dir("sub");
       Link("./sub/.", "l");
     },
     "l/./x.bmp", "sub/x.bmp", ""},
    {"FIFO at the target", [] { ASSERT_EQ(::mkfifo("fifo.bmp", 0644), 0); }, "fifo.bmp", "",
     "Not a regular file"},
    {"the archive through a folder link",
     [] {
       testing::WriteFile("image.dat", "x");
       Link(".", "here");
     },
     "here/image.dat", "", "It is the archive being unpacked"},
};

// Runs the table once, with the create's first call failing as `fault` says.
void RunPlantedTable(const std::optional<TFault>& fault) {
  for (const TPlanted& c : kPlanted) {
    SCOPED_TRACE(c.what);
    testing::TTempDir outer;
    ASSERT_EQ(::mkdir((outer / "work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outer / "outside").c_str(), 0755), 0);
    testing::WriteFile(outer / "outside/o.bmp", "sentinel");
    outer.Enter();
    ASSERT_EQ(::chdir("work"), 0);
    c.plant();
    platform::TArchivePlace archive;
    const platform::TArchivePlace* mustNotBe = nullptr;
    struct stat st {};
    if (::stat("image.dat", &st) == 0) {
      archive = platform::PlaceOfArchive("image.dat", {st.st_dev, st.st_ino});
      mustNotBe = &archive;
    }
    const std::vector<std::byte> pixel{std::byte{0x1F}, std::byte{0}};
    // What a listing says the create will do is what it does: the probe's
    // reason is the create's, row by row.
    if (!fault) {
      std::string why = platform::RefuseName(c.name);
      platform::TOutputState state = platform::TOutputState::kRefused;
      if (why.empty()) state = platform::ProbeOutput(c.name, mustNotBe, why);
      const bool refused = state == platform::TOutputState::kRefused ||
                           state == platform::TOutputState::kNeedsFolder;
      EXPECT_EQ(refused, !c.refusal.empty()) << why;
      if (refused) {
        EXPECT_EQ(why, c.refusal);
      }
    }
    std::optional<TFaultSeam> seam;
    if (fault) seam.emplace(*fault);
    try {
      SaveImage15AsBmp(TImage15{1, 1, pixel}, c.name, mustNotBe);
      EXPECT_TRUE(c.refusal.empty()) << "written, though it should be refused: " << c.refusal;
    } catch (const EFCreateError& e) {
      EXPECT_TRUE(e.Message().ends_with(". " + c.refusal)) << e.Message();
      EXPECT_FALSE(c.refusal.empty()) << e.Message();
    }
    if (fault) {
      // The host is asked only about names that the shared rules let by.
      EXPECT_EQ(TFaultSeam::Fired(), RefuseOutputName(c.name).empty());
      EXPECT_EQ(TFaultSeam::OpenDescriptors(), 0) << "the walk left a descriptor open";
    }
    seam.reset();
    if (!c.writes.empty()) {
      EXPECT_EQ(testing::ReadFile(c.writes).size(), 58U);
    }
    EXPECT_EQ(testing::ListFolder(outer / "outside"), std::vector<std::string>{"o.bmp"});
    EXPECT_EQ(testing::ReadFile(outer / "outside/o.bmp"), "sentinel");
  }
}

TEST(CreateBeneath, PlantedTargetsWithOpenat2) { RunPlantedTable(std::nullopt); }

TEST(CreateBeneath, PlantedTargetsWithoutOpenat2) {
  RunPlantedTable(TFault{TSyscall::openBeneath, 1, ENOSYS, false, true});
}

TEST(CreateBeneath, PlantedTargetsWhereASandboxRefusesOpenat2) {
  RunPlantedTable(TFault{TSyscall::openBeneath, 1, EPERM, false, true});
}

// Under a storm of renames elsewhere openat2 keeps saying EAGAIN: past its
// retries the walk answers, with the same outcome for every planted target.
TEST(CreateBeneath, PlantedTargetsWhereOpenat2IsAlwaysRaced) {
  RunPlantedTable(TFault{TSyscall::openBeneath, 1, EAGAIN, false, true});
}

// A real race: another thread renames files in a folder of its own while
// names through a folder link to ".." resolve here. openat2 may say EAGAIN
// for any of them; every create still succeeds.
TEST(CreateBeneath, RenamesElsewhereNeverFailAResolutionThroughDotDot) {
  testing::TTempDir outer;
  ASSERT_EQ(::mkdir((outer / "work").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((outer / "work/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((outer / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("..", (outer / "work/sub/up").c_str()), 0);
  testing::WriteFile(outer / "elsewhere/a", "a");
  const std::string a = outer / "elsewhere/a", b = outer / "elsewhere/b";
  std::atomic<bool> stop = false;
  std::thread renamer([&] {
    while (!stop.load()) {
      (void)::rename(a.c_str(), b.c_str());
      (void)::rename(b.c_str(), a.c_str());
    }
  });
  outer.Enter();  // left again when `outer` goes
  ASSERT_EQ(::chdir("work"), 0);
  const std::vector<std::byte> pixel{std::byte{0x1F}, std::byte{0}};
  int failures = 0;
  for (int k = 0; k < 3000; ++k) {
    try {
      SaveImage15AsBmp(TImage15{1, 1, pixel}, "sub/up/sub/up/x.bmp");
    } catch (const Exception& e) {
      if (++failures == 1) ADD_FAILURE() << e.Message();
    }
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testing::ReadFile("x.bmp").size(), 58U);
}

// The walk has checked and opened "sub" when "sub" is swapped for a link that
// leads out: the file is created relative to the directory the walk holds,
// so it lands in the moved folder, never outside.
int gSwapAfterFd = -1;
int SwappingOpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  const int fd = platform::RealSyscalls().openat(dirFd, path, flags, mode);
  if (fd >= 0 && std::string(path) == "sub" && (flags & O_DIRECTORY) != 0) {
    EXPECT_EQ(::rename("sub", "sub-moved"), 0);
    EXPECT_EQ(::symlink("../outside", "sub"), 0);
    gSwapAfterFd = fd;
  }
  return fd;
}
int MissingOpenat2(const char*, int, mode_t) {
  errno = ENOSYS;
  return -1;
}

// A folder opened whole (to make the folders a name needs, to key a name)
// is checked as a link at its own name too, with openat2 or by the walk:
// one that leads out is refused, and nothing is made through it.
TEST(CreateBeneath, AFolderNamedWholeIsCheckedAsALinkToo) {
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "the walk" : "openat2");
    testing::TTempDir outer;
    ASSERT_EQ(::mkdir((outer / "work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outer / "outside").c_str(), 0755), 0);
    outer.Enter();
    ASSERT_EQ(::chdir("work"), 0);
    ASSERT_EQ(::symlink("../outside", "lnk"), 0);
    std::optional<TFaultSeam> seam;
    if (walk) seam.emplace(TFault{TSyscall::openBeneath, 1, ENOSYS, false, true});
    for (const char* name : {"lnk/x.bmp", "lnk/new/x.bmp"}) {
      std::string why;
      EXPECT_FALSE(platform::MakeFoldersFor(name, why)) << name;
      EXPECT_EQ(why, platform::kLeadsOut) << name;
    }
    platform::TOutputKeys keys;
    EXPECT_EQ(keys.Reach("lnk/x.bmp").key.front(), '!') << "keyed as no folder a create reaches";
    seam.reset();
    EXPECT_EQ(testing::ListFolder(outer / "outside"), std::vector<std::string>{});
  }
}

TEST(CreateBeneath, AFolderSwappedForALinkBehindTheWalkCannotLeadOut) {
  testing::TTempDir outer;
  ASSERT_EQ(::mkdir((outer / "work").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((outer / "work/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((outer / "outside").c_str(), 0755), 0);
  outer.Enter();
  ASSERT_EQ(::chdir("work"), 0);
  const platform::TSyscallsGuard restore;
  platform::Syscalls().openBeneath = MissingOpenat2;
  platform::Syscalls().openat = SwappingOpenAt;
  const std::vector<std::byte> pixel{std::byte{0x1F}, std::byte{0}};
  EXPECT_NO_THROW(SaveImage15AsBmp(TImage15{1, 1, pixel}, "sub/x.bmp"));
  EXPECT_NE(gSwapAfterFd, -1) << "the swap never happened";
  EXPECT_EQ(testing::ReadFile("sub-moved/x.bmp").size(), 58U);
  EXPECT_EQ(testing::ListFolder(outer / "outside"), std::vector<std::string>{});
}

// The walk's own calls failing: each failure is the create's, with the
// system's description, nothing is created and no descriptor stays open.
int gOpenAtCalls = 0, gOpenAtFailing = 0, gOpenAtError = 0, gOpenAtOpen = 0;
int FailingOpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  if (++gOpenAtCalls == gOpenAtFailing) {
    errno = gOpenAtError;
    return -1;
  }
  const int fd = platform::RealSyscalls().openat(dirFd, path, flags, mode);
  if (fd >= 0) ++gOpenAtOpen;
  return fd;
}
int CountingClose(int fd) {
  --gOpenAtOpen;
  return platform::RealSyscalls().close(fd);
}
ssize_t FailingReadlinkAt(int, const char*, char*, size_t) {
  errno = EIO;
  return -1;
}

TEST(CreateBeneath, FailuresOfTheWalkItself) {
  const struct {
    const char* what;
    int failing;  // which openat fails, counting from 1; 0: readlinkat fails
    int error;
    std::string refusal;
  } cases[] = {
      {"the working directory's descriptor", 1, EMFILE, "Too many open files"},
      {"a folder on the way", 2, EIO, "Input/output error"},
      {"the file itself", 3, EACCES, "Permission denied"},
      {"reading a link on the way", 0, EIO, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    ASSERT_EQ(::symlink("sub", "link"), 0);
    const platform::TSyscallsGuard restore;
    platform::Syscalls().openBeneath = MissingOpenat2;
    platform::Syscalls().openat = FailingOpenAt;
    platform::Syscalls().close = CountingClose;
    if (c.failing == 0) platform::Syscalls().readlinkat = FailingReadlinkAt;
    gOpenAtCalls = gOpenAtOpen = 0;
    gOpenAtFailing = c.failing;
    gOpenAtError = c.error;
    const std::vector<std::byte> pixel{std::byte{0x1F}, std::byte{0}};
    try {
      SaveImage15AsBmp(TImage15{1, 1, pixel}, c.failing == 0 ? "link/a.bmp" : "sub/a.bmp");
      ADD_FAILURE() << "nothing raised";
    } catch (const EFCreateError& e) {
      EXPECT_TRUE(e.Message().ends_with(". " + c.refusal)) << e.Message();
    }
    EXPECT_EQ(gOpenAtOpen, 0) << "descriptors left open";
    EXPECT_EQ(testing::ListFolder("sub"), std::vector<std::string>{});
  }
}

// The walk reads the links on the way itself, so it keeps the kernel's rule
// for a shared folder (sticky, anyone may write it) as openat2 would have
// the kernel keep it: another user's link there is not followed where the
// kernel keeps that rule, or where the host cannot say whether it does;
// this user's own link, the folder owner's, or any link where the kernel
// keeps no such rule is followed.
int gProtects = 0;
int ProtectsSharedLinks() {
  if (gProtects < 0) errno = ENOENT;
  return gProtects;
}

// A link in a shared folder: whose it is, whose the folder is, what the
// host says of the kernel's rule, and whether the create follows it.
struct TSharedLinkCase {
  const char* what;
  uid_t owner, folderOwner;
  int protects;
  bool followed;
};
constexpr uid_t kRoot = 0, kOther = 65534;
constexpr TSharedLinkCase kSharedLinkCases[] = {
    {"another user's", kOther, kRoot, 1, false},
    {"another user's, where the host cannot say", kOther, kRoot, -1, false},
    {"another user's, where the kernel keeps no such rule", kOther, kRoot, 0, true},
    {"this user's", kRoot, kRoot, 1, true},
    {"the folder owner's", kOther, kOther, 1, true},
};

TEST(CreateBeneath, TheWalkKeepsTheKernelsRuleForLinksInASharedFolder) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  for (const auto& c : kSharedLinkCases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    ASSERT_EQ(::mkdir("shared", 0755), 0);
    ASSERT_EQ(::symlink("../sub", "shared/l"), 0);
    ASSERT_EQ(::lchown("shared/l", c.owner, c.owner), 0);
    ASSERT_EQ(::chown("shared", c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod("shared", 01777), 0);
    const platform::TSyscallsGuard restore;
    platform::Syscalls().openBeneath = MissingOpenat2;
    platform::Syscalls().protectsSharedLinks = ProtectsSharedLinks;
    gProtects = c.protects;
    const std::vector<std::byte> pixel{std::byte{0x1F}, std::byte{0}};
    try {
      SaveImage15AsBmp(TImage15{1, 1, pixel}, "shared/l/a.bmp");
      EXPECT_TRUE(c.followed) << "written through the link";
    } catch (const EFCreateError& e) {
      EXPECT_FALSE(c.followed) << e.Message();
      EXPECT_TRUE(e.Message().ends_with(". Permission denied")) << e.Message();
    }
    EXPECT_EQ(testing::ListFolder("sub"),
              c.followed ? std::vector<std::string>{"a.bmp"} : std::vector<std::string>{});
  }
}

// The keys of outputs (TOutputKeys) judge a link on the way as the create
// will: one the create follows leads where the create goes, one it refuses
// is no way to a folder still to be made, so no entry there is taken for
// another's file. mine -> gone/../shared/l is this user's own link: the
// keys walk its text past "gone", a folder still to be made, and so read
// shared/l themselves, whatever the kernel here says of the rule.
TEST(CreateBeneath, OutputKeysJudgeALinkInASharedFolderAsTheCreate) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  for (const auto& c : kSharedLinkCases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    ASSERT_EQ(::mkdir("shared", 0755), 0);
    ASSERT_EQ(::symlink("../sub", "shared/l"), 0);
    ASSERT_EQ(::symlink("gone/../shared/l", "mine"), 0);
    ASSERT_EQ(::lchown("shared/l", c.owner, c.owner), 0);
    ASSERT_EQ(::chown("shared", c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod("shared", 01777), 0);
    const platform::TSyscallsGuard restore;
    platform::Syscalls().protectsSharedLinks = ProtectsSharedLinks;
    gProtects = c.protects;
    platform::TOutputKeys keys;
    EXPECT_EQ(keys.Reach("mine/x.bmp").key == keys.Reach("sub/x.bmp").key, c.followed);
  }
}

}  // namespace
}  // namespace imgunpack
