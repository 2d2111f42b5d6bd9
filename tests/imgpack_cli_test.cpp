// imgpack's option parser in-process: each spelling of an option, operands
// among options, "--", and each usage error; the usage lines against the man
// page; and the -T list read through the fault seam.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/cli.h"
#include "imgpack/output.h"
#include "tests/support/e2e_support.h"
#include "tests/support/fault_seam.h"

namespace imgunpack::pack {
namespace {

constexpr unsigned kAll = kList | kExtract | kSheet | kCreate | kReplace;

// The parsed line as one comparable text.
std::string Shown(const TArguments& a) {
  std::string s;
  const auto flag = [&s](const char* name, bool on) {
    if (on) s += std::string(name) + " ";
  };
  flag("json", a.json), flag("folders", a.folders), flag("names", a.names), flag("null", a.null),
      flag("force", a.force);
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
  EXPECT_EQ(
      Usage(),
      "usage: imgpack list [--json | --folders [--null] | --names] [ARCHIVE]\n"
      "       imgpack extract [-C DIR] [--mkdir] [--keep-old] [--png [--png-level LEVEL]] [-O] "
      "[-j N] [-v] [-T FILE [--null]] [ARCHIVE [NAME...]]\n"
      "       imgpack sheet [--png-level LEVEL] [-o FILE] [-j N] [ARCHIVE]\n"
      "       imgpack create [-C DIR] [--like OLD] [--force] [-T FILE [--null]] ARCHIVE "
      "[NAME...]\n"
      "       imgpack replace [-C DIR] [--entry N] [--force] [-v] [-T FILE [--null]] ARCHIVE "
      "[NAME...]\n"
      "       imgpack add [-C DIR] [--at N | --before NAME | --after NAME] [--duplicate] "
      "[--force] [-v] [-n] [-T FILE [--null]] ARCHIVE [FILE...]\n"
      "       imgpack delete [--entry N] [--force] [-v] [-n] [-T FILE [--null]] ARCHIVE "
      "[NAME...]\n"
      "       imgpack rename [--entry N] [--duplicate] [--force] [-v] [-n] ARCHIVE OLD NEW\n"
      "       imgpack move [--to N | --before NAME | --after NAME] [--entry N] [--force] [-v] "
      "[-n] ARCHIVE NAME\n"
      "       imgpack --help | --version\n");
  const std::string help = Help();
  for (const char* line : {
           "\n  list      one line per entry: number, offset, size, pixel bytes, name,\n"
           "            what imgunpack would do with it here, and whether Windows\n",
           "\n  replace   ARCHIVE with the entries of each NAME replaced from its file\n",
           "\n  rename    ARCHIVE with the entry OLD stored as NEW\n",
           "\n  -n, --dry-run  say each change an edit would make, and write nothing\n",
           "\n  help      a command's usage and options: imgpack help COMMAND, or\n"
           "            imgpack COMMAND --help\n\n",
           "\n  --json      list: the same facts as JSON\n",
           "\n  -C DIR      read the BMP files from DIR; extract: write beneath DIR\n",
           "\n  --keep-old  extract: leave existing files alone (and name them), but\n"
           "              write again one cut short\n",
           "\n  -j N, --jobs=N  extract, sheet: N workers at once, at most 16 (default: sheet,\n"
           "              one for each processor; extract, 4 where the images\n"
           "              average under 64 KiB, else one for each processor, 4\n"
           "              to 8; one for one entry or -O); the outcome of -j 1\n"
           "              but where memory or the disk runs out\n",
           "\n  -T FILE, --files-from=FILE  more names, one a line (- for standard input)\n",
           "\n  --force     replace what imgpack would refuse to: a file that is not an\n"
           "              archive, an archive with other names or marked read-only\n",
       }) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\nin:\n" << help;
  }
}

// What the shell completions ask: every command, then help; and a
// command's options, each with every spelling, what its value is and the
// other choices it excludes, as the table has them.
TEST(ImgpackCli, TheCompletionsQueriesComeFromTheTable) {
  std::vector<std::string> commands;
  std::istringstream list(CommandList());
  for (std::string line; std::getline(list, line);)
    commands.push_back(line.substr(0, line.find('\t')));
  EXPECT_EQ(commands, (std::vector<std::string>{"list", "extract", "sheet", "create", "replace",
                                                "add", "delete", "rename", "move", "help"}));
  EXPECT_NE(CommandList().find("\nsheet\tone HTML page of ARCHIVE: a thumbnail of every entry, its "
                               "name, size and verdicts (default ARCHIVE.html)\n"),
            std::string::npos);
  EXPECT_EQ(OptionList(nullptr),
            "--help\t-\t-\twhat imgpack does, its commands and options\n"
            "--version\t-\t-\tthe version\n");
  EXPECT_EQ(OptionList(FindCommand("list")),
            "--help\t-\t-\tthe command's usage and options\n"
            "--json\t-\t--folders --names\tlist: the same facts as JSON\n"
            "--folders\t-\t--json --names\tlist: only the folders imgunpack needs, one a line\n"
            "--names\t-\t--json --folders\tlist: only the entries' names, one a line, as stored\n"
            "--null\t-\t-\tnames in FILE, and folders or names listed, end in a 0 byte\n");
  const std::string extract = OptionList(FindCommand("extract"));
  for (const char* line : {
           "\n-C\tfolder\t-\tread the BMP files from DIR; extract: write beneath DIR\n",
           "\n-j --jobs\tnumber\t-\textract, sheet: N workers at once, at most 16 (default: "
           "sheet, one for each processor; extract, 4 where the images average under 64 KiB, else "
           "one for each processor, 4 to 8; one for one entry or -O); the outcome of -j 1 but "
           "where memory or the disk runs out\n",
           "\n-T --files-from\tfile\t-\tmore names, one a line (- for standard input)\n",
           "\n-O\t-\t-\textract: the one entry NAME to standard output\n",
           "\n--png-level\tfast|balanced|small\t-\textract --png, sheet: fast, balanced or "
           "small, how hard the PNG files are compressed (default: extract balanced, sheet fast)\n",
       }) {
    EXPECT_NE(extract.find(line), std::string::npos) << line << "\nin:\n" << extract;
  }
  // Where add and move put an entry: one choice of three, each naming the
  // other two, though move has --to where add has --at.
  const std::string add = OptionList(FindCommand("add"));
  const std::string move = OptionList(FindCommand("move"));
  for (const auto& [list, line] : std::vector<std::pair<std::string, std::string>>{
           {add, "\n--at\tnumber\t--before --after\t"},
           {add, "\n--before\tfile\t--at --after\t"},
           {move, "\n--to\tnumber\t--before --after\t"},
           {move, "\n--after\tfile\t--to --before\t"},
       }) {
    EXPECT_NE(list.find(line), std::string::npos) << line << "\nin:\n" << list;
  }
  // Each command's options, as its --help gives them.
  for (const TCommand& command : kCommands) {
    SCOPED_TRACE(command.name);
    std::set<std::string> listed, helped = {"--help"};
    std::istringstream options(OptionList(&command));
    for (std::string line; std::getline(options, line);) {
      std::istringstream spellings(line.substr(0, line.find('\t')));
      for (std::string s; spellings >> s;) listed.insert(s);
    }
    std::istringstream help(CommandHelp(command));
    for (std::string line; std::getline(help, line);) {
      if (!line.starts_with("  -")) continue;
      std::istringstream names(line.substr(2, line.find("  ", 2) - 2));
      for (std::string s; std::getline(names >> std::ws, s, ',');) {
        helped.insert(s.substr(0, s.find_first_of(" =")));
      }
    }
    EXPECT_EQ(listed, helped);
  }
}

// One line of roff as man shows it: a line of .B or .I joins its words with
// spaces, one of .RB, .RI, .IR, .BI or .BR joins them with none.
std::string ManShown(const std::string& line) {
  // A line of text, not a macro, is as it stands.
  const std::string macro = line.starts_with('.') ? line.substr(0, line.find(' ')) : "";
  const bool alternating = macro.size() == 3;
  std::vector<std::string> words;
  if (macro.empty()) words.push_back(line);
  for (std::size_t at = macro.empty() ? line.size() : macro.size(); at < line.size();) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at == line.size()) break;
    const bool quoted = line[at] == '"';
    const std::size_t stop = quoted ? line.find('"', at + 1) : line.find(' ', at);
    words.push_back(
        line.substr(at + (quoted ? 1 : 0),
                    (stop == std::string::npos ? line.size() : stop) - at - (quoted ? 1 : 0)));
    at = stop == std::string::npos ? line.size() : stop + (quoted ? 1 : 0);
  }
  std::string text;
  for (const std::string& w : words) text += (alternating || text.empty() ? "" : " ") + w;
  for (std::size_t k; (k = text.find("\\-")) != std::string::npos;) text.replace(k, 2, "-");
  return text;
}

