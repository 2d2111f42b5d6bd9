// What the wine cases share: the Windows build's .exe, refused when it is
// older than its sources, and runs of it under wine.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {

inline const std::string kExe = IMGUNPACK_WINDOWS_EXE;
inline const std::string kModule = "imgunpack\\.exe";

// The source file changed last of `sources` (folders, or files), the POSIX
// backend's aside: the Windows build compiles none of it, so a change there
// makes no .exe anew.
inline std::filesystem::path NewestSource(std::initializer_list<const char*> sources) {
  namespace fs = std::filesystem;
  fs::path newest;
  auto when = fs::file_time_type::min();
  const auto consider = [&](const fs::path& file) {
    if (file.filename().string().starts_with("posix")) return;
    if (fs::last_write_time(file) > when) {
      when = fs::last_write_time(file);
      newest = file;
    }
  };
  for (const char* source : sources) {
    const fs::path path = fs::path(IMGUNPACK_SOURCE_DIR) / source;
    if (!fs::is_directory(path)) {
      consider(path);
      continue;
    }
    for (const auto& entry : fs::directory_iterator(path)) {
      if (entry.is_regular_file()) consider(entry.path());
    }
  }
  return newest;
}

// Why the Windows build's .exe cannot be tested, or empty when it can. One
// older than the source it is built from is refused, never tested: the
// cases would pass on what the code was, not on what it is.
inline std::string WhyNoExe() {
  namespace fs = std::filesystem;
  if (!Exists(kExe)) return kExe + " is missing: build it (cmake --build --preset windows)";
  const std::string imgpack = kExe.substr(0, kExe.rfind('/') + 1) + "imgpack.exe";
  static const fs::path newest[] = {
      NewestSource({"names", "platform", "failure", "bmp", "archive", "app"}),
      NewestSource({"names", "platform", "failure", "bmp", "archive/archive_format.h", "imgpack"})};
  const std::string exes[] = {kExe, imgpack};
  for (int k = 0; k < 2; ++k) {
    if (Exists(exes[k]) && fs::last_write_time(exes[k]) < fs::last_write_time(newest[k])) {
      return exes[k] + " is older than " + newest[k].string() +
             ": build it again (cmake --build --preset windows)";
    }
  }
  return "";
}

// Opens a wine case: a stale .exe fails it (one failure, which names the
// rebuild); a missing one skips it, but fails it under CI.
#define IMGUNPACK_NEEDS_EXE()                                        \
  do {                                                               \
    const std::string why = ::imgunpack::testing::WhyNoExe();        \
    if (why.empty()) break;                                          \
    const char* ci = std::getenv("CI");                              \
    if (!::imgunpack::testing::Exists(::imgunpack::testing::kExe) && \
        (ci == nullptr || std::string(ci) != "true")) {              \
      GTEST_SKIP() << why;                                           \
    }                                                                \
    GTEST_FAIL() << why;                                             \
  } while (false)

// Runs a Windows program under wine in `cwd`. A run that printed nothing at
// all and failed is wine failing to start the program (every program here
// says something when it fails), and is tried once more.
inline TRunResult RunUnderWine(const std::string& program, const std::string& cwd,
                               TRunOptions options = {}) {
  options.cwd = cwd;
  options.args.insert(options.args.begin(), {IMGUNPACK_WINE_PREFIX, program});
  TRunResult r = RunProgram(IMGUNPACK_WINE_RUN, options);
  if (r.exitStatus != 0 && r.out.empty() && r.err.empty()) {
    r = RunProgram(IMGUNPACK_WINE_RUN, options);
  }
  return r;
}

inline TRunResult RunExe(const std::string& cwd, TRunOptions options = {}) {
  return RunUnderWine(kExe, cwd, std::move(options));
}

// The folder as Windows names it under wine: Z: is the root of the host.
inline std::string WindowsPath(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

inline std::string MakeFolder(const TTempDir& outer, const std::string& name) {
  const std::string dir = outer / name;
  EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
  return dir;
}

}  // namespace imgunpack::testing
