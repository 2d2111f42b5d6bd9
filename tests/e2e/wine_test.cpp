// The Windows imgunpack.exe, run under wine beside the Linux binary: the same
// console text, the same bytes and the same failure reports, with the module
// named as Windows names it, the report in the console's OEM code page, and
// the names that Windows would misread refused.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wine_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;

TEST(Wine, SameListingAndBytesAsTheLinuxBuild) {
  IMGUNPACK_NEEDS_EXE();
  TTempDir outer;
  std::string archive =
      MakeEntry(3, 2, "odd.bmp", PatternPixels(3, 2, 1)) +
      MakeEntry(4, 3, "sub\\back.bmp", PatternPixels(4, 3, 2)) +
      MakeEntry(1, 5, "sub/fore", PatternPixels(1, 5, 3)) +
      MakeEntry(0, 7, "empty.bmp", std::vector<std::uint16_t>{}) +
      MakeEntry(2, 2, "odd.bmp", std::vector<std::uint16_t>{0xFFFF, 0x8000, 0x7FFF, 0x001F}) +
      MakeEntry(333, 201, "big.bmp", PatternPixels(333, 201, 4)) +
      MakeEntry(1023, 2100, "wide.bmp", PatternPixels(1023, 2100, 5));
  std::vector<std::string> listings;
  for (const char* host : {"linux", "windows"}) {
    const std::string dir = MakeFolder(outer, host);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    WriteFile(dir + "/image.dat", archive);
    const TRunResult r = std::string(host) == "linux" ? RunImgunpack(dir) : RunExe(dir);
    SCOPED_TRACE(host);
    EXPECT_EQ(r.out, Listing(7));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
  for (const char* name :
       {"odd.bmp", "sub/back.bmp", "sub/fore", "empty.bmp", "big.bmp", "wide.bmp"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFile(outer / "windows/" + name) == ReadFile(outer / "linux/" + name));
  }
  EXPECT_EQ(ListFolder(outer / "windows"), ListFolder(outer / "linux"));
  EXPECT_EQ(ListFolder(outer / "windows/sub"), ListFolder(outer / "linux/sub"));
}

TEST(Wine, NoArchiveReadsAsAnEmptyOne) {
  IMGUNPACK_NEEDS_EXE();
  TTempDir outer;
  const std::string none = MakeFolder(outer, "none");
  const std::string empty = MakeFolder(outer, "empty");
  WriteFile(empty + "/image.dat", "");
  const std::string folder = MakeFolder(outer, "folder");
  ASSERT_EQ(::mkdir((folder + "/image.dat").c_str(), 0755), 0);
  for (const std::string& dir : {none, empty, folder}) {
    SCOPED_TRACE(dir);
    const TRunResult r = RunExe(dir);
    EXPECT_EQ(r.out, Listing(0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

TEST(Wine, EveryFailureClassAsOnLinux) {
  IMGUNPACK_NEEDS_EXE();
  const std::string one = MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1));
  const struct {
    const char* what;
    std::string archive;
    std::string out;
    const char* className;
    std::string message;          // "%d" stands for the folder, as Windows names it
    std::int64_t sparseSize = 0;  // the archive made this long, with a hole
  } cases[] = {
      {"cut inside the width", std::string("\x02", 1), "", "EInOutError",
       "Read beyond end of file."},
      {"pixels cut short", one + MakeEntry(3, 3, "b.bmp", PatternPixels(3, 1)),
       Lines({"Image.dat contains 2 bitmaps.", "processing #1/2", "processing #2/2"}),
       "EInOutError", "Read beyond end of file."},
      {"no such folder", MakeEntry(1, 1, "nodir\\x.bmp", PatternPixels(1, 1)),
       Lines({"Image.dat contains 1 bitmaps.", "processing #1/1"}), "EFCreateError",
       "Cannot create file \"%d\\nodir\\x.bmp\". Path not found."},
      {"absolute name", MakeEntry(1, 1, "\\x.bmp", PatternPixels(1, 1)),
       Lines({"Image.dat contains 1 bitmaps.", "processing #1/1"}), "EFCreateError",
       "Cannot create file \"Z:\\x.bmp\". Absolute names are not allowed."},
      {"too large for a BMP", MakeEntry(65535, 32768, "big.bmp", std::vector<std::uint16_t>{}),
       Lines({"Image.dat contains 1 bitmaps.", "processing #1/1"}), "EFCreateError",
       "Cannot create file \"%d\\big.bmp\". File too large.", 12 + std::int64_t{65535} * 32768 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    WriteFile(dir / "image.dat", c.archive);
    if (c.sparseSize != 0) {
      ASSERT_EQ(::truncate((dir / "image.dat").c_str(), c.sparseSize), 0);
    }
    const TRunResult r = RunExe(dir.Path());
    EXPECT_EQ(r.out, c.out);
    std::string message = c.message;
    if (auto at = message.find("%d"); at != std::string::npos)
      message.replace(at, 2, WindowsPath(dir.Path()));
    ExpectReport(r.err, c.className, message, kModule);
    EXPECT_EQ(r.exitStatus, 1);
    if (c.out.find("#1/2") != std::string::npos) {
      EXPECT_EQ(ReadFile(dir / "a.bmp"), ExpectedBmp(2, 1, PatternPixels(2, 1)));
    }
  }
}

TEST(Wine, NamesWindowsWouldMisreadAreRefused) {
  IMGUNPACK_NEEDS_EXE();
  const std::string device = "Device names are not allowed.";
  const std::string trailing = "Name components may not end in a space or a dot.";
  const std::string characters = "Names may not contain < > : \" | ? * or control characters.";
  const std::string noFile = "Names must end in a file name.";
  const struct {
    std::string name;
    std::string why;
  } cases[] = {
      {"nul.bmp", device},
      {"NUL", device},
      {"Con.txt", device},
      {"aux .bmp", device},
      {"sub\\com1.bmp", device},
      {"LPT\xb9.bmp", device},
      {"CONOUT$", device},
      {"a.bmp.", trailing},
      {"a.bmp ", trailing},
      {"sub./a.bmp", trailing},
      {"a.bmp:hidden", characters},
      {"a<b.bmp", characters},
      {"a?b.bmp", characters},
      {"a*b.bmp", characters},
      {"a|b.bmp", characters},
      {"a\"b.bmp", characters},
      // Refused on every host, since Windows would write the folder's name
      // as a file.
      {"new\\.", noFile},
      {"sub\\.", noFile},
      {"new/.", noFile},
      {"sub\\", noFile},
      {"a.bmp\\", noFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "image.dat", MakeEntry(1, 1, c.name, PatternPixels(1, 1)));
    const TRunResult r = RunExe(dir.Path());
    EXPECT_EQ(r.out, Lines({"Image.dat contains 1 bitmaps.", "processing #1/1"}));
    // The quoted name is the system's full-path form: for a device, the
    // device itself ("\\.\NUL").
    const std::string report = r.err.substr(r.err.find("\r\n") + 2);
    EXPECT_TRUE(report.starts_with("Cannot create file \"")) << r.err;
    EXPECT_TRUE(report.ends_with("\". " + c.why + "\r\n\r\n")) << r.err;
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"image.dat", "sub"}));
    EXPECT_EQ(ListFolder(dir / "sub"), std::vector<std::string>{});
  }
}

TEST(Wine, NamesAreAnsiTextAndTheReportIsInTheOemPage) {
  IMGUNPACK_NEEDS_EXE();
  TTempDir dir;
  // 0xE9 is e acute in code page 1252 and 0x82 in 437.
  WriteFile(dir / "image.dat", MakeEntry(1, 1, "caf\xe9.bmp", PatternPixels(1, 1)) +
                                   MakeEntry(1, 1, "caf\xe9\\x\x7f.bmp", PatternPixels(1, 1)));
  const TRunResult r = RunExe(dir.Path());
  EXPECT_EQ(r.out, Lines({"Image.dat contains 2 bitmaps.", "processing #1/2", "processing #2/2"}));
  // Wine keeps a Windows name in UTF-8 on the Linux side.
  EXPECT_EQ(ReadFile(dir / "caf\xc3\xa9.bmp"), ExpectedBmp(1, 1, PatternPixels(1, 1)));
  ExpectReport(r.err, "EFCreateError",
               "Cannot create file \"" + WindowsPath(dir.Path()) +
                   "\\caf\x82\\x\\x7F.bmp\". Path not found.",
               kModule);
}

TEST(Wine, ConsoleThatCannotBeWritten) {
  IMGUNPACK_NEEDS_EXE();
  TTempDir dir;
  WriteFile(dir / "image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)));
  const struct {
    const char* what;
    TRunOptions::TStdout out;
    const char* message;
  } cases[] = {
      {"closed before the start", TRunOptions::TStdout::kClosed, "I/O error 105."},
      {"disk full", TRunOptions::TStdout::kDevFull, "I/O error 112."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TRunOptions options;
    options.out = c.out;
    const TRunResult r = RunExe(dir.Path(), options);
    ExpectReport(r.err, "EInOutError", c.message, kModule);
    EXPECT_EQ(r.exitStatus, 1);
  }
  // The reader is gone: the pipe's own error, and no death by signal.
  TRunOptions options;
  options.out = TRunOptions::TStdout::kPipeClosedEarly;
  const TRunResult r = RunExe(dir.Path(), options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(r.err.find("\r\nI/O error 233.\r\n") != std::string::npos ||
              r.err.find("\r\nI/O error 232.\r\n") != std::string::npos ||
              r.err.find("\r\nI/O error 109.\r\n") != std::string::npos)
      << r.err;
}

TEST(Wine, ArchiveHeldByAnotherProgramWithoutSharing) {
  IMGUNPACK_NEEDS_EXE();
  TTempDir dir;
  WriteFile(dir / "image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)));
  const std::string holder = kExe.substr(0, kExe.rfind('/')) + "/tools/hold_open.exe";
  const std::string command = "cd '" + dir.Path() +
                              "' && exec '" IMGUNPACK_WINE_RUN "' '" IMGUNPACK_WINE_PREFIX "' '" +
                              holder + "' image.dat held.txt >/dev/null 2>&1";
  FILE* hold = ::popen(command.c_str(), "w");  // it holds the file until its input ends
  ASSERT_NE(hold, nullptr);
  for (int k = 0; k < 600 && !Exists(dir / "held.txt"); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Exists(dir / "held.txt"));
  const TRunResult r = RunExe(dir.Path());
  EXPECT_EQ(::pclose(hold), 0);
  EXPECT_EQ(r.out, "");
  ExpectReport(r.err, "EInOutError", "I/O error 32.", kModule);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_FALSE(Exists(dir / "a.bmp"));
}

// A read-only output is refused by the system as "Access denied" on Windows;
// wine running as root opens it all the same, so that row is in the backend's
// own tests, through its table of calls.
// Under wine the existing files of a folder are replaced as on Linux: each by
// a whole new file moved over it by handle, a hard link's other name keeping
// its bytes, nothing left beside. (Wine cannot show an interrupt or a full
// disk; the backend's tests show the removal of the new file through the
// table.) And with any argument the .exe unpacks nothing.
TEST(Wine, ExistingFilesAreReplacedWholeAndArgumentsUnpackNothing) {
  IMGUNPACK_NEEDS_EXE();
  TTempDir outer;
  const std::string dir = MakeFolder(outer, "work");
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  WriteFile(dir + "/image.dat", MakeEntry(3, 2, "a.bmp", PatternPixels(3, 2, 1)) +
                                    MakeEntry(2, 2, "sub\\x.bmp", PatternPixels(2, 2, 2)));
  WriteFile(dir + "/a.bmp", std::string(5000, 'e'));
  WriteFile(outer / "victim.txt", "outside, untouched");
  ASSERT_EQ(::link((outer / "victim.txt").c_str(), (dir + "/sub/x.bmp").c_str()), 0);
  for (const char* arg : {"--help", "--version", "game.dat"}) {
    SCOPED_TRACE(arg);
    TRunOptions options;
    options.args = {arg};
    const TRunResult r = RunExe(dir, options);
    EXPECT_EQ(r.exitStatus, std::string_view(arg) == "game.dat" ? 2 : 0) << r.err;
    EXPECT_EQ(ReadFile(dir + "/a.bmp"), std::string(5000, 'e'));
  }
  const TRunResult r = RunExe(dir);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(ReadFile(dir + "/a.bmp"), ExpectedBmp(3, 2, PatternPixels(3, 2, 1)));
  EXPECT_EQ(ReadFile(dir + "/sub/x.bmp"), ExpectedBmp(2, 2, PatternPixels(2, 2, 2)));
  EXPECT_EQ(ReadFile(outer / "victim.txt"), "outside, untouched");
  EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"a.bmp", "image.dat", "sub"}));
  EXPECT_EQ(ListFolder(dir + "/sub"), std::vector<std::string>{"x.bmp"});
}

TEST(Wine, OutputThatMayNotBeReplaced) {
  IMGUNPACK_NEEDS_EXE();
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
    const char* why;
  } cases[] = {
      {"a directory", [](const std::string& dir) { ::mkdir((dir + "/a.bmp").c_str(), 0755); },
       "Access denied."},
      {"the archive",
       [](const std::string& dir) {
         (void)::link((dir + "/image.dat").c_str(), (dir + "/a.bmp").c_str());
       },
       "It is the archive being unpacked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    const std::string archive = MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1));
    WriteFile(dir / "image.dat", archive);
    c.plant(dir.Path());
    const TRunResult r = RunExe(dir.Path());
    EXPECT_EQ(r.out, Lines({"Image.dat contains 1 bitmaps.", "processing #1/1"}));
    ExpectReport(r.err, "EFCreateError",
                 "Cannot create file \"" + WindowsPath(dir.Path()) + "\\a.bmp\". " + c.why,
                 kModule);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(ReadFile(dir / "image.dat"), archive);
  }
}

}  // namespace
}  // namespace imgunpack::testing
