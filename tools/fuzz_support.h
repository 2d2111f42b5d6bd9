// What the fuzz targets share: where they write, and libFuzzer's own signal
// handlers kept in place.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>

#include "platform/posix_calls.h"

namespace imgunpack::fuzz {

// The folder a target writes under: $TMPDIR, else /tmp.
inline std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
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
