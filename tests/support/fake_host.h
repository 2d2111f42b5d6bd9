// A fake host for the platform layer's shared rules: what it answers, set
// by each case, and what it was asked, in order. Its answers are in
// tests/platform_rules_test.cpp, linked with platform.cpp and no backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host.h"

namespace imgunpack::platform {

// What the fake host holds and what it was asked, in order.
struct TFakeHost {
  // Open
  THostError openError = 0;
  bool absent = false;
  bool existed = false;
  std::string refusal;  // from OpenOutput
  // Describe
  THostError describeError = 0;
  host::TFileFacts facts{host::TFileKind::kRegular, 0, {}};
  // Truncate
  THostError truncateError = 0;
  // A new file beside an existing one: the name is taken `besideTaken`
  // times, then the creation fails with `besideError` (0: it works).
  int besideTaken = 0;
  THostError besideError = 0;
  THostError placeError = 0;
  bool placeCloseFails = false;
  // Reads hand out `content` at most `readChunk` bytes at a time.
  std::string content;
  std::size_t readChunk = 1 << 20;
  // Writes take at most `writeChunk` bytes; after `writesBeforeZero` calls
  // they take nothing at all.
  std::size_t writeChunk = 1 << 20;
  int writesBeforeZero = 1 << 30;
  std::string written;
  // Copies by the host hand `content` to `written` at most `copyChunk` bytes
  // at a time; after `copiesBeforeError` calls they fail with `copyError`
  // (0: they go on). kCopyNotOffered is an error that says the host does not
  // copy between the two files. `copies` counts the calls.
  std::size_t copyChunk = 1 << 20;
  int copiesBeforeError = 1 << 30;
  THostError copyError = 0;
  int copies = 0;
  std::vector<std::string> asked;
  // What a look at an output's name finds.
  host::TLook look = host::TLook::kFound;
  // The folder's own spelling of an existing output's name (empty: as given).
  std::string spelling;
  // Whether the host would refuse to move a new file over the existing one.
  bool moveRefused = false;
  // The folder an output's name resolves into, when it is opened first.
  TFileIdentity folder{1, 100};
};

inline TFakeHost* gHost = nullptr;
inline constexpr THostError kTaken = 17, kFolderRefuses = 13, kCopyNotOffered = 95;
inline constexpr std::intptr_t kFakeHandle = 7, kFakeFolderHandle = 8;

// What the fake host's own name rules refuse, and why.
inline std::string gHostRefuses, gHostRefusal;

}  // namespace imgunpack::platform
