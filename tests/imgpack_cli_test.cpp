// imgpack's option parser in-process: each spelling of an option, operands
// among options, "--", and each usage error.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/cli.h"

namespace imgunpack::pack {
namespace {

constexpr unsigned kAll = kList | kExtract | kSheet | kCreate | kReplace;

// The parsed line as one comparable text.
std::string Shown(const TArguments& a) {
  std::string s;
  const auto flag = [&s](const char* name, bool on) {
    if (on) s += std::string(name) + " ";
  };
  flag("json", a.json), flag("folders", a.folders), flag("null", a.null), flag("force", a.force);
  flag("mkdir", a.mkdir), flag("keep-old", a.keepOld), flag("O", a.toStandardOutput);
  const auto value = [&s](const char* name, const std::optional<std::string>& v) {
    if (v) s += std::string(name) + "=" + *v + " ";
  };
  value("C", a.directory), value("like", a.like), value("T", a.filesFrom), value("o", a.output);
  for (const std::string& operand : a.operands) s += "[" + operand + "]";
  return s;
}

TEST(ImgpackCli, EachSpellingOfAnOption) {
  const struct {
    std::vector<std::string> args;
    std::string parsed;  // empty: a usage error
  } cases[] = {
      {{"-CDIR", "x"}, "C=DIR [x]"},
      {{"-C", "DIR", "x"}, "C=DIR [x]"},
      {{"--like=OLD", "a"}, "like=OLD [a]"},
      {{"--like", "OLD"}, "like=OLD "},
      {{"a", "--force", "b"}, "force [a][b]"},
      {{"-T", "names", "--null"}, "null T=names "},
      {{"--files-from=names"}, "T=names "},
      {{"-Tnames"}, "T=names "},
      {{"--", "-x", "--force"}, "[-x][--force]"},
      {{"-", "x"}, "[-][x]"},
      {{"-O", "--mkdir", "--keep-old"}, "mkdir keep-old O "},
      {{"-o", "page.html"}, "o=page.html "},
      {{"--json", "--folders"}, "json folders "},
      {{"--json=yes"}, ""},
      {{"-Ox"}, ""},
      {{"--C", "x"}, ""},
      {{"--bogus"}, ""},
      {{"-C"}, ""},
      {{"--like"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::optional<TArguments> parsed = Parse(c.args, kAll);
    EXPECT_EQ(parsed.has_value(), !c.parsed.empty());
    if (parsed) {
      EXPECT_EQ(Shown(*parsed), c.parsed);
    }
  }
}

TEST(ImgpackCli, OnlyTheCommandsOwnOptionsAreTaken) {
  EXPECT_FALSE(Parse({"--like", "x"}, kList).has_value());
  EXPECT_FALSE(Parse({"-O"}, kSheet).has_value());
  EXPECT_TRUE(Parse({"-o", "x"}, kSheet).has_value());
  EXPECT_TRUE(Parse({"--null", "--folders"}, kList).has_value());
  EXPECT_FALSE(Parse({"--force"}, kExtract).has_value());
}

// The usage lines and --help, made from the table of options, read as the
// README and the man page show them.
TEST(ImgpackCli, TheUsageAndHelpComeFromTheTable) {
  EXPECT_EQ(Usage(),
            "usage: imgpack list [--json | --folders [--null]] [ARCHIVE]\n"
            "       imgpack extract [-C DIR] [--mkdir] [--keep-old] [-O] [-T FILE [--null]] "
            "[ARCHIVE [NAME...]]\n"
            "       imgpack sheet [-o FILE] [ARCHIVE]\n"
            "       imgpack create [-C DIR] [--like OLD] [--force] [-T FILE [--null]] ARCHIVE "
            "[NAME...]\n"
            "       imgpack replace [-C DIR] [--force] [-T FILE [--null]] ARCHIVE [NAME...]\n"
            "       imgpack --help | --version\n");
  const std::string help = Help();
  for (const char* line : {
           "\n  list      one line per entry: number, offset, size, pixel bytes, name,\n"
           "            what imgunpack would do with it here, and whether Windows\n",
           "\n  replace   ARCHIVE with the entries of each NAME replaced from its file\n",
           "\n  help      a command's usage and options: imgpack help COMMAND, or\n"
           "            imgpack COMMAND --help\n\n",
           "\n  --json      list: the same facts as JSON\n",
           "\n  -C DIR      read the BMP files from DIR; extract: write beneath DIR\n",
           "\n  --keep-old  extract: leave existing files alone (and name them)\n",
           "\n  -T FILE, --files-from=FILE  more names, one a line (- for standard input)\n",
           "\n  --force     replace what imgpack would refuse to: a file that is not an\n"
           "              archive, an archive with other names or marked read-only\n",
       }) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\nin:\n" << help;
  }
}

}  // namespace
}  // namespace imgunpack::pack
