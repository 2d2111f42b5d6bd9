#include "app/run.h"

#include "app/console.h"
#include "app/failure.h"
#include "archive/archive_index.h"
#include "archive/extract_bitmap.h"

namespace imgunpack {

void RunJob() {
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
  WriteConsoleText("Done.");
  WriteConsoleLineEnd();
  CheckIo();
  // A run whose report did not reach its reader has failed: the held text and
  // the close of standard output are checked like every line.
  CloseConsole();
  CheckIo();
}

}  // namespace imgunpack
