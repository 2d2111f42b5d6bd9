// imgpack's command line as parsed: what each command is given. It is
// made by the option table (cli.*) and read by the commands, which need
// nothing else of the table.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace imgunpack::pack {

// The command line after the command: options, then the operands in order.
struct TArguments {
  bool json = false, folders = false, names = false, null = false, force = false, png = false;
  bool mkdir = false, keepOld = false, toStandardOutput = false;
  bool verbose = false;
  bool help = false;  // --help or -h, which every command takes
  std::optional<std::string> directory, like, filesFrom, output, jobs;
  // From -j: how many workers write at once; 0 when not given (as many as
  // there are processors).
  unsigned workers = 0;
  std::vector<std::string> operands;
};

}  // namespace imgunpack::pack
