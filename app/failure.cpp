#include "app/failure.h"

#include <cerrno>
#include <cstdio>

// The first byte of the executable's image, put there by the linker (GNU ld,
// gold and lld all define it); with a position-independent executable its
// address at run time is the load base.
extern "C" const char __executable_start;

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

int IoCodeFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case 3:
    case 4:
    case 5:
    case 100:
    case 101:
    case 105:
    case 106:
      return error + 1000;
    default:
      return error;
  }
}

std::uint32_t LocationOf(const void* codeAddress) {
  const auto offset = reinterpret_cast<std::uintptr_t>(codeAddress) -
                      reinterpret_cast<std::uintptr_t>(&__executable_start);
  return static_cast<std::uint32_t>(offset);
}

const EOutOfMemory& OutOfMemoryFailure() { return MutableOutOfMemory(); }

void RaiseOutOfMemory() {
  EOutOfMemory& failure = MutableOutOfMemory();
  failure.SetLocation(IMGUNPACK_CALLER_LOCATION());
  throw failure;
}

}  // namespace imgunpack
