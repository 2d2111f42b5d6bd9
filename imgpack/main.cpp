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
#include <new>
#include <span>
#include <string>
#include <vector>

#include "imgpack/cli.h"
#include "imgpack/commands.h"
#include "imgpack/output.h"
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
  // Started with no command at all, as by a double click on the icon: the
  // window Explorer made stays until the words are read.
  if (args.empty()) return RunWithoutCommand({}, [] { return UsageError("no command"); });
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h") {
    Out(Usage() + "\n" + Help());
    return 0;
  }
  // What the shell completions ask, hidden from the usage and --help.
  if (command == "--list-commands" && args.empty()) {
    Out(CommandList());
    return 0;
  }
  if (command == "--list-options" && args.empty()) {
    Out(OptionList(nullptr));
    return 0;
  }
  if (command == "--version") {
    Out("imgpack " IMGUNPACK_VERSION "\n");
    return 0;
  }
  std::vector<std::string> names;
  for (const TCommand& c : kCommands) names.emplace_back(c.name);
  if (command == "help") {
    if (args.size() > 1) return UsageError("help takes one command");
    if (args.empty()) {
      Out(Usage() + "\n" + Help());
      return 0;
    }
    if (const TCommand* c = FindCommand(args[0]); c != nullptr) {
      Out(CommandHelp(*c));
      return 0;
    }
    return UsageError("no command '" + args[0] + "'" + DidYouMean(args[0], names));
  }
  if (const TCommand* c = FindCommand(command); c != nullptr) {
    NoteCommand(c->name);
    if (args.size() == 1 && args[0] == "--list-options") {
      Out(OptionList(c));
      return 0;
    }
    const auto parsed = Parse(args, c->bit);
    if (!parsed) return 2;
    if (parsed->help) {
      Out(CommandHelp(*c));
      return 0;
    }
    return c->run(*parsed);
  }
  if (command.starts_with("-")) {
    const std::vector<std::string> top = {"--help", "--version"};
    const std::string mean = DidYouMean(command, top);
    return UsageError(mean.empty() ? "a command comes first (" + CommandNames() + ")"
                                   : "unknown option '" + command + "'" + mean);
  }
  // Files dropped on the icon come as operands with no command.
  std::vector<std::string> operands = args;
  operands.insert(operands.begin(), command);
  names.emplace_back("help");
  return RunWithoutCommand(operands, [&] {
    return UsageError("unknown command '" + command + "'" + DidYouMean(command, names));
  });
}

}  // namespace
}  // namespace imgunpack::pack

int main(int argc, char** argv) {
  imgunpack::platform::NoteCommandName(argc > 0 ? argv[0] : nullptr);
  // Made now, so that telling it needs no memory: a command that finds no
  // memory where it has no words of its own for it ends with these, and
  // status 1, never by a signal.
  const std::string outOfMemory = "imgpack: " + imgunpack::platform::DescribeOutOfMemory() + "\n";
  try {
    return imgunpack::pack::Finished(imgunpack::pack::Run(argc, argv));
  } catch (const std::bad_alloc&) {
    imgunpack::platform::WriteStandardError(std::as_bytes(std::span(outOfMemory)));
    return 1;
  }
}
