// The built tool under process limits, permissions and hostile archives.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"
#include "tests/support/name_cases.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;
using TStdout = TRunOptions::TStdout;

std::string One(const std::string& name, std::uint16_t w = 2, std::uint16_t h = 1) {
  return MakeEntry(w, h, name, PatternPixels(w, h));
}

// The shared name rules as the built tool applies them, with what the host
// adds: an allowed name is written, a refused one ends the run with its
// reason in the report, after the entries before it and with nothing
// written anywhere else.
TEST(Hostile, NamesThatMayNotBeWritten) {
  std::vector<TNameCase> cases = SharedNameCases();
  cases.push_back({"empty name", "", "No such file or directory", ""});
  cases.push_back({"an existing directory", "sub", "Is a directory", ""});
  for (const TNameCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir outer;
    const std::string dir = outer / "work";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    WriteFile(outer / "outside.bmp", "sentinel");
    WriteFile(dir + "/image.dat", One("first.bmp") + One(c.name));
    const TRunResult r = RunImgunpack(dir);
    EXPECT_EQ(ReadFile(outer / "outside.bmp"), "sentinel");
    if (c.reason.empty()) {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(ReadFile(dir + "/" + c.lands), ExpectedBmp(2, 1, PatternPixels(2, 1)));
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Exception EFCreateError"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason + ".\r\n\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"first.bmp", "image.dat", "sub"}));
    EXPECT_EQ(ListFolder(dir + "/sub"), std::vector<std::string>{});
  }
}

TEST(Hostile, ControlBytesOfANameAreShownEscaped) {
  TTempDir dir;
  WriteFile(dir / "image.dat", One("no\x1b]2;pwned\x07/x\x9b.bmp"));
  const TRunResult r = RunImgunpack(dir.Path());
  ExpectReport(r.err, "EFCreateError",
               "Cannot create file \"" + dir.Path() +
                   "/no\\x1B]2;pwned\\x07/x\\x9B.bmp\". No such file or directory.");
}

TEST(Hostile, ALongNameIsQuotedAsTheReportHasRoomForIt) {
  // Whole at 300 bytes; at 5000 the report stops at its 1024 bytes.
  for (const std::size_t length : {std::size_t{300}, std::size_t{5000}}) {
    SCOPED_TRACE(length);
    TTempDir dir;
    const std::string name = std::string(length - 4, 'n') + ".bmp";
    WriteFile(dir / "image.dat", One(name));
    const TRunResult r = RunImgunpack(dir.Path());
    const std::string message =
        "Cannot create file \"" + dir.Path() + "/" + name + "\". File name too long.";
    if (length == 300) {
      ExpectReport(r.err, "EFCreateError", message);
      continue;
    }
    const std::string header = r.err.substr(0, r.err.find("\r\n") + 2);
    EXPECT_EQ(r.err.size(), 1024U + 2U);
    EXPECT_EQ(r.err.substr(header.size()), message.substr(0, 1024 - header.size()) + "\r\n");
  }
}

TEST(Hostile, ManyEntries) {
  // Thousands of zero-size entries, then a count in the hundreds of
  // thousands (all with one name, so the folder stays small).
  const struct {
    int count;
    bool distinctNames;
  } cases[] = {{5000, true}, {200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    TTempDir dir;
    std::string archive;
    for (int k = 0; k < c.count; ++k) {
      archive += MakeEntry(0, static_cast<std::uint16_t>(k),
                           c.distinctNames ? std::string("e").append(std::to_string(k)) : "e",
                           std::vector<std::uint16_t>{});
    }
    WriteFile(dir / "image.dat", archive);
    const TRunResult r = RunImgunpack(dir.Path());
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out.size(), Listing(c.count).size());
    EXPECT_EQ(r.out.substr(r.out.size() - 40),
              Listing(c.count).substr(Listing(c.count).size() - 40));
    EXPECT_EQ(ListFolder(dir.Path()).size(),
              c.distinctNames ? static_cast<std::size_t>(c.count) + 1 : 2U);
  }
}

