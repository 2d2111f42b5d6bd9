#include "failure/failure.h"

#include <cstdio>

#include "platform/platform.h"

namespace imgunpack {
namespace {

EOutOfMemory& MutableOutOfMemory() {
  // "Out of memory" fits the string's own storage, so copying the object when
  // it is thrown allocates nothing either.
  static EOutOfMemory failure("Out of memory");
  return failure;
}

}  // namespace

TIoCode PendingIoError = 0;

EInOutError::EInOutError(TIoCode code, std::uint32_t location)
    : Exception(IoErrorMessage(code), location), code_(code) {}

void CheckIo() {
  if (PendingIoError == 0) return;
  const TIoCode code = PendingIoError;
  PendingIoError = 0;
  throw EInOutError(code, IMGUNPACK_CALLER_LOCATION());
}

TIoCode TakeIoError() {
  const TIoCode code = PendingIoError;
  PendingIoError = 0;
  return code;
}

std::string IoErrorMessage(TIoCode code) {
  // The messages of this system's own codes; any other code is "I/O error N".
  if (const platform::TOwnIoCode* own = platform::OwnIoCode(code);
      own != nullptr && own->message != nullptr) {
    return own->message;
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