// The man page's synopsis, read from its roff as man shows it: lines join
// with a space and .br ends a usage line.
std::vector<std::string> ManSynopsis(const std::string& roff) {
  std::vector<std::string> lines(1);
  const std::size_t begin = roff.find(".SH SYNOPSIS\n");
  const std::size_t end = roff.find(".SH ", begin + 1);
  std::istringstream in(roff.substr(begin, end - begin));
  std::string line;
  std::getline(in, line);  // .SH SYNOPSIS
  while (std::getline(in, line)) {
    if (line == ".br") {
      lines.emplace_back();
      continue;
    }
    const std::string text = ManShown(line);
    std::string& usage = lines.back();
    usage += (usage.empty() ? "" : " ") + text;
  }
  return lines;
}

// The man page's synopsis says what the usage lines say, line for line.
TEST(ImgpackCli, TheManPageShowsTheUsageLines) {
  std::ifstream file(IMGUNPACK_SOURCE_DIR "/doc/imgpack.1");
  std::stringstream roff;
  roff << file.rdbuf();
  std::vector<std::string> usage;
  std::istringstream lines(Usage());
  for (std::string line; std::getline(lines, line);) {
    usage.push_back(line.substr(line.find("imgpack ")));
  }
  std::vector<std::string> man = ManSynopsis(roff.str());
  ASSERT_GE(man.size(), usage.size());
  man.resize(usage.size());  // after them: imgpack help and COMMAND --help
  EXPECT_EQ(man, usage);
}

