// The POSIX backend (Linux): descriptors, errno, openat2.
#include "platform/posix_host.h"

#include <fcntl.h>
#if IMGUNPACK_HOST_LINUX && defined(__GLIBC__)
#include <malloc.h>
#endif
#if IMGUNPACK_HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#if !IMGUNPACK_HOST_LINUX
#include <dlfcn.h>
#endif
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "names/name_parts.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/posix_beneath.h"

#if IMGUNPACK_HOST_LINUX
// The first byte of the executable's image, put there by the linker (GNU ld,
// gold and lld all define it); with a position-independent executable its
// address at run time is the load base.
extern "C" const char __executable_start;
#endif

namespace imgunpack::platform {
namespace {

// Reads a mapped range in, so its pages are there before anything is
// written (Linux 5.14 on; older kernels say EINVAL).
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// Linux moves at most this much in one read or write.
constexpr std::size_t kMaxTransfer = 0x7ffff000;

int Fd(const TFile& file) { return static_cast<int>(THostAccess::Handle(file)); }

THostError ErrorOf(int error) { return static_cast<THostError>(error); }

TFileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

host::TFileFacts FactsOf(const struct stat& st) {
  host::TFileFacts facts;
  facts.kind = S_ISREG(st.st_mode)   ? host::TFileKind::kRegular
               : S_ISDIR(st.st_mode) ? host::TFileKind::kDirectory
               : S_ISLNK(st.st_mode) ? host::TFileKind::kLink
                                     : host::TFileKind::kOther;
  facts.size = st.st_size;
  facts.identity = IdentityOf(st);
  facts.links = static_cast<std::uint32_t>(st.st_nlink);
  facts.readOnly = (st.st_mode & 0222) == 0;
  facts.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  facts.owner = static_cast<std::uint32_t>(st.st_uid);
  facts.group = static_cast<std::uint32_t>(st.st_gid);
  return facts;
}

// The folder a path's last component lies in, as a path of its own.
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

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
  return std::strerror(static_cast<int>(error));
}

THostError DiskFull() { return ENOSPC; }
THostError ErrorOfCode(TIoCode code) {
  switch (code) {
    case kIoFileNotFound:
      return ENOENT;
    case kIoInvalidFilename:
      return ENOTDIR;
    case kIoTooManyOpenFiles:
      return EMFILE;
    case kIoAccessDenied:
      return EACCES;
    default:
      return ErrorOf(code >= 1000 ? code - 1000 : code);
  }
}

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

THostError CloseHandle(std::intptr_t handle) { return ErrorOf(CloseFd(static_cast<int>(handle))); }

THostError Truncate(const TFile& file) {
  if (RetryInterrupted([&] { return Syscalls().ftruncate(Fd(file), 0); }) != 0)
    return ErrorOf(errno);
  return 0;
}

bool OpenOutput(std::string_view name, TFile& file, bool& existed, TFile& folder, std::string& leaf,
                std::string& why) {
  const std::string path = WithForwardSlashes(name);
  if (path.empty()) {
    why = Describe(ENOENT);
    return false;
  }
  // O_NOFOLLOW: a link planted under the name is refused, never written through.
  // O_NONBLOCK: a FIFO under the name cannot hang the run.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int folderFd = -1;
  const int fd = OpenOutputBeneath(path, flags, existed, folderFd);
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

}  // namespace host

namespace {

// The new file beside an output that an interruption removes: its folder and
// name, in the one of two slots that `gBesideSlot` names (-1: none). A name
// is written into the slot not in use and then published with one store,
// so a signal never sees half a name and publishing costs no system call.
struct TBeside {
  int folder = AT_FDCWD;
  char name[64] = {};
};
TBeside gBeside[2];
std::atomic<int> gBesideSlot{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void RemoveBesideAndEnd(int number) {
  const int slot = gBesideSlot.load();
  if (slot >= 0) (void)Syscalls().unlinkat(gBeside[slot].folder, gBeside[slot].name, 0);
  // Then the process ends as the signal would have ended it: the signal is
  // held until this handler returns, and then taken as it was before.
  (void)Syscalls().signal(number, SIG_DFL);
  (void)Syscalls().raise(number);
}

// Installs the handler, once, for the signals whose default ends the
// process; one that was ignored at the start (nohup) stays ignored.
void CatchInterruptions() {
  static const bool installed = [] {
    for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                             SIGPROF, SIGXCPU}) {
      struct sigaction old {};
      if (Syscalls().signalAction(number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
        continue;
      struct sigaction action {};
      action.sa_handler = RemoveBesideAndEnd;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      (void)Syscalls().signalAction(number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

void PublishBeside(int folder, std::string_view name) {
  CatchInterruptions();
  const int slot = gBesideSlot.load() == 0 ? 1 : 0;
  gBeside[slot].folder = folder;
  const std::size_t length = std::min(name.size(), sizeof gBeside[slot].name - 1);
  std::copy_n(name.data(), length, gBeside[slot].name);
  gBeside[slot].name[length] = '\0';
  gBesideSlot.store(slot);
}

void WithdrawBeside() { gBesideSlot.store(-1); }

int FolderFd(const TFile& folder) { return folder.IsOpen() ? Fd(folder) : AT_FDCWD; }

}  // namespace

namespace host {

THostError CreateBeside(const TFile& folder, std::string_view temporary, const TFileFacts* old,
                        TFile& file) {
  // The umask, read once; a new file's mode is the old one's whatever it says.
  static const mode_t kUmask = [] {
    const mode_t mask = Syscalls().umask(077);
    (void)Syscalls().umask(mask);
    return mask;
  }();
  static const uid_t kOwner = Syscalls().geteuid();
  static const gid_t kGroup = Syscalls().getegid();
  const int dir = FolderFd(folder);
  const std::string name(temporary);
  // A new file where there was none gets what the umask leaves of 0666.
  const auto mode = old != nullptr ? static_cast<mode_t>(old->mode & 07777) : mode_t{0666};
  // Published before it exists, so no signal can come between its creation
  // and the moment an interruption would remove it.
  PublishBeside(dir, name);
  const int fd = RetryInterrupted([&] {
    return Syscalls().openat(dir, name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                             mode & 0777);
  });
  if (fd < 0) {
    const int error = errno;
    WithdrawBeside();
    return ErrorOf(error);
  }
  TFile created = THostAccess::Adopt(fd);
  const auto fail = [&](int error) {
    created = TFile{};
    (void)Syscalls().unlinkat(dir, name.c_str(), 0);
    WithdrawBeside();
    return ErrorOf(error);
  };
  // The owner and group where this process may set them: root may set both,
  // others a group of theirs; what may not be set stays this process's.
  if (old == nullptr) {
    file = std::move(created);
    return 0;
  }
  bool chowned = false;
  if (old->owner != kOwner || old->group != kGroup) {
    if (Syscalls().fchown(fd, old->owner, old->group) == 0) {
      chowned = true;
    } else if (errno != EPERM) {
      return fail(errno);
    } else if (old->group != kGroup) {
      if (Syscalls().fchown(fd, static_cast<uid_t>(-1), old->group) == 0) {
        chowned = true;
      } else if (errno != EPERM) {
        return fail(errno);
      }
    }
  }
  // The mode, where the umask took bits away, a set-ID or sticky bit is in
  // it, or a change of owner cleared them.
  if ((mode & ~0777) != 0 || (mode & kUmask) != 0 || chowned) {
    if (Syscalls().fchmod(fd, mode) != 0) return fail(errno);
  }
  file = std::move(created);
  return 0;
}

bool OpenPlaceOf(std::string_view path, TFile& folder, std::string& leaf, bool& existed,
                 TFileFacts& facts, std::string& why) {
  const std::string text(path);
  leaf = text.substr(text.rfind('/') + 1);  // all of it without a '/'
  const std::string dir = FolderOf(text);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    why = Describe(EISDIR);
    return false;
  }
  // Opened for reading, not only to walk from: its flush makes the move
  // durable.
  const int fd = RetryInterrupted([&] {
    return Syscalls().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY, 0);
  });
  if (fd < 0) {
    why = Describe(ErrorOf(errno));
    return false;
  }
  folder = THostAccess::Adopt(fd);
  struct stat st {};
  existed =
      Syscalls().fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (existed) facts = FactsOf(st);
  return true;
}

THostError SyncFile(const TFile& file) {
  return RetryInterrupted([&] { return Syscalls().fsync(Fd(file)); }) == 0 ? 0 : ErrorOf(errno);
}

THostError SyncFolder(const TFile& folder) {
  if (!folder.IsOpen()) return 0;
  return SyncFile(folder);
}

bool MeansNameTaken(THostError error) { return error == EEXIST; }

bool MeansFolderRefuses(THostError error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

THostError PutInPlace(const TFile& folder, std::string_view temporary, std::string_view leaf,
                      TFile& file, bool replace, bool, bool& closeFailed) {
  closeFailed = false;
  if (const int error = CloseFd(static_cast<int>(THostAccess::Release(file))); error != 0) {
    closeFailed = true;
    return ErrorOf(error);
  }
  const int dir = FolderFd(folder);
  const std::string from(temporary), to(leaf);
  if (replace) {
    if (Syscalls().renameat(dir, from.c_str(), dir, to.c_str()) != 0) return ErrorOf(errno);
  } else if (Syscalls().renameNoReplace(dir, from.c_str(), dir, to.c_str()) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return ErrorOf(errno);
    // No renameat2 here (an older kernel, a file system without it, another
    // POSIX host): a second name that takes only a free name, then the first
    // one removed.
    if (Syscalls().linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return ErrorOf(errno);
    (void)Syscalls().unlinkat(dir, from.c_str(), 0);
  }
  WithdrawBeside();
  return 0;
}

// POSIX moves a file over one that is open anywhere.
bool MeansHeldByAnother(THostError) { return false; }

void HoldAsLive(const TFile& file) { (void)Syscalls().flock(Fd(file), LOCK_EX | LOCK_NB); }

void RemoveBeside(const TFile& folder, std::string_view temporary, TFile& file) {
  file = TFile{};
  const std::string name(temporary);
  (void)Syscalls().unlinkat(FolderFd(folder), name.c_str(), 0);
  WithdrawBeside();
}

}  // namespace host

// ---- Files ------------------------------------------------------------------

TIoCode WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces,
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
    if (n < 0) return IoCodeFromErrno(errno);
    if (n == 0) return IoCodeFromErrno(ENOSPC);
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

// ---- Mapped ranges ----------------------------------------------------------

struct TMappedRange::TMapping {
  void* base = nullptr;
  std::size_t length = 0;
  int fd = -1;           // its own descriptor of the file
  std::int64_t end = 0;  // offset just past the range
};

void TMappedRange::TUnmap::operator()(TMapping* mapping) const {
  if (mapping->base != nullptr) (void)Syscalls().munmap(mapping->base, mapping->length);
  if (mapping->fd >= 0) (void)CloseFd(mapping->fd);
  delete mapping;
}

namespace {

bool MappedFileShrank(const THostAccess::TMapping& mapping) {
  struct stat st {};
  return mapping.fd >= 0 && Syscalls().fstat(mapping.fd, &st) == 0 && st.st_size < mapping.end;
}

}  // namespace

bool TMappedRange::FileShrank() const {
  const TMapping* mapping = THostAccess::Mapping(*this);
  return mapping != nullptr && MappedFileShrank(*mapping);
}

TMapResult MapForReading(TFile& file, std::int64_t offset, std::size_t length, TMappedRange& range,
                         TIoCode& code) {
  code = 0;
#if !IMGUNPACK_HOST_LINUX
  // Only Linux reads a mapped range in before anything is written from it
  // (MADV_POPULATE_READ); elsewhere the range is read into memory.
  (void)file;
  (void)offset;
  (void)length;
  (void)range;
  return TMapResult::kNotOffered;
#else
  static const auto kPage = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t start = offset - offset % kPage;
  const auto skip = static_cast<std::size_t>(offset - start);
  // Owned by `mapped` from here on, which unmaps and closes on every way out.
  auto* mapping = new THostAccess::TMapping;
  TMappedRange mapped;
  THostAccess::Adopt(mapped, mapping);
  mapping->end = offset + static_cast<std::int64_t>(length);
  // A descriptor of its own, to tell afterwards whether the file was cut short.
  mapping->fd = Syscalls().dup(Fd(file));
  if (mapping->fd < 0) {
    code = IoCodeFromErrno(errno);
    return TMapResult::kFailed;
  }
  void* base = Syscalls().mmap(nullptr, skip + length, PROT_READ, MAP_PRIVATE, Fd(file),
                               static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    const int error = errno;
    // No mapping here (a file system without it, an older kernel), or no
    // address space for it: the range is read into memory instead, which
    // says what it says about memory.
    if (error == ENODEV || error == EINVAL || error == ENOSYS || error == ENOMEM) {
      return TMapResult::kNotOffered;
    }
    code = IoCodeFromErrno(error);
    return TMapResult::kFailed;
  }
  mapping->base = base;
  mapping->length = skip + length;
  if (Syscalls().madvise(base, skip + length, MADV_POPULATE_READ) != 0) {
    const int error = errno;
    if (error == EINVAL || error == ENOSYS) return TMapResult::kNotOffered;
    // EFAULT: a page could not be read in, as a bus error would have said.
    if (error == EFAULT) {
      code = MappedFileShrank(*mapping) ? kIoReadBeyondEnd : IoCodeFromErrno(EIO);
    } else {
      code = IoCodeFromErrno(error);
    }
    return TMapResult::kFailed;
  }
  THostAccess::SetBytes(mapped, {static_cast<const std::byte*>(base) + skip, length});
  range = std::move(mapped);
  return TMapResult::kMapped;
#endif
}

// ---- Output files -----------------------------------------------------------

std::string RefuseHostName(std::string_view) { return {}; }

bool OpenForReadingBeneath(std::string_view folder, std::string_view name, TOpenedFile& opened,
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
  opened.file = THostAccess::Adopt(fd);
  host::TFileFacts facts;
  if (const THostError failed = host::DescribeFile(opened.file, facts); failed != 0) {
    why = host::Describe(failed);
    return false;
  }
  if (why = RefusalOfExisting(facts, nullptr); !why.empty()) return false;
  opened.result = TOpenResult::kOpened;
  opened.size = facts.size;
  opened.identity = facts.identity;
  return true;
}

namespace host {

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
  const int folder =
      OpenReadableBeneath(AT_FDCWD, path.substr(0, slash), kFolderOnly | O_DIRECTORY | O_CLOEXEC);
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

// ---- A file of the user's choosing, replaced whole --------------------------

void RemoveLeftoversBeside(std::string_view path, std::string_view prefix) {
  DIR* const listing = Syscalls().opendir(FolderOf(std::string(path)).c_str());
  if (listing == nullptr) return;
  const int at = ::dirfd(listing);
  while (const struct dirent* entry = Syscalls().readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(prefix)) continue;
    // A running process holds its new file locked from its creation on; one
    // that no process holds is a leftover.
    const int fd = RetryInterrupted([&] {
      return Syscalls().openat(at, entry->d_name,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    });
    if (fd < 0) continue;
    struct stat st {};
    if (Syscalls().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        Syscalls().flock(fd, LOCK_EX | LOCK_NB) == 0) {
      (void)Syscalls().unlinkat(at, entry->d_name, 0);
    }
    (void)CloseFd(fd);
  }
  (void)Syscalls().closedir(listing);
}

std::string FollowLinks(std::string_view path) {
  std::string current(path);
  // As many links as the kernel follows in one name.
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    const ssize_t n = Syscalls().readlink(current.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) break;  // not a link
    const std::string text(target, static_cast<std::size_t>(n));
    const auto slash = current.rfind('/');
    current = text.front() == '/' || slash == std::string::npos
                  ? text
                  : current.substr(0, slash + 1) + text;
  }
  return current;
}

bool MayWrite(std::string_view path) {
  const std::string name(path);
  return Syscalls().faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
}

TUpdateLock::~TUpdateLock() {
  if (handle_ >= 0) (void)CloseFd(static_cast<int>(handle_));  // the lock goes with it
}

bool LockForUpdate(std::string_view path, TUpdateLock& lock, void (*onWait)(std::string_view),
                   std::string& why) {
  const std::string name(path);
  bool told = false;
  for (;;) {
    const int fd = RetryInterrupted([&] {
      return Syscalls().open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    });
    if (fd < 0) {
      if (errno == ENOENT) return true;  // nothing yet to hold
      why = std::strerror(errno);
      return false;
    }
    // Polled for a second, then waited for; the caller hears of it once.
    int polls = 0;
    while (Syscalls().flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        why = std::strerror(errno);
        (void)CloseFd(fd);
        return false;
      }
      if (++polls < 20) {
        ::usleep(50'000);
        continue;
      }
      if (!told && onWait != nullptr) onWait(path);
      told = true;
      if (RetryInterrupted([&] { return Syscalls().flock(fd, LOCK_EX); }) == 0) break;
      why = std::strerror(errno);
      (void)CloseFd(fd);
      return false;
    }
    // The holder before may have put a new file in the old one's place: the
    // lock counts only on the file the name names now.
    struct stat held {
    }, now{};
    if (Syscalls().fstat(fd, &held) == 0 &&
        Syscalls().fstatat(AT_FDCWD, name.c_str(), &now, 0) == 0 &&
        IdentityOf(held) == IdentityOf(now)) {
      lock.handle_ = fd;
      return true;
    }
    (void)CloseFd(fd);
  }
}

std::string FullPath(std::string_view name) {
  // Formed from the text alone, so the file need not exist: "." and empty
  // components are dropped and ".." takes one back.
  if (name.empty()) return {};
  char cwd[PATH_MAX];
  if (Syscalls().getcwd(cwd, sizeof cwd) == nullptr) return {};
  std::vector<std::string_view> parts;
  const auto take = [&parts](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  };
  if (!IsNameSeparator(name.front())) ForEachNameComponent(std::string_view(cwd), take);
  ForEachNameComponent(name, take);
  std::string full;
  for (std::string_view part : parts) full.append("/").append(part);
  if (full.empty()) full.push_back('/');
  if (IsNameSeparator(name.back()) && full.back() != '/') full.push_back('/');
  return full;
}

// ---- Standard streams -------------------------------------------------------

bool PrepareStandardStreams() {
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

bool StandardOutputIsTerminal() { return Syscalls().isatty(STDOUT_FILENO) == 1; }
bool StandardErrorIsTerminal() { return Syscalls().isatty(STDERR_FILENO) == 1; }

TIoCode WriteStandardOutput(std::span<const std::byte> data) {
  std::size_t put = 0;
  return host::IoCode(WriteAllThrough(STDOUT_FILENO, data, put));
}

TIoCode CloseStandardOutput() { return IoCodeFromErrno(CloseFd(STDOUT_FILENO)); }

void WriteStandardError(std::span<const std::byte> data) {
  std::size_t put = 0;
  (void)WriteAllThrough(STDERR_FILENO, data, put);
}

std::string ToConsoleCharacterSet(std::string_view text) { return std::string(text); }

// ---- The process ------------------------------------------------------------

namespace {
std::string gCommandName;  // the command line's first word, when given
}  // namespace

void NoteCommandName(const char* name) {
  if (name != nullptr) gCommandName = name;
}

std::string ExecutableName() {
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

std::uint32_t CodeOffset(const void* codeAddress) {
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

void EndProcess(int status) { std::_Exit(status); }

// ---- Memory -----------------------------------------------------------------

void TFreeBlock::operator()(std::byte* block) const { Syscalls().free(block); }

TBlock AllocateBlock(std::size_t size) {
  return TBlock(static_cast<std::byte*>(Syscalls().malloc(size)));
}

std::string DescribeOutOfMemory() { return std::strerror(ENOMEM); }

void KeepFreedMemoryForReuse() {
#if IMGUNPACK_HOST_LINUX && defined(__GLIBC__)
  // The largest threshold glibc accepts; larger blocks are still mapped.
  constexpr int kMaxMmapThreshold = 32 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMaxMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMaxMmapThreshold + 4 * 1024 * 1024);
#endif
}

}  // namespace imgunpack::platform
