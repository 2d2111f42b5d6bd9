// imgpack as a user runs it: what list says of an archive, the archives
// create and replace write, and the laws that tie them to imgunpack.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/archive_cases.h"
#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::PatternEntry;

// The lines of a listing, without the header line.
std::vector<std::string> ListedLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = out.find('\n') + 1;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  return lines;
}

TEST(Imgpack, ListSaysWhatImgunpackWouldDoWithEachEntry) {
  TTempDir dir;
  ASSERT_EQ(::mkdir((dir / "here").c_str(), 0755), 0);
  WriteFile(dir / "keep.bmp", "old");
  WriteFile(dir / "image.dat",
            PatternEntry(2, 1, "new.bmp") + PatternEntry(3, 2, "here\\in.bmp") +
                PatternEntry(1, 1, "keep.bmp") + PatternEntry(1, 1, "missing/x.bmp") +
                PatternEntry(1, 1, "../up.bmp") + PatternEntry(1, 1, "nul.bmp") +
                PatternEntry(1, 1, "image.dat") + PatternEntry(0, 5, "tab\there"));
  const TRunResult r = RunImgpack(dir.Path(), {"list"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "#\toffset\tsize\tpixel bytes\tname\timgunpack here\tWindows");
  const std::vector<std::string> expected = {
      "1\t0\t2x1\t4\tnew.bmp\tnew\tok",
      "2\t16\t3x2\t12\there\\in.bmp\tnew\tok",
      "3\t44\t1x1\t2\tkeep.bmp\treplaces\tok",
      "4\t59\t1x1\t2\tmissing/x.bmp\trefused: its folder is missing here (No such file or "
      "directory)\tok",
      "5\t79\t1x1\t2\t../up.bmp\trefused: Names may not lead out of the working directory\t"
      "refused: Names may not lead out of the working directory",
      "6\t95\t1x1\t2\tnul.bmp\tnew\trefused: Device names are not allowed",
      "7\t109\t1x1\t2\timage.dat\trefused: It is the archive being unpacked\tok",
      "8\t125\t0x5\t0\ttab\\x09here\tnew\trefused: Names may not contain < > : \" | ? * or "
      "control characters",
      "entries: 8",
      "pixel bytes: 26",
      "folders needed: here missing",
  };
  EXPECT_EQ(ListedLines(r.out), expected);
}

TEST(Imgpack, ListSaysWhereAnArchiveIsCut) {
  const std::string whole = PatternEntry(2, 2, "a.bmp") + PatternEntry(2, 2, "b.bmp");
  const struct {
    const char* what;
    std::size_t keep;
    std::string says;
    const char* entries;  // as imgunpack counts them
  } cases[] = {
      {"in the pixels", whole.size() - 3,
       "cut: the archive ends inside entry 2 (at offset 18), in its pixels: imgunpack writes the "
       "entries before it, then stops",
       "entries: 2\n"},
      {"in the name", 18 + 6,
       "cut: the archive ends inside entry 2 (at offset 18), in its header or name: imgunpack "
       "stops before it writes anything",
       "entries: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    WriteFile(dir / "cut.dat", whole.substr(0, c.keep));
    const TRunResult r = RunImgpack(dir.Path(), {"list", "cut.dat"});
    // Listed whole, then a failure, as tar -t fails on a cut archive.
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(ListedLines(r.out).back(), c.says);
    EXPECT_NE(r.out.find(c.entries), std::string::npos);
  }
}

// Every command that reads an archive counts it as imgunpack does and tells
// a cut in the same words.
TEST(Imgpack, EveryCommandReadsAnArchiveAsImgunpackCountsIt) {
  for (const TArchiveCase& c : SharedArchiveCases()) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    WriteFile(dir / "a.dat", c.archive);
    const TRunResult list = RunImgpack(dir.Path(), {"list", "a.dat"});
    // Listed: the entries before a cut header, and one cut in its pixels.
    const std::size_t listed = c.offsets.size() - (c.cut == TCutIn::kHeader ? 1 : 0);
    EXPECT_NE(list.out.find("\nentries: " + std::to_string(listed) + "\n"), std::string::npos)
        << list.out;
    if (c.cut == TCutIn::kNowhere) {
      EXPECT_EQ(list.exitStatus, 0) << list.err;
      continue;
    }
    const std::string cut = "imgpack: a.dat: the archive ends inside entry " +
                            std::to_string(c.offsets.size()) + " (at offset " +
                            std::to_string(c.offsets.back()) + "), in its " +
                            (c.cut == TCutIn::kHeader ? "header or name" : "pixels") + "\n";
    EXPECT_EQ(list.exitStatus, 1);
    EXPECT_EQ(list.err, cut);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"extract", "-C", "out", "--mkdir", "a.dat"},
          {"sheet", "a.dat"},
          {"replace", "a.dat", "b"},
          {"create", "new.dat", "--like", "a.dat"}}) {
      SCOPED_TRACE(args[0]);
      const TRunResult r = RunImgpack(dir.Path(), args);
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_TRUE(r.err.ends_with(cut)) << r.err;
    }
    EXPECT_EQ(ReadFile(dir / "a.dat"), c.archive);
  }
}

