// The POSIX backend's standard streams, the process (its name, where its
// code lies, its end) and raw memory.
#include "platform/posix_host.h"

#include <fcntl.h>
#if IMGUNPACK_HOST_LINUX && defined(__GLIBC__)
#include <malloc.h>
#endif
#if !IMGUNPACK_HOST_LINUX
#include <dlfcn.h>
#endif
#include <limits.h>
#if IMGUNPACK_HOST_LINUX
#include <sched.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "platform/posix_files.h"

#if IMGUNPACK_HOST_LINUX
// The first byte of the executable's image, put there by the linker (GNU ld,
// gold and lld all define it); with a position-independent executable its
// address at run time is the load base.
extern "C" const char __executable_start;
#endif

namespace imgunpack::platform {

// ---- Standard streams -------------------------------------------------------

bool host::PrepareStandardStreams() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (Syscalls().descriptorFlags(fd) != -1 || errno != EBADF) continue;
    closed |= 1U << fd;
    // open() takes the lowest free descriptor, which is this one, since the
    // lower ones are all open by now.
    const int got = Syscalls().open("/dev/null", O_RDWR, 0);
    if (got != fd && got >= 0) {
      (void)Syscalls().dup2(got, fd);
      (void)CloseFd(got);
    }
  }
  (void)Syscalls().signal(SIGPIPE, SIG_IGN);
  (void)Syscalls().signal(SIGXFSZ, SIG_IGN);
  return (closed & (1U << STDOUT_FILENO)) != 0;
}

// Descriptor 0, filled with the null device at the start where it was
// closed.
std::intptr_t host::StandardInput() { return STDIN_FILENO; }

bool host::StandardOutputIsTerminal() { return Syscalls().isatty(STDOUT_FILENO) == 1; }
bool host::StandardErrorIsTerminal() { return Syscalls().isatty(STDERR_FILENO) == 1; }
bool host::StandardInputIsTerminal() { return Syscalls().isatty(STDIN_FILENO) == 1; }

TIoError host::WriteStandardOutput(std::span<const std::byte> data) {
  std::size_t put = 0;
  return host::Failure(WriteAllThrough(STDOUT_FILENO, data, put));
}

TIoError host::CloseStandardOutput() { return host::Failure(ErrorOf(CloseFd(STDOUT_FILENO))); }

void host::WriteStandardError(std::span<const std::byte> data) {
  std::size_t put = 0;
  (void)WriteAllThrough(STDERR_FILENO, data, put);
}

// A terminal's window is the terminal's, never made for one process.
bool host::ConsoleIsThisProcessAlone() { return false; }

std::string host::ToConsoleCharacterSet(std::string_view text) { return std::string(text); }

// ---- The process ------------------------------------------------------------

namespace {
std::string gCommandName;  // the command line's first word, when given
}  // namespace

bool host::DroppedFilesComeAsOperands() { return false; }
bool host::OperandsKeepTheirNames() { return true; }

void host::NoteCommandName(const char* name) {
  if (name != nullptr) gCommandName = name;
}

std::string host::ExecutableName() {
  std::string_view name;
#if IMGUNPACK_HOST_LINUX
  char path[PATH_MAX];
  const ssize_t n = Syscalls().readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) name = std::string_view(path, static_cast<std::size_t>(n));
  // The kernel marks an executable that was replaced while it ran.
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
#elif defined(IMGUNPACK_HAVE_GETPROGNAME)
  if (const char* given = ::getprogname(); given != nullptr) name = given;
#endif
  if (name.empty()) name = gCommandName;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name.empty() ? std::string("imgunpack") : std::string(name);
}

std::uint32_t host::CodeOffset(const void* codeAddress) {
#if IMGUNPACK_HOST_LINUX
  const auto base = reinterpret_cast<std::uintptr_t>(&__executable_start);
#else
  // Where the loader put the executable that holds the address.
  Dl_info info{};
  const auto base = ::dladdr(codeAddress, &info) != 0
                        ? reinterpret_cast<std::uintptr_t>(info.dli_fbase)
                        : std::uintptr_t{0};
#endif
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(codeAddress) - base);
}

void host::EndProcess(int status) { std::_Exit(status); }

// ---- Memory -----------------------------------------------------------------

void TFreeBlock::operator()(std::byte* block) const { Syscalls().free(block); }

TBlock host::AllocateBlock(std::size_t size) {
  return TBlock(static_cast<std::byte*>(Syscalls().malloc(size)));
}

std::string host::DescribeOutOfMemory(bool asIs) {
  const std::string words = std::strerror(ENOMEM);
  return asIs ? words : host::Trimmed(words);
}

void host::KeepFreedMemoryForReuse() {
#if IMGUNPACK_HOST_LINUX && defined(__GLIBC__)
  // The largest threshold glibc accepts; larger blocks are still mapped.
  constexpr int kMaxMmapThreshold = 32 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMaxMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMaxMmapThreshold + 4 * 1024 * 1024);
#endif
}

// ---- Threads ----------------------------------------------------------------

unsigned host::ProcessorsAvailable() {
#if IMGUNPACK_HOST_LINUX
  // The processors this process may run on, not all the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(std::min<long>(online, 1024)) : 1U;
}

}  // namespace imgunpack::platform
