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

#include "platform/call_table.h"

namespace imgunpack::platform {

// Every call of the backend, in one list (call_table.h). Each has the shape
// of the Win32 call it stands for and reports a failure the way that call
// does (`failure`, the error left for GetLastError()); openRelative and
// renameRelative return the error itself (`theError`).
#define IMGUNPACK_WIN32_CALLS(X)                                                                  \
  X(createFile, HANDLE,                                                                           \
    (const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags),             \
    (path, access, share, disposition, flags), INVALID_HANDLE_VALUE)                              \
  /* Reads at the offset the OVERLAPPED gives (none: at the handle's position), on a handle */    \
  /* opened for synchronous access. */                                                            \
  X(readFile, BOOL, (HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* at),          \
    (file, buffer, size, got, at), FALSE)                                                         \
  X(writeFile, BOOL, (HANDLE file, const void* data, DWORD size, DWORD* put),                     \
    (file, data, size, put), FALSE)                                                               \
  X(getFileInformation, BOOL, (HANDLE file, BY_HANDLE_FILE_INFORMATION * info), (file, info),     \
    FALSE)                                                                                        \
  X(getFileType, DWORD, (HANDLE file), (file), FILE_TYPE_UNKNOWN)                                 \
  /* Opens `name` (one component, no separator) relative to the open folder `folder`, */          \
  /* with NtCreateFile's disposition (FILE_CREATE, FILE_OPEN) and options; returns 0 or */        \
  /* the Win32 error for its status, and sets `out`. The one way to reach a file from a */        \
  /* folder's handle rather than from a path that the system resolves afresh. */                  \
  X(openRelative, DWORD,                                                                          \
    (HANDLE folder, const wchar_t* name, std::size_t length, DWORD access, DWORD share,           \
     DWORD disposition, DWORD options, HANDLE* out),                                              \
    (folder, name, length, access, share, disposition, options, out), theError)                   \
  X(setEndOfFile, BOOL, (HANDLE file), (file), FALSE)                                             \
  X(closeHandle, BOOL, (HANDLE file), (file), FALSE)                                              \
  X(flushFileBuffers, BOOL, (HANDLE file), (file), FALSE)                                         \
  /* A file's attributes, or its removal once the last handle goes. */                            \
  X(setFileInformation, BOOL,                                                                     \
    (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size),                        \
    (file, kind, info, size), FALSE)                                                              \
  /* Moves the open `file` to `name` (one component) in the open `folder`, replacing */           \
  /* what is there, by NtSetInformationFile; 0 or the Win32 error. */                             \
  X(renameRelative, DWORD,                                                                        \
    (HANDLE file, HANDLE folder, const wchar_t* name, std::size_t length, bool replace),          \
    (file, folder, name, length, replace), theError)                                              \
  /* The path of the open `file` (GetFinalPathNameByHandleW, with its flags): the length */       \
  /* written, or the room needed where `size` is too small, 0 on failure. */                      \
  X(finalPathName, DWORD, (HANDLE file, wchar_t * path, DWORD size, DWORD flags),                 \
    (file, path, size, flags), 0)                                                                 \
  /* The standard streams, the full path of a name, the module's own name, the working */         \
  /* directory. */                                                                                \
  X(getStdHandle, HANDLE, (DWORD which), (which), INVALID_HANDLE_VALUE)                           \
  X(setStdHandle, BOOL, (DWORD which, HANDLE handle), (which, handle), FALSE)                     \
  X(getConsoleMode, BOOL, (HANDLE console, DWORD * mode), (console, mode), FALSE)                 \
  /* The processes attached to this process's console (GetConsoleProcessList): how many, */       \
  /* 0 on failure (no console). */                                                                \
  X(consoleProcesses, DWORD, (DWORD * list, DWORD count), (list, count), 0)                       \
  X(getFullPathName, DWORD, (const wchar_t* name, DWORD size, wchar_t* full), (name, size, full), \
    0)                                                                                            \
  X(getModuleFileName, DWORD, (wchar_t * path, DWORD size), (path, size), 0)                      \
  X(setCurrentDirectory, BOOL, (const wchar_t* path), (path), FALSE)                              \
  X(getCurrentDirectory, DWORD, (DWORD size, wchar_t * path), (size, path), 0)                    \
  /* The mutex that stands for an archive's update lock: made or opened by its name, */           \
  /* waited for (WaitForSingleObject's result), let go. */                                        \
  X(createMutex, HANDLE, (const wchar_t* name), (name), nullptr)                                  \
  X(waitFor, DWORD, (HANDLE object, DWORD milliseconds), (object, milliseconds), WAIT_FAILED)     \
  X(releaseMutex, BOOL, (HANDLE mutex), (mutex), FALSE)                                           \
  /* A name in upper or lower case (LCMapStringW's LCMAP_UPPERCASE or LCMAP_LOWERCASE, */         \
  /* the invariant locale): the length written, 0 on failure. */                                  \
  X(mapCase, int, (DWORD how, const wchar_t* text, int length, wchar_t* out, int room),           \
    (how, text, length, out, room), 0)                                                            \
  X(createDirectory, BOOL, (const wchar_t* path), (path), FALSE)                                  \
  X(fileAttributes, DWORD, (const wchar_t* path), (path), INVALID_FILE_ATTRIBUTES)                \
  X(deleteFile, BOOL, (const wchar_t* path), (path), FALSE)                                       \
  /* The names of a folder that match a pattern, one after the other. */                          \
  X(findFirst, HANDLE, (const wchar_t* pattern, WIN32_FIND_DATAW* found), (pattern, found),       \
    INVALID_HANDLE_VALUE)                                                                         \
  X(findNext, BOOL, (HANDLE search, WIN32_FIND_DATAW * found), (search, found), FALSE)            \
  X(findClose, BOOL, (HANDLE search), (search), FALSE)                                            \
  /* Sleep cannot fail: a fault does not wait. */                                                 \
  X(sleep, void, (DWORD milliseconds), (milliseconds), )                                          \
  X(malloc, void*, (std::size_t size), (size), nullptr)                                           \
  /* free cannot fail: a fault keeps the block. */                                                \
  X(free, void, (void* block), (block), )

struct TWin32Calls {
  IMGUNPACK_WIN32_CALLS(IMGUNPACK_CALL_MEMBER)
};

// The table in use. Tests replace entries under a TWin32CallsGuard, which
// restores them; the backend only reads it.
extern TWin32Calls gWin32CallTable;
inline TWin32Calls& Win32Calls() { return gWin32CallTable; }
struct TWin32CallsGuard : TCallsGuard<TWin32Calls> {
  TWin32CallsGuard() : TCallsGuard(Win32Calls()) {}
};
// The table of the real calls, for tests that wrap one entry and forward the rest.
const TWin32Calls& RealWin32Calls();

// The I/O code for a Windows error: the code as it is, since 2, 3, 4 and 5
// already mean what this system's codes of those numbers mean; another error
// whose number is one of this system's codes moves up by 1000 (io_code.h).
int IoCodeFromWin32(DWORD error);

}  // namespace imgunpack::platform