TEST(Imgpack, ListAsJsonKeepsEveryNameByte) {
  TTempDir dir;
  WriteFile(dir / "a.dat", PatternEntry(1, 1, "caf\xe9/\"q\".bmp") + PatternEntry(2, 1, "ok.bmp"));
  const TRunResult r = RunImgpack(dir.Path(), {"list", "--json", "a.dat"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  WriteFile(dir / "out.json", r.out);
  // An independent reader of the JSON: the facts, and the name's bytes back.
  TRunOptions options;
  options.args = {"-c",
                  "import json, sys\n"
                  "d = json.load(open(sys.argv[1]))\n"
                  "e = d['entries']\n"
                  "print(d['count'], d['pixel_bytes'], d['cut'], d['folders'])\n"
                  "print(bytes.fromhex(e[0]['name_hex']) == b'caf\\xe9/\"q\".bmp', e[0]['name'])\n"
                  "print(e[1]['width'], e[1]['height'], e[1]['imgunpack'], e[1]['windows'])\n",
                  dir / "out.json"};
  const TRunResult py = RunProgram("/usr/bin/python3", options);
  EXPECT_EQ(py.out,
            "2 6 None ['caf\xef\xbf\xbd']\n"
            "True caf\xef\xbf\xbd/\"q\".bmp\n"
            "2 1 {'outcome': 'new'} {'outcome': 'ok'}\n")
      << py.err;
}

// A byte 0x80 to 0x9F outside a valid sequence, and a C1 control, read the
// same in the table and in the JSON (and the sheet, which shows the
// table's text): \xHH, where JSON has no escape of its own.
TEST(Imgpack, ListShowsC1BytesAlikeInTextAndJson) {
  TTempDir dir;
  const std::string name =
      "d\xe2\x80"
      "b\xc2\x85/x.bmp";
  WriteFile(dir / "a.dat", PatternEntry(1, 1, name));
  const TRunResult text = RunImgpack(dir.Path(), {"list", "a.dat"});
  const TRunResult json = RunImgpack(dir.Path(), {"list", "--json", "a.dat"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  WriteFile(dir / "out.txt", text.out);
  WriteFile(dir / "out.json", json.out);
  TRunOptions options;
  options.args = {"-c",
                  "import json, sys\n"
                  "row = open(sys.argv[1], 'rb').read().split(b'\\n')[1].split(b'\\t')\n"
                  "folders = open(sys.argv[1], 'rb').read().split(b'folders needed: ')[1]\n"
                  "d = json.load(open(sys.argv[2]))\n"
                  "print(d['entries'][0]['name'] == row[4].decode('utf-8', 'replace'))\n"
                  "print(d['folders'] == [folders.strip().decode('utf-8', 'replace')])\n"
                  "print(d['entries'][0]['name'])\n",
                  dir / "out.txt", dir / "out.json"};
  const TRunResult py = RunProgram("/usr/bin/python3", options);
  EXPECT_EQ(py.out, "True\nTrue\nd\xef\xbf\xbd\\x80b\\xC2\\x85/x.bmp\n") << py.err;
}

// A usage error is one line: what is wrong, the likely intent where a
// command or option is within two edits of one, and where to read more.
TEST(Imgpack, UsageErrorsAreOneLineWithAPointer) {
  TTempDir dir;
  WriteFile(dir / "image.dat", "");
  // An archive's path alone is no command here, as it is where a desktop
  // passes dropped files so (Windows): nothing is extracted.
  WriteFile(dir / "pics.dat", MakeEntry(1, 1, "a.bmp", tools::PatternPixels(1, 1)));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no command. See 'imgpack --help'."},
      {{"unpack"}, "unknown command 'unpack'. See 'imgpack --help'."},
      {{"lsit"}, "unknown command 'lsit'; did you mean 'list'? See 'imgpack --help'."},
      {{"--verison"},
       "unknown option '--verison'; did you mean '--version'? See 'imgpack --help'."},
      {{"--frobnicate"},
       "a command comes first (list, extract, sheet, create, replace, add, delete, rename or "
       "move). See 'imgpack --help'."},
      {{"list", "--frobnicate"}, "unknown option '--frobnicate'. See 'imgpack list --help'."},
      {{"list", "--jsno"},
       "unknown option '--jsno'; did you mean '--json'? See 'imgpack list --help'."},
      {{"extract", "--keep-odl"},
       "unknown option '--keep-odl'; did you mean '--keep-old'? See 'imgpack extract --help'."},
      {{"list", "a.dat", "b.dat"}, "list takes one archive. See 'imgpack list --help'."},
      {{"create"}, "create needs an archive. See 'imgpack create --help'."},
      {{"create", "x.dat", "-C"}, "option '-C' needs a value. See 'imgpack create --help'."},
      {{"replace", "image.dat"},
       "replace needs an archive and a name. See 'imgpack replace --help'."},
      {{"list", "--json=yes"}, "--json takes no value. See 'imgpack list --help'."},
      {{"add", "image.dat"}, "add needs an archive and a file. See 'imgpack add --help'."},
      {{"add", "--at", "1", "--after", "a.bmp", "image.dat", "b.bmp"},
       "--at, --before and --after are other choices: one of them at most. See 'imgpack add "
       "--help'."},
      {{"delete", "--entry", "2", "image.dat", "a.bmp", "b.bmp"},
       "--entry N picks an entry of one NAME. See 'imgpack delete --help'."},
      {{"rename", "image.dat", "a.bmp"},
       "rename needs an archive, a name and the new one. See 'imgpack rename --help'."},
      {{"move", "image.dat", "a.bmp"},
       "move needs where: --to N, --before NAME or --after NAME. See 'imgpack move --help'."},
      {{"move", "--to", "x", "image.dat", "a.bmp"},
       "--to takes an entry's number, 1 or more (x given). See 'imgpack move --help'."},
      {{"help", "lsit"}, "no command 'lsit'; did you mean 'list'? See 'imgpack --help'."},
      {{dir / "pics.dat"}, "unknown command '" + dir / "pics.dat" + "'. See 'imgpack --help'."},
      {{"extract", "--png", "--png-level", "fsat"},
       "--png-level takes fast, balanced or small ('fsat' given); did you mean 'fast'? See "
       "'imgpack extract --help'."},
      {{"sheet", "--png-level=highest"},
       "--png-level takes fast, balanced or small ('highest' given). See 'imgpack sheet --help'."},
      {{"extract", "--png-level", "small"},
       "--png-level goes with --png. See 'imgpack extract --help'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no command" : c.args.back());
    const TRunResult r = RunImgpack(dir.Path(), c.args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "imgpack: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"image.dat", "pics.dat"}));
  EXPECT_EQ(RunImgpack(dir.Path(), {"--version"}).out, "imgpack " IMGUNPACK_VERSION "\n");
  const TRunResult help = RunImgpack(dir.Path(), {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_TRUE(help.out.starts_with("usage: imgpack list")) << help.out;
  EXPECT_EQ(RunImgpack(dir.Path(), {"help"}).out, help.out);
}

// An image named where the archive goes is the archive left out: a usage
// error before anything is read, entered or written. An archive whose first
// width happens to read "BM" is still an archive.
TEST(Imgpack, AnImageGivenAsTheArchiveIsAUsageError) {
  TTempDir dir;
  WriteFile(dir / "gradient.bmp", ExpectedBmp(2, 2, {1, 2, 3, 4}));
  const struct {
    std::vector<std::string> args;
    std::string meant;
  } cases[] = {
      {{"extract", "-C", "out", "gradient.bmp"}, "imgpack extract image.dat gradient.bmp"},
      {{"list", "gradient.bmp"}, "imgpack list image.dat"},
      {{"sheet", "gradient.bmp"}, "imgpack sheet image.dat"},
      {{"replace", "gradient.bmp", "a.bmp"}, "imgpack replace image.dat gradient.bmp a.bmp"},
      {{"add", "gradient.bmp", "a.bmp"}, "imgpack add image.dat gradient.bmp a.bmp"},
      {{"delete", "gradient.bmp", "a.bmp"}, "imgpack delete image.dat gradient.bmp a.bmp"},
      {{"rename", "gradient.bmp", "a.bmp", "b.bmp"}, "imgpack rename image.dat OLD NEW"},
      {{"move", "--to", "1", "gradient.bmp", "a.bmp"}, "imgpack move image.dat NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const TRunResult r = RunImgpack(dir.Path(), c.args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err,
              "imgpack: gradient.bmp is a BMP image, not an archive; the archive comes "
              "first: " +
                  c.meant + ". See 'imgpack " + c.args[0] + " --help'.\n");
    EXPECT_EQ(ListFolder(dir.Path()), std::vector<std::string>{"gradient.bmp"});
  }
  // A PNG too, by its signature, as extract --png writes them.
  WriteFile(dir / "checker.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
  for (const char* command : {"list", "extract", "sheet"}) {
    SCOPED_TRACE(command);
    const TRunResult r = RunImgpack(dir.Path(), {command, "checker.png"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_TRUE(
        r.err.starts_with("imgpack: checker.png is a PNG image, not an archive; the "
                          "archive comes first: imgpack " +
                          std::string(command) + " image.dat"))
        << r.err;
  }
  WriteFile(dir / "bm.dat", MakeEntry(19778, 0, "x", std::vector<std::uint16_t>{}));
  const TRunResult r = RunImgpack(dir.Path(), {"list", "bm.dat"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("\nentries: 1\n"), std::string::npos) << r.out;
}

// One command's help, three ways: its usage line, what it does, its options.
TEST(Imgpack, EachCommandHasItsOwnHelp) {
  TTempDir dir;
  for (const char* command :
       {"list", "extract", "sheet", "create", "replace", "add", "delete", "rename", "move"}) {
    SCOPED_TRACE(command);
    const TRunResult help = RunImgpack(dir.Path(), {"help", command});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.out.starts_with("usage: imgpack " + std::string(command) + " ")) << help.out;
    EXPECT_NE(help.out.find("\n  " + std::string(command) + " "), std::string::npos) << help.out;
    for (const char* spelling : {"--help", "-h"}) {
      const TRunResult r = RunImgpack(dir.Path(), {command, spelling});
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, help.out);
      EXPECT_EQ(r.err, "");
    }
  }
  const std::string extract = RunImgpack(dir.Path(), {"extract", "--help"}).out;
  EXPECT_NE(extract.find("\n  --keep-old  extract: leave existing files alone"), std::string::npos);
  EXPECT_EQ(extract.find("--like"), std::string::npos) << "only its own options";
}

// Unpacking, then building the archive again from what was written, gives
// the archive back byte for byte, when every entry was written, names are
// distinct and no image is empty (an empty image leaves a file of 0 bytes,
// which packs as 0 x 0). And replacing entries with their own files changes
// no byte.
void ExpectRoundTrip(const std::string& archive, const std::vector<std::string>& folders) {
  TTempDir dir;
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  for (const std::string& f : folders) ASSERT_EQ(::mkdir((dir / "out/" + f).c_str(), 0755), 0);
  WriteFile(dir / "out/image.dat", archive);
  const TRunResult unpacked = RunImgunpack(dir / "out");
  ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.err;
  const TRunResult rebuilt =
      RunImgpack(dir.Path(), {"create", "new.dat", "--like", "out/image.dat", "-C", "out"});
  ASSERT_EQ(rebuilt.exitStatus, 0) << rebuilt.err;
  EXPECT_EQ(ReadFile(dir / "new.dat"), archive);
  const TRunResult listed = RunImgpack(dir.Path(), {"list", "new.dat"});
  std::vector<std::string> args = {"replace", "-Cout", "new.dat"};
  // Every name, once; each replaces every entry of its name.
  for (std::size_t at = 0; at < archive.size();) {
    const std::size_t zero = archive.find('\0', at + 4);
    args.push_back(archive.substr(at + 4, zero - at - 4));
    const std::size_t w =
        static_cast<unsigned char>(archive[at]) | static_cast<unsigned char>(archive[at + 1]) << 8;
    const std::size_t h = static_cast<unsigned char>(archive[at + 2]) |
                          static_cast<unsigned char>(archive[at + 3]) << 8;
    at = zero + 1 + w * h * 2;
  }
  const TRunResult replaced = RunImgpack(dir.Path(), args);
  ASSERT_EQ(replaced.exitStatus, 0) << replaced.err;
  EXPECT_EQ(ReadFile(dir / "new.dat"), archive);
  EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"new.dat", "out"}));
}

// create with nothing to store is a name left out, refused before any file
// is touched (an archive at ARCHIVE stays); an empty -T list, or --like an
// empty archive, asks for an archive of nothing, and makes one.
TEST(Imgpack, CreateOfNothingOnlyFromAnEmptyListOrArchive) {
  const std::string usage =
      "imgpack: create needs what to store: NAME..., -T FILE or --like OLD. See 'imgpack create "
      "--help'.\n";
  const std::string old = PatternEntry(1, 1, "a.bmp", 3);
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no NAME, no -T, no --like", {"create", "new.dat"}, 2, usage},
      {"nor over an archive", {"create", "old.dat"}, 2, usage},
      {"-T of an empty list", {"create", "new.dat", "-T", "empty.txt"}, 0, ""},
      {"--null -T of an empty list", {"create", "new.dat", "--null", "-T", "empty.txt"}, 0, ""},
      {"-T of empty lines only", {"create", "new.dat", "-T", "blank.txt"}, 0, ""},
      {"--like an empty archive", {"create", "new.dat", "--like", "empty.dat"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    WriteFile(dir / "old.dat", old);
    WriteFile(dir / "empty.txt", "");
    WriteFile(dir / "blank.txt", "\n\r\n\n");
    WriteFile(dir / "empty.dat", "");
    const TRunResult r = RunImgpack(dir.Path(), c.args);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(dir / "old.dat"), old);
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir / "new.dat"), "");
    } else {
      EXPECT_FALSE(Exists(dir / "new.dat"));
    }
  }
}

// The archives of the round trips: fixed shapes, then random ones from a
// fixed seed, each with the folders its names need.
struct TRoundTripCase {
  std::string what;
  std::string archive;
  std::vector<std::string> folders;
};
std::vector<TRoundTripCase> RoundTripArchives() {
  std::vector<TRoundTripCase> cases = {
      {"one pixel", PatternEntry(1, 1, "a.bmp"), {}},
      {"odd and even widths", PatternEntry(3, 2, "odd.bmp", 2) + PatternEntry(4, 3, "even", 3), {}},
      {"folders, both separators",
       PatternEntry(5, 5, "sub/x.bmp", 4) + PatternEntry(2, 7, "sub\\y.bmp", 5),
       {"sub"}},
      {"a wide image", PatternEntry(1500, 3, "wide.bmp", 6), {}},
      {"bit 15 set", MakeEntry(2, 1, "high.bmp", std::vector<std::uint16_t>{0x8001, 0xFFFF}), {}},
  };
  std::mt19937 random(20261219);
  for (int round = 0; round < 6; ++round) {
    std::string archive;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < count; ++k) {
      archive += PatternEntry(static_cast<std::uint16_t>(1 + random() % 40),
                              static_cast<std::uint16_t>(1 + random() % 40),
                              (k % 2 == 0 ? "d/" : "") + std::to_string(k) + ".bmp",
                              static_cast<std::uint32_t>(random()));
    }
    cases.push_back({"random " + std::to_string(round), archive, {"d"}});
  }
  return cases;
}

TEST(Imgpack, UnpackThenCreateLikeGivesTheArchiveBack) {
  for (const TRoundTripCase& c : RoundTripArchives()) {
    SCOPED_TRACE(c.what);
    ExpectRoundTrip(c.archive, c.folders);
  }
}

// The stored names of an archive, in entry order.
std::vector<std::string> NamesIn(const std::string& archive) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < archive.size();) {
    const std::size_t zero = archive.find('\0', at + 4);
    names.push_back(archive.substr(at + 4, zero - at - 4));
    const std::size_t w =
        static_cast<unsigned char>(archive[at]) | static_cast<unsigned char>(archive[at + 1]) << 8;
    const std::size_t h = static_cast<unsigned char>(archive[at + 2]) |
                          static_cast<unsigned char>(archive[at + 3]) << 8;
    at = zero + 1 + w * h * 2;
  }
  return names;
}