// The README's synopsis under "Everyday use" says what the usage lines say:
// a line for each command, in the table's order, whose text before its
// description (after a gap of two spaces or more) is that command's usage
// line. The usage's last line, imgpack --help | --version, is not in it.
TEST(ImgpackCli, TheReadmeShowsTheUsageLines) {
  std::ifstream file(IMGUNPACK_SOURCE_DIR "/README.md");
  std::string line;
  while (std::getline(file, line) && line != "## Everyday use") {
  }
  while (std::getline(file, line) && !line.starts_with("```")) {
  }
  std::vector<std::string> readme;
  while (std::getline(file, line) && !line.starts_with("```")) {
    readme.push_back(line.substr(0, line.find("  ")));
  }
  std::vector<std::string> usage;
  std::istringstream lines(Usage());
  while (std::getline(lines, line)) usage.push_back(line.substr(line.find("imgpack ")));
  ASSERT_FALSE(usage.empty());
  usage.pop_back();
  EXPECT_EQ(readme, usage);
}

// --help and the man page tell of the same commands and options: each of
// the table's has its entry in the man page (the first line after a .TP),
// and the man page has no entry the table lacks.
TEST(ImgpackCli, TheManPageTellsOfEveryCommandAndOption) {
  std::ifstream file(IMGUNPACK_SOURCE_DIR "/doc/imgpack.1");
  std::set<std::string> entries;
  for (std::string line; std::getline(file, line);) {
    if (line == ".TP" && std::getline(file, line)) entries.insert(ManShown(line));
  }
  std::set<std::string> expected;
  for (const TCommand& command : kCommands) expected.insert(command.name);
  for (const TOption& option : kOptions) {
    const std::string value = option.value != nullptr ? option.value : "";
    std::string spelt = option.letter != 0 ? std::string("-") + option.letter : "";
    if (option.letter != 0 && !value.empty()) spelt += " " + value;
    if (option.name != nullptr) {
      spelt += (spelt.empty() ? "--" : ", --") + std::string(option.name);
      if (!value.empty()) spelt += (option.letter != 0 ? "=" : " ") + value;
    }
    expected.insert(spelt);
  }
  EXPECT_EQ(entries, expected);
}

