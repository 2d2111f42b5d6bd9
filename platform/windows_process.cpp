// The Windows backend's standard streams, the process (its name, where its
// code lies, its end) and raw memory.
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

namespace {
bool gStandardOutputMissing = false;
}  // namespace

// ---- Standard streams -------------------------------------------------------

bool host::PrepareStandardStreams() {
  // A missing handle is a closed one. Nothing else is needed: Windows sends
  // no signal for a reader that goes away, the write fails instead.
  gStandardOutputMissing = StandardHandle(STD_OUTPUT_HANDLE) == nullptr;
  return gStandardOutputMissing;
}

std::intptr_t host::StandardInput() {
  const HANDLE handle = StandardHandle(STD_INPUT_HANDLE);
  return handle == nullptr ? THostAccess::kNoHandle : Raw(handle);
}

bool host::StandardOutputIsTerminal() {
  const HANDLE handle = StandardHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && Win32Calls().getFileType(handle) == FILE_TYPE_CHAR &&
         Win32Calls().getConsoleMode(handle, &mode) != 0;
}

bool host::StandardErrorIsTerminal() {
  const HANDLE handle = StandardHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && Win32Calls().getFileType(handle) == FILE_TYPE_CHAR &&
         Win32Calls().getConsoleMode(handle, &mode) != 0;
}

bool host::StandardInputIsTerminal() {
  const HANDLE handle = StandardHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && Win32Calls().getFileType(handle) == FILE_TYPE_CHAR &&
         Win32Calls().getConsoleMode(handle, &mode) != 0;
}

TIoError host::WriteStandardOutput(std::span<const std::byte> data) {
  const HANDLE handle = StandardHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr) return kIoNoStandardOutput;
  std::size_t put = 0;
  const THostError error = WriteAllThrough(Raw(handle), data, put);
  // A handle that was closed before the start, though still named, is no
  // standard output either.
  if (error == ERROR_INVALID_HANDLE) return kIoNoStandardOutput;
  return host::Failure(error);
}

TIoError host::CloseStandardOutput() {
  const HANDLE handle = StandardHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr) return 0;
  const THostError error = host::CloseHandle(Raw(handle));
  (void)Win32Calls().setStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
  return error == ERROR_INVALID_HANDLE ? TIoError(kIoNoStandardOutput) : host::Failure(error);
}

void host::WriteStandardError(std::span<const std::byte> data) {
  if (const HANDLE handle = StandardHandle(STD_ERROR_HANDLE); handle != nullptr) {
    std::size_t put = 0;
    (void)WriteAllThrough(Raw(handle), data, put);
  }
}

bool host::ConsoleIsThisProcessAlone() {
  // A console that a command prompt (or any other program) shares lists it
  // too; the one Windows made for this process lists this process alone.
  DWORD processes[2] = {};
  return Win32Calls().consoleProcesses(processes, 2) == 1;
}

std::string host::ToConsoleCharacterSet(std::string_view text) {
  const std::string converted = Narrow(Widen(text, CP_ACP), CP_OEMCP);
  return converted.empty() ? std::string(text) : converted;
}

// ---- The process ------------------------------------------------------------

bool host::DroppedFilesComeAsOperands() { return true; }

bool host::OperandsKeepTheirNames() {
  // The command line as the system has it, in UTF-16, past the program's
  // own name (quoted, or up to the first space or tab), as the C runtime
  // splits it: held by the ANSI code page with no character replaced or
  // fitted to another. A UTF-8 code page holds every character.
  const UINT codePage = ::GetACP();
  if (codePage == CP_UTF8) return true;
  std::wstring_view line(::GetCommandLineW());
  std::size_t start = 0;
  if (line.starts_with(L'"')) {
    start = line.find(L'"', 1);
    start = start == std::wstring_view::npos ? line.size() : start + 1;
  } else {
    start = std::min(line.find_first_of(L" \t"), line.size());
  }
  const std::wstring_view operands = line.substr(start);
  if (operands.empty()) return true;
  BOOL replaced = FALSE;
  const int n =
      ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, operands.data(),
                            static_cast<int>(operands.size()), nullptr, 0, nullptr, &replaced);
  return n > 0 && replaced == FALSE;
}

// The module's own file name is always to be had here.
void host::NoteCommandName(const char*) {}

std::string host::ExecutableName() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = Win32Calls().getModuleFileName(path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "imgunpack.exe";
    if (n < path.size()) {
      std::wstring_view full(path.data(), n);
      if (const auto slash = full.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
        full.remove_prefix(slash + 1);
      }
      return Narrow(full, CP_ACP);
    }
    path.resize(path.size() * 2);
  }
}

std::uint32_t host::CodeOffset(const void* codeAddress) {
  const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(codeAddress) - base);
}

// Windows has no confinement a program can put on itself without a second
// process; the name rules and the checks on handles stand alone there.
TIoError host::ConfineToWorkingDirectory() { return {}; }

void host::EndProcess(int status) { ::ExitProcess(static_cast<UINT>(status)); }

// ---- Memory -----------------------------------------------------------------

void TFreeBlock::operator()(std::byte* block) const { Win32Calls().free(block); }

TBlock host::AllocateBlock(std::size_t size) {
  return TBlock(static_cast<std::byte*>(Win32Calls().malloc(size)));
}

std::string host::DescribeOutOfMemory(bool asIs) {
  return asIs ? HostWords(ERROR_NOT_ENOUGH_MEMORY) : DescribeError(ERROR_NOT_ENOUGH_MEMORY);
}

void host::KeepFreedMemoryForReuse() {}

// ---- Threads ----------------------------------------------------------------

unsigned host::ProcessorsAvailable() {
  // The processors of the process's affinity (of its processor group).
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0 || process == 0) {
    return 1;
  }
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

}  // namespace imgunpack::platform
