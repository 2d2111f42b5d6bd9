// imgpack: what an image archive holds, its images out and back in.
//
//   imgpack list [--json | --folders [--null]] [ARCHIVE]
//   imgpack extract [-C DIR] [--mkdir] [--keep-old] [-O] [-T FILE [--null]] [ARCHIVE [NAME...]]
//   imgpack sheet [-o FILE] [ARCHIVE]
//   imgpack create [-C DIR] [--like OLD] [--force] [-T FILE [--null]] ARCHIVE [NAME...]
//   imgpack replace [-C DIR] [--force] [-T FILE [--null]] ARCHIVE [NAME...]
//   imgpack --help | --version
//
// Options and operands may come in any order, as in the usage lines (and as
// GNU's getopt permutes them); "--" ends the options, so a name that starts
// with "-" is given after it. A short option's value may be attached (-CDIR)
// or follow (-C DIR), a long option's likewise (--like=OLD, --like OLD).
// Exit status 0 when it did what was asked, 1 on a failure (a line on
// standard error naming the file and the reason), 2 on a usage error.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "imgpack/cli.h"
#include "imgpack/commands.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

constexpr const char* kHelp =
    "Lists what an image archive holds, takes its images out as BMP files, shows\n"
    "them on one page, and makes archives from BMP files.\n"
    "\n"
    "  list      one line per entry: number, offset, size, pixel bytes, name,\n"
    "            what imgunpack would do with it here, and whether Windows\n"
    "            would refuse the name; then the count, the folders needed\n"
    "            and where the archive is cut, if it is (ARCHIVE: image.dat)\n"
    "  extract   the entries of ARCHIVE, or those of the names NAME..., as the\n"
    "            BMP files imgunpack writes; it goes on past one it cannot\n"
    "            write and fails at the end\n"
    "  sheet     one HTML page of ARCHIVE: a thumbnail of every entry, its\n"
    "            name, size and verdicts (default ARCHIVE.html)\n"
    "  create    a new ARCHIVE of the BMP files NAME... (stored under NAME)\n"
    "  replace   ARCHIVE with the entries of each NAME replaced from its file\n"
    "\n"
    "  --json      list: the same facts as JSON\n"
    "  --folders   list: only the folders imgunpack needs, one a line\n"
    "  -C DIR      read the BMP files from DIR; extract: write beneath DIR\n"
    "  --mkdir     extract: make the folders the names need\n"
    "  --keep-old  extract: leave existing files alone (and name them)\n"
    "  -O          extract: the one entry NAME to standard output\n"
    "  -o FILE     sheet: write the page to FILE (- for standard output)\n"
    "  --like OLD  create: the names and their order from the archive OLD\n"
    "  -T FILE, --files-from=FILE  more names, one a line (- for standard input)\n"
    "  --null      names in FILE, and folders listed, end in a 0 byte\n"
    "  --force     replace what imgpack would refuse to: a file that is not an\n"
    "              archive, an archive with other names or marked read-only\n"
    "\n"
    "A file is read from where imgunpack would write its name. The archive is\n"
    "written to a new file beside it and takes its place only when whole; one\n"
    "update of an archive at a time, a second one waits.\n";

int Run(int argc, char** argv) {
  NoteStandardOutputClosed(platform::PrepareStandardStreams());
  // An entry's pixels, read into a block and freed, are had again for the
  // next one without a call to the system, as in imgunpack.
  platform::KeepFreedMemoryForReuse();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // "--" may stand before the command too, as before any operand.
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  if (args.empty()) return UsageError("no command");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h") {
    Out(std::string(kUsage) + "\n" + kHelp);
    return 0;
  }
  if (command == "--version") {
    Out("imgpack " IMGUNPACK_VERSION "\n");
    return 0;
  }
  struct TCommand {
    const char* name;
    std::set<std::string> options;
    int (*run)(const TArguments&);
  };
  static const TCommand kCommands[] = {
      {"list", {"json", "folders", "null"}, List},
      {"extract", {"C", "mkdir", "keep-old", "O", "files-from", "null"}, Extract},
      {"sheet", {"o"}, Sheet},
      {"create", {"C", "like", "force", "files-from", "null"}, Create},
      {"replace", {"C", "force", "files-from", "null"}, Replace},
  };
  for (const TCommand& c : kCommands) {
    if (command != c.name) continue;
    const auto parsed = Parse(args, c.options);
    return parsed ? c.run(*parsed) : 2;
  }
  if (command.starts_with("-")) {
    return UsageError("a command comes first (list, extract, sheet, create or replace)");
  }
  return UsageError("unknown command '" + command + "'");
}

}  // namespace
}  // namespace imgunpack::pack

int main(int argc, char** argv) {
  imgunpack::platform::NoteCommandName(argc > 0 ? argv[0] : nullptr);
  return imgunpack::pack::Finished(imgunpack::pack::Run(argc, argv));
}
