// imgpack's commands, each given its parsed command line; each returns the
// exit status: 0 done, 1 a failure (said on standard error), 2 a usage error.
#pragma once

#include "imgpack/cli.h"

namespace imgunpack::pack {

int List(const TArguments& a);
int Extract(const TArguments& a);
int Sheet(const TArguments& a);
int Create(const TArguments& a);
int Replace(const TArguments& a);

}  // namespace imgunpack::pack
