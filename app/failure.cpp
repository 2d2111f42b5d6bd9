#include "app/failure.h"

#include <cstdio>

#include "platform/platform.h"

namespace imgunpack {
namespace {

struct TIoMessage {
  int code;
  const char* text;
};

// Searched in this order; the first row with the code gives the message.
constexpr TIoMessage kIoErrorMessages[] = {
    {2, "File not found"},         {3, "Invalid filename"},
    {4, "Too many open files"},    {5, "File access denied"},
    {100, "Read beyond end of file"}, {101, "Disk full"},
    {106, "Invalid numeric input"},
};

EOutOfMemory& MutableOutOfMemory() {
  // "Out of memory" fits the string's own storage, so copying the object when
  // it is thrown allocates nothing either.
  static EOutOfMemory failure("Out of memory");
  return failure;
}

}  // namespace

int PendingIoError = 0;

EInOutError::EInOutError(int code, std::uint32_t location)
    : Exception(IoErrorMessage(code), location), code_(code) {}

void CheckIo() {
  if (PendingIoError == 0) return;
  const int code = PendingIoError;
  PendingIoError = 0;
  throw EInOutError(code, IMGUNPACK_CALLER_LOCATION());
}

int TakeIoError() {
  const int code = PendingIoError;
  PendingIoError = 0;
  return code;
}

std::string IoErrorMessage(int code) {
  for (const TIoMessage& row : kIoErrorMessages) {
    if (row.code == code) return row.text;
  }
  char text[32];
  std::snprintf(text, sizeof text, "I/O error %d", code);
  return text;
}

std::uint32_t LocationOf(const void* codeAddress) { return platform::CodeOffset(codeAddress); }

const EOutOfMemory& OutOfMemoryFailure() { return MutableOutOfMemory(); }

void RaiseOutOfMemory() {
  EOutOfMemory& failure = MutableOutOfMemory();
  failure.SetLocation(IMGUNPACK_CALLER_LOCATION());
  throw failure;
}

}  // namespace imgunpack
