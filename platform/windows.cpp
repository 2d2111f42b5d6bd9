// The Windows backend: what the shared rules ask of the host, files, reads
// beneath a folder and outputs. New files beside an output and the user's
// own files are in windows_beside.cpp, folders made for a name in
// windows_folders.cpp, the console event's removal of new files and a
// worker's slot in windows_interrupt.cpp, the streams, the process and
// memory in windows_process.cpp, the call table in windows_calls.cpp.
//
// Stored names are text in the ANSI code page, turned into UTF-16 for every
// call. An output is reached one folder at a time from a handle of the
// working directory, each folder checked on its own handle and the file
// created relative to the last one, so no path is resolved afresh by the
// system and full paths longer than MAX_PATH work.
#include "platform/windows_calls.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "names/name_parts.h"
#include "names/windows_names.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/windows_files.h"

namespace imgunpack::platform {

int IoCodeFromWin32(DWORD error) {
  // 2, 3, 4 and 5 already mean file not found, path not found, too many open
  // files and access denied here.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return kIoFileNotFound;
    case ERROR_PATH_NOT_FOUND:
      return kIoInvalidFilename;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kIoTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
      return kIoAccessDenied;
    default:
      return IoCodeOfUnmappedHostError(static_cast<int>(error));
  }
}

// ---- What the shared rules ask ----------------------------------------------

