// The Windows backend's table of calls: each entry of the list in
// windows_calls.h, as the host makes it.
#include "platform/windows_calls.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace imgunpack::platform {
namespace real {

HANDLE createFile(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}
BOOL readFile(HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* at) {
  return ::ReadFile(file, buffer, size, got, at);
}
BOOL writeFile(HANDLE file, const void* data, DWORD size, DWORD* put) {
  return ::WriteFile(file, data, size, put, nullptr);
}
BOOL getFileInformation(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(file, info);
}
DWORD getFileType(HANDLE file) { return ::GetFileType(file); }
// NtCreateFile and the conversion of its status, from ntdll, which every
// Windows has; looked up at run time so the executable imports nothing but
// KERNEL32 and the C run-time.
using TNtCreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                       PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using TStatusToError = ULONG(NTAPI*)(NTSTATUS);

// A function of ntdll by its name; nullptr where it has none.
template <typename TFunction>
TFunction NtdllFunction(const char* name) {
  static const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return reinterpret_cast<TFunction>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name)));
}

DWORD openRelative(HANDLE folder, const wchar_t* name, std::size_t length, DWORD access,
                   DWORD share, DWORD disposition, DWORD options, HANDLE* out) {
  static const auto create = NtdllFunction<TNtCreateFile>("NtCreateFile");
  static const auto toError = NtdllFunction<TStatusToError>("RtlNtStatusToDosError");
  *out = INVALID_HANDLE_VALUE;
  if (create == nullptr || toError == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  if (length * sizeof(wchar_t) > 0xFFFE) return ERROR_FILENAME_EXCED_RANGE;
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name);
  text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE handle = nullptr;
  const NTSTATUS result = create(&handle, access, &attributes, &status, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, share, disposition, options, nullptr, 0);
  if (result < 0) return toError(result);
  *out = handle;
  return 0;
}
// The rename by handle, relative to a folder's handle. SetFileInformation-
// ByHandle's FileRenameInfo reads its name as a path of the process (wine
// resolves it against the working directory), so NtSetInformationFile,
// which takes the folder as it is, is called itself.
struct TFileRenameInformation {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  ULONG fileNameLength;
  WCHAR fileName[1];
};
using TNtSetInformationFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
constexpr ULONG kFileRenameInformation = 10;

DWORD renameRelative(HANDLE file, HANDLE folder, const wchar_t* name, std::size_t length,
                     bool replace) {
  static const auto set = NtdllFunction<TNtSetInformationFile>("NtSetInformationFile");
  static const auto toError = NtdllFunction<TStatusToError>("RtlNtStatusToDosError");
  if (set == nullptr || toError == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  std::vector<std::byte> buffer(sizeof(TFileRenameInformation) + length * sizeof(wchar_t));
  auto* rename = reinterpret_cast<TFileRenameInformation*>(buffer.data());
  rename->replaceIfExists = replace ? TRUE : FALSE;
  rename->rootDirectory = folder;
  rename->fileNameLength = static_cast<ULONG>(length * sizeof(wchar_t));
  std::copy(name, name + length, rename->fileName);
  IO_STATUS_BLOCK status{};
  const NTSTATUS result =
      set(file, &status, rename, static_cast<ULONG>(buffer.size()), kFileRenameInformation);
  return result < 0 ? toError(result) : 0;
}
BOOL setEndOfFile(HANDLE file) { return ::SetEndOfFile(file); }
BOOL closeHandle(HANDLE file) { return ::CloseHandle(file); }
BOOL flushFileBuffers(HANDLE file) { return ::FlushFileBuffers(file); }
BOOL setFileInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
  return ::SetFileInformationByHandle(file, kind, info, size);
}
DWORD finalPathName(HANDLE file, wchar_t* path, DWORD size, DWORD flags) {
  return ::GetFinalPathNameByHandleW(file, path, size, flags);
}
HANDLE getStdHandle(DWORD which) { return ::GetStdHandle(which); }
BOOL setStdHandle(DWORD which, HANDLE handle) { return ::SetStdHandle(which, handle); }
BOOL getConsoleMode(HANDLE console, DWORD* mode) { return ::GetConsoleMode(console, mode); }
DWORD consoleProcesses(DWORD* list, DWORD count) { return ::GetConsoleProcessList(list, count); }
DWORD getFullPathName(const wchar_t* name, DWORD size, wchar_t* full) {
  return ::GetFullPathNameW(name, size, full, nullptr);
}
DWORD getModuleFileName(wchar_t* path, DWORD size) {
  return ::GetModuleFileNameW(nullptr, path, size);
}
BOOL setCurrentDirectory(const wchar_t* path) { return ::SetCurrentDirectoryW(path); }
DWORD getCurrentDirectory(DWORD size, wchar_t* path) { return ::GetCurrentDirectoryW(size, path); }
HANDLE createMutex(const wchar_t* name) { return ::CreateMutexW(nullptr, FALSE, name); }
DWORD waitFor(HANDLE object, DWORD milliseconds) {
  return ::WaitForSingleObject(object, milliseconds);
}
BOOL releaseMutex(HANDLE mutex) { return ::ReleaseMutex(mutex); }
int mapCase(DWORD how, const wchar_t* text, int length, wchar_t* out, int room) {
  return ::LCMapStringW(LOCALE_INVARIANT, how, text, length, out, room);
}
BOOL createDirectory(const wchar_t* path) { return ::CreateDirectoryW(path, nullptr); }
DWORD fileAttributes(const wchar_t* path) { return ::GetFileAttributesW(path); }
BOOL deleteFile(const wchar_t* path) { return ::DeleteFileW(path); }
HANDLE findFirst(const wchar_t* pattern, WIN32_FIND_DATAW* found) {
  return ::FindFirstFileW(pattern, found);
}
BOOL findNext(HANDLE search, WIN32_FIND_DATAW* found) { return ::FindNextFileW(search, found); }
BOOL findClose(HANDLE search) { return ::FindClose(search); }
void sleep(DWORD milliseconds) { ::Sleep(milliseconds); }
void* malloc(std::size_t size) { return std::malloc(size); }
void free(void* block) { std::free(block); }

}  // namespace real

namespace {
constexpr TWin32Calls kReal{IMGUNPACK_WIN32_CALLS(IMGUNPACK_CALL_REAL)};
}  // namespace

TWin32Calls gWin32CallTable = kReal;
const TWin32Calls& RealWin32Calls() { return kReal; }

}  // namespace imgunpack::platform
