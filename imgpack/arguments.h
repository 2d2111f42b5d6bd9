// imgpack's command line as parsed: what each command is given. It is
// made by the option table (cli.*) and read by the commands, which need
// nothing else of the table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imgpack/png_level.h"

namespace imgunpack::pack {

// The command line after the command: options, then the operands in order.
struct TArguments {
  bool json = false, folders = false, names = false, null = false, force = false, png = false;
  bool mkdir = false, keepOld = false, toStandardOutput = false;
  bool verbose = false;
  // add and rename: a name another entry has is stored all the same;
  // --dry-run: what an edit would change, said, and nothing written.
  bool duplicate = false, dryRun = false;
  bool help = false;  // --help or -h, which every command takes
  std::optional<std::string> directory, like, filesFrom, output, jobs, pngLevelWord;
  // Where add and move put entries (--at N, --to N: a number as list counts
  // them; --before NAME, --after NAME), and the one entry of a repeated
  // name that --entry N picks; as given, read by the commands.
  std::optional<std::string> at, to, before, after, entry;
  // From --png-level; none when not given (the command's own default).
  std::optional<TPngLevel> pngLevel;
  // From -j: how many workers write at once; 0 when not given (as many as
  // there are processors).
  unsigned workers = 0;
  std::vector<std::string> operands;
};

}  // namespace imgunpack::pack
