// imgpack.exe under wine beside the Linux imgpack: its listing, extract and
// sheet, the round trip, and its lock.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wine_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternPixels;

// imgpack.exe beside imgunpack.exe: the same listing as the Linux imgpack
// where the hosts' rules agree, the Windows verdict where they do not, and
// the unpack, rebuild and replace round trip giving the archive back, and
// so do the edits with their reverses.
TEST(Wine, ImgpackListsAndRebuildsAsOnLinux) {
  const std::string imgpack = kExe.substr(0, kExe.rfind('/') + 1) + "imgpack.exe";
  IMGUNPACK_NEEDS_EXE();
  ASSERT_TRUE(Exists(imgpack)) << imgpack;
  TTempDir dir;
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "out/sub").c_str(), 0755), 0);
  const std::string archive = MakeEntry(3, 2, "odd.bmp", PatternPixels(3, 2, 1)) +
                              MakeEntry(1500, 2, "sub\\wide.bmp", PatternPixels(1500, 2, 2)) +
                              MakeEntry(2, 2, "sub/b.bmp", PatternPixels(2, 2, 3));
  WriteFile(dir / "out/image.dat", archive);
  WriteFile(dir / "out/dev.dat", MakeEntry(1, 1, "nul.bmp", PatternPixels(1, 1)));
  TRunOptions list;
  list.args = {"list", "image.dat"};
  const TRunResult windows = RunUnderWine(imgpack, dir / "out", list);
  EXPECT_EQ(windows.exitStatus, 0) << windows.err;
  EXPECT_EQ(windows.out, RunImgpack(dir / "out", {"list", "image.dat"}).out);
  list.args = {"list", "dev.dat"};
  EXPECT_NE(
      RunUnderWine(imgpack, dir / "out", list)
          .out.find("nul.bmp\trefused: Device names are not allowed\trefused: Device names are not "
                    "allowed"),
      std::string::npos);
  // A reader that went away ends the listing quietly, with status 1.
  list.args = {"list", "image.dat"};
  list.out = TRunOptions::TStdout::kPipeClosedEarly;
  const TRunResult gone = RunUnderWine(imgpack, dir / "out", list);
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_EQ(gone.err, "");
  ASSERT_EQ(RunExe(dir / "out").exitStatus, 0);
  TRunOptions create;
  create.args = {"create", "new.dat", "--like", "out\\image.dat", "-C", "out"};
  const TRunResult created = RunUnderWine(imgpack, dir.Path(), create);
  EXPECT_EQ(created.exitStatus, 0) << created.err;
  EXPECT_EQ(ReadFile(dir / "new.dat"), archive);
  // Beside the archive: a killed run's leftover, removed, and a file of the
  // user's whose name only begins as ours do, kept.
  WriteFile(dir / ".imgpack-zz00zz00", "half an archive");
  WriteFile(dir / ".imgpack-notes", "the user's");
  TRunOptions replace;
  replace.args = {"replace", "-Cout", "new.dat", "sub\\wide.bmp", "odd.bmp"};
  const TRunResult replaced = RunUnderWine(imgpack, dir.Path(), replace);
  EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
  EXPECT_EQ(ReadFile(dir / "new.dat"), archive);
  EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{".imgpack-notes", "new.dat", "out"}));
  // The edits, each undone by another: the archive comes back. A folder
  // given with '\' names the entry stored with '/', as Windows users write it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"rename", "new.dat", "odd.bmp", "x.bmp"},
           {"rename", "new.dat", "x.bmp", "odd.bmp"},
           {"move", "--to", "3", "new.dat", "odd.bmp"},
           {"move", "--to", "1", "new.dat", "odd.bmp"},
           {"delete", "new.dat", "sub\\b.bmp"},
           {"add", "-Cout", "new.dat", "sub/b.bmp"},
       }) {
    SCOPED_TRACE(args[0] + " " + args.back());
    TRunOptions edit;
    edit.args = args;
    const TRunResult edited = RunUnderWine(imgpack, dir.Path(), edit);
    EXPECT_EQ(edited.exitStatus, 0) << edited.err;
    EXPECT_EQ(edited.err, "");
  }
  EXPECT_EQ(ReadFile(dir / "new.dat"), archive);
  EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{".imgpack-notes", "new.dat", "out"}));
  // A name Windows would misread is refused there, as imgunpack.exe refuses it.
  TRunOptions device;
  device.args = {"create", "x.dat", "aux.bmp"};
  const TRunResult refused = RunUnderWine(imgpack, dir.Path(), device);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "imgpack: aux.bmp: Device names are not allowed\n");
}

