// The POSIX backend (Linux, and the portable paths of other hosts): what
// the shared rules ask of the host, files, reads and gathered writes, and
// outputs opened beneath the working directory. Mapped ranges are in
// posix_mapped.cpp, new files beside an output and the user's own files in
// posix_beside.cpp, the
// full-path form of a name in posix_paths.cpp, the standard streams, the
// process and memory in posix_process.cpp, the call table in posix_calls.cpp.
#include "platform/posix_host.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "names/name_parts.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_beneath.h"
#include "platform/posix_calls.h"
#include "platform/posix_files.h"

namespace imgunpack::platform {

int CloseFd(int fd) {
  if (Syscalls().close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

int IoCodeFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return kIoFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kIoInvalidFilename;
    case EMFILE:
    case ENFILE:
      return kIoTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return kIoAccessDenied;
    default:
      return IoCodeOfUnmappedHostError(error);
  }
}

// ---- What the shared rules ask ----------------------------------------------

namespace host {

TIoCode IoCode(THostError error) { return IoCodeFromErrno(static_cast<int>(error)); }

std::string Describe(THostError error) {
  // RESOLVE_BENEATH says EXDEV for a path that a link leads out of the folder.
  if (error == EXDEV) return kLeadsOut;
  return Trimmed(std::strerror(static_cast<int>(error)));
}

THostError DiskFull() { return ENOSPC; }

THostError OpenExisting(std::string_view name, TFile& file) {
  const std::string path(name);
  // Read access is all an archive needs, so a read-only one opens too.
  // O_NONBLOCK keeps a FIFO planted under the name from hanging the run.
  const int fd = RetryInterrupted([&] {
    return Syscalls().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  });
  if (fd < 0) return ErrorOf(errno);
  file = THostAccess::Adopt(fd);
  return 0;
}

bool MeansAbsent(THostError error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

THostError DescribeFile(const TFile& file, TFileFacts& facts) {
  struct stat st {};
  if (Syscalls().fstat(Fd(file), &st) != 0) return ErrorOf(errno);
  facts = FactsOf(st);
  return 0;
}

THostError ReadOnce(const TFile& file, std::span<std::byte> out, std::int64_t offset,
                    std::size_t& got) {
  got = 0;
  const ssize_t n = RetryInterrupted([&] {
    return Syscalls().pread(Fd(file), out.data(), std::min(out.size(), kMaxTransfer),
                            static_cast<off_t>(offset));
  });
  if (n < 0) return ErrorOf(errno);
  got = static_cast<std::size_t>(n);
  return 0;
}

THostError OpenInOrder(std::string_view name, TFile& file) {
  const std::string path(name);
  // Blocking: a FIFO's writer is waited for, and its reads wait for what
  // it writes, as any command that reads a list waits.
  const int fd = RetryInterrupted(
      [&] { return Syscalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0); });
  if (fd < 0) return ErrorOf(errno);
  file = THostAccess::Adopt(fd);
  return 0;
}

THostError ReadNext(std::intptr_t handle, std::span<std::byte> out, std::size_t& got) {
  got = 0;
  const ssize_t n = RetryInterrupted([&] {
    return Syscalls().read(static_cast<int>(handle), out.data(),
                           std::min(out.size(), kMaxTransfer));
  });
  if (n < 0) return ErrorOf(errno);
  got = static_cast<std::size_t>(n);
  return 0;
}

THostError WriteOnce(std::intptr_t handle, std::span<const std::byte> data, std::size_t& put) {
  put = 0;
  const ssize_t n = RetryInterrupted([&] {
    return Syscalls().write(static_cast<int>(handle), data.data(),
                            std::min(data.size(), kMaxTransfer));
  });
  if (n < 0) return ErrorOf(errno);
  put = static_cast<std::size_t>(n);
  return 0;
}

THostError CopyOnce(const TFile& from, std::int64_t offset, std::intptr_t to, std::size_t length,
                    std::size_t& copied) {
  copied = 0;
  auto at = static_cast<off_t>(offset);
  const std::size_t asked = std::min(length, kMaxTransfer);
  const ssize_t n = RetryInterrupted(
      [&] { return Syscalls().copyFileRange(Fd(from), &at, static_cast<int>(to), asked); });
  if (n < 0) return ErrorOf(errno);
  // A count past what was asked leaves no telling what `to` holds, or where
  // the next piece belongs: the copy fails rather than go on from it.
  if (static_cast<std::size_t>(n) > asked) return EIO;
  copied = static_cast<std::size_t>(n);
  return 0;
}

bool MeansCopyNotOffered(THostError error) {
  // No such call (an older kernel, a host without it), files on two file
  // systems it does not copy between, or a pair of files or a file system it
  // does not copy for. EPERM is what a sandbox's filter of system calls
  // (seccomp) gives for a call it does not know, where reads and writes are
  // allowed; a file that truly refuses writes refuses the write as well, and
  // that is the error told.
  const int e = static_cast<int>(error);
#if ENOTSUP != EOPNOTSUPP
  if (e == ENOTSUP) return true;
#endif
  return e == ENOSYS || e == EXDEV || e == EOPNOTSUPP || e == EINVAL || e == EPERM;
}

THostError CloseHandle(std::intptr_t handle) { return ErrorOf(CloseFd(static_cast<int>(handle))); }

THostError Truncate(const TFile& file) {
  if (RetryInterrupted([&] { return Syscalls().ftruncate(Fd(file), 0); }) != 0)
    return ErrorOf(errno);
  return 0;
}

// How an output is opened. O_NOFOLLOW: a link planted under the name is
// refused, never written through. O_NONBLOCK: a FIFO under the name cannot
// hang the run.
constexpr int kOutputFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

bool OpenOutput(std::string_view name, TFile& file, bool& existed, TFile& folder, std::string& leaf,
                std::string& why) {
  const std::string path = WithForwardSlashes(name);
  if (path.empty()) {
    why = Describe(ENOENT);
    return false;
  }
  int folderFd = -1;
  const int fd = OpenOutputBeneath(path, kOutputFlags, existed, folderFd);
  if (fd < 0) {
    why = Describe(ErrorOf(errno));
    return false;
  }
  file = THostAccess::Adopt(fd);
  if (existed) {
    folder = folderFd >= 0 ? THostAccess::Adopt(folderFd) : TFile{};
    const auto slash = path.rfind('/');
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return true;
}

bool OpenOutputFolder(std::string_view name, TFile& folder, std::string& leaf, std::string& why) {
  const std::string path = WithForwardSlashes(name);
  const auto slash = path.rfind('/');
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.empty()) {
    why = Describe(path.empty() ? ENOENT : EISDIR);
    return false;
  }
  const int fd = OpenFolderBeneath(FolderOf(path));
  if (fd < 0) {
    why = Describe(ErrorOf(errno));
    return false;
  }
  folder = THostAccess::Adopt(fd);
  return true;
}

bool OpenOutputIn(const TFile& folder, std::string_view leaf, std::string_view name, TFile& file,
                  bool& existed, std::string& why) {
  const int fd = CreateOrOpenIn(FolderFd(folder), std::string(leaf), kOutputFlags, existed,
                                WithForwardSlashes(name));
  if (fd < 0) {
    why = Describe(ErrorOf(errno));
    return false;
  }
  file = THostAccess::Adopt(fd);
  return true;
}

std::string NameKey(std::string_view name, bool foldsCase) {
  std::string key(name);
  if (foldsCase) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

THostError IdentifyOutputFolder(std::string_view folder, TFileIdentity& identity, bool& missing,
                                bool& foldsCase) {
  const int fd = OpenFolderBeneath(WithForwardSlashes(folder));
  missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return ErrorOf(errno);
  struct stat st {};
  const int failed = Syscalls().fstat(fd, &st) == 0 ? 0 : errno;
  // The folder's attributes are asked of a descriptor opened for reading.
  foldsCase = false;
#if IMGUNPACK_HOST_LINUX
  if (const int readable = RetryInterrupted([&] {
        return Syscalls().openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY, 0);
      });
      readable >= 0) {
    foldsCase = Syscalls().foldsCase(readable) == 1;
    (void)CloseFd(readable);
  }
#endif
  (void)CloseFd(fd);
  if (failed != 0) return ErrorOf(failed);
  identity = IdentityOf(st);
  return 0;
}

THostError ReadOutputLink(std::string_view path, std::string& text) {
  const std::string name = WithForwardSlashes(path);
  const int fd = OpenFolderBeneath(FolderOf(name));
  if (fd < 0) return ErrorOf(errno);
  char target[PATH_MAX];
  const std::string leaf = name.substr(name.rfind('/') + 1);
  const ssize_t n = Syscalls().readlinkat(fd, leaf.c_str(), target, sizeof target);
  int error = n < 0 ? errno : static_cast<std::size_t>(n) >= sizeof target ? ENAMETOOLONG : 0;
  // A link the create would not follow leads nowhere a file is made.
  if (error == 0 && SharedFolderKeeps(fd, leaf)) error = EACCES;
  (void)CloseFd(fd);
  if (error != 0) return ErrorOf(error);
  text.assign(target, static_cast<std::size_t>(n));
  return 0;
}

THostError IdentifyFolderOf(std::string_view path, TFileIdentity& folder, std::string& leaf) {
  const std::string text(path);
  leaf = text.substr(text.rfind('/') + 1);  // all of it without a '/'
  if (leaf.empty() || leaf == "." || leaf == "..") return EISDIR;
  struct stat st {};
  if (Syscalls().fstatat(AT_FDCWD, FolderOf(text).c_str(), &st, 0) != 0) return ErrorOf(errno);
  folder = IdentityOf(st);
  return 0;
}

}  // namespace host
// ---- Files ------------------------------------------------------------------

TIoError host::WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces,
                             std::size_t& put) {
  put = 0;
  std::size_t next = 0;    // the first piece not wholly written
  std::size_t within = 0;  // how much of it is
  iovec batch[IOV_MAX];
  while (next < pieces.size()) {
    int count = 0;
    for (std::size_t k = next; k < pieces.size() && count < IOV_MAX; ++k) {
      const std::span<const std::byte> piece = k == next ? pieces[k].subspan(within) : pieces[k];
      if (piece.empty()) continue;
      batch[count++] = {const_cast<std::byte*>(piece.data()), piece.size()};
    }
    if (count == 0) break;
    const ssize_t n = RetryInterrupted([&] { return Syscalls().writev(Fd(file), batch, count); });
    if (n < 0) return host::Failure(ErrorOf(errno));
    if (n == 0) return host::Failure(host::DiskFull());
    put += static_cast<std::size_t>(n);
    // A short write goes on from where it stopped, within a piece or not.
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = pieces[next].size() - within;
      if (left < rest) {
        within += left;
        left = 0;
      } else {
        left -= rest;
        ++next;
        within = 0;
      }
    }
    while (next < pieces.size() && pieces[next].size() == within) {
      ++next;
      within = 0;
    }
  }
  return 0;
}

