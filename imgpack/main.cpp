// imgpack: what an image archive holds, its images out and back in. Its
// commands and options, and the usage lines and --help made from them, are
// the tables of cli.cpp.
//
// Options and operands may come in any order, as in the usage lines (and as
// GNU's getopt permutes them); "--" ends the options, so a name that starts
// with "-" is given after it. A short option's value may be attached (-CDIR)
// or follow (-C DIR), a long option's likewise (--like=OLD, --like OLD).
// Exit status 0 when it did what was asked, 1 on a failure (a line on
// standard error naming the file and the reason), 2 on a usage error.
#include <algorithm>
#include <string>
#include <vector>

#include "imgpack/cli.h"
#include "imgpack/commands.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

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
    Out(Usage() + "\n" + Help());
    return 0;
  }
  if (command == "--version") {
    Out("imgpack " IMGUNPACK_VERSION "\n");
    return 0;
  }
  for (const TCommand& c : kCommands) {
    if (command != c.name) continue;
    const auto parsed = Parse(args, c.bit);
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
