// Failures, and the pending I/O code that archive operations and console
// writes leave behind.
//
// A failure is raised where it is found and handled only at the top of the run,
// which prints its class name, the place it was raised and its message. The
// place is an offset into the loaded executable, so it survives address space
// randomisation and can be looked up with addr2line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io_code.h"

namespace imgunpack {

// The I/O codes (platform/io_code.h).
using platform::kIoArchiveChanged;
using platform::kIoNoStandardOutput;
using platform::kIoReadBeyondEnd;
using platform::TIoCode;

class Exception {
 public:
  explicit Exception(std::string message, std::uint32_t location = 0)
      : message_(std::move(message)), location_(location) {}
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  virtual ~Exception() = default;

  virtual const char* ClassName() const { return "Exception"; }
  const std::string& Message() const { return message_; }
  std::uint32_t Location() const { return location_; }
  void SetLocation(std::uint32_t location) { location_ = location; }

 private:
  std::string message_;
  std::uint32_t location_;
};

#define IMGUNPACK_FAILURE_CLASS(Name, Base)                  \
  class Name : public Base {                                 \
   public:                                                   \
    using Base::Base;                                        \
    const char* ClassName() const override { return #Name; } \
  }

class EInOutError : public Exception {
 public:
  EInOutError(TIoCode code, std::uint32_t location);
  const char* ClassName() const override { return "EInOutError"; }
  TIoCode ErrorCode() const { return code_; }

 private:
  TIoCode code_;
};

IMGUNPACK_FAILURE_CLASS(EHeapException, Exception);
IMGUNPACK_FAILURE_CLASS(EOutOfMemory, EHeapException);
IMGUNPACK_FAILURE_CLASS(EOutOfResources, EOutOfMemory);
IMGUNPACK_FAILURE_CLASS(EStreamError, Exception);
IMGUNPACK_FAILURE_CLASS(EFileStreamError, EStreamError);
IMGUNPACK_FAILURE_CLASS(EFCreateError, EFileStreamError);
IMGUNPACK_FAILURE_CLASS(EFilerError, EStreamError);
IMGUNPACK_FAILURE_CLASS(EWriteError, EFilerError);

#undef IMGUNPACK_FAILURE_CLASS

// The pending I/O code: 0 when nothing is pending. A failure overwrites an
// earlier one; a success leaves it alone.
extern TIoCode PendingIoError;

// Leaves the code of a failed operation pending (0 changes nothing).
inline void NoteIoError(TIoCode code) {
  if (code != 0) PendingIoError = code;
}

// Raises EInOutError for a pending code and clears it. The failing location is
// the point just after the call, so CheckIo must never be inlined.
[[gnu::noinline]] void CheckIo();
// Returns the pending code and clears it; never raises.
TIoCode TakeIoError();

// The message for an I/O code.
std::string IoErrorMessage(TIoCode code);

// The offset of a code address from the start of the loaded executable.
std::uint32_t LocationOf(const void* codeAddress);
// The offset of the point just after the call of the function that calls this.
#define IMGUNPACK_CALLER_LOCATION() ::imgunpack::LocationOf(__builtin_return_address(0))

// The out-of-memory failure is made once, before the run starts, so that
// raising it needs no memory of its own.
const EOutOfMemory& OutOfMemoryFailure();
// Raises the out-of-memory failure, located at the caller's allocation.
[[noreturn]] [[gnu::noinline]] void RaiseOutOfMemory();

}  // namespace imgunpack
