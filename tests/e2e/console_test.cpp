// The console report, the failure report and the exit status, as a user of
// the built tool sees them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;
using TStdout = TRunOptions::TStdout;

std::string ThreeEntries() {
  return MakeEntry(3, 2, "one.bmp", PatternPixels(3, 2, 1)) +
         MakeEntry(2, 2, "two.bmp", PatternPixels(2, 2, 2)) +
         MakeEntry(5, 1, "three.bmp", PatternPixels(5, 1, 3));
}

TEST(Listing, NoEntriesGiveTwoLines) {
  const struct {
    const char* what;
    void (*make)(const TTempDir&);
  } cases[] = {
      {"no archive", [](const TTempDir&) {}},
      {"empty archive", [](const TTempDir& d) { WriteFile(d / "image.dat", ""); }},
      {"a directory", [](const TTempDir& d) { ::mkdir((d / "image.dat").c_str(), 0755); }},
      {"a FIFO", [](const TTempDir& d) { ::mkfifo((d / "image.dat").c_str(), 0644); }},
      {"a dangling link",
       [](const TTempDir& d) { (void)::symlink("gone", (d / "image.dat").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    c.make(dir);
    const TRunResult r = RunImgunpack(dir.Path());
    EXPECT_EQ(r.out, Listing(0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

TEST(Listing, ThreeEntriesGiveFiveLines) {
  TTempDir dir;
  WriteFile(dir / "image.dat", ThreeEntries());
  const TRunResult r = RunImgunpack(dir.Path());
  EXPECT_EQ(r.out, Listing(3));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(Listing, ManyEntriesAllListed) {
  TTempDir dir;
  std::string archive;
  for (int k = 0; k < 150; ++k)
    archive +=
        MakeEntry(0, 0, std::string("e").append(std::to_string(k)), std::vector<std::uint16_t>{});
  WriteFile(dir / "image.dat", archive);
  const TRunResult r = RunImgunpack(dir.Path());
  EXPECT_EQ(r.out, Listing(150));
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(Listing, CutInsideWidthFailsBeforeAnyOutput) {
  TTempDir dir;
  WriteFile(dir / "image.dat", "\x01");
  const TRunResult r = RunImgunpack(dir.Path());
  EXPECT_EQ(r.out, "");
  ExpectReport(r.err, "EInOutError", "Read beyond end of file.");
  EXPECT_EQ(r.exitStatus, 1);
}

TEST(Listing, UnusableStandardOutputIsAFailure) {
  const struct {
    const char* what;
    TStdout out;
    const char* message;
  } cases[] = {
      {"closed", TStdout::kClosed, "I/O error 105."},
      {"full device", TStdout::kDevFull, "I/O error 28."},
      {"pipe closed early", TStdout::kPipeClosedEarly, "I/O error 32."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    WriteFile(dir / "image.dat", ThreeEntries());
    TRunOptions options;
    options.out = c.out;
    const TRunResult r = RunImgunpack(dir.Path(), options);
    ExpectReport(r.err, "EInOutError", c.message);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.signal, 0);
  }
}

TEST(Listing, FailingLocationIsWhereTheFailureWasFound) {
  TTempDir cut;
  WriteFile(cut / "image.dat", "\x01");
  const std::string scanSite =
      ExpectReport(RunImgunpack(cut.Path()).err, "EInOutError", "Read beyond end of file.");
  TTempDir ok;
  TRunOptions full;
  full.out = TStdout::kDevFull;
  const std::string closeSite =
      ExpectReport(RunImgunpack(ok.Path(), full).err, "EInOutError", "I/O error 28.");
  EXPECT_NE(scanSite, closeSite);
  EXPECT_NE(scanSite, "00000000");
}

TEST(Listing, TerminalGetsEachLineAsItIsWritten) {
  TTempDir dir;
  WriteFile(dir / "image.dat", ThreeEntries());
  TRunOptions options;
  options.out = TStdout::kPty;
  const TRunResult r = RunImgunpack(dir.Path(), options);
  EXPECT_EQ(r.out, Listing(3));
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(Listing, ConsoleTextComesBeforeTheReportInAJoinedStream) {
  // The second of three entries has a name whose folder does not exist.
  TTempDir dir;
  WriteFile(dir / "image.dat", MakeEntry(1, 1, "a.bmp", PatternPixels(1, 1)) +
                                   MakeEntry(1, 1, "no/b.bmp", PatternPixels(1, 1)) +
                                   MakeEntry(1, 1, "c.bmp", PatternPixels(1, 1)));
  TRunOptions options;
  options.out = TStdout::kSameAsStderr;
  const TRunResult r = RunImgunpack(dir.Path(), options);
  const std::string console =
      Lines({"Image.dat contains 3 bitmaps.", "processing #1/3", "processing #2/3"});
  ASSERT_EQ(r.err.substr(0, console.size()), console);
  ExpectReport(r.err.substr(console.size()), "EFCreateError",
               "Cannot create file \"" + dir.Path() + "/no/b.bmp\". No such file or directory.");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(ReadFile(dir / "a.bmp"), ExpectedBmp(1, 1, PatternPixels(1, 1)));
  EXPECT_FALSE(Exists(dir / "c.bmp"));
}

TEST(Listing, ClosedStandardDescriptorsReceiveNothingOfOurs) {
  // With 0 and 2 closed at start, the archive and the output file must not
  // land on them, where a report would be written into them.
  TTempDir dir;
  const std::string archive = MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)) + "\x01";  // then cut
  WriteFile(dir / "image.dat", archive);
  TRunOptions options;
  options.closeStdin = true;
  options.closeStderr = true;
  const TRunResult r = RunImgunpack(dir.Path(), options);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(ReadFile(dir / "image.dat"), archive);
  EXPECT_FALSE(Exists(dir / "a.bmp"));  // the scan failed first
  WriteFile(dir / "image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)));
  const TRunResult good = RunImgunpack(dir.Path(), options);
  EXPECT_EQ(good.exitStatus, 0);
  EXPECT_EQ(good.out, Listing(1));
  EXPECT_EQ(ReadFile(dir / "a.bmp"), ExpectedBmp(2, 1, PatternPixels(2, 1)));
}

TEST(Listing, PermissionsAsAnUnprivilegedUser) {
  const struct {
    const char* what;
    mode_t archiveMode;
    std::string out;
  } cases[] = {
      {"read-only archive unpacks", 0444, Listing(1)},
      {"unreadable archive reads as missing", 0200, Listing(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    dir.OpenToEveryone();
    WriteFile(dir / "image.dat", MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1)));
    ASSERT_EQ(::chmod((dir / "image.dat").c_str(), c.archiveMode), 0);
    const TRunResult r = RunImgunpackUnprivileged(dir.Path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

}  // namespace
}  // namespace imgunpack::testing

namespace imgunpack::testing {
namespace {

// imgunpack takes no arguments: given any, it answers and touches no file, so
// a typo on the command line never overwrites the user's edited images.
TEST(Arguments, AnyArgumentUnpacksNothing) {
  const std::string help =
      "usage: imgunpack\r\n"
      "Writes every image of image.dat, in the current folder, as a BMP file\r\n"
      "under the name stored with it, and reports each one on standard output.\r\n"
      "It takes no options and no arguments. See imgunpack(1); to list an\r\n"
      "archive, take out single images or put edited ones back, see imgpack(1).\r\n"
      "Before a first run, imgpack list shows what image.dat holds and where\r\n"
      "each image would be written here.\r\n"
      "Examples:\r\n"
      "  imgpack list\r\n"
      "  imgpack list --folders --null | xargs -0r mkdir -p --\r\n"
      "  imgunpack\r\n";
  const std::string refused = "imgunpack: takes no arguments\r\nusage: imgunpack\r\n";
  const struct {
    std::vector<std::string> args;
    TRunOptions::TStdout out;
    int status;
    std::string stdoutText, stderrText;
  } cases[] = {
      {{"--help"}, TStdout::kPipe, 0, help, ""},
      {{"-h"}, TStdout::kPipe, 0, help, ""},
      {{"--version"}, TStdout::kPipe, 0, "imgunpack " IMGUNPACK_VERSION "\r\n", ""},
      {{"other/game.dat"}, TStdout::kPipe, 2, "", refused},
      {{"--help", "x"}, TStdout::kPipe, 2, "", refused},
      {{"--"}, TStdout::kPipe, 2, "", refused},
      {{""}, TStdout::kPipe, 2, "", refused},
      {{"--help"}, TStdout::kDevFull, 1, "", ""},
      {{"--version"}, TStdout::kClosed, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + std::to_string(c.args.size()));
    TTempDir dir;
    const std::string archive = MakeEntry(2, 1, "a.bmp", PatternPixels(2, 1));
    WriteFile(dir / "image.dat", archive);
    WriteFile(dir / "a.bmp", "the user's edit");
    TRunOptions options;
    options.args = c.args;
    options.out = c.out;
    const TRunResult r = RunImgunpack(dir.Path(), options);
    EXPECT_EQ(r.exitStatus, c.status);
    if (c.out == TStdout::kPipe) {
      EXPECT_EQ(r.out, c.stdoutText);
    }
    EXPECT_EQ(r.err, c.stderrText);
    EXPECT_EQ(ReadFile(dir / "a.bmp"), "the user's edit");
    EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"a.bmp", "image.dat"}));
  }
}

}  // namespace
}  // namespace imgunpack::testing