// On Windows names that differ only in case reach one file, in a folder
// that is there and in one still to make: list says so, extract writes the
// last and names the others, and "folders needed" names the folder once.
TEST(Wine, NamesThatDifferInCaseAreOneFile) {
  const std::string imgpack = kExe.substr(0, kExe.rfind('/') + 1) + "imgpack.exe";
  IMGUNPACK_NEEDS_EXE();
  TTempDir dir;
  WriteFile(dir / "a.dat", MakeEntry(1, 1, "Pic.bmp", PatternPixels(1, 1)) +
                               MakeEntry(2, 2, "pic.BMP", PatternPixels(2, 2)) +
                               MakeEntry(1, 1, "sub/x.bmp", PatternPixels(1, 1)) +
                               MakeEntry(2, 1, "SUB\\X.BMP", PatternPixels(2, 1)));
  TRunOptions options;
  options.args = {"list", "a.dat"};
  const TRunResult listed = RunUnderWine(imgpack, dir.Path(), options);
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  for (const char* row :
       {"\tPic.bmp\treplaced by #2\t", "\tpic.BMP\tnew\t",
        "\tsub/x.bmp\trefused: its folder is missing here", "folders needed: sub\n"}) {
    EXPECT_NE(listed.out.find(row), std::string::npos) << row << "\n" << listed.out;
  }
  options.args = {"extract", "--mkdir", "a.dat"};
  const TRunResult r = RunUnderWine(imgpack, dir.Path(), options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.err.find("pic.BMP: entries #1, #2 write this file; #2 is written"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("SUB\\X.BMP: entries #3, #4 write this file; #4 is written"),
            std::string::npos)
      << r.err;
  // Spelt as the first entry spells it, in the folder the last one makes.
  EXPECT_EQ(ReadFile(dir / "Pic.bmp"), ExpectedBmp(2, 2, PatternPixels(2, 2)));
  EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"Pic.bmp", "SUB", "a.dat"}));
  EXPECT_EQ(ListFolder(dir / "SUB"), std::vector<std::string>{"x.bmp"});
}

