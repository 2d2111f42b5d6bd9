// imgunpack: writes every image of ./image.dat as a BMP file under its stored
// name. Takes no arguments; exit status 0 when every image was written, 1
// after a failure report on standard error.
#include "app/run.h"
#include "platform/platform.h"

int main(int, char** argv) {
  imgunpack::platform::NoteCommandName(argv[0]);
  return imgunpack::Main();
}
