// imgpack extract as a user runs it: the files imgunpack writes, beneath the
// folder asked for, going on past what it cannot write.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternEntry;
using tools::PatternPixels;

std::string Bmp(std::uint16_t w, std::uint16_t h, std::uint32_t seed = 1) {
  return ExpectedBmp(w, h, PatternPixels(w, h, seed));
}

// Every file beneath `dir`, as relative names, sorted.
std::vector<std::string> FilesBeneath(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> found;
  for (const std::string& name : ListFolder(dir + "/" + prefix)) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/" + relative).c_str(), &st), 0), found;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& inner : FilesBeneath(dir, relative)) found.push_back(inner);
    } else {
      found.push_back(relative);
    }
  }
  return found;
}

TEST(ImgpackExtract, WritesTheFilesImgunpackWrites) {
  TTempDir dir;
  // Odd and even widths, an empty image, one wide enough to go out straight
  // from the archive, a name with the other separator, one written twice.
  const std::string archive =
      PatternEntry(3, 2, "odd.bmp") + PatternEntry(0, 7, "empty.bmp") +
      PatternEntry(600, 3000, "wide.bmp", 2) + PatternEntry(2, 2, "sub\\in.bmp", 3) +
      PatternEntry(4, 1, "twice.bmp", 4) + PatternEntry(1, 1, "twice.bmp", 5);
  for (const char* where : {"tool", "imgunpack/sub", "out/sub"}) {
    ASSERT_EQ(::system(("mkdir -p " + dir / where).c_str()), 0);
  }
  WriteFile(dir / "image.dat", archive);
  WriteFile(dir / "imgunpack/image.dat", archive);
  ASSERT_EQ(RunImgunpack(dir / "imgunpack").exitStatus, 0);
  const TRunResult r = RunImgpack(dir.Path(), {"extract", "-C", "out"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "imgpack: twice.bmp: entries #5, #6 write this file; #6 is written, as imgunpack "
            "leaves it\n");
  std::vector<std::string> unpacked = FilesBeneath(dir / "imgunpack");
  std::erase(unpacked, "image.dat");
  ASSERT_EQ(FilesBeneath(dir / "out"), unpacked);
  for (const std::string& name : unpacked) {
    EXPECT_EQ(ReadFile(dir / ("out/" + name)), ReadFile(dir / ("imgunpack/" + name))) << name;
  }
  EXPECT_EQ(ReadFile(dir / "out/twice.bmp"), Bmp(1, 1, 5));
}

// Each kind of name it cannot write is named with its reason, the others are
// written, nothing lands outside the folder, and the run fails at the end.
// Names spelt otherwise that reach one file are one file everywhere: list
// and its JSON say which entry is written last, extract writes only that
// one and names the others, in the folder it writes beneath, and the files
// are those imgunpack leaves. "folders needed" names each folder once.
TEST(ImgpackExtract, NamesThatReachOneFileAreOneFile) {
  const std::vector<std::string> names = {"x.bmp",      "./x.bmp",   "here/x.bmp",
                                          "sub//y.bmp", "sub/y.bmp", "sub/./y.bmp"};
  std::string archive;
  for (std::size_t k = 0; k < names.size(); ++k) {
    archive += PatternEntry(static_cast<std::uint16_t>(k + 1), 1, names[k]);
  }
  const auto prepare = [](const std::string& dir) {
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(".", (dir + "/here").c_str()), 0);
  };
  TTempDir dir;
  WriteFile(dir / "a.dat", archive);
  prepare(dir.Path());
  const TRunResult listed = RunImgpack(dir.Path(), {"list", "a.dat"});
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  const std::vector<std::string> verdicts = {"replaced by #3", "replaced by #3", "new",
                                             "replaced by #6", "replaced by #6", "new"};
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_NE(listed.out.find("\t" + names[k] + "\t" + verdicts[k] + "\t"), std::string::npos)
        << names[k] << "\n"
        << listed.out;
  }
  EXPECT_NE(listed.out.find("folders needed: sub\n"), std::string::npos) << listed.out;
  const TRunResult json = RunImgpack(dir.Path(), {"list", "--json", "a.dat"});
  EXPECT_NE(json.out.find("\"folders\": [\"sub\"]"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"name\": \"./x.bmp\", \"name_hex\": \"2e2f782e626d70\", "
                          "\"imgunpack\": {\"outcome\": \"replaced by #3\"}"),
            std::string::npos)
      << json.out;

  // Beneath -C, where the folders are those of out/.
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  prepare(dir / "out");
  const TRunResult r = RunImgpack(dir.Path(), {"extract", "-C", "out", "a.dat"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err,
            "imgpack: here/x.bmp: entries #1, #2, #3 write this file; #3 is written, as "
            "imgunpack leaves it\n"
            "imgpack: sub/./y.bmp: entries #4, #5, #6 write this file; #6 is written, as "
            "imgunpack leaves it\n");
  EXPECT_EQ(ReadFile(dir / "out/x.bmp"), Bmp(3, 1));
  EXPECT_EQ(ReadFile(dir / "out/sub/y.bmp"), Bmp(6, 1));
  // imgunpack writes each in turn; the last of each stays.
  WriteFile(dir / "image.dat", archive);
  EXPECT_EQ(RunImgunpack(dir.Path()).exitStatus, 0);
  EXPECT_EQ(ReadFile(dir / "x.bmp"), Bmp(3, 1));
  EXPECT_EQ(ReadFile(dir / "sub/y.bmp"), Bmp(6, 1));
}

