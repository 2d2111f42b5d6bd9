// imgpack's commands, each given its parsed command line; each returns the
// exit status: 0 done, 1 a failure (said on standard error), 2 a usage error.
// They write through output.h; they need nothing of the option table,
// which runs them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "imgpack/arguments.h"
#include "imgpack/output.h"

namespace imgunpack::pack {

int List(const TArguments& a);
int Extract(const TArguments& a);
int Sheet(const TArguments& a);
int Create(const TArguments& a);
int Replace(const TArguments& a);
int Add(const TArguments& a);
int Delete(const TArguments& a);
int Rename(const TArguments& a);
int Move(const TArguments& a);

// A command line with no command: none at all (a double click on the icon),
// or operands alone, as the host's desktop starts imgpack with files dropped
// on its icon (Windows' Explorer: their full paths). Where the host does so
// and each operand is a file that reads whole as an archive, each is
// extracted as `extract -v --mkdir` extracts it, into a new folder beside it
// named after it ("image.dat" into "image", or "image (2)" and so on where
// that name is taken, which is said); otherwise nothing is made and
// `usageError` is run. Either way, where the console was made for this run
// alone (Explorer's window, gone when the run ends), "Press Enter to close"
// and a wait for a line of standard input, or its end. The exit status.
int RunWithoutCommand(const std::vector<std::string>& operands,
                      const std::function<int()>& usageError);

}  // namespace imgunpack::pack