// Each file beneath `dir` with its bytes, by its path as the folder spells
// it, sorted.
std::vector<std::pair<std::string, std::string>> FilesBeneath(const std::string& dir,
                                                              const std::string& under = "") {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : ListFolder(dir + "/" + under)) {
    const std::string path = under + name;
    struct stat st {};
    if (::stat((dir + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (auto& file : FilesBeneath(dir, path + "/")) files.push_back(std::move(file));
    } else {
      files.emplace_back(path, ReadFile(dir + "/" + path));
    }
  }
  return files;
}

// Where entries' names differ only in case, imgpack.exe's extract leaves
// the files imgunpack.exe leaves: one file, of the last entry's bytes,
// spelt as the first entry spells it (the file it made keeps its name as
// the later ones replace it) or as a file there already is; with workers
// too, and with --png the same files as PNG.
TEST(Wine, ExtractSpellsEachFileAsImgunpackLeavesIt) {
  const std::string imgpack = kExe.substr(0, kExe.rfind('/') + 1) + "imgpack.exe";
  IMGUNPACK_NEEDS_EXE();
  const std::string archive = MakeEntry(1, 1, "Pic.bmp", PatternPixels(1, 1, 1)) +
                              MakeEntry(2, 2, "pic.BMP", PatternPixels(2, 2, 2)) +
                              MakeEntry(1, 2, "sub/Lo.bmp", PatternPixels(1, 2, 3)) +
                              MakeEntry(2, 1, "SUB\\LO.BMP", PatternPixels(2, 1, 4)) +
                              MakeEntry(3, 1, "Three.bmp", PatternPixels(3, 1, 5)) +
                              MakeEntry(1, 3, "THREE.bmp", PatternPixels(1, 3, 6)) +
                              MakeEntry(2, 3, "three.BMP", PatternPixels(2, 3, 7)) +
                              MakeEntry(1, 1, "alone.bmp", PatternPixels(1, 1, 8));
  const struct {
    const char* what;
    const char* there;  // a file that is there before the run
    std::vector<std::string> args;
  } cases[] = {
      {"into an empty folder", nullptr, {"extract"}},
      {"by four workers", nullptr, {"extract", "-j", "4"}},
      {"over a file spelt otherwise, there already", "PIC.BMP", {"extract", "-j", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    for (const char* folder : {"unpacked", "unpacked/sub", "extracted", "extracted/sub"}) {
      ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
    }
    for (const char* folder : {"unpacked", "extracted"}) {
      WriteFile(dir / folder + "/image.dat", archive);
      if (c.there != nullptr) WriteFile(dir / folder + "/" + c.there, "the user's");
    }
    const TRunResult unpacked = RunExe(dir / "unpacked");
    ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.err;
    TRunOptions extract;
    extract.args = c.args;
    const TRunResult extracted = RunUnderWine(imgpack, dir / "extracted", extract);
    EXPECT_EQ(extracted.exitStatus, 0) << extracted.err;
    EXPECT_EQ(FilesBeneath(dir / "extracted"), FilesBeneath(dir / "unpacked"));
  }
  // --png: the names imgunpack.exe leaves, each made .png, holding what the
  // Linux imgpack writes for the last entry of each.
  TTempDir dir;
  for (const char* folder : {"windows", "windows/sub", "linux", "linux/sub"}) {
    ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
  }
  WriteFile(dir / "image.dat", archive);
  TRunOptions png;
  png.args = {"extract", "--png", "-j", "3", "-C", "windows", "image.dat"};
  const TRunResult windows = RunUnderWine(imgpack, dir.Path(), png);
  EXPECT_EQ(windows.exitStatus, 0) << windows.err;
  ASSERT_EQ(RunImgpack(dir.Path(), {"extract", "--png", "--mkdir", "-C", "linux", "image.dat"})
                .exitStatus,
            0);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Pic.png", ReadFile(dir / "linux/pic.png")},
      {"Three.png", ReadFile(dir / "linux/three.png")},
      {"alone.png", ReadFile(dir / "linux/alone.png")},
      {"sub/Lo.png", ReadFile(dir / "linux/SUB/LO.png")},
  };
  EXPECT_EQ(FilesBeneath(dir / "windows"), expected);
}

// On Windows PNG names that differ only in case are one file too: it is the
// entry's that extract --png writes it from, the last, for create --like
// and replace as well.
TEST(Wine, PngNamesThatDifferInCaseAreTheLastEntrysFile) {
  const std::string imgpack = kExe.substr(0, kExe.rfind('/') + 1) + "imgpack.exe";
  IMGUNPACK_NEEDS_EXE();
  TTempDir dir;
  const std::string first = MakeEntry(1, 1, "Pic.bmp", PatternPixels(1, 1));
  WriteFile(dir / "a.dat", first + MakeEntry(2, 2, "pic.BMP", PatternPixels(2, 2)) +
                               MakeEntry(2, 2, "other.bmp", PatternPixels(2, 2, 5)));
  TRunOptions options;
  options.args = {"extract", "--png", "a.dat"};
  const TRunResult extracted = RunUnderWine(imgpack, dir.Path(), options);
  EXPECT_EQ(extracted.exitStatus, 0) << extracted.err;
  EXPECT_NE(extracted.err.find("pic.png: entries #1, #2 write this file; #2 is written"),
            std::string::npos)
      << extracted.err;
  // Under the first spelling, as imgunpack.exe leaves a file.
  ASSERT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"Pic.png", "a.dat", "other.png"}));
  // Pic.bmp never takes #2's PNG file: without its own, nothing is written.
  options.args = {"create", "--like", "a.dat", "new.dat"};
  const TRunResult created = RunUnderWine(imgpack, dir.Path(), options);
  EXPECT_EQ(created.exitStatus, 1) << created.err;
  EXPECT_NE(created.err.find("imgpack: Pic.bmp: "), std::string::npos) << created.err;
  EXPECT_NE(created.err.find("(its PNG file Pic.png is #2's, pic.BMP: extract --png writes it "
                             "from the last entry of that PNG name)\n"),
            std::string::npos)
      << created.err;
  EXPECT_FALSE(Exists(dir / "new.dat"));
  // An edit of that file, given as Pic.png, goes into #2 alone.
  WriteFile(dir / "Pic.png", ReadFile(dir / "other.png"));
  options.args = {"replace", "a.dat", "Pic.png"};
  const TRunResult replaced = RunUnderWine(imgpack, dir.Path(), options);
  EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
  EXPECT_EQ(replaced.err,
            "imgpack: Pic.png replaces pic.BMP\n"
            "imgpack: Pic.png: #1 (Pic.bmp) has this PNG name too and is kept as it is (extract "
            "--png writes the file from the last of them, #2)\n");
  EXPECT_EQ(ReadFile(dir / "a.dat"), first + MakeEntry(2, 2, "pic.BMP", PatternPixels(2, 2, 5)) +
                                         MakeEntry(2, 2, "other.bmp", PatternPixels(2, 2, 5)));
}

