// The POSIX backend's new files beside an output (created with the old
// file's mode and owner, moved into place, removed on an interruption) and
// the user's own files replaced whole: leftovers, the update lock.
#include "platform/posix_host.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "names/name_parts.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_beneath.h"
#include "platform/posix_calls.h"
#include "platform/posix_files.h"
#include "platform/posix_interrupt.h"

namespace imgunpack::platform {

namespace {

// Removes the output `name` (resolved beneath the working directory as
// OpenOutput resolves it) where it still leads to the file open as `fd`:
// the descriptor keeps that file's identity, which no other file can take
// while it is open.
void RemoveIfStillHeld(std::string_view name, int fd) {
  TFile folder;
  std::string leaf, why;
  if (!host::OpenOutputFolder(name, folder, leaf, why)) return;
  struct stat held {
  }, named{};
  if (Syscalls().fstat(fd, &held) == 0 &&
      Syscalls().fstatat(FolderFd(folder), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(named.st_mode) && IdentityOf(held) == IdentityOf(named)) {
    (void)Syscalls().unlinkat(FolderFd(folder), leaf.c_str(), 0);
  }
}

// Where the kernel offers it (Linux), a new file beside is made unnamed in
// its folder and given its name only just before it is moved over the
// target, through its entry in /proc/self/fd: a run killed before that
// leaves nothing behind. Looked at once per process.
bool UnnamedFilesWork() {
#if IMGUNPACK_HOST_LINUX && defined(O_TMPFILE)
  static const bool work = Syscalls().faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
  return work;
#else
  return false;
#endif
}

// An error of an unnamed create that says only that this folder's file
// system (or this kernel) makes none: a named file is made instead.
bool MeansNoUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

int CreateUnnamed(int dir, mode_t mode) {
#if IMGUNPACK_HOST_LINUX && defined(O_TMPFILE)
  return RetryInterrupted(
      [&] { return Syscalls().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
#else
  (void)dir;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Whether a sticky folder keeps this user from moving a file over one owned
// by `owner` (or removing it): only its owner, the folder's owner and the
// superuser may.
bool StickyKeeps(const struct stat& folder, std::uint32_t owner) {
  if ((folder.st_mode & S_ISVTX) == 0) return false;
  static const uid_t self = Syscalls().geteuid();
  return self != 0 && owner != self && folder.st_uid != self;
}

// The umask, read once, before main: reading it means setting it for a
// moment, and a thread creating a file in that moment would get the mask
// set meanwhile (files of mode 0600 from a run of many workers). A new
// file's mode is the old one's whatever it says.
const mode_t kUmask = [] {
  const mode_t mask = Syscalls().umask(077);
  (void)Syscalls().umask(mask);
  return mask;
}();

// Whether a close of a file created beneath the working directory may
// report a write lost: only a file system that writes back at the close
// (NFS, FUSE, CIFS, 9p...) does. The local ones Linux names here never do;
// any other, or one that cannot be asked, may. Asked once for the working
// directory, and again only once it changes: a folder beneath it mounted
// from another file system is taken for the working directory's.
enum TCloseReports : int { kNotAsked, kNeverReports, kMayReport };
std::atomic<int> gCloseReports{kNotAsked};
static_assert(std::atomic<int>::is_always_lock_free);

bool IsLocalFileSystem(long type) {
  constexpr std::uint32_t kLocal[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0xF2F52010,  // f2fs
  };
  const auto kind = static_cast<std::uint32_t>(type);
  return std::find(std::begin(kLocal), std::end(kLocal), kind) != std::end(kLocal);
}

bool ClosesMayReportLostWrites() {
  int known = gCloseReports.load(std::memory_order_relaxed);
  if (known == kNotAsked) {
    const long type = Syscalls().fileSystemType(".");
    known = type != -1 && IsLocalFileSystem(type) ? kNeverReports : kMayReport;
    gCloseReports.store(known, std::memory_order_relaxed);
  }
  return known == kMayReport;
}

// Gives the unnamed file open as `fd` the name `name` in `dir`, published
// as it gets it: from then on an interruption removes it, as a named one.
int NameUnnamed(int fd, int dir, const std::string& name) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  BeginNaming();
  const int named = Syscalls().linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW);
  const int error = errno;
  EndNaming(named == 0, dir, name, -1);
  errno = error;
  return named;
}

}  // namespace

void ForgetWorkingFileSystem() { gCloseReports.store(kNotAsked, std::memory_order_relaxed); }

void BeginCreating() { BeginNaming(); }

void EndCreating(int fd, bool created, const std::string& name) {
  const int error = errno;
  EndNaming(fd >= 0 && created, AT_FDCWD, name, fd);
  errno = error;
}

namespace host {

THostError CreateBeside(const TFile& folder, std::string_view temporary, const TFileFacts* old,
                        TFile& file) {
  static const uid_t kOwner = Syscalls().geteuid();
  static const gid_t kGroup = Syscalls().getegid();
  const int dir = FolderFd(folder);
  const std::string name(temporary);
  // A new file where there was none gets what the umask leaves of 0666.
  const auto mode = old != nullptr ? static_cast<mode_t>(old->mode & 07777) : mode_t{0666};
  int fd = UnnamedFilesWork() ? CreateUnnamed(dir, mode & 0777) : -1;
  if (fd < 0 && UnnamedFilesWork() && !MeansNoUnnamedFiles(errno)) return ErrorOf(errno);
  const bool named = fd < 0;
  if (named) {
    // Published as it is made, so that no interruption finds it there and
    // not yet published.
    BeginNaming();
    fd = RetryInterrupted([&] {
      return Syscalls().openat(dir, name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                               mode & 0777);
    });
    const int error = errno;
    EndNaming(fd >= 0, dir, name, -1);
    if (fd < 0) return ErrorOf(error);
  }
  TFile created = THostAccess::Adopt(fd);
  const auto fail = [&](int error) {
    created = TFile{};
    if (named) {
      (void)Syscalls().unlinkat(dir, name.c_str(), 0);
      WithdrawBeside();
    }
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

// The name is moved onto as it is given: most POSIX folders hold one
// spelling per name, and where one folds case (casefold ext4, vfat) its file
// system decides which spelling stays; no call is spent per file to ask.
std::string SpellingInFolder(const TFile&, std::string_view leaf) { return std::string(leaf); }
bool ReplacementKeepsSpelling() { return false; }

bool MoveOverRefused(const TFile& folder, const TFileFacts& file) {
  struct stat dir {};
  const int fd = FolderFd(folder);
  const int failed =
      fd == AT_FDCWD ? Syscalls().fstatat(AT_FDCWD, ".", &dir, 0) : Syscalls().fstat(fd, &dir);
  return failed == 0 && StickyKeeps(dir, file.owner);
}

bool MeansNameTaken(THostError error) { return error == EEXIST; }

bool MeansFolderRefuses(THostError error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

THostError PutInPlace(const TFile& folder, std::string_view temporary, std::string_view leaf,
                      TFile& file, bool replace, bool, bool& closeFailed) {
  closeFailed = false;
  const int dir = FolderFd(folder);
  const std::string from(temporary), to(leaf);
  // An unnamed file gets its name now.
  if (!IsPublished(from) && NameUnnamed(Fd(file), dir, from) != 0) return ErrorOf(errno);
  if (const int error = CloseFd(static_cast<int>(THostAccess::Release(file))); error != 0) {
    closeFailed = true;
    return ErrorOf(error);
  }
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

void WithdrawCreated() { WithdrawBeside(); }

void RemoveCreated(std::string_view name, const TFile& file) { RemoveIfStillHeld(name, Fd(file)); }

THostError CloseCreated(TFile& file, std::string_view name) {
  if (!ClosesMayReportLostWrites()) {
    // No second descriptor: where this close fails all the same, the file
    // is left as it is, never removed by its name, which could by then lead
    // to another program's new file. The entry's failure is said, and a
    // --keep-old run writes a file cut short again.
    return ErrorOf(CloseFd(static_cast<int>(THostAccess::Release(file))));
  }
  // A second descriptor keeps the file's identity for the look after a
  // close that reports a lost write: an inode freed by the close could be
  // another program's new file at once.
  const int pin = Syscalls().dup(Fd(file));
  const THostError error = ErrorOf(CloseFd(static_cast<int>(THostAccess::Release(file))));
  if (pin < 0) return error;
  if (error != 0) RemoveIfStillHeld(name, pin);
  (void)CloseFd(pin);
  return error;
}

void RemoveBeside(const TFile& folder, std::string_view temporary, TFile& file) {
  file = TFile{};  // an unnamed file goes with its last descriptor
  const std::string name(temporary);
  if (IsPublished(name)) (void)Syscalls().unlinkat(FolderFd(folder), name.c_str(), 0);
  WithdrawBeside();
}

}  // namespace host

// ---- A file of the user's choosing, replaced whole --------------------------

TReplacing host::ProbeReplacing(std::string_view name, std::string& why) {
  const std::string path = WithForwardSlashes(name);
  // The create's own open of an existing file, which changes nothing: its
  // refusal (a read-only file, an append-only or immutable one, a read-only
  // mount) in its words.
  const int fd =
      OpenReadableBeneath(AT_FDCWD, path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = host::Describe(ErrorOf(errno));
    return TReplacing::kRefused;
  }
  struct stat file {
  }, dir{};
  const bool known = Syscalls().fstat(fd, &file) == 0;
  (void)CloseFd(fd);
  const std::string folder = FolderOf(path);
  if (Syscalls().faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    why = "the folder takes no new file";
    return TReplacing::kInPlace;
  }
  if (known && Syscalls().fstatat(AT_FDCWD, folder.c_str(), &dir, 0) == 0 &&
      StickyKeeps(dir, file.st_uid)) {
    why = "the folder's sticky bit keeps another user's file from being replaced";
    return TReplacing::kInPlace;
  }
  return TReplacing::kWhole;
}

// How long a new file beside must have been left unchanged, in seconds, to
// be taken for a leftover.
constexpr std::time_t kLeftoverAge = 60;

void host::RemoveLeftoversBeside(std::string_view path, std::string_view prefix) {
  DIR* const listing = Syscalls().opendir(FolderOf(std::string(path)).c_str());
  if (listing == nullptr) return;
  const int at = Syscalls().dirfd(listing);
  const std::time_t before = std::time(nullptr) - kLeftoverAge;
  while (const struct dirent* entry = Syscalls().readdir(listing)) {
    if (!IsNameBeside(entry->d_name, prefix)) continue;
    // A running process holds its new file locked from just after its
    // creation on (on Linux it has no name until then), and writes it; one
    // that no process holds and that nothing changed for a while is a
    // leftover. The while covers a run between its create and its lock.
    const int fd = RetryInterrupted([&] {
      return Syscalls().openat(at, entry->d_name,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    });
    if (fd < 0) continue;
    struct stat st {};
    if (Syscalls().fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == Syscalls().geteuid() && st.st_mtime < before &&
        Syscalls().flock(fd, LOCK_EX | LOCK_NB) == 0) {
      (void)Syscalls().unlinkat(at, entry->d_name, 0);
    }
    (void)CloseFd(fd);
  }
  (void)Syscalls().closedir(listing);
}

THostError host::WriteRefusal(std::string_view path) {
  const std::string name(path);
  return Syscalls().faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : ErrorOf(errno);
}

TUpdateLock::~TUpdateLock() {
  if (handle_ >= 0) (void)CloseFd(static_cast<int>(handle_));  // the lock goes with it
}

bool host::LockForUpdate(std::string_view path, TUpdateLock& lock, void (*onWait)(std::string_view),
                         std::string& why) {
  const std::string name(path);
  bool told = false;
  for (;;) {
    const int fd = RetryInterrupted([&] {
      return Syscalls().open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    });
    if (fd < 0) {
      if (errno == ENOENT) return true;  // nothing yet to hold
      why = host::Describe(ErrorOf(errno));
      return false;
    }
    // Polled for a second, then waited for; the caller hears of it once.
    int polls = 0;
    while (Syscalls().flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        why = host::Describe(ErrorOf(errno));
        (void)CloseFd(fd);
        return false;
      }
      if (++polls < 20) {
        (void)Syscalls().sleepMicroseconds(50'000);
        continue;
      }
      if (!told && onWait != nullptr) onWait(path);
      told = true;
      if (RetryInterrupted([&] { return Syscalls().flock(fd, LOCK_EX); }) == 0) break;
      why = host::Describe(ErrorOf(errno));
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

}  // namespace imgunpack::platform