TEST(Hostile, LyingHeadersTakeNoMemory) {
  const struct {
    std::uint16_t w, h;
  } cases[] = {{65535, 65535}, {65535, 1}, {1, 65535}, {40000, 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    TTempDir dir;
    WriteFile(dir / "image.dat",
              One("ok.bmp") + MakeEntry(c.w, c.h, "lie.bmp", PatternPixels(8, 8)));
    const TRunResult r = RunImgunpack(dir.Path());
    ExpectReport(r.err, "EInOutError", "Read beyond end of file.");
    EXPECT_LT(r.maxRssKib, 64 * 1024);
    EXPECT_TRUE(Exists(dir / "ok.bmp"));
    EXPECT_FALSE(Exists(dir / "lie.bmp"));
  }
}

TEST(Hostile, ArchiveLargerThan2GiB) {
  // Sparse: a first entry whose pixel block is 5.2 GiB of holes, then one
  // more entry, which the scan must find past 2^31. The first is too large
  // for a BMP to state its size, so its extraction is refused before any
  // memory is taken. (The extraction of entries past 2^31 is shown in the
  // unit tests, which can skip entry 1.)
  TTempDir dir;
  const std::int64_t bigBlock = std::int64_t{65535} * 40000 * 2;  // 5.2e9 bytes
  const int fd = ::open((dir / "image.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string header = MakeEntry(65535, 40000, "big.bmp", std::vector<std::uint16_t>{});
  ASSERT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
  const std::string tail = One("after.bmp");
  const auto at = static_cast<off_t>(header.size() + static_cast<std::size_t>(bigBlock));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  const TRunResult r = RunImgunpack(dir.Path());
  EXPECT_EQ(r.out, Lines({"Image.dat contains 2 bitmaps.", "processing #1/2"}));
  ExpectReport(r.err, "EFCreateError",
               "Cannot create file \"" + dir.Path() + "/big.bmp\". File too large.");
  EXPECT_LT(r.maxRssKib, 64 * 1024);
}

// A run needs at most five descriptors beyond the standard three (the held
// archive, its mapping's own, a folder, an existing file and the new file
// beside it); with fewer the run fails with the report, never unconfined.
TEST(Hostile, DescriptorLimit) {
  const struct {
    rlim_t limit;
    int status;
  } cases[] = {{8, 0}, {4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // A sanitizer's runtime needs descriptors of its own (it checks memory
    // through a pipe): with none left it reports an error of its own making.
    if (c.status != 0 && std::getenv("UBSAN_OPTIONS") != nullptr) continue;
    TTempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "sub/w.bmp", "old");
    WriteFile(dir / "image.dat", MakeEntry(1023, 2100, "sub/w.bmp", PatternPixels(1023, 2100)));
    TRunOptions options;
    const rlim_t limit = c.limit;
    options.inChild = [limit] {
      // Only the standard three are open in the tool, whatever this test
      // process and its runner left open for children.
      ::close_range(3, ~0U, 0);
      const rlimit nofile{limit, limit};
      ::setrlimit(RLIMIT_NOFILE, &nofile);
    };
    const TRunResult r = RunImgunpack(dir.Path(), options);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(ReadFile(dir / "sub/w.bmp") ==
                  ExpectedBmp(1023, 2100, PatternPixels(1023, 2100)));
    } else {
      // Where it runs out depends on the host: the confinement (Linux), or
      // the folder of the name (a host without one).
      EXPECT_NE(r.err.find("Too many open files.\r\n"), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(dir / "sub/w.bmp"), "old");
    }
  }
}

TEST(Hostile, FileSizeLimitIsAWriteFailure) {
  TTempDir dir;
  WriteFile(dir / "image.dat", One("small.bmp") + One("big.bmp", 64, 64));
  TRunOptions options;
  options.inChild = [] {
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const TRunResult r = RunImgunpack(dir.Path(), options);
  ExpectReport(r.err, "EWriteError", "Stream write error.");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(ReadFile(dir / "small.bmp"), ExpectedBmp(2, 1, PatternPixels(2, 1)));
  EXPECT_EQ(ReadFile(dir / "big.bmp").size(), 1000U);
}

TEST(Hostile, PermissionsOfTheOutputAsAnUnprivilegedUser) {
  const struct {
    const char* what;
    void (*make)(const std::string& dir);
    std::string reason;
  } cases[] = {
      {"folder cannot be written", [](const std::string& d) { ::chmod(d.c_str(), 0555); },
       "Permission denied."},
      {"existing file cannot be replaced",
       [](const std::string& d) {
         WriteFile(d + "/out.bmp", "keep");
         ::chmod((d + "/out.bmp").c_str(), 0444);
       },
       "Permission denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    dir.OpenToEveryone();
    WriteFile(dir / "image.dat", One("out.bmp"));
    c.make(dir.Path());
    const TRunResult r = RunImgunpackUnprivileged(dir.Path());
    ExpectReport(r.err, "EFCreateError",
                 "Cannot create file \"" + dir.Path() + "/out.bmp\". " + c.reason);
    EXPECT_EQ(r.exitStatus, 1);
    if (Exists(dir / "out.bmp")) {
      EXPECT_EQ(ReadFile(dir / "out.bmp"), "keep");
    }
  }
}

}  // namespace
}  // namespace imgunpack::testing