// The laws of the edits, on every archive of the round trips: an add undone
// by a delete of its name, a rename and its reverse, a move and its reverse
// give the archive back byte for byte; a delete of every name gives the
// empty archive; an add is create of the longer list. After each edit,
// imgunpack writes what list said it would, in the order the edit made, the
// image added or renamed or moved among them.
TEST(Imgpack, TheLawsOfTheEdits) {
  int laws = 0;
  for (const TRoundTripCase& c : RoundTripArchives()) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    for (const std::string& f : c.folders) {
      ASSERT_EQ(::mkdir((dir / "out/" + f).c_str(), 0755), 0);
    }
    WriteFile(dir / "out/image.dat", c.archive);
    ASSERT_EQ(RunImgunpack(dir / "out").exitStatus, 0);
    const std::string added = ExpectedBmp(3, 2, tools::PatternPixels(3, 2, 77));
    WriteFile(dir / "out/added.bmp", added);
    WriteFile(dir / "a.dat", c.archive);
    const std::vector<std::string> names = NamesIn(c.archive);
    const std::string n = std::to_string(names.size());
    const auto run = [&](std::vector<std::string> args) {
      const TRunResult r = RunImgpack(dir.Path(), args);
      EXPECT_EQ(r.exitStatus, 0) << args[0] << ": " << r.err;
      return r;
    };
    const auto same = [&](const char* law) {
      EXPECT_EQ(ReadFile(dir / "a.dat"), c.archive) << law;
      ++laws;
    };
    // Added in the middle (after the first half), then deleted.
    const std::size_t half = names.size() / 2;
    run({"add", "-C", "out", "--at", std::to_string(half + 1), "a.dat", "added.bmp"});
    std::vector<std::string> longer = {"create", "-C", "out", "c.dat"};
    longer.insert(longer.end(), names.begin(), names.begin() + static_cast<std::ptrdiff_t>(half));
    longer.push_back("added.bmp");
    longer.insert(longer.end(), names.begin() + static_cast<std::ptrdiff_t>(half), names.end());
    run(longer);
    EXPECT_EQ(ReadFile(dir / "a.dat"), ReadFile(dir / "c.dat"))
        << "add is create of the longer list";
    ++laws;
    // What list says imgunpack does with the edited archive, it does: the
    // entries `expected` in that order, each written new, `file` the BMP of
    // the entry `name`.
    const auto predicted = [&](const std::vector<std::string>& expected, const std::string& name,
                               const std::string& file) {
      TTempDir fresh;
      for (const std::string& f : c.folders) ASSERT_EQ(::mkdir((fresh / f).c_str(), 0755), 0);
      WriteFile(fresh / "image.dat", ReadFile(dir / "a.dat"));
      const TRunResult listed = RunImgpack(fresh.Path(), {"list"});
      ASSERT_EQ(listed.exitStatus, 0) << listed.err;
      EXPECT_EQ(NamesIn(ReadFile(fresh / "image.dat")), expected);
      const TRunResult unpacked = RunImgunpack(fresh.Path());
      EXPECT_EQ(unpacked.exitStatus, 0) << unpacked.err;
      EXPECT_TRUE(unpacked.out.starts_with("Image.dat contains " + std::to_string(expected.size()) +
                                           " bitmaps."))
          << unpacked.out;
      for (std::size_t k = 0; k < expected.size(); ++k) {
        std::string written = expected[k];
        const std::string line = "\n" + std::to_string(k + 1) + "\t";
        const std::size_t at = listed.out.find(line);
        ASSERT_NE(at, std::string::npos) << listed.out;
        const std::string verdict =
            listed.out.substr(at + 1, listed.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(verdict.find("\t" + written + "\tnew\t"), std::string::npos) << verdict;
        std::replace(written.begin(), written.end(), '\\',
                     '/');  // a folder, as imgunpack writes it
        EXPECT_TRUE(Exists(fresh / written)) << written;
      }
      EXPECT_EQ(ReadFile(fresh / name), file) << name;
    };
    std::vector<std::string> withAdded = names;
    withAdded.insert(withAdded.begin() + static_cast<std::ptrdiff_t>(half), "added.bmp");
    predicted(withAdded, "added.bmp", added);
    run({"delete", "a.dat", "added.bmp"});
    same("add, then delete of its name");
    std::string first = names.front();
    std::replace(first.begin(), first.end(), '\\', '/');
    const std::string firstBmp = ReadFile(dir / ("out/" + first));
    run({"rename", "a.dat", names.front(), "renamed.bmp"});
    std::vector<std::string> renamed = names;
    renamed.front() = "renamed.bmp";
    predicted(renamed, "renamed.bmp", firstBmp);
    run({"rename", "a.dat", "renamed.bmp", names.front()});
    same("rename A B, then B A");
    run({"move", "--to", n, "a.dat", names.front()});
    std::vector<std::string> moved(names.begin() + 1, names.end());
    moved.push_back(names.front());
    predicted(moved, first, firstBmp);
    run({"move", "--to", "1", "a.dat", names.front()});
    same("move to the end and back");
    if (names.size() > 1) {
      run({"move", "--before", names.front(), "a.dat", names.back()});
      run({"move", "--after", names[names.size() - 2], "a.dat", names.back()});
      same("move before the first and back after the one before it");
    }
    WriteFile(dir / "list", "");
    for (const std::string& name : names)
      WriteFile(dir / "list", ReadFile(dir / "list") + name + "\n");
    run({"delete", "-T", "list", "a.dat"});
    EXPECT_EQ(ReadFile(dir / "a.dat"), "") << "delete of every name";
    predicted({}, "image.dat", "");
    ++laws;
  }
  ::testing::Test::RecordProperty("laws", laws);
  EXPECT_GT(laws, 60);
}