// imgpack.exe's extract writes the files the Linux imgpack writes, making
// the folders the names need, and its sheet holds the same thumbnails.
TEST(Wine, ImgpackExtractsAndDrawsAsOnLinux) {
  const std::string imgpack = kExe.substr(0, kExe.rfind('/') + 1) + "imgpack.exe";
  IMGUNPACK_NEEDS_EXE();
  TTempDir dir;
  for (const char* folder : {"windows", "linux"})
    ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
  WriteFile(dir / "image.dat",
            MakeEntry(3, 2, "odd.bmp", PatternPixels(3, 2, 1)) +
                MakeEntry(1500, 200, "a\\b/wide.bmp", PatternPixels(1500, 200, 2)) +
                MakeEntry(0, 4, "empty.bmp", std::vector<std::uint16_t>{}) +
                MakeEntry(1, 1, "nul.bmp", PatternPixels(1, 1, 3)));
  TRunOptions extract;
  extract.args = {"extract", "--mkdir", "-C", "windows"};
  const TRunResult windows = RunUnderWine(imgpack, dir.Path(), extract);
  EXPECT_EQ(windows.exitStatus, 1);
  EXPECT_EQ(windows.err, "imgpack: nul.bmp: Device names are not allowed\n");
  EXPECT_EQ(RunImgpack(dir.Path(), {"extract", "--mkdir", "-C", "linux"}).exitStatus, 0);
  // A NAME given matches its entry with '\' and '/' alike, as a Windows user
  // writes a folder; on Linux only as stored.
  for (const char* name : {"a\\b\\wide.bmp", "a/b/wide.bmp"}) {
    SCOPED_TRACE(name);
    TRunOptions one;
    one.args = {"extract", "--mkdir", "-C", "one", "image.dat", name};
    const TRunResult r = RunUnderWine(imgpack, dir.Path(), one);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "one/a/b/wide.bmp"), ReadFile(dir / "linux/a/b/wide.bmp"));
    const TRunResult linux = RunImgpack(dir.Path(), {"extract", "-C", "linux", "image.dat", name});
    EXPECT_EQ(linux.exitStatus, 1);
  }
  for (const char* name : {"odd.bmp", "a/b/wide.bmp", "empty.bmp"}) {
    EXPECT_EQ(ReadFile(dir / ("windows/" + std::string(name))),
              ReadFile(dir / ("linux/" + std::string(name))))
        << name;
  }
  EXPECT_FALSE(Exists(dir / "windows/nul.bmp"));
  // --png: the same PNG files, under the same PNG names.
  extract.args = {"extract", "--png", "--mkdir", "-C", "windows-png"};
  EXPECT_EQ(RunUnderWine(imgpack, dir.Path(), extract).exitStatus, 1);
  EXPECT_EQ(RunImgpack(dir.Path(), {"extract", "--png", "--mkdir", "-C", "linux-png"}).exitStatus,
            0);
  for (const char* name : {"odd.png", "a/b/wide.png", "empty.png"}) {
    EXPECT_EQ(ReadFile(dir / ("windows-png/" + std::string(name))),
              ReadFile(dir / ("linux-png/" + std::string(name))))
        << name;
  }
  EXPECT_FALSE(ReadFile(dir / "linux-png/odd.png").empty());
  // And back, through libpng built for Windows: the same archive.
  TRunOptions create;
  create.args = {"create", "-C", "linux-png", "windows.dat", "odd.png", "a/b/wide.png"};
  const TRunResult created = RunUnderWine(imgpack, dir.Path(), create);
  EXPECT_EQ(created.exitStatus, 0) << created.err;
  EXPECT_EQ(
      RunImgpack(dir.Path(), {"create", "-C", "linux-png", "linux.dat", "odd.png", "a/b/wide.png"})
          .exitStatus,
      0);
  EXPECT_EQ(ReadFile(dir / "windows.dat"), ReadFile(dir / "linux.dat"));
  TRunOptions sheet;
  sheet.args = {"sheet", "-o", "windows.html"};
  EXPECT_EQ(RunUnderWine(imgpack, dir.Path(), sheet).exitStatus, 0);
  EXPECT_EQ(RunImgpack(dir.Path(), {"sheet", "-o", "linux.html"}).exitStatus, 0);
  const auto thumbnails = [](const std::string& page) {
    std::vector<std::string> found;
    for (std::size_t at = 0; (at = page.find("base64,", at)) != std::string::npos; ++at) {
      found.push_back(page.substr(at, page.find('"', at) - at));
    }
    return found;
  };
  const std::vector<std::string> shown = thumbnails(ReadFile(dir / "windows.html"));
  EXPECT_EQ(shown.size(), 3U);
  EXPECT_EQ(shown, thumbnails(ReadFile(dir / "linux.html")));
  // NUL, a device, is written as it is; "-" is standard output.
  sheet.args = {"sheet", "-o", "NUL"};
  EXPECT_EQ(RunUnderWine(imgpack, dir.Path(), sheet).exitStatus, 0);
  sheet.args = {"sheet", "-o", "-"};
  const TRunResult out = RunUnderWine(imgpack, dir.Path(), sheet);
  EXPECT_EQ(out.exitStatus, 0) << out.err;
  EXPECT_EQ(thumbnails(out.out), shown);
  EXPECT_FALSE(Exists(dir / "NUL"));
  EXPECT_FALSE(Exists(dir / "-"));
}