// A command run as imgpack runs it, in a child with `work` its working
// directory, standard input from `input` (none: left as it is) and its
// standard error in the file `err`, with `fault` installed: its status.
int RunCommandWithFault(const std::string& work, const std::vector<std::string>& args,
                        const std::string& input, const std::string& err,
                        const testing::TFault& fault, bool& fired) {
  int tell[2];
  EXPECT_EQ(::pipe(tell), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(tell[0]);
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nullFd = ::open("/dev/null", O_WRONLY);
    if (errFd < 0 || nullFd < 0) ::_exit(126);
    ::dup2(errFd, 2);
    ::dup2(nullFd, 1);
    if (!input.empty()) {
      const int inFd = ::open(input.c_str(), O_RDONLY);
      if (inFd < 0) ::_exit(126);
      ::dup2(inFd, 0);
    }
    const TCommand* command = FindCommand(args[0]);
    if (command == nullptr) ::_exit(125);
    NoteCommand(command->name);
    const auto parsed = Parse(std::vector<std::string>(args.begin() + 1, args.end()), command->bit);
    if (!parsed) ::_exit(125);
    testing::TFaultSeam seam(fault);
    testing::TFaultSeam::TellFiredTo(tell[1]);
    ::_exit(command->run(*parsed));
  }
  ::close(tell[1]);
  char byte = 0;
  fired = ::read(tell[0], &byte, 1) == 1;
  ::close(tell[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A -T list whose read fails part of the way through (its second block) is
// reported with the host's words, status 1, before anything is written: no
// entry extracted, no archive created, the archive not replaced. From a
// file and from standard input alike; an interrupted read resumes, and with
// nothing failing each command does write.
TEST(ImgpackCli, AListWhoseReadFailsMidwayWritesNothing) {
  using testing::TFault;
  using testing::TSyscall;
  const std::string archive =
      tools::PatternEntry(1, 1, "a.bmp", 3) + tools::PatternEntry(1, 1, "b.bmp", 4);
  // More than one block: the names at either end of it, empty lines between.
  const std::string list = "a.bmp\n" + std::string(200'000, '\n') + "b.bmp\n";
  const struct {
    const char* what;
    TFault fault;
    int status;
    const char* err;  // after "imgpack: LIST: "
  } faults[] = {
      {"the second read fails", {TSyscall::read, 2, EIO}, 1, "cannot be read: Input/output error"},
      {"the first read fails", {TSyscall::read, 1, EISDIR}, 1, "cannot be read: Is a directory"},
      {"an interrupted read resumes", {TSyscall::read, 2, EINTR}, 0, nullptr},
      {"nothing fails", {TSyscall::read, 1000, EIO}, 0, nullptr},
  };
  const struct {
    std::vector<std::string> args;     // "LIST" stands for the list
    std::vector<std::string> written;  // the files once the command has written
  } commands[] = {
      // On one thread: the child of a fork starts none under ThreadSanitizer.
      {{"extract", "-j", "1", "-T", "LIST", "image.dat"},
       {"a.bmp", "b.bmp", "files", "image.dat", "list"}},
      {{"create", "-C", "files", "-T", "LIST", "new.dat"},
       {"files", "image.dat", "list", "new.dat"}},
      {{"replace", "-C", "files", "-T", "LIST", "image.dat"}, {"files", "image.dat", "list"}},
  };
  const std::vector<std::string> before = {"files", "image.dat", "list"};
  for (const auto& f : faults) {
    for (const auto& c : commands) {
      for (const bool standardInput : {false, true}) {
        SCOPED_TRACE(std::string(f.what) + ", " + c.args[0] + (standardInput ? ", -T -" : ""));
        testing::TTempDir dir, streams;
        testing::WriteFile(dir / "image.dat", archive);
        testing::WriteFile(dir / "list", list);
        ASSERT_EQ(::mkdir((dir / "files").c_str(), 0755), 0);
        const std::string bmp = testing::ExpectedBmp(1, 1, {0x1234});
        testing::WriteFile(dir / "files/a.bmp", bmp);
        testing::WriteFile(dir / "files/b.bmp", bmp);
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
          if (arg == "LIST") arg = standardInput ? "-" : "list";
        }
        bool fired = false;
        const int status = RunCommandWithFault(dir.Path(), args, standardInput ? dir / "list" : "",
                                               streams / "err", f.fault, fired);
        EXPECT_EQ(fired, f.fault.nth != 1000);
        EXPECT_EQ(status, f.status);
        const std::string err = testing::ReadFile(streams / "err");
        if (f.err == nullptr) {
          EXPECT_EQ(err, "");
          EXPECT_EQ(testing::ListFolder(dir.Path()), c.written);
          if (c.args[0] == "replace") {
            EXPECT_NE(testing::ReadFile(dir / "image.dat"), archive);
          }
          continue;
        }
        EXPECT_EQ(err,
                  "imgpack: " + std::string(standardInput ? "-" : "list") + ": " + f.err + "\n");
        EXPECT_EQ(testing::ListFolder(dir.Path()), before) << "nothing written";
        EXPECT_EQ(testing::ReadFile(dir / "image.dat"), archive);
        EXPECT_EQ(testing::ListFolder(dir / "files"), (std::vector<std::string>{"a.bmp", "b.bmp"}));
      }
    }
  }
}

}  // namespace
}  // namespace imgunpack::pack

namespace imgunpack::pack {
namespace {

// Every system call of replace and of each edit made to fail in turn, each
// call of each kind in the table of calls, with EIO and with ENOSPC: the
// run either fails (status 1) and leaves the archive and its folder as they
// were, or gets past the call (one whose failure costs nothing) and writes
// the whole new archive. Never a torn archive, never a file left beside it.
TEST(ImgpackCli, EveryFailingCallOfARewriteLeavesTheOldArchiveOrTheNew) {
  using testing::TFault;
  using testing::TSyscall;
  const std::string archive = tools::PatternEntry(3, 2, "a.bmp", 1) +
                              tools::PatternEntry(2, 2, "b.bmp", 2) +
                              tools::PatternEntry(4, 3, "c.bmp", 3);
  const struct {
    std::vector<std::string> args;
    std::string after;
  } commands[] = {
      {{"replace", "image.dat", "b.bmp"},
       tools::PatternEntry(3, 2, "a.bmp", 1) + tools::PatternEntry(2, 2, "b.bmp", 9) +
           tools::PatternEntry(4, 3, "c.bmp", 3)},
      {{"add", "--at", "2", "image.dat", "n.bmp"},
       tools::PatternEntry(3, 2, "a.bmp", 1) + tools::PatternEntry(1, 2, "n.bmp", 8) +
           tools::PatternEntry(2, 2, "b.bmp", 2) + tools::PatternEntry(4, 3, "c.bmp", 3)},
      {{"delete", "image.dat", "b.bmp"},
       tools::PatternEntry(3, 2, "a.bmp", 1) + tools::PatternEntry(4, 3, "c.bmp", 3)},
      {{"rename", "image.dat", "b.bmp", "z.bmp"},
       tools::PatternEntry(3, 2, "a.bmp", 1) + tools::PatternEntry(2, 2, "z.bmp", 2) +
           tools::PatternEntry(4, 3, "c.bmp", 3)},
      {{"move", "--to", "1", "image.dat", "c.bmp"},
       tools::PatternEntry(4, 3, "c.bmp", 3) + tools::PatternEntry(3, 2, "a.bmp", 1) +
           tools::PatternEntry(2, 2, "b.bmp", 2)},
  };
  const std::vector<std::string> files = {"b.bmp", "image.dat", "n.bmp"};
  int runs = 0, failed = 0;
  for (const auto& command : commands) {
    for (int call = 0; call < static_cast<int>(TSyscall::kCount); ++call) {
      for (const int error : {EIO, ENOSPC}) {
        // The n-th call of the kind, from the first, until a run makes fewer.
        for (int nth = 1;; ++nth) {
          SCOPED_TRACE(command.args[0] + ", call " + std::to_string(call) + " #" +
                       std::to_string(nth) + ", errno " + std::to_string(error));
          testing::TTempDir dir, streams;
          testing::WriteFile(dir / "image.dat", archive);
          testing::WriteFile(dir / "b.bmp",
                             testing::ExpectedBmp(2, 2, tools::PatternPixels(2, 2, 9)));
          testing::WriteFile(dir / "n.bmp",
                             testing::ExpectedBmp(1, 2, tools::PatternPixels(1, 2, 8)));
          bool fired = false;
          const int status = RunCommandWithFault(dir.Path(), command.args, "", streams / "err",
                                                 {static_cast<TSyscall>(call), nth, error}, fired);
          const std::string now = testing::ReadFile(dir / "image.dat");
          if (!fired) {
            EXPECT_EQ(status, 0) << testing::ReadFile(streams / "err");
            EXPECT_EQ(now, command.after);
            break;
          }
          ++runs;
          if (status == 0) {
            EXPECT_EQ(now, command.after);
          } else {
            ++failed;
            EXPECT_EQ(status, 1) << testing::ReadFile(streams / "err");
            EXPECT_EQ(now, archive) << "the archive was changed";
            EXPECT_NE(testing::ReadFile(streams / "err"), "") << "a failure says why";
          }
          EXPECT_EQ(testing::ListFolder(dir.Path()), files);
          ASSERT_LT(nth, 1000) << "a run that never ends its calls of this kind";
        }
      }
    }
  }
  EXPECT_GT(failed, 100);
  ::testing::Test::RecordProperty("runs", runs);
  ::testing::Test::RecordProperty("failed", failed);
}

}  // namespace
}  // namespace imgunpack::pack
