// The Windows backend's system calls, behind one table that tests can swap.
//
// Every entry has the shape of the Win32 call it stands for and reports a
// failure the way that call does (FALSE, INVALID_HANDLE_VALUE, nullptr) with
// the error left for GetLastError(). The backend makes every call that
// touches a file, the console, the process's own name or raw memory through
// this table, so a test can make any of them fail with a chosen error.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

namespace imgunpack::platform {

struct TWin32Calls {
  HANDLE(*createFile)
  (const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
  // Reads at the offset the OVERLAPPED gives, on a handle opened for
  // synchronous access.
  BOOL (*readFile)(HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* at);
  BOOL (*writeFile)(HANDLE file, const void* data, DWORD size, DWORD* put);
  BOOL (*getFileInformation)(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
  DWORD (*getFileType)(HANDLE file);
  // Opens `name` (one component, no separator) relative to the open folder
  // `folder`, with NtCreateFile's disposition (FILE_CREATE, FILE_OPEN) and
  // options; returns 0 or the Win32 error for its status, and sets `out`.
  // The one way to reach a file from a folder's handle rather than from a
  // path that the system resolves afresh.
  DWORD(*openRelative)
  (HANDLE folder, const wchar_t* name, std::size_t length, DWORD access, DWORD share,
   DWORD disposition, DWORD options, HANDLE* out);
  BOOL (*setEndOfFile)(HANDLE file);
  BOOL (*closeHandle)(HANDLE file);
  BOOL (*flushFileBuffers)(HANDLE file);
  // A file's attributes, or its removal once the last handle goes:
  // SetFileInformationByHandle.
  BOOL (*setFileInformation)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size);
  // Moves the open `file` to `name` (one component) in the open `folder`,
  // replacing what is there, by NtSetInformationFile; 0 or the Win32 error.
  DWORD(*renameRelative)
  (HANDLE file, HANDLE folder, const wchar_t* name, std::size_t length, bool replace);
  // The standard streams, the full path of a name and the module's own name.
  HANDLE (*getStdHandle)(DWORD which);
  BOOL (*setStdHandle)(DWORD which, HANDLE handle);
  BOOL (*getConsoleMode)(HANDLE console, DWORD* mode);
  DWORD (*getFullPathName)(const wchar_t* name, DWORD size, wchar_t* full);
  DWORD (*getModuleFileName)(wchar_t* path, DWORD size);
  BOOL (*setCurrentDirectory)(const wchar_t* path);
  void* (*malloc)(std::size_t size);
  void (*free)(void* block);
};

// The table in use. Tests replace entries through a scoped guard and restore
// them afterwards; the backend only reads it.
TWin32Calls& Win32Calls();
// The table of the real calls, for tests that wrap one entry and forward the rest.
const TWin32Calls& RealWin32Calls();

// The I/O code for a Windows error: the code as it is, since 2, 3, 4 and 5
// already mean what this system's codes of those numbers mean; another error
// whose number is one of this system's codes moves up by 1000 (io_code.h).
int IoCodeFromWin32(DWORD error);

}  // namespace imgunpack::platform
