#include "app/run.h"

#include <cstdlib>
#include <new>

#include "app/console.h"
#include "app/report.h"
#include "archive/archive_index.h"
#include "archive/extract_bitmap.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace imgunpack {

void RunJob() {
  // A failure leaves the held archive closed, as every other file is, before
  // the report is written.
  struct TDropArchiveOnFailure {
    ~TDropArchiveOnFailure() { DropArchive(); }
  } dropArchive;
  ScanArchive();
  // The summary says "bitmaps" for every count, 1 included, and spells the
  // archive with a capital I; scripts read it as it is.
  const std::int64_t count = BitmapCount;
  WriteConsoleText("Image.dat contains ");
  WriteConsoleNumber(count);
  WriteConsoleText(" bitmaps.");
  WriteConsoleLineEnd();
  CheckIo();
  for (std::int64_t i = 1; i <= count; ++i) {
    WriteConsoleText("processing #");
    WriteConsoleNumber(i);
    WriteConsoleText("/");
    WriteConsoleNumber(count);
    WriteConsoleLineEnd();
    CheckIo();
    ExtractBitmap(i);
  }
  ReleaseArchive();
  CheckIo();
  WriteConsoleText("Done.");
  WriteConsoleLineEnd();
  CheckIo();
  // A run whose report did not reach its reader has failed: the held text and
  // the close of standard output are checked like every line.
  CloseConsole();
  CheckIo();
}

int Main() {
  // Before anything opens a file, so nothing lands on standard output or
  // error; a reader that goes away, or a file-size limit, becomes a reported
  // write failure instead of a silent death by signal.
  PrepareConsole();
  (void)OutOfMemoryFailure();  // made now, so reporting it needs no memory
  platform::KeepFreedMemoryForReuse();
  try {
    // From here on nothing of the process can change the file system but
    // beneath the working directory, whatever a stored name says; without
    // the descriptors to confine it, the run does not go on.
    NoteIoError(platform::ConfineToWorkingDirectory());
    CheckIo();
    RunJob();
  } catch (const Exception& failure) {
    ReportFailureAndExit(failure, failure.Location());
  } catch (const std::bad_alloc&) {
    ReportFailureAndExit(OutOfMemoryFailure(),
                         LocationOf(reinterpret_cast<const void*>(&RaiseOutOfMemory)));
  }
  return EXIT_SUCCESS;
}

}  // namespace imgunpack
