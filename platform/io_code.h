// The I/O codes of this system: what a failed file or console operation
// leaves pending, and what the failure report prints.
//
// 0 means it worked. The codes below have a meaning and a message of their
// own on every host; any other code is the host's own error number, shown as
// "I/O error N". A host error whose number is one of the codes below but that
// means something else moves up by 1000, so it never borrows their message
// (Linux's EIO, 5, reads "I/O error 1005", never "File access denied").
#pragma once

namespace imgunpack::platform {

using TIoCode = int;

// A host's own error: errno on POSIX, GetLastError() on Windows; 0 is none.
using THostError = unsigned long;

// A failed operation as it happened: this system's code for it, and the
// host's own error it came from, kept by the backend call that saw it, so
// that the failure is worded as the host words that error (several host
// errors share one code: ENAMETOOLONG and ENOTDIR are both code 3). `host`
// is 0 for a condition of this system (a read beyond the end) and for a
// code set without a host error. It converts to its code, and a code to
// it: a caller that only reports the code (imgunpack's failure report)
// keeps exactly the code it had; one that words a failure keeps the whole
// of it (DescribeIoError in platform.h).
struct TIoError {
  TIoCode code = 0;
  THostError host = 0;

  constexpr TIoError() = default;
  constexpr TIoError(TIoCode code) : code(code) {}  // NOLINT: a code without a host error
  constexpr TIoError(TIoCode code, THostError host) : code(code), host(host) {}
  constexpr operator TIoCode() const { return code; }  // NOLINT: the code, as reported
};

inline constexpr TIoCode kIoFileNotFound = 2;
inline constexpr TIoCode kIoInvalidFilename = 3;
inline constexpr TIoCode kIoTooManyOpenFiles = 4;
inline constexpr TIoCode kIoAccessDenied = 5;
// The archive ends inside what a read asks for.
inline constexpr TIoCode kIoReadBeyondEnd = 100;
// Standard output was closed when the program started.
inline constexpr TIoCode kIoNoStandardOutput = 105;
// The archive was rewritten in place while it was read: an entry's header
// is no longer the one the scan counted. No errno of Linux and no error of
// Windows' file calls has this number.
inline constexpr TIoCode kIoArchiveChanged = 150;

// The one table of this system's own codes: the message the failure report
// prints for each (none: "I/O error N"), and whether the code is a
// condition of this system that no host error is, told in that message's
// words wherever a code is described (else in the host's own words for the
// error it stands for).
struct TOwnIoCode {
  TIoCode code;
  const char* message;
  bool ownCondition;
};
inline constexpr TOwnIoCode kOwnIoCodes[] = {
    {kIoFileNotFound, "File not found", false},
    {kIoInvalidFilename, "Invalid filename", false},
    {kIoTooManyOpenFiles, "Too many open files", false},
    {kIoAccessDenied, "File access denied", false},
    {kIoReadBeyondEnd, "Read beyond end of file", true},
    {kIoNoStandardOutput, nullptr, true},
    {kIoArchiveChanged, "The archive changed while it was read", true},
};
// The words of standard output closed at the start, which the report does
// not print (it has no message of its own there).
inline constexpr const char* kNoStandardOutputWords =
    "Standard output was closed when the program started";

constexpr const TOwnIoCode* OwnIoCode(int code) {
  for (const TOwnIoCode& row : kOwnIoCodes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

constexpr bool IsOwnIoCode(int code) { return OwnIoCode(code) != nullptr; }

// The code of a host error that the backend does not map onto one of the
// codes above: its own number, moved up by 1000 where that number is taken.
constexpr TIoCode IoCodeOfUnmappedHostError(int error) {
  return IsOwnIoCode(error) ? error + 1000 : error;
}

}  // namespace imgunpack::platform