// An entry refused before anything of it is written (by its name, or cut
// short) writes over no file: the one before it of that file stays, in
// list, extract and extract --png, and replace puts the edit of the PNG
// file there.
TEST(ImgpackExtract, ARefusedEntryWritesOverNoFile) {
  const std::vector<std::string> names = {"x.bmp", "/x.bmp", "y.bmp",  "a/../y.bmp",
                                          "w.bmp", "/w.bmp", "./w.bmp"};
  std::string archive;
  for (std::size_t k = 0; k < names.size(); ++k) {
    archive += PatternEntry(static_cast<std::uint16_t>(k + 1), 1, names[k]);
  }
  TTempDir dir;
  WriteFile(dir / "a.dat", archive);
  const TRunResult listed = RunImgpack(dir.Path(), {"list", "a.dat"});
  const std::vector<std::string> verdicts = {
      "new",
      "refused: Absolute names are not allowed",
      "new",
      "refused: Names may not lead out of the working directory",
      "replaced by #7",
      "refused: Absolute names are not allowed",
      "new"};
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_NE(listed.out.find("\t" + names[k] + "\t" + verdicts[k] + "\t"), std::string::npos)
        << names[k] << "\n"
        << listed.out;
  }
  for (const bool png : {false, true}) {
    SCOPED_TRACE(png ? "--png" : "BMP");
    const std::string out = png ? "png" : "bmp";
    ASSERT_EQ(::mkdir((dir / out).c_str(), 0755), 0);
    std::vector<std::string> args = {"extract", "-C", out, "a.dat"};
    if (png) args.insert(args.begin() + 1, "--png");
    const TRunResult r = RunImgpack(dir.Path(), args);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string ending = png ? ".png" : ".bmp";
    EXPECT_EQ(r.err, "imgpack: ./w" + ending +
                         ": entries #5, #7 write this file; #7 is written, "
                         "as imgunpack leaves it\n"
                         "imgpack: /x" +
                         ending +
                         ": Absolute names are not allowed\n"
                         "imgpack: a/../y" +
                         ending +
                         ": Names may not have a .. component\n"
                         "imgpack: /w" +
                         ending + ": Absolute names are not allowed\n");
    EXPECT_EQ(FilesBeneath(dir / out),
              (std::vector<std::string>{"w" + ending, "x" + ending, "y" + ending}));
    if (!png) {
      EXPECT_EQ(ReadFile(dir / "bmp/x.bmp"), Bmp(1, 1));
    }
  }
  const TRunResult replaced = RunImgpack(dir.Path(), {"replace", "-C", "png", "a.dat", "x.png"});
  EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
  EXPECT_EQ(replaced.err, "imgpack: x.png replaces x.bmp\n");
}

