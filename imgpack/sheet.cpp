#include "imgpack/commands.h"
namespace imgunpack::pack {
int Sheet(const TArguments&) { return Failure("sheet: not yet"); }
}  // namespace imgunpack::pack
