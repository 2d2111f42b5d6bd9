// What the fuzz targets share: where they write, and libFuzzer's own signal
// handlers kept in place.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/posix_calls.h"

namespace imgunpack::fuzz {

// The folder a target writes under: $TMPDIR, else /tmp.
inline std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The input as a file a reader opens: one file under TempRoot() for each
// process and `kind` ("bmp", "png"), written anew for every input.
inline platform::TOpenedFile InputAsFile(const std::uint8_t* data, std::size_t size,
                                         const char* kind) {
  const std::string path =
      TempRoot() + "/imgunpack-fuzz-" + kind + "-" + std::to_string(::getpid()) + "." + kind;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  platform::TOpenedFile file = platform::OpenForReading(path);
  if (file.result != platform::TOpenResult::kOpened) std::abort();
  return file;
}

// libFuzzer's own signal handlers stay: its alarm (every 601 s, for its
// timeouts), Ctrl-C and SIGUSR1. The handler a new file beside installs for
// interruptions would take their place and end a long run at the first
// alarm, with no report; that cleanup is the end-to-end tests' to show.
// Called once, before the first input.
inline void KeepTheFuzzersHandlers() {
  platform::Syscalls().signalAction = [](int, const struct sigaction*, struct sigaction* old) {
    if (old != nullptr) *old = {};
    return 0;
  };
}

}  // namespace imgunpack::fuzz