// What stands in the way of a name, told by list and extract in imgpack's
// words, with the same outcome as imgunpack's (which keeps its report):
// each case run against all three, in the folder extract writes beneath.
TEST(ImgpackExtract, WhatStandsInTheWayIsSaidAsItIs) {
  const struct {
    const char* name;
    void (*plant)(const std::string& dir);
    std::string words, report;
  } cases[] = {
      {"link.bmp",
       [](const std::string& dir) {
         WriteFile(dir + "/target.txt", "the user's");
         ASSERT_EQ(::symlink("target.txt", (dir + "/link.bmp").c_str()), 0);
       },
       "a symbolic link stands at this name", "Too many levels of symbolic links"},
      {"sock.bmp",
       [](const std::string& dir) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un at{};
         at.sun_family = AF_UNIX;
         const std::string path = dir + "/sock.bmp";
         ASSERT_LT(path.size(), sizeof at.sun_path);
         std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
         ::close(fd);
       },
       "Not a regular file", "No such device or address"},
      {"in/x.bmp",
       [](const std::string& dir) { ASSERT_EQ(::symlink("real", (dir + "/in").c_str()), 0); },
       "in is a link to nothing", "No such file or directory"},
      {"up/x.bmp",
       [](const std::string& dir) { ASSERT_EQ(::symlink("..", (dir + "/up").c_str()), 0); }, "",
       "Names may not lead out of the working directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    c.plant(dir / "out");
    const std::string archive = PatternEntry(1, 1, c.name);
    WriteFile(dir / "a.dat", archive);
    // list, where the files would be written; extract beneath -C out.
    TRunOptions options;
    options.cwd = dir / "out";
    options.args = {"list", "../a.dat"};
    const TRunResult listed = RunImgpack(options);
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    const std::string words = c.words.empty() ? c.report : c.words;
    EXPECT_NE(listed.out.find("\t" + std::string(c.name) + "\trefused: " + words + "\t"),
              std::string::npos)
        << listed.out;
    options.args = {"list", "--folders", "../a.dat"};
    EXPECT_EQ(RunImgpack(options).out, "");
    const std::string extractWords = c.words.empty() ? "Names may not lead out of out" : words;
    for (const bool mkdir : {false, true}) {
      SCOPED_TRACE(mkdir ? "--mkdir" : "no --mkdir");
      std::vector<std::string> args = {"extract", "-C", "out", "a.dat"};
      if (mkdir) args.insert(args.begin() + 1, "--mkdir");
      const TRunResult r = RunImgpack(dir.Path(), args);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.err, "imgpack: " + std::string(c.name) + ": " + extractWords + "\n");
    }
    WriteFile(dir / "out/image.dat", archive);
    const TRunResult unpacked = RunImgunpack(dir / "out");
    EXPECT_EQ(unpacked.exitStatus, 1);
    EXPECT_NE(unpacked.err.find(c.report + "."), std::string::npos) << unpacked.err;
    EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"a.dat", "out"}));
  }
  // The folder given to -C: missing, and made by --mkdir; a list of names
  // that cannot be read says why.
  TTempDir dir;
  WriteFile(dir / "a.dat", PatternEntry(1, 1, "x.bmp"));
  TRunResult r = RunImgpack(dir.Path(), {"extract", "-C", "ex", "a.dat"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "imgpack: ex: No such file or directory (--mkdir makes it)\n");
  r = RunImgpack(dir.Path(), {"extract", "--mkdir", "-C", "ex/deeper", "a.dat"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "ex/deeper/x.bmp"), Bmp(1, 1));
  r = RunImgpack(dir.Path(), {"extract", "-T", "missing.txt", "a.dat"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "imgpack: missing.txt: No such file or directory\n");
}

TEST(ImgpackExtract, GoesOnPastWhatItCannotWriteAndFailsAtTheEnd) {
  TTempDir dir;
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "out/a-folder.bmp").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../outside", (dir / "out/away").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/f.bmp", (dir / "out/link.bmp").c_str()), 0);
  WriteFile(dir / "image.dat",
            PatternEntry(1, 1, "first.bmp") + PatternEntry(1, 1, "../up.bmp") +
                PatternEntry(1, 1, "/abs.bmp") + PatternEntry(1, 1, "") +
                PatternEntry(1, 1, "away/x.bmp") + PatternEntry(1, 1, "link.bmp") +
                PatternEntry(1, 1, "a-folder.bmp") + PatternEntry(1, 1, "missing/y.bmp") +
                PatternEntry(1, 1, "last.bmp") +
                // cut inside its pixels
                MakeEntry(4, 4, "cut.bmp", std::vector<std::uint16_t>(16, 7)).substr(0, 20));
  const TRunResult r = RunImgpack(dir.Path(), {"extract", "-C", "out"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "imgpack: ../up.bmp: Names may not have a .. component\n"
            "imgpack: /abs.bmp: Absolute names are not allowed\n"
            "imgpack: : An empty name names no file\n"
            "imgpack: away/x.bmp: Names may not lead out of out\n"
            "imgpack: link.bmp: a symbolic link stands at this name\n"
            "imgpack: a-folder.bmp: Is a directory\n"
            "imgpack: missing/y.bmp: its folder is missing (No such file or directory; --mkdir "
            "makes it)\n"
            "imgpack: image.dat: the archive ends inside entry 10 (at offset 140), in its "
            "pixels\n");
  EXPECT_EQ(ReadFile(dir / "out/first.bmp"), Bmp(1, 1));
  EXPECT_EQ(ReadFile(dir / "out/last.bmp"), Bmp(1, 1));
  EXPECT_EQ(ListFolder(dir / "outside"), std::vector<std::string>{});
  EXPECT_FALSE(Exists(dir / "out/cut.bmp"));
  EXPECT_FALSE(Exists(dir / "up.bmp"));
}