// A name several entries have: delete (and replace) takes each, and says
// so, or the one --entry N picks; rename and move take one only as --entry
// N picks it; add and rename store a name twice only with --duplicate, and
// say which entry imgunpack writes. -v says each change once written,
// --dry-run says it and writes nothing.
TEST(Imgpack, EditsOfARepeatedName) {
  const std::string a1 = PatternEntry(2, 1, "a.bmp", 1), e = PatternEntry(1, 1, "e.bmp", 2),
                    a3 = PatternEntry(3, 1, "a.bmp", 3);
  const std::string archive = a1 + e + a3;
  const std::string newA = ExpectedBmp(1, 2, tools::PatternPixels(1, 2, 9));
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string after, out, err;
  } cases[] = {
      {"delete: each",
       {"delete", "-v", "image.dat", "a.bmp"},
       0,
       e,
       "delete #1 a.bmp\ndelete #3 a.bmp\n",
       "imgpack: a.bmp: entries #1, #3 have this name; each is deleted (--entry N deletes one)\n"},
      {"delete: the one --entry picks",
       {"delete", "--entry", "3", "-v", "image.dat", "a.bmp"},
       0,
       a1 + e,
       "delete #3 a.bmp\n",
       ""},
      {"delete: --dry-run",
       {"delete", "-n", "image.dat", "a.bmp"},
       0,
       archive,
       "delete #1 a.bmp\ndelete #3 a.bmp\n",
       "imgpack: a.bmp: entries #1, #3 have this name; each is deleted (--entry N deletes one)\n"},
      {"rename: which one, not guessed",
       {"rename", "image.dat", "a.bmp", "b.bmp"},
       1,
       archive,
       "",
       "imgpack: a.bmp: entries #1, #3 have this name; --entry N renames one of them; nothing "
       "changed\n"},
      {"rename: the one --entry picks",
       {"rename", "--entry", "1", "image.dat", "a.bmp", "b.bmp"},
       0,
       PatternEntry(2, 1, "b.bmp", 1) + e + a3,
       "",
       ""},
      {"rename: to a name two have, with --duplicate",
       {"rename", "--duplicate", "-v", "image.dat", "e.bmp", "a.bmp"},
       0,
       a1 + PatternEntry(1, 1, "a.bmp", 2) + a3,
       "rename #2 e.bmp to a.bmp\n",
       "imgpack: a.bmp: entries #1, #3 have this name too; imgunpack writes the last of them, "
       "#3\n"},
      {"move: which one, not guessed",
       {"move", "--to", "1", "image.dat", "a.bmp"},
       1,
       archive,
       "",
       "imgpack: a.bmp: entries #1, #3 have this name; --entry N moves one of them; nothing "
       "changed\n"},
      {"move: the last of the name is the one imgunpack leaves",
       {"move", "--entry", "1", "--to", "3", "-v", "image.dat", "a.bmp"},
       0,
       e + a3 + a1,
       "move #1 a.bmp to #3\n",
       ""},
      {"move: beside a name two have",
       {"move", "--before", "a.bmp", "image.dat", "e.bmp"},
       1,
       archive,
       "",
       "imgpack: a.bmp: entries #1, #3 have this name; --to N moves it beside one of them; "
       "nothing changed\n"},
      {"replace: the one --entry picks",
       {"replace", "--entry", "3", "image.dat", "a.bmp"},
       0,
       a1 + e + PatternEntry(1, 2, "a.bmp", 9),
       "",
       ""},
      {"replace: --entry of another name",
       {"replace", "--entry", "2", "image.dat", "a.bmp"},
       1,
       archive,
       "",
       "imgpack: a.bmp: #2 of image.dat is e.bmp, not an entry of this name (#1, #3 are); "
       "nothing changed\n"},
      {"add: with --duplicate, at the front",
       {"add", "--duplicate", "--at", "1", "-v", "image.dat", "a.bmp"},
       0,
       PatternEntry(1, 2, "a.bmp", 9) + archive,
       "add #1 a.bmp from a.bmp\n",
       "imgpack: a.bmp: entries #2, #4 have this name too; imgunpack writes the last of them, "
       "#4\n"},
      {"add: --dry-run",
       {"add", "--duplicate", "-n", "--after", "e.bmp", "image.dat", "a.bmp"},
       0,
       archive,
       "add #3 a.bmp from a.bmp\n",
       "imgpack: a.bmp: entries #1, #4 have this name too; imgunpack writes the last of them, "
       "#4\n"},
      {"add: beside a name two have",
       {"add", "--duplicate", "--after", "a.bmp", "image.dat", "a.bmp"},
       1,
       archive,
       "",
       "imgpack: a.bmp: entries #1, #3 have this name; --at N puts them beside one of them; "
       "nothing changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    WriteFile(dir / "image.dat", archive);
    WriteFile(dir / "a.bmp", newA);
    const TRunResult r = RunImgpack(dir.Path(), c.args);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(dir / "image.dat"), c.after);
    EXPECT_EQ(ListFolder(dir.Path()), (std::vector<std::string>{"a.bmp", "image.dat"}));
  }
}