namespace host {

TIoCode IoCode(THostError error) { return IoCodeFromWin32(static_cast<DWORD>(error)); }
std::string Describe(THostError error) { return DescribeError(static_cast<DWORD>(error)); }
THostError DiskFull() { return ERROR_DISK_FULL; }

THostError OpenExisting(std::string_view name, TFile& file) {
  const std::wstring wide = Widen(name, CP_ACP);
  // Others may go on reading, writing and even deleting it meanwhile.
  const HANDLE handle = Win32Calls().createFile(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  file = Adopted(handle);
  return 0;
}

bool MeansAbsent(THostError error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
      return true;
    default:
      return false;
  }
}

THostError DescribeFile(const TFile& file, TFileFacts& facts) {
  // A pipe, a console or a printer is no file on a disk.
  if (Win32Calls().getFileType(Handle(file)) != FILE_TYPE_DISK) {
    facts.kind = TFileKind::kOther;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Win32Calls().getFileInformation(Handle(file), &info)) return ::GetLastError();
  facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? TFileKind::kLink
               : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? TFileKind::kDirectory
                                                                           : TFileKind::kRegular;
  facts.size =
      static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  facts.mode = info.dwFileAttributes;
  facts.links = info.nNumberOfLinks;
  facts.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  facts.identity = {info.dwVolumeSerialNumber,
                    (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return 0;
}

THostError ReadOnce(const TFile& file, std::span<std::byte> out, std::int64_t offset,
                    std::size_t& got) {
  got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min(out.size(), kMaxTransfer));
  if (!Win32Calls().readFile(Handle(file), out.data(), want, &n, &at)) {
    const DWORD error = ::GetLastError();
    // A read that starts at or past the end says so; it is the end, not a failure.
    return error == ERROR_HANDLE_EOF ? 0 : error;
  }
  got = n;
  return 0;
}

THostError OpenInOrder(std::string_view name, TFile& file) {
  // A named pipe opens as a file does; a read then waits for its writer.
  return OpenExisting(name, file);
}

THostError ReadNext(std::intptr_t handle, std::span<std::byte> out, std::size_t& got) {
  got = 0;
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min(out.size(), kMaxTransfer));
  if (!Win32Calls().readFile(reinterpret_cast<HANDLE>(handle), out.data(), want, &n, nullptr)) {
    const DWORD error = ::GetLastError();
    // A pipe whose writer has gone, and a file read to its end, are ended.
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : error;
  }
  got = n;
  return 0;
}

THostError WriteOnce(std::intptr_t handle, std::span<const std::byte> data, std::size_t& put) {
  put = 0;
  const auto want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
  DWORD n = 0;
  if (!Win32Calls().writeFile(reinterpret_cast<HANDLE>(handle), data.data(), want, &n))
    return ::GetLastError();
  put = n;
  return 0;
}

THostError CopyOnce(const TFile&, std::int64_t, std::intptr_t, std::size_t, std::size_t& copied) {
  // Windows copies between open files only whole, by name (CopyFileEx):
  // a range is read and written.
  copied = 0;
  return ERROR_NOT_SUPPORTED;
}

bool MeansCopyNotOffered(THostError error) { return error == ERROR_NOT_SUPPORTED; }

THostError CloseHandle(std::intptr_t handle) {
  return Win32Calls().closeHandle(reinterpret_cast<HANDLE>(handle)) ? 0 : ::GetLastError();
}

THostError Truncate(const TFile& file) {
  // Opened at offset 0, so this empties it.
  return Win32Calls().setEndOfFile(Handle(file)) ? 0 : ::GetLastError();
}

bool OpenOutputFolder(std::string_view name, TFile& place, std::string& leaf, std::string& why) {
  const std::wstring wide = Widen(name, CP_ACP);
  if (wide.empty()) {
    why = DescribeError(name.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return false;
  }
  const std::u16string_view relative(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
  if (std::string refusal = RefuseWindowsName(relative); !refusal.empty()) {
    why = std::move(refusal);
    return false;
  }
  // The components to walk: an empty one or a "." on the way is the folder
  // it is in. The rules every host shares leave a file name last.
  const std::vector<std::u16string_view> components = ComponentsToWalk(relative);
  if (components.empty() || IsNameSeparator(relative.back())) {
    why = DescribeError(ERROR_INVALID_NAME);
    return false;
  }
  THandleHolder folder(INVALID_HANDLE_VALUE);
  if (!OpenFolderOnTheWay(components, folder, why)) return false;
  const std::u16string_view last = components.back();
  leaf = Narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(last.data()), last.size()),
                CP_UTF8);
  place = Adopted(folder.Get());
  folder.Release();
  return true;
}

bool OpenOutputIn(const TFile& place, std::string_view leaf, std::string_view, TFile& file,
                  bool& existed, std::string& why) {
  existed = false;
  const std::wstring last = Widen(leaf, CP_UTF8);
  // The file itself, relative to the folder's handle: read and write,
  // shared with no one while it is open. A link or junction at the name is
  // opened itself, never followed, and refused by the checks on an existing
  // file; a folder at the name is refused here.
  // An existing file is opened to be checked, sharing with every other
  // opener: the archive, held open since the scan, may be the file itself,
  // and must be found to be so rather than fail as in use.
  const auto open = [&](DWORD disposition, HANDLE& handle) {
    return Win32Calls().openRelative(
        Handle(place), last.c_str(), last.size(),
        // A file made here may be deleted by its handle (an interruption).
        GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE | (disposition == FILE_CREATE ? DELETE : 0),
        disposition == FILE_OPEN ? kShareAll : 0, disposition,
        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  };
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Published as it is made: a console event meanwhile waits for it.
  BeginCreating();
  DWORD error = open(FILE_CREATE, handle);
  EndCreating(error == 0 ? handle : nullptr);
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
    existed = true;
    error = open(FILE_OPEN, handle);
  }
  if (error != 0) {
    why = DescribeError(error);
    return false;
  }
  file = Adopted(handle);
  return true;
}

bool OpenOutput(std::string_view name, TFile& file, bool& existed, TFile& place, std::string& leaf,
                std::string& why) {
  TFile folder;
  if (!OpenOutputFolder(name, folder, leaf, why)) return false;
  if (!OpenOutputIn(folder, leaf, name, file, existed, why)) return false;
  // The folder's handle is kept for the new file beside it and the move.
  if (existed) place = std::move(folder);
  return true;
}

std::string NameKey(std::string_view name, bool) {
  const std::wstring wide = Widen(name, CP_ACP);
  std::wstring upper(wide.size(), L'\0');
  if (wide.empty() ||
      Win32Calls().mapCase(LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                           upper.data(), static_cast<int>(upper.size())) <= 0) {
    return std::string(name);
  }
  return Narrow(upper, CP_UTF8);
}

THostError IdentifyOutputFolder(std::string_view folder, TFileIdentity& identity, bool& missing,
                                bool& foldsCase) {
  missing = false;
  foldsCase = true;
  // The folders of a name in `folder`, walked as the create walks them.
  const std::wstring wide = Widen(std::string(folder) + "\\x", CP_ACP);
  const std::vector<std::u16string_view> components = ComponentsToWalk(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
  THandleHolder place(INVALID_HANDLE_VALUE);
  std::string why;
  if (!OpenFolderOnTheWay(components, place, why, L".", &missing)) {
    return missing ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME;
  }
  const TFile opened = Adopted(place.Get());
  place.Release();
  TFileFacts facts;
  if (const THostError error = DescribeFile(opened, facts); error != 0) return error;
  identity = facts.identity;
  return 0;
}

// A folder's key follows no link of its own here: one on the way refuses
// the name, or is opened as the folder it leads to, where it exists.
THostError ReadOutputLink(std::string_view, std::string&) { return ERROR_NOT_A_REPARSE_POINT; }

THostError IdentifyFolderOf(std::string_view path, TFileIdentity& folder, std::string& leaf) {
  TFile place;
  bool existed = false;
  TFileFacts facts;
  std::string why;
  if (!OpenPlaceOf(path, place, leaf, existed, facts, why)) return ERROR_INVALID_NAME;
  // OpenPlaceOf gives the leaf in UTF-8; names are compared as the program
  // holds them.
  leaf = Narrow(Widen(leaf, CP_UTF8), CP_ACP);
  if (const THostError error = DescribeFile(place, facts); error != 0) return error;
  folder = facts.identity;
  return 0;
}

}  // namespace host

namespace host {

bool OpenExistingBeneath(std::string_view folder, std::string_view name, TFile& file,
                         std::string& why) {
  const std::wstring wide = Widen(name, CP_ACP);
  const std::wstring top = folder.empty() ? std::wstring(L".") : Widen(folder, CP_ACP);
  const std::u16string_view relative(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
  const std::vector<std::u16string_view> components = ComponentsToWalk(relative);
  if (components.empty() || top.empty()) {
    why = DescribeError(ERROR_INVALID_NAME);
    return false;
  }
  THandleHolder dir(INVALID_HANDLE_VALUE);
  if (!OpenFolderOnTheWay(components, dir, why, top.c_str())) return false;
  const std::u16string_view last = components.back();
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = Win32Calls().openRelative(
      dir.Get(), reinterpret_cast<const wchar_t*>(last.data()), last.size(),
      GENERIC_READ | SYNCHRONIZE, kShareAll, FILE_OPEN,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  if (error != 0) {
    why = DescribeError(error);
    return false;
  }
  file = Adopted(handle);
  return true;
}

}  // namespace host

std::string host::RefuseHostName(std::string_view name) {
  const std::wstring wide = Widen(name, CP_ACP);
  return RefuseWindowsName(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

namespace host {

TLook LookAtOutput(std::string_view name, TFile& file, std::string& why) {
  const std::wstring wide = Widen(name, CP_ACP);
  if (wide.empty()) {
    why = DescribeError(name.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return TLook::kRefused;
  }
  const std::u16string_view relative(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
  if (std::string refusal = RefuseWindowsName(relative); !refusal.empty()) {
    why = std::move(refusal);
    return TLook::kRefused;
  }
  const std::vector<std::u16string_view> components = ComponentsToWalk(relative);
  if (components.empty()) {
    why = DescribeError(ERROR_INVALID_NAME);
    return TLook::kRefused;
  }
  THandleHolder folder(INVALID_HANDLE_VALUE);
  bool folderMissing = false;
  if (!OpenFolderOnTheWay(components, folder, why, L".", &folderMissing)) {
    return folderMissing ? TLook::kFolderMissing : TLook::kRefused;
  }
  const std::u16string_view last = components.back();
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD error = Win32Calls().openRelative(
      folder.Get(), reinterpret_cast<const wchar_t*>(last.data()), last.size(),
      FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  if (error == ERROR_FILE_NOT_FOUND) return TLook::kMissing;
  if (error != 0) {
    why = DescribeError(error);
    return TLook::kRefused;
  }
  file = Adopted(handle);
  return TLook::kFound;
}

// A link or junction at the name could lead anywhere; a folder is what the
// create's open of a file refuses, in its words.
std::string RefuseKindAtName(TFileKind kind) {
  return kind == TFileKind::kLink ? std::string(kLeadsOut) : DescribeError(ERROR_ACCESS_DENIED);
}

}  // namespace host

// ---- Files ------------------------------------------------------------------

TIoError host::WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces,
                             std::size_t& put) {
  // WriteFile takes one piece at a time, so pieces are gathered into a
  // buffer of ours and go out a megabyte at a time. This host maps no
  // archive (see MapForReading), so the pieces are plain memory to read.
  constexpr std::size_t kGathered = 1 << 20;
  const TBlock buffer = AllocateBlock(kGathered);
  put = 0;
  std::size_t held = 0;
  const auto writeOut = [&](std::span<const std::byte> data) {
    std::size_t n = 0;
    const TIoError code = WriteAll(file, data, n);
    put += n;
    return code;
  };
  for (const std::span<const std::byte> piece : pieces) {
    if (buffer && piece.size() < kGathered) {
      if (held + piece.size() > kGathered) {
        if (const TIoError code = writeOut({buffer.get(), held}); code != 0) return code;
        held = 0;
      }
      std::copy(piece.begin(), piece.end(), buffer.get() + held);
      held += piece.size();
      continue;
    }
    if (held > 0) {
      if (const TIoError code = writeOut({buffer.get(), held}); code != 0) return code;
      held = 0;
    }
    if (const TIoError code = writeOut(piece); code != 0) return code;
  }
  return held > 0 ? writeOut({buffer.get(), held}) : TIoError();
}

// This host reads ranges into memory: the one path there keeps its writes
// simple, and the mapped path is what makes large images fast on Linux. So
// no range here ever holds a mapping.
struct TMappedRange::TMapping {};
void TMappedRange::TUnmap::operator()(TMapping* mapping) const { delete mapping; }
bool TMappedRange::FileShrank() const { return false; }

TMapResult host::MapForReading(TFile&, std::int64_t, std::size_t, TMappedRange&, TIoError& code) {
  code = {};
  return TMapResult::kNotOffered;
}

std::string host::FullPath(std::string_view name) {
  return Narrow(FullWidePath(Widen(name, CP_ACP)), CP_ACP);
}

}  // namespace imgunpack::platform
