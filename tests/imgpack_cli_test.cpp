// imgpack's option parser in-process: each spelling of an option, operands
// among options, "--", and each usage error.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/cli.h"

namespace imgunpack::pack {
namespace {

const std::set<std::string> kAll = {"json", "folders", "null", "force", "mkdir",     "keep-old",
                                    "O",    "C",       "like", "o",     "files-from"};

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
  EXPECT_FALSE(Parse({"--like", "x"}, {"json", "folders", "null"}).has_value());
  EXPECT_FALSE(Parse({"-O"}, {"o"}).has_value());
  EXPECT_TRUE(Parse({"-o", "x"}, {"o"}).has_value());
}

}  // namespace
}  // namespace imgunpack::pack