// On any failure the old archive is left as it was and no temporary file
// stays behind.
TEST(Imgpack, AFailureLeavesTheArchiveAsItWas) {
  const std::string archive = PatternEntry(2, 2, "a.bmp") + PatternEntry(2, 2, "b.bmp");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"not a BMP", {"replace", "image.dat", "b.bmp"}, "imgpack: b.bmp: not a BMP file\n"},
      {"RLE",
       {"replace", "image.dat", "a.bmp"},
       "imgpack: a.bmp: 8-bit BMP with RLE compression is not supported (save it as an "
       "uncompressed BMP, 16, 24 or 32 bits a pixel)\n"},
      {"no such entry",
       {"replace", "image.dat", "c.bmp"},
       "imgpack: c.bmp: no entry of this name in image.dat\n"},
      {"a name imgunpack refuses",
       {"create", "image.dat", "../a.bmp"},
       "imgpack: ../a.bmp: Names may not have a .. component\n"},
      {"an empty name", {"create", "image.dat", ""}, "imgpack: : An empty name names no file\n"},
      {"a missing file",
       {"create", "image.dat", "gone.bmp"},
       "imgpack: gone.bmp: No such file or directory\n"},
      {"add: a name an entry has",
       {"add", "image.dat", "b.bmp"},
       "imgpack: b.bmp: #2 has this name in image.dat; nothing changed (--duplicate adds it all "
       "the same: imgunpack writes the last entry of a name)\n"},
      {"add: two files of one name",
       {"add", "image.dat", "c.bmp", "c.bmp"},
       "imgpack: c.bmp: #3 has this name in image.dat; nothing changed (--duplicate adds it all "
       "the same: imgunpack writes the last entry of a name)\n"},
      {"add: not a BMP",
       {"add", "--duplicate", "image.dat", "b.bmp"},
       "imgpack: b.bmp: not a BMP file\n"},
      {"add: a missing file",
       {"add", "image.dat", "gone.bmp"},
       "imgpack: gone.bmp: No such file or directory\n"},
      {"add: a name imgunpack refuses",
       {"add", "image.dat", "up/a.bmp", "../a.bmp"},
       "imgpack: ../a.bmp: Names may not have a .. component\n"},
      {"add: past the end",
       {"add", "--at", "4", "image.dat", "c.bmp"},
       "imgpack: image.dat: --at 4: there are 3 places for it, 1 to 3; nothing changed\n"},
      {"add: past the end by 2^64",
       {"add", "--at", "18446744073709551617", "image.dat", "c.bmp"},
       "imgpack: image.dat: --at 18446744073709551617: there are 3 places for it, 1 to 3; "
       "nothing changed\n"},
      {"add: beside no entry",
       {"add", "--after", "x.bmp", "image.dat", "c.bmp"},
       "imgpack: x.bmp: no entry of this name in image.dat\n"},
      {"delete: one NAME of two no entry's",
       {"delete", "image.dat", "a.bmp", "./b.bmp"},
       "imgpack: ./b.bmp: no entry of this name in image.dat (did you mean 'b.bmp'?)\n"},
      {"delete: --entry of another name",
       {"delete", "--entry", "2", "image.dat", "a.bmp"},
       "imgpack: a.bmp: #2 of image.dat is b.bmp, not an entry of this name (#1 is); nothing "
       "changed\n"},
      {"delete: --entry past the end",
       {"delete", "--entry", "3", "image.dat", "a.bmp"},
       "imgpack: image.dat: --entry 3: it has 2 entries; nothing changed\n"},
      {"delete: --entry past the end by 2^32",
       {"delete", "--entry", "4294967299", "image.dat", "a.bmp"},
       "imgpack: image.dat: --entry 4294967299: it has 2 entries; nothing changed\n"},
      {"rename: to a name another entry has",
       {"rename", "image.dat", "a.bmp", "b.bmp"},
       "imgpack: b.bmp: #2 has this name in image.dat; nothing changed (--duplicate renames it "
       "all the same: imgunpack writes the last entry of a name)\n"},
      {"rename: to a name imgunpack refuses",
       {"rename", "image.dat", "a.bmp", "up/../a.bmp"},
       "imgpack: up/../a.bmp: Names may not have a .. component\n"},
      {"rename: to its own name",
       {"rename", "image.dat", "a.bmp", "a.bmp"},
       "imgpack: a.bmp: it is the name of #1 already; nothing changed\n"},
      {"rename: no entry",
       {"rename", "image.dat", "c.bmp", "d.bmp"},
       "imgpack: c.bmp: no entry of this name in image.dat\n"},
      {"move: past the end",
       {"move", "--to", "3", "image.dat", "a.bmp"},
       "imgpack: image.dat: --to 3: there are 2 places for it, 1 to 2; nothing changed\n"},
      {"move: past the end by 2^31",
       {"move", "--to", "2147483650", "image.dat", "a.bmp"},
       "imgpack: image.dat: --to 2147483650: there are 2 places for it, 1 to 2; nothing "
       "changed\n"},
      {"move: beside itself",
       {"move", "--after", "a.bmp", "image.dat", "a.bmp"},
       "imgpack: a.bmp: it is the entry moved; nothing changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    WriteFile(dir / "image.dat", archive);
    WriteFile(dir / "b.bmp", "not a picture");
    // An 8-bit RLE file's headers.
    std::string rle = std::string("BM") + std::string(8, '\0') + std::string("\x36\x04\0\0", 4) +
                      std::string("\x28\0\0\0\x02\0\0\0\x02\0\0\0\x01\0\x08\0\x01\0\0\0", 20) +
                      std::string(1024 + 20, '\0');
    WriteFile(dir / "a.bmp", rle);
    ASSERT_EQ(::symlink("..", (dir / "up").c_str()), 0);
    ASSERT_EQ(::symlink("b.bmp", (dir / "l.bmp").c_str()), 0);
    const std::vector<std::string> before = ListFolder(dir.Path());
    const TRunResult r = RunImgpack(dir.Path(), c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, c.says);
    EXPECT_EQ(ReadFile(dir / "image.dat"), archive);
    EXPECT_EQ(ListFolder(dir.Path()), before);
  }
}

}  // namespace
}  // namespace imgunpack::testing