TEST(ImgpackExtract, MkdirMakesFoldersBeneathTheFolderOnly) {
  TTempDir dir;
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "out/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../outside", (dir / "out/away").c_str()), 0);
  ASSERT_EQ(::symlink("real", (dir / "out/inside").c_str()), 0);
  WriteFile(dir / "image.dat", PatternEntry(1, 1, "a/b\\c/d.bmp") +
                                   PatternEntry(2, 1, "away/new/x.bmp") +
                                   PatternEntry(3, 1, "inside/deep/y.bmp"));
  const TRunResult r = RunImgpack(dir.Path(), {"extract", "--mkdir", "-C", "out"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "imgpack: away/new/x.bmp: Names may not lead out of out\n");
  EXPECT_EQ(ReadFile(dir / "out/a/b/c/d.bmp"), Bmp(1, 1));
  EXPECT_EQ(ReadFile(dir / "out/real/deep/y.bmp"), Bmp(3, 1));
  EXPECT_EQ(FilesBeneath(dir / "outside"), std::vector<std::string>{});
}

// -v names each file as it is written, as tar -v does: on standard output,
// or on standard error where standard output holds the BMP; replace -v
// names each file it read, once the archive is written. Otherwise success
// is quiet.
TEST(ImgpackExtract, VerboseNamesEachFile) {
  TTempDir dir;
  WriteFile(dir / "image.dat", PatternEntry(1, 1, "a.bmp") + PatternEntry(2, 1, "../up.bmp") +
                                   PatternEntry(1, 2, "sub/b.bmp"));
  TRunResult r = RunImgpack(dir.Path(), {"extract", "-v", "--mkdir", "-C", "out"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "a.bmp\nsub/b.bmp\n");
  EXPECT_EQ(r.err, "imgpack: ../up.bmp: Names may not have a .. component\n");
  r = RunImgpack(dir.Path(), {"extract", "--verbose", "-O", "image.dat", "a.bmp"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, Bmp(1, 1));
  EXPECT_EQ(r.err, "a.bmp\n");
  EXPECT_EQ(RunImgpack(dir.Path(), {"extract", "-C", "out", "image.dat", "a.bmp"}).out, "");
  WriteFile(dir / "good.dat", PatternEntry(1, 1, "a.bmp") + PatternEntry(1, 2, "sub/b.bmp"));
  r = RunImgpack(dir.Path(),
                 {"replace", "-v", "-C", "out", "good.dat", "sub/b.bmp", "a.bmp", "sub/b.bmp"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "out/sub/b.bmp\nout/a.bmp\n");
  EXPECT_EQ(RunImgpack(dir.Path(), {"replace", "-C", "out", "good.dat", "a.bmp"}).out, "");
}

TEST(ImgpackExtract, KeepOldLeavesExistingFilesAlone) {
  TTempDir dir;
  WriteFile(dir / "image.dat", PatternEntry(1, 1, "edited.bmp") + PatternEntry(2, 1, "fresh.bmp"));
  WriteFile(dir / "edited.bmp", "my edits");
  TRunResult r = RunImgpack(dir.Path(), {"extract", "--keep-old"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "imgpack: edited.bmp: exists; kept as it is (--keep-old)\n");
  EXPECT_EQ(ReadFile(dir / "edited.bmp"), "my edits");
  EXPECT_EQ(ReadFile(dir / "fresh.bmp"), Bmp(2, 1));
  // Without it the file is replaced, whole, and nothing is left beside it.
  r = RunImgpack(dir.Path(), {"extract"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "edited.bmp"), Bmp(1, 1));
  EXPECT_EQ(NamesStartingWith(dir.Path(), "."), std::vector<std::string>{});
}

// An OS/2 2.x BMP (a 64-byte header) of 3000 x 2000 at 1 bit, compression
// 3 (Huffman there), 10 bytes of pixels, whose file size agrees.
std::string Os2HuffmanBmp() {
  std::string file(88, '\0');
  const auto put = [&](std::size_t at, std::uint32_t value, int size) {
    for (int k = 0; k < size; ++k) file[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
  };
  file[0] = 'B';
  file[1] = 'M';
  put(2, 88, 4);
  put(10, 78, 4);
  put(14, 64, 4);
  put(18, 3000, 4);
  put(22, 2000, 4);
  put(26, 1, 2);
  put(28, 1, 2);
  put(30, 3, 4);
  put(34, 10, 4);
  return file;
}

// A resume over what an interrupted run or a full disk left: a file cut
// short (a BMP shorter than its headers say, a PNG without its closing
// IEND chunk) is written again with --keep-old, and said; the
// 0-byte file of an empty entry (what both forms write for one), a whole
// file, an edit that agrees with its length and a file of another form are
// kept.
TEST(ImgpackExtract, KeepOldWritesCutFilesAgain) {
  const std::string whole = Bmp(3, 2);
  std::string cutInPixels = whole.substr(0, whole.size() - 4);
  cutInPixels[2] = static_cast<char>(cutInPixels.size());  // the file size agrees
  // 2 x 1 at 24 bits: 54 bytes of headers and one row of 8.
  std::string edited = whole.substr(0, 54);
  edited[2] = 62;
  edited[18] = 2;
  edited[22] = 1;
  edited[28] = 24;
  edited[34] = 8;
  edited += std::string(8, '\x7f');
  TTempDir made;
  WriteFile(made / "image.dat", PatternEntry(3, 2, "a.bmp"));
  ASSERT_EQ(RunImgpack(made.Path(), {"extract", "--png"}).exitStatus, 0);
  const std::string png = ReadFile(made / "a.png");
  std::string noEnd = png;
  noEnd.back() = static_cast<char>(noEnd.back() ^ 1);
  const struct {
    const char* name;  // a .png is written with --png, from the entry NAME.bmp
    std::uint16_t width, height;
    std::string file;
    bool cut;
  } files[] = {
      {"by-size.bmp", 3, 2, whole.substr(0, whole.size() - 4), true},
      {"in-pixels.bmp", 3, 2, cutInPixels, true},
      {"in-headers.bmp", 3, 2, whole.substr(0, 30), true},
      {"too-short.bmp", 3, 2, whole.substr(0, 10), true},
      {"empty-file.bmp", 3, 2, "", true},
      {"empty-entry.bmp", 0, 4, "", false},
      {"whole.bmp", 3, 2, whole, false},
      {"edited.bmp", 3, 2, edited, false},
      {"not-a-bmp.bmp", 3, 2, "my edits", false},
      // OS/2 2.x: compression 3 is Huffman there, so only its size says.
      {"os2-huffman.bmp", 3, 2, Os2HuffmanBmp(), false},
      {"by-size.png", 3, 2, png.substr(0, png.size() - 4), true},
      {"no-end.png", 3, 2, noEnd, true},
      {"in-header.png", 3, 2, png.substr(0, 20), true},
      {"in-signature.png", 3, 2, png.substr(0, 5), true},
      {"empty-file.png", 3, 2, "", true},
      {"empty-entry.png", 0, 4, "", false},
      {"whole.png", 3, 2, png, false},
      {"not-a-png.png", 3, 2, "my edits", false},
  };
  for (const bool asPng : {false, true}) {
    SCOPED_TRACE(asPng ? "--png" : "BMP");
    TTempDir dir;
    std::string archive, err;
    for (const auto& f : files) {
      const std::string name = f.name;
      if (name.ends_with(".png") != asPng) continue;
      archive += PatternEntry(f.width, f.height, name.substr(0, name.size() - 4) + ".bmp");
      WriteFile(dir / name, f.file);
      err += "imgpack: " + name +
             (f.cut ? ": was cut short; written again (--keep-old)\n"
                    : ": exists; kept as it is (--keep-old)\n");
    }
    WriteFile(dir / "image.dat", archive);
    std::vector<std::string> args = {"extract", "--keep-old"};
    if (asPng) args.push_back("--png");
    const TRunResult r = RunImgpack(dir.Path(), args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, err);
    for (const auto& f : files) {
      if (std::string_view(f.name).ends_with(".png") != asPng) continue;
      SCOPED_TRACE(f.name);
      EXPECT_EQ(ReadFile(dir / f.name), !f.cut ? f.file : asPng ? png : Bmp(f.width, f.height));
    }
  }
}

TEST(ImgpackExtract, TheNamesGivenOnly) {
  TTempDir dir;
  WriteFile(dir / "pics.dat", PatternEntry(1, 1, "a.bmp") + PatternEntry(2, 1, "b.bmp") +
                                  PatternEntry(3, 1, "dir\\c.bmp") + PatternEntry(4, 1, "d.bmp"));
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  WriteFile(dir / "names", "d.bmp\n");
  const TRunResult r =
      RunImgpack(dir.Path(), {"extract", "pics.dat", "b.bmp", "dir/c.bmp", "-T", "names"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "imgpack: dir/c.bmp: no entry of this name in pics.dat (did you mean 'dir\\c.bmp'?)\n");
  EXPECT_EQ(ListFolder(dir.Path()),
            (std::vector<std::string>{"b.bmp", "d.bmp", "dir", "names", "pics.dat"}));
  EXPECT_EQ(ReadFile(dir / "b.bmp"), Bmp(2, 1));
}

TEST(ImgpackExtract, OneEntryToStandardOutput) {
  TTempDir dir;
  WriteFile(dir / "image.dat", PatternEntry(3, 3, "x.bmp", 1) +
                                   PatternEntry(700, 800, "big.bmp", 2) +
                                   PatternEntry(2, 2, "x.bmp", 3));
  TRunResult r = RunImgpack(dir.Path(), {"extract", "-O", "image.dat", "x.bmp"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, Bmp(2, 2, 3));
  EXPECT_EQ(r.err,
            "imgpack: x.bmp: entries #1, #3 write this file; #3 is written, as imgunpack leaves "
            "it\n");
  r = RunImgpack(dir.Path(), {"extract", "-O", "image.dat", "big.bmp"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out == Bmp(700, 800, 2));
  EXPECT_EQ(ListFolder(dir.Path()), std::vector<std::string>{"image.dat"});
  // A BMP that does not reach its reader is a failure, told once, as list
  // tells it; the small image and the mapped one alike.
  for (const std::string name : {"x.bmp", "big.bmp"}) {
    for (const auto& [out, why] :
         {std::pair{TRunOptions::TStdout::kClosed, "it is closed"},
          std::pair{TRunOptions::TStdout::kDevFull, "No space left on device"}}) {
      SCOPED_TRACE(name + " " + why);
      TRunOptions options;
      options.args = {"extract", "-O", "image.dat", name};
      options.out = out;
      options.cwd = dir.Path();
      r = RunImgpack(options);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_TRUE(r.err.ends_with("imgpack: standard output: " + std::string(why) + "\n")) << r.err;
      EXPECT_EQ(r.err.find(name + ": standard output"), std::string::npos) << r.err;
    }
  }

  // Nor to a terminal, which its bytes would garble.
  {
    TRunOptions options;
    options.args = {"extract", "-O", "image.dat", "x.bmp"};
    options.out = TRunOptions::TStdout::kPty;
    options.cwd = dir.Path();
    r = RunImgpack(options);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err,
              "imgpack: standard output is a terminal; redirect it to a file or a viewer. See "
              "'imgpack extract --help'.\n");
  }

  // An image too large for a BMP to state its size has no BMP to write
  // anywhere: the 65535 x 40000 entry of a sparse archive.
  {
    TTempDir sparse;
    const std::string header = MakeEntry(65535, 40000, "huge.bmp", std::vector<std::uint16_t>{});
    WriteFile(sparse / "huge.dat", header);
    ASSERT_EQ(::truncate((sparse / "huge.dat").c_str(),
                         static_cast<off_t>(header.size()) + off_t{65535} * 40000 * 2),
              0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"extract", "-O", "huge.dat", "huge.bmp"},
          {"extract", "huge.dat"}}) {
      r = RunImgpack(sparse.Path(), args);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "imgpack: huge.bmp: File too large\n");
    }
  }

  // A folder that cannot be entered is named in the host's own words.
  r = RunImgpack(dir.Path(), {"extract", "-C", std::string(300, 'd'), "image.dat", "big.bmp"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "imgpack: " + std::string(300, 'd') + ": File name too long\n");
  r = RunImgpack(dir.Path(), {"extract", "-C", "image.dat", "image.dat", "big.bmp"});
  EXPECT_EQ(r.err, "imgpack: image.dat: Not a directory\n");

  struct TUsage {
    std::vector<std::string> args;
    std::string first;
  };
  for (const TUsage& u : std::vector<TUsage>{
           {{"extract", "-O"}, "imgpack: -O takes exactly one NAME"},
           {{"extract", "-O", "image.dat", "x.bmp", "big.bmp"},
            "imgpack: -O takes exactly one NAME"},
           {{"extract", "-O", "--mkdir", "image.dat", "x.bmp"},
            "imgpack: -O writes to standard output: it takes no -C, --mkdir or --keep-old"},
           {{"extract", "--like", "x"}, "imgpack: unknown option '--like'"},
       }) {
    r = RunImgpack(dir.Path(), u.args);
    EXPECT_EQ(r.exitStatus, 2) << u.first;
    EXPECT_EQ(r.err, u.first + ". See 'imgpack extract --help'.\n");
  }
}

// A PNG of 8-bit RGB or RGBA, no interlace, decoded here with zlib alone:
// its pixels as 0xAARRGGBB (alpha 0xFF when it has none), and its chunks'
// types in order.
struct TDecodedPng {
  std::uint32_t width = 0, height = 0;
  bool alpha = false;
  std::vector<std::uint32_t> pixels;
  std::vector<std::string> chunks;
  std::string sbit;
};
TDecodedPng DecodePng(const std::string& png) {
  TDecodedPng out;
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(png[at + k]);
    return v;
  };
  std::string idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = u32(at);
    const std::string type = png.substr(at + 4, 4), body = png.substr(at + 8, length);
    out.chunks.push_back(type);
    if (type == "IHDR") {
      out.width = u32(at + 8), out.height = u32(at + 12);
      out.alpha = body[9] == 6;
    }
    if (type == "sBIT") out.sbit = body;
    if (type == "IDAT") idat += body;
    at += 12 + length;
  }
  const std::size_t channels = out.alpha ? 4 : 3, line = out.width * channels;
  std::vector<unsigned char> raw((line + 1) * out.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      size != raw.size()) {
    return out;
  }
  std::vector<unsigned char> prior(line), row(line);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const unsigned char* in = raw.data() + y * (line + 1);
    for (std::size_t k = 0; k < line; ++k) {
      const int a = k >= channels ? row[k - channels] : 0, b = prior[k],
                c = k >= channels ? prior[k - channels] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int predicted[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      row[k] = static_cast<unsigned char>(in[1 + k] + predicted[in[0] % 5]);
    }
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const unsigned char* px = row.data() + x * channels;
      out.pixels.push_back((out.alpha ? std::uint32_t{px[3]} : 0xFFu) << 24 |
                           std::uint32_t{px[0]} << 16 | std::uint32_t{px[1]} << 8 | px[2]);
    }
    std::swap(row, prior);
  }
  return out;
}

// --png: every 5-5-5 value widened by bit replication, bit 15 as alpha 254,
// under the PNG name, and packed back from the PNG exactly, on every host
// build (this runs on each).
TEST(ImgpackExtract, PngHoldsEveryPixelValueAndPacksBack) {
  TTempDir dir;
  std::vector<std::uint16_t> every(65536);
  for (std::size_t v = 0; v < every.size(); ++v) every[v] = static_cast<std::uint16_t>(v);
  WriteFile(dir / "image.dat", MakeEntry(256, 256, "every.BMP", every) +
                                   MakeEntry(3, 5, "odd", PatternPixels(3, 5, 4)));
  const TRunResult r = RunImgpack(dir.Path(), {"extract", "--png"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const auto widen = [](unsigned v) { return (v << 3) | (v >> 2); };
  const auto expected = [&](std::uint16_t v, bool alpha) {
    return std::uint32_t{alpha && (v & 0x8000) ? 254u : 255u} << 24 | widen(v >> 10 & 31) << 16 |
           widen(v >> 5 & 31) << 8 | widen(v & 31);
  };
  const TDecodedPng all = DecodePng(ReadFile(dir / "every.png"));
  EXPECT_EQ(all.chunks, (std::vector<std::string>{"IHDR", "sBIT", "IDAT", "IEND"}));
  EXPECT_EQ(all.sbit, std::string("\5\5\5\x08"));
  ASSERT_TRUE(all.alpha);
  ASSERT_EQ(all.pixels.size(), every.size());
  for (std::size_t v = 0; v < every.size(); ++v) {
    ASSERT_EQ(all.pixels[v], expected(every[v], true)) << v;
  }
  // And back, through libpng: the archive's own bytes.
  const TRunResult back = RunImgpack(dir.Path(), {"create", "back.dat", "every.png"});
  ASSERT_EQ(back.exitStatus, 0) << back.err;
  EXPECT_EQ(ReadFile(dir / "back.dat"), MakeEntry(256, 256, "every.png", every));
  // A small image, in the layout its few values take, packs back too.
  const TRunResult odd = RunImgpack(dir.Path(), {"create", "odd.dat", "odd.png"});
  ASSERT_EQ(odd.exitStatus, 0) << odd.err;
  EXPECT_EQ(ReadFile(dir / "odd.dat"), MakeEntry(3, 5, "odd.png", PatternPixels(3, 5, 4)));
}

}  // namespace
}  // namespace imgunpack::testing
