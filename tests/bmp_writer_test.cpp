#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/save_bmp.h"
#include "bmp/bmp_encoder.h"
#include "failure/failure.h"
#include "output/bmp_file.h"
#include "tests/support/e2e_support.h"
#include "tests/support/name_cases.h"
#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace imgunpack {
namespace {

void Save(std::uint16_t w, std::uint16_t h, const std::vector<std::uint16_t>& pixels,
          const std::string& name) {
  const std::vector<std::byte> bytes = tools::PixelBytes(pixels);
  SaveImage15AsBmp(TImage15{w, h, bytes}, name);
}

// The encoder's bytes reach the file whole, over a longer file of the name,
// and an empty image's file is empty.
TEST(SaveImage15AsBmp, TheFileHoldsTheEncodersBytes) {
  testing::TTempDir dir;
  dir.Enter();
  testing::WriteFile("out.bmp", std::string(500, 'x'));  // longer: must be cut
  const std::vector<std::uint16_t> pixels = tools::PatternPixels(1023, 2100, 3);
  Save(1023, 2100, pixels, "out.bmp");
  EXPECT_TRUE(testing::ReadFile("out.bmp") == testing::ExpectedBmp(1023, 2100, pixels));
  Save(3, 2, {1, 2, 3, 4, 5, 6}, "small.bmp");
  EXPECT_TRUE(testing::ReadFile("small.bmp") == testing::ExpectedBmp(3, 2, {1, 2, 3, 4, 5, 6}));
}

TEST(SaveImage15AsBmp, EmptyImagesGiveEmptyFiles) {
  const struct { std::uint16_t w, h; } cases[] = {{0, 5}, {5, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w * 1000 + c.h);
    testing::TTempDir dir;
    dir.Enter();
    testing::WriteFile("old.bmp", "previous contents");
    Save(c.w, c.h, {}, "old.bmp");
    Save(c.w, c.h, {}, "new.bmp");
    EXPECT_EQ(testing::ReadFile("old.bmp"), "");
    EXPECT_EQ(testing::ReadFile("new.bmp"), "");
  }
}

TEST(SaveImage15AsBmp, NewFilesGetTheDefaultPermissions) {
  testing::TTempDir dir;
  dir.Enter();
  const mode_t previous = ::umask(022);
  Save(1, 1, {1}, "a.bmp");
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat("a.bmp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
}

TEST(SaveImage15AsBmp, BackslashSeparatesDirectories) {
  testing::TTempDir dir;
  dir.Enter();
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  Save(1, 1, {7}, "sub\\a.bmp");
  EXPECT_EQ(testing::ReadFile("sub/a.bmp").size(), 58U);
}

struct TRefusal {
  const char* what;
  std::string name;
  std::string message;  // after the working directory's path, with %s for it
  std::function<void()> plant;
};

// Makes `outer`/work the working directory, with `outer`/outside.bmp beside
// it holding "sentinel", for names that might lead out of it.
void EnterWorkBesideASentinel(testing::TTempDir& outer) {
  ASSERT_EQ(::mkdir((outer / "work").c_str(), 0755), 0);
  testing::WriteFile(outer / "outside.bmp", "sentinel");
  outer.Enter();
  ASSERT_EQ(::chdir("work"), 0);
}

TEST(SaveImage15AsBmp, RefusedNamesChangeNothing) {
  const TRefusal cases[] = {
      // The message shows the full path the name would have had.
      {"absolute with backslash",
       "\\tmp\\x.bmp",
       "Cannot create file \"/tmp/x.bmp\". Absolute names are not allowed",
       {}},
      {"dot dot", "sub/../../outside.bmp",
       "Cannot create file \"%p/outside.bmp\". Names may not lead out of the working directory",
       [] { ::mkdir("sub", 0755); }},
      {"dot dot with backslash",
       "..\\outside.bmp",
       "Cannot create file \"%p/outside.bmp\". Names may not lead out of the working directory",
       {}},
      // What the host adds.
      {"missing directory",
       "nodir/a.bmp",
       "Cannot create file \"%s/nodir/a.bmp\". No such file or directory",
       {}},
      {"empty name", "", "Cannot create file \"\". No such file or directory", {}},
      {"a directory", "sub", "Cannot create file \"%s/sub\". Is a directory",
       [] { ::mkdir("sub", 0755); }},
      {"symlink at the target", "link.bmp",
       "Cannot create file \"%s/link.bmp\". Too many levels of symbolic links",
       [] { (void)::symlink("../outside.bmp", "link.bmp"); }},
      {"symlinked directory leading out", "up/outside.bmp",
       "Cannot create file \"%s/up/outside.bmp\". Names may not lead out of the working directory",
       [] { (void)::symlink("..", "up"); }},
      {"FIFO at the target", "fifo.bmp", "Cannot create file \"%s/fifo.bmp\". Not a regular file",
       [] { ::mkfifo("fifo.bmp", 0644); }},
      {"control characters shown",
       "no\x1b[2Jdir/a\n.bmp",
       "Cannot create file \"%s/no\\x1B[2Jdir/a\\x0A.bmp\". No such file or directory",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir outer;
    ASSERT_NO_FATAL_FAILURE(EnterWorkBesideASentinel(outer));
    if (c.plant) c.plant();
    const std::vector<std::string> before = testing::ListFolder(".");
    std::string expected = c.message;
    if (auto at = expected.find("%s"); at != std::string::npos)
      expected.replace(at, 2, outer / "work");
    if (auto at = expected.find("%p"); at != std::string::npos)
      expected.replace(at, 2, outer.Path());
    try {
      Save(1, 1, {0x1F}, c.name);
      ADD_FAILURE() << "nothing raised";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message(), expected);
    }
    EXPECT_EQ(testing::ListFolder("."), before);
    EXPECT_EQ(testing::ReadFile(outer / "outside.bmp"), "sentinel");
  }
}

// The shared name rules as the writer applies them: an allowed name is
// written where it says, a refused one raises EFCreateError with the rule's
// reason and creates nothing, there or outside.
TEST(SaveImage15AsBmp, TheSharedNameRules) {
  for (const testing::TNameCase& c : testing::SharedNameCases()) {
    SCOPED_TRACE(c.what);
    testing::TTempDir outer;
    ASSERT_NO_FATAL_FAILURE(EnterWorkBesideASentinel(outer));
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    if (c.reason.empty()) {
      Save(1, 1, {0x1F}, c.name);
      EXPECT_EQ(testing::ReadFile(c.lands).size(), 58U);
      continue;
    }
    try {
      Save(1, 1, {0x1F}, c.name);
      ADD_FAILURE() << "nothing raised";
    } catch (const EFCreateError& e) {
      EXPECT_TRUE(e.Message().starts_with("Cannot create file \"")) << e.Message();
      EXPECT_TRUE(e.Message().ends_with("\". " + c.reason)) << e.Message();
    }
    EXPECT_EQ(testing::ListFolder("."), std::vector<std::string>{"sub"});
    EXPECT_EQ(testing::ListFolder("sub"), std::vector<std::string>{});
    EXPECT_EQ(testing::ReadFile(outer / "outside.bmp"), "sentinel");
  }
}

TEST(SaveImage15AsBmp, ARefusedExistingFileKeepsItsContents) {
  testing::TTempDir dir;
  dir.Enter();
  testing::WriteFile("keep.bmp", "keep me");
  struct stat st {};
  ASSERT_EQ(::stat("keep.bmp", &st), 0);
  const platform::TArchivePlace archive =
      platform::PlaceOfArchive("keep.bmp", {st.st_dev, st.st_ino});
  const std::vector<std::byte> pixel(2);
  EXPECT_THROW(SaveImage15AsBmp(TImage15{1, 1, pixel}, "./keep.bmp", &archive), EFCreateError);
  EXPECT_EQ(testing::ReadFile("keep.bmp"), "keep me");
}

TEST(SaveImage15AsBmp, ImagesTooLargeToStateTheirSizeAreRefusedFirst) {
  testing::TTempDir dir;
  dir.Enter();
  // 65535 x 65535: S is 8 GiB, more than a BMP's 32-bit size fields can say.
  // No pixels are passed: the size is refused before they would be read.
  try {
    SaveImage15AsBmp(TImage15{65535, 65535, {}}, "big.bmp");
    ADD_FAILURE() << "nothing raised";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + dir.Path() + "/big.bmp\". File too large");
  }
  EXPECT_FALSE(testing::Exists("big.bmp"));
  // The largest that fits: 54 + S just below 2^32 is accepted by the check.
  EXPECT_NO_THROW(CheckBmpSizeFits(65535, 32767, "ok.bmp"));
  EXPECT_THROW(CheckBmpSizeFits(65535, 32768, "no.bmp"), EFCreateError);
}

TEST(SaveImage15AsBmp, WriteCutShortByAFileSizeLimit) {
  // In a child, since the limit is the process's.
  testing::TTempDir dir;
  dir.Enter();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      Save(64, 64, tools::PatternPixels(64, 64), "cut.bmp");
    } catch (const EWriteError& e) {
      ::_exit(e.Message() == "Stream write error" ? 42 : 1);
    } catch (...) {
    }
    ::_exit(2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  const std::string written = testing::ReadFile("cut.bmp");
  EXPECT_EQ(written.size(), 100U);
  EXPECT_EQ(written.substr(0, 2), "BM");
}

// The shared file tells how writing it ended and raises nothing: each tool
// words the result itself.
TEST(TBmpFile, TellsHowTheFileEndedWithoutRaising) {
  const std::vector<std::byte> pixel(2);
  const struct {
    const char* what;
    const char* refusedBefore;  // the caller's refusal, or none
    bool asTheArchive;          // the name reaches the archive being unpacked
    TBmpFileEnd end;
    const char* why;
  } cases[] = {
      {"written", "", false, TBmpFileEnd::kDone, ""},
      {"the caller refuses", "not this name", false, TBmpFileEnd::kRefused, "not this name"},
      {"the create refuses", "", true, TBmpFileEnd::kRefused, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    testing::WriteFile("out.bmp", "old contents");
    struct stat st {};
    ASSERT_EQ(::stat("out.bmp", &st), 0);
    const platform::TArchivePlace archive =
        platform::PlaceOfArchive("out.bmp", {st.st_dev, st.st_ino});
    TBmpFile file("out.bmp", c.asTheArchive ? &archive : nullptr);
    file.RefuseWith(c.refusedBefore);
    EXPECT_NO_THROW(EncodeBmp(TImage15{1, 1, pixel}, file));
    EXPECT_EQ(file.Result().end, c.end);
    if (c.why != nullptr) {
      EXPECT_EQ(file.Result().why, c.why);
    }
    if (c.end == TBmpFileEnd::kRefused) {
      EXPECT_FALSE(file.Result().why.empty());
      EXPECT_EQ(testing::ReadFile("out.bmp"), "old contents");
    } else {
      EXPECT_TRUE(testing::ReadFile("out.bmp") == testing::ExpectedBmp(1, 1, {0}));
    }
    EXPECT_EQ(testing::ListFolder("."), std::vector<std::string>{"out.bmp"});
  }
}

// A failed write is told with the host's code, the file closed; the bytes
// after it go nowhere and the first failure is the one told.
TEST(TBmpFile, AFailedWriteIsToldWithItsCode) {
  testing::TTempDir dir;
  dir.Enter();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Wide rows over more than one buffer: written straight, several times.
    const std::vector<std::byte> bytes = tools::PixelBytes(tools::PatternPixels(1024, 2100));
    TBmpFile file("cut.bmp");
    EncodeBmp(TImage15{1024, 2100, bytes}, file);
    const TBmpFileResult& result = file.Result();
    ::_exit(result.end == TBmpFileEnd::kWriteFailed && result.code == EFBIG ? 42 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(testing::ReadFile("cut.bmp").size(), 100U);
}

}  // namespace
}  // namespace imgunpack