namespace imgunpack::testing {
namespace {

// A file system that fills up under the new archive: the old one stays, and
// so does nothing else. A small tmpfs of our own, which takes root to mount;
// replace and each edit, whose new archive is over half of it.
TEST(Imgpack, AFullFileSystemLeavesTheArchiveAsItWas) {
  if (!IsRoot()) GTEST_SKIP() << "mounting a small file system takes root";
  TTempDir dir;
  // A 16-bit BMP of 300 x 300, 180 KB: with the old archive and the new one
  // beside it, more than the file system holds.
  WriteFile(dir / "image.dat", PatternEntry(300, 300, "big.bmp"));
  ASSERT_EQ(RunImgunpack(dir.Path()).exitStatus, 0);
  const std::string small = PatternEntry(2, 2, "big.bmp");
  const std::string large = PatternEntry(300, 300, "big.bmp") + PatternEntry(2, 2, "s.bmp");
  const struct {
    std::string archive;
    std::vector<std::string> args;
  } cases[] = {
      {small, {"replace", "image.dat", "big.bmp"}},
      {small, {"add", "--duplicate", "image.dat", "big.bmp"}},
      {large, {"delete", "image.dat", "s.bmp"}},
      {large, {"rename", "image.dat", "s.bmp", "t.bmp"}},
      {large, {"move", "--to", "1", "image.dat", "s.bmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string mounted = dir / "small";
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=256k"), 0)
        << std::strerror(errno);
    WriteFile(mounted + "/image.dat", c.archive);
    if (c.archive == small) WriteFile(mounted + "/big.bmp", ReadFile(dir / "big.bmp"));
    const std::vector<std::string> before = ListFolder(mounted);
    const TRunResult r = RunImgpack(mounted, c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "imgpack: image.dat: No space left on device\n");
    EXPECT_EQ(ReadFile(mounted + "/image.dat"), c.archive);
    EXPECT_EQ(ListFolder(mounted), before);
    EXPECT_EQ(::umount(mounted.c_str()), 0);
    ASSERT_EQ(::rmdir(mounted.c_str()), 0);
  }
}

}  // namespace
}  // namespace imgunpack::testing

namespace imgunpack::testing {
namespace {

// An archive that cannot be opened is told in the host's words for the error
// the open met: a name too long and a name through a file share one I/O
// code, and read apart.
TEST(Imgpack, AnArchiveThatCannotBeOpenedIsToldInTheHostsWords) {
  TTempDir dir;
  WriteFile(dir / "file", "x");
  const std::string tooLong(300, 'a');
  const struct {
    std::string archive;
    const char* words;
  } cases[] = {
      {tooLong, "File name too long"},
      {"file/image.dat", "Not a directory"},
  };
  for (const auto& c : cases) {
    const TRunResult r = RunImgpack(dir.Path(), {"list", c.archive});
    EXPECT_EQ(r.exitStatus, 1) << c.words;
    EXPECT_EQ(r.err, "imgpack: " + c.archive + ": cannot be opened: " + c.words + "\n");
  }
}

// A new file on a read-only file system is refused in the host's words for
// that, not those of a permission: a tmpfs of our own mounted read-only,
// which takes root.
TEST(Imgpack, ListTellsAReadOnlyFileSystemInItsOwnWords) {
  if (!IsRoot()) GTEST_SKIP() << "mounting a file system takes root";
  TTempDir dir;
  const std::string ro = dir / "ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  WriteFile(ro + "/image.dat", PatternEntry(2, 1, "new.bmp"));
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const TRunResult r = RunImgpack(ro, {"list"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::vector<std::string> lines = ListedLines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_EQ(lines[0], "1\t0\t2x1\t4\tnew.bmp\trefused: Read-only file system\tok");
  EXPECT_EQ(::umount(ro.c_str()), 0);
}

}  // namespace
}  // namespace imgunpack::testing
