// imgunpack: writes every image of ./image.dat as a BMP file under its stored
// name. Exit status 0 when every image was written, 1 after a failure report
// on standard error. It takes no arguments: given any, it unpacks nothing
// and only answers (see command_line.h).
#include <span>

#include "app/command_line.h"
#include "app/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  imgunpack::platform::NoteCommandName(argv[0]);
  if (argc > 1) {
    return imgunpack::AnswerArguments(
        std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  }
  return imgunpack::Main();
}