// Four imgpack.exe replaces of one archive at once take turns through the
// mutex named after the archive's path: every edit is in it at the end, and
// nothing is left beside it. (A move over an archive that another program
// holds open, which Windows refuses, wine shows the same way; its wait is
// not timed here.)
TEST(Wine, ConcurrentImgpackReplacesLoseNoEdit) {
  const std::string imgpack = kExe.substr(0, kExe.rfind('/') + 1) + "imgpack.exe";
  IMGUNPACK_NEEDS_EXE();
  constexpr int kRuns = 4;
  TTempDir dir;
  std::string archive, expected;
  for (int k = 0; k < kRuns; ++k) {
    const std::string name = "e" + std::to_string(k) + ".bmp";
    archive += MakeEntry(20, 10, name, PatternPixels(20, 10, 100 + k));
    expected += MakeEntry(20, 10, name, PatternPixels(20, 10, k));
    WriteFile(dir / name, ExpectedBmp(20, 10, PatternPixels(20, 10, k)));
  }
  WriteFile(dir / "image.dat", archive);
  std::vector<std::thread> runs;
  std::vector<TRunResult> results(kRuns);
  for (int k = 0; k < kRuns; ++k) {
    runs.emplace_back([&, k] {
      TRunOptions options;
      options.args = {"replace", "image.dat", "e" + std::to_string(k) + ".bmp"};
      results[k] = RunUnderWine(imgpack, dir.Path(), options);
    });
  }
  for (std::thread& t : runs) t.join();
  for (int k = 0; k < kRuns; ++k) EXPECT_EQ(results[k].exitStatus, 0) << results[k].err;
  EXPECT_EQ(ReadFile(dir / "image.dat"), expected);
  std::vector<std::string> names = ListFolder(dir.Path());
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRuns + 1)) << "nothing left beside it";
}

