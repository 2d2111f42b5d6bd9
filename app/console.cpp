#include "app/console.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

#include "failure/failure.h"
#include "platform/platform.h"

namespace imgunpack {
namespace {

constexpr std::size_t kHoldingSize = 128;

enum class TMode { kUnset, kTerminal, kHeld, kUnusable };

struct TConsole {
  TMode mode = TMode::kUnset;
  bool standardOutputWasClosed = false;
  std::array<char, kHoldingSize> held{};
  std::size_t heldLength = 0;
};

TConsole gConsole;

// Standard output is looked at once, on the first write.
TMode Mode() {
  if (gConsole.mode == TMode::kUnset) {
    if (gConsole.standardOutputWasClosed) {
      gConsole.mode = TMode::kUnusable;
    } else {
      gConsole.mode = platform::StandardOutputIsTerminal() ? TMode::kTerminal : TMode::kHeld;
    }
  }
  return gConsole.mode;
}

void WriteOutHeld() {
  if (gConsole.heldLength == 0) return;
  const auto bytes = std::as_bytes(std::span(gConsole.held.data(), gConsole.heldLength));
  const platform::TIoCode code = platform::WriteStandardOutput(bytes);
  // What could not be written is dropped with the failure, so a later flush
  // does not repeat text that may have partly gone out.
  gConsole.heldLength = 0;
  NoteIoError(code);
}

}  // namespace

void PrepareConsole() { gConsole.standardOutputWasClosed = platform::PrepareStandardStreams(); }

void WriteConsoleText(std::string_view text) {
  if (Mode() == TMode::kUnusable) {
    NoteIoError(kIoNoStandardOutput);
    return;
  }
  while (!text.empty()) {
    const std::size_t room = kHoldingSize - gConsole.heldLength;
    const std::size_t take = std::min(room, text.size());
    text.copy(gConsole.held.data() + gConsole.heldLength, take);
    gConsole.heldLength += take;
    text.remove_prefix(take);
    if (gConsole.heldLength == kHoldingSize) WriteOutHeld();
  }
}

void WriteConsoleNumber(std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  WriteConsoleText(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void WriteConsoleLineEnd() {
  WriteConsoleText("\r\n");
  if (gConsole.mode == TMode::kTerminal) WriteOutHeld();
}

void FlushConsole() {
  if (gConsole.mode != TMode::kUnusable) WriteOutHeld();
}

void CloseConsole() {
  FlushConsole();
  if (gConsole.mode == TMode::kUnusable) return;
  NoteIoError(platform::CloseStandardOutput());
  // Nothing may be written to the descriptor after this.
  gConsole.mode = TMode::kUnusable;
}

void ResetConsoleForTests() { gConsole = TConsole{}; }

}  // namespace imgunpack
