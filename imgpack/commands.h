// imgpack's commands, each given its parsed command line; each returns the
// exit status: 0 done, 1 a failure (said on standard error), 2 a usage error.
// They write through output.h; they need nothing of the option table,
// which runs them.
#pragma once

#include "imgpack/arguments.h"
#include "imgpack/output.h"

namespace imgunpack::pack {

int List(const TArguments& a);
int Extract(const TArguments& a);
int Sheet(const TArguments& a);
int Create(const TArguments& a);
int Replace(const TArguments& a);

}  // namespace imgunpack::pack