// Archives dropped on imgpack.exe's icon (Explorer passes each one's full
// path and no command): each extracted into a new folder beside it, named
// after it, the files and folders of `extract --mkdir`; a folder of that
// name that is there is never written into, a numbered one is made and
// said. A dropped file that is no archive is the usage error it was, and
// nothing is made. The console here is none (pipes), so there is no wait.
TEST(Wine, ArchivesDroppedOnImgpackAreExtractedBesideThem) {
  const std::string imgpack = kExe.substr(0, kExe.rfind('/') + 1) + "imgpack.exe";
  IMGUNPACK_NEEDS_EXE();
  const std::string first = MakeEntry(3, 2, "odd.bmp", PatternPixels(3, 2, 1)) +
                            MakeEntry(2, 2, "sub\\deep/b.bmp", PatternPixels(2, 2, 2));
  const std::string second = MakeEntry(1, 1, "one.bmp", PatternPixels(1, 1, 3));
  // What the Linux imgpack's extract --mkdir leaves, for each archive.
  const auto extracted = [](const std::string& archive) {
    TTempDir linux;
    WriteFile(linux / "a.dat", archive);
    EXPECT_EQ(RunImgpack(linux.Path(), {"extract", "--mkdir", "-C", "out", "a.dat"}).exitStatus, 0);
    return FilesBeneath(linux / "out");
  };
  const auto firstFiles = extracted(first), secondFiles = extracted(second);
  const struct {
    const char* what;
    std::vector<std::string> there;    // folders there before the run
    std::vector<std::string> dropped;  // beneath the test's folder
    int status;
    std::string err;                // "%d" stands for the folder, as Windows names it
    std::vector<std::string> into;  // the folder each archive is extracted into
    std::vector<std::string> said;  // what the run says of each, after the archive's path
  } cases[] = {
      {"one archive", {}, {"image.dat"}, 0, "", {"image"}, {"image\\"}},
      {"its folder there already",
       {"image", "image (2)"},
       {"image.dat"},
       0,
       "",
       {"image (3)"},
       {"image (3)\\ (%d\\image\\ is there already)"}},
      {"two archives, in two folders",
       {},
       {"image.dat", "more/other.dat"},
       0,
       "",
       {"image", "more/other"},
       {"image\\", "more\\other\\"}},
      {"an archive named as its folder would be",
       {},
       {"more/pics"},
       0,
       "",
       {"more/pics (2)"},
       {"more\\pics (2)\\ (%d\\more\\pics\\ is there already)"}},
      {"a file that is no archive among them",
       {},
       {"image.dat", "notes.txt"},
       1,
       "imgpack: %d\\notes.txt: not a whole archive (read as one, it is cut short: 'imgpack "
       "list' says where)\n",
       {},
       {}},
      // Explorer passes a name with characters the ANSI code page lacks
      // with '?' in their place, which is in no file's name.
      {"a name the code page cannot hold",
       {},
       {"image.dat", "\u65e5\u672c.dat"},
       1,
       "imgpack: %d\\??.dat: cannot be opened: its name has characters outside the code page "
       "of this system's programs (each shown as ?)\n",
       {},
       {}},
      // ... or with the nearest character it has: "\u0101.dat" would be
      // "a.dat", another file.
      {"a name the code page holds only as another",
       {},
       {"\u0101.dat"},
       1,
       "imgpack: a name given has characters outside the code page of this system's programs, "
       "which would name another file: nothing extracted\n",
       {},
       {}},
      {"... as a name that is no file's",
       {},
       {"\u014d.dat"},
       1,
       "imgpack: a name given has characters outside the code page of this system's programs, "
       "which would name another file: nothing extracted\n",
       {},
       {}},
      {"a word that names no file",
       {},
       {"image.dat", "nosuch.dat"},
       2,
       "imgpack: unknown command '%d\\image.dat'. See 'imgpack --help'.\n",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    ASSERT_EQ(::mkdir((dir / "more").c_str(), 0755), 0);
    WriteFile(dir / "image.dat", first);
    WriteFile(dir / "more/other.dat", second);
    WriteFile(dir / "more/pics", second);
    WriteFile(dir / "notes.txt", "not an archive\n");
    WriteFile(dir / "\u65e5\u672c.dat", second);
    WriteFile(dir / "\u0101.dat", second);
    WriteFile(dir / "\u014d.dat", second);  // "o.dat", no file
    WriteFile(dir / "a.dat", first);
    for (const std::string& folder : c.there) {
      ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
      WriteFile(dir / folder + "/odd.bmp", "the user's");
    }
    const std::vector<std::string> before = ListFolder(dir.Path());
    const std::string windows = WindowsPath(dir.Path());
    const auto withFolder = [&](std::string text) {
      for (auto at = text.find("%d"); at != std::string::npos; at = text.find("%d"))
        text.replace(at, 2, windows);
      return text;
    };
    TRunOptions drop;
    for (const std::string& name : c.dropped) {
      std::string path = windows + "\\" + name;
      std::replace(path.begin(), path.end(), '/', '\\');
      drop.args.push_back(path);
    }
    // From another folder, as Explorer starts it.
    const TRunResult r = RunUnderWine(imgpack, dir / "more", drop);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_EQ(r.err, withFolder(c.err));
    EXPECT_EQ(r.out.find("Press Enter"), std::string::npos) << r.out;
    for (const std::string& folder : c.there) {
      EXPECT_EQ(ListFolder(dir / folder), std::vector<std::string>{"odd.bmp"}) << folder;
      EXPECT_EQ(ReadFile(dir / folder + "/odd.bmp"), "the user's");
    }
    if (c.into.empty()) {
      EXPECT_EQ(r.out, c.status == 1 ? "Nothing extracted: only archives dropped on imgpack are "
                                       "extracted.\n"
                                     : "");
      EXPECT_EQ(ListFolder(dir.Path()), before);
      continue;
    }
    for (std::size_t k = 0; k < c.into.size(); ++k) {
      const std::string line =
          drop.args[k] + ": extracting into " + windows + "\\" + withFolder(c.said[k]) + "\n";
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
      struct stat st {};
      if (::stat((dir / c.into[k]).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ADD_FAILURE() << c.into[k] << " was not made";
        continue;
      }
      EXPECT_EQ(FilesBeneath(dir / c.into[k]),
                c.dropped[k] == "image.dat" ? firstFiles : secondFiles)
          << c.into[k];
    }
    EXPECT_TRUE(
        r.out.ends_with(c.into.size() == 1 ? "Done.\n" : "2 of 2 archives extracted whole.\n"))
        << r.out;
  }
}

}  // namespace
}  // namespace imgunpack::testing
