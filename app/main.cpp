// imgunpack: writes every image of ./image.dat as a BMP file under its stored
// name. Takes no arguments; exit status 0 when every image was written, 1
// after a failure report on standard error.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>

#include "app/console.h"
#include "app/failure.h"
#include "app/report.h"
#include "app/run.h"

int main() {
  using namespace imgunpack;
  // Before anything opens a file, so nothing lands on descriptor 1 or 2.
  PrepareConsole();
  // A reader that goes away, or a file-size limit, becomes a reported write
  // failure instead of a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  (void)OutOfMemoryFailure();  // made now, so reporting it needs no memory
  try {
    RunJob();
  } catch (const Exception& failure) {
    ReportFailureAndExit(failure, failure.Location());
  } catch (const std::bad_alloc&) {
    ReportFailureAndExit(OutOfMemoryFailure(),
                         LocationOf(reinterpret_cast<const void*>(&RaiseOutOfMemory)));
  }
  return EXIT_SUCCESS;
}