// ---- Output files -----------------------------------------------------------

std::string host::RefuseHostName(std::string_view) { return {}; }

namespace host {

bool OpenExistingBeneath(std::string_view folder, std::string_view name, TFile& file,
                         std::string& why) {
  const std::string top = folder.empty() ? std::string(".") : std::string(folder);
  const int dir = RetryInterrupted(
      [&] { return Syscalls().open(top.c_str(), kFolderOnly | O_DIRECTORY | O_CLOEXEC, 0); });
  if (dir < 0) {
    why = host::Describe(ErrorOf(errno));
    return false;
  }
  const std::string path = WithForwardSlashes(name);
  // O_NOFOLLOW: a link at the name is refused as imgunpack would refuse it.
  const int fd =
      OpenReadableBeneath(dir, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  const int error = errno;
  (void)CloseFd(dir);
  if (fd < 0) {
    why = host::Describe(ErrorOf(error));
    return false;
  }
  file = THostAccess::Adopt(fd);
  return true;
}

TLook LookAtOutput(std::string_view name, TFile& file, std::string& why) {
  const std::string path = WithForwardSlashes(name);
  if (path.empty()) {
    why = Describe(ENOENT);
    return TLook::kRefused;
  }
  // openat2 takes O_PATH with no other open flags; a plain open needs
  // O_NONBLOCK, so a FIFO under the name cannot hang the look.
  const int nonblocking = kFolderOnly == O_RDONLY ? O_NONBLOCK : 0;
  const int fd =
      OpenReadableBeneath(AT_FDCWD, path, kFolderOnly | O_NOFOLLOW | O_CLOEXEC | nonblocking);
  if (fd >= 0) {
    file = THostAccess::Adopt(fd);
    return TLook::kFound;
  }
  const int error = errno;
  if (error != ENOENT) {
    why = Describe(ErrorOf(error));
    return TLook::kRefused;
  }
  // Missing: a new file, if the folder it goes in is there.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return TLook::kMissing;
  const int folder = OpenFolderBeneath(path.substr(0, slash));
  if (folder < 0) {
    const int failed = errno;
    why = Describe(ErrorOf(failed));
    return failed == ENOENT ? TLook::kFolderMissing : TLook::kRefused;
  }
  (void)CloseFd(folder);
  return TLook::kMissing;
}

// A link at the name is what O_NOFOLLOW refuses, a folder what an open for
// writing refuses: in the words the create would have.
std::string RefuseKindAtName(TFileKind kind) {
  return Describe(kind == TFileKind::kLink ? ELOOP : EISDIR);
}

}  // namespace host

}  // namespace imgunpack::platform
