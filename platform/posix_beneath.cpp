// The walk beneath the working directory, for kernels without openat2.
#include "platform/posix_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix_calls.h"
#include "platform/posix_files.h"
#include "platform/posix_host.h"

namespace imgunpack::platform {
namespace {

// The kernel follows at most this many links in one name.
constexpr int kMaxLinks = 40;

// Where a name leads beneath the working directory, found one component at a
// time from a descriptor of the directory, where openat2 is missing: the
// outcome RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS gives, in user space.
// A link on the way is read and its text resolved against the walk: followed
// while it stays inside, refused (EXDEV) when it is absolute or climbs above
// the working directory. Each directory is held open once it is checked, and
// the file is opened relative to the last one, so a link swapped in behind
// the walk cannot lead the file out.
//
// With `make`, a folder of the name itself that is missing is made on the
// way (never one that a link's text names: a link to nothing stays refused).
class TBeneathWalk {
 public:
  explicit TBeneathWalk(bool make = false) : make_(make) {}
  ~TBeneathWalk() {
    for (int fd : directories_) (void)CloseFd(fd);
  }
  TBeneathWalk(const TBeneathWalk&) = delete;
  TBeneathWalk& operator=(const TBeneathWalk&) = delete;

  // Walks to the directory that holds the name's last component; -1 with
  // errno set when the walk fails.
  int Resolve(const std::string& path, int start = AT_FDCWD) {
    const int top = RetryInterrupted(
        [&] { return Syscalls().openat(start, ".", kFolderOnly | O_DIRECTORY | O_CLOEXEC, 0); });
    if (top < 0) return -1;
    directories_.push_back(top);
    if (path.ends_with('/')) trailingSlash_ = true;
    std::vector<std::string> pending;  // components still to walk, last first
    Push(pending, path);
    // The pending components below this index are the name's own; those
    // above it came from a link's text.
    std::size_t own = pending.size();
    int links = 0;
    while (!pending.empty()) {
      const bool ownPart = pending.size() <= own;
      std::string part = std::move(pending.back());
      pending.pop_back();
      own = std::min(own, pending.size());
      if (part == "..") {
        if (directories_.size() == 1) return Fail(EXDEV);
        (void)CloseFd(directories_.back());
        directories_.pop_back();
        continue;
      }
      if (pending.empty()) {
        last_ = std::move(part);
        return 0;
      }
      const auto open = [&] {
        return RetryInterrupted([&] {
          return Syscalls().openat(directories_.back(), part.c_str(),
                                   kFolderOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        });
      };
      int fd = open();
      if (fd < 0 && errno == ENOENT && make_ && ownPart) {
        if (Syscalls().mkdirat(directories_.back(), part.c_str(), 0777) != 0 && errno != EEXIST) {
          return -1;
        }
        fd = open();
      }
      if (fd >= 0) {
        directories_.push_back(fd);
        continue;
      }
      const int error = errno;
      if (error != ENOTDIR && error != ELOOP) return Fail(error);
      // A link, or something that is no directory at all.
      char target[PATH_MAX];
      const ssize_t n =
          Syscalls().readlinkat(directories_.back(), part.c_str(), target, sizeof target);
      if (n < 0) return Fail(errno == EINVAL ? error : errno);
      if (static_cast<std::size_t>(n) >= sizeof target) return Fail(ENAMETOOLONG);
      if (SharedFolderKeeps(directories_.back(), part)) return Fail(EACCES);
      if (++links > kMaxLinks) return Fail(ELOOP);
      const std::string text(target, static_cast<std::size_t>(n));
      if (text.empty()) return Fail(ENOENT);
      if (text.front() == '/') return Fail(EXDEV);
      Push(pending, text);
    }
    // Nothing was left for a file: the name is the working directory itself.
    return Fail(EISDIR);
  }

  int Directory() const { return directories_.back(); }
  // The folder the walk ended in, handed over to the caller to close.
  int TakeDirectory() {
    const int fd = directories_.back();
    directories_.pop_back();
    return fd;
  }
  // The last component, to open relative to Directory().
  const std::string& Last() const { return last_; }
  bool NamesADirectory() const { return trailingSlash_; }

 private:
  // Puts the components of `text` on top of the pending ones, in order.
  // Only '/' separates here: the name's '\' are turned into '/' already,
  // and in a link's text a '\' is part of a file name, as the kernel reads it.
  static void Push(std::vector<std::string>& pending, std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '/') continue;
      const std::string_view part = text.substr(start, i - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = i + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
  }

  static int Fail(int error) {
    errno = error;
    return -1;
  }

  bool make_;
  std::vector<int> directories_;
  std::string last_;
  bool trailingSlash_ = false;
};

bool IsMissingCall(int error) { return error == ENOSYS || error == EPERM; }

// openat2 says EAGAIN when a rename anywhere on the machine raced a
// resolution through ".." (the kernel cannot then vouch that the name stayed
// beneath), and asks for the call again. It is asked again this many times;
// past that, under a storm of renames, the walk answers instead, which no
// rename elsewhere can make fail.
constexpr int kRacedRetries = 100;

template <typename TOpen>
int OpenBeneathAsked(TOpen open) {
  for (int k = 0;; ++k) {
    const int fd = RetryInterrupted(open);
    if (fd >= 0 || errno != EAGAIN || k == kRacedRetries) return fd;
  }
}

// Whether the walk must answer in place of openat2.
bool WalkInstead(int error) { return IsMissingCall(error) || error == EAGAIN; }

}  // namespace

bool SharedFolderKeeps(int folder, const std::string& name) {
  if (Syscalls().protectsSharedLinks() == 0) return false;
  struct stat link {
  }, held{};
  if (Syscalls().fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
      Syscalls().fstat(folder, &held) != 0) {
    return true;
  }
  return !SharedFolderLets(held, link.st_uid, Syscalls().geteuid());
}

int OpenOutputBeneath(const std::string& path, int flags, bool& existed, int& folder) {
  folder = -1;
  const auto slash = path.rfind('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  BeginCreating();
  const int fd =
      OpenBeneathAsked([&] { return Syscalls().openBeneath(path.c_str(), flags | O_EXCL, 0666); });
  EndCreating(fd, true, path);
  existed = false;
  if (fd >= 0) return fd;
  if (errno == EEXIST) {
    // The name is taken: its folder is opened beneath the working directory
    // (a name without one is in the working directory itself), and the file
    // is opened relative to that folder, so the file checked is the one in
    // the folder that a new file beside it goes to.
    existed = true;
    int at = AT_FDCWD;
    if (slash != std::string::npos) {
      at = OpenFolderBeneath(path.substr(0, slash + 1));
      if (at < 0) return -1;
      folder = at;
    }
    // Opened as it is, never created: a sticky folder's protection of
    // another user's file (fs.protected_regular) refuses a create's open.
    const int existing = RetryInterrupted(
        [&] { return Syscalls().openat(at, leaf.c_str(), flags & ~O_CREAT, 0666); });
    if (existing < 0 && folder >= 0) {
      const int error = errno;
      (void)CloseFd(folder);
      folder = -1;
      errno = error;
    }
    return existing;
  }
  if (!WalkInstead(errno)) return -1;
  TBeneathWalk walk;
  if (walk.Resolve(path) != 0) return -1;
  if (walk.NamesADirectory()) {
    errno = EISDIR;
    return -1;
  }
  const int created = CreateOrOpenIn(walk.Directory(), walk.Last(), flags, existed, path);
  // The folder the walk ends in holds the existing file: it is the one a new
  // file beside it goes to.
  if (created >= 0 && existed) folder = walk.TakeDirectory();
  return created;
}

int CreateOrOpenIn(int dir, const std::string& leaf, int flags, bool& existed,
                   const std::string& name) {
  const auto open = [&](int how) {
    return RetryInterrupted([&] { return Syscalls().openat(dir, leaf.c_str(), how, 0666); });
  };
  BeginCreating();
  int fd = open(flags | O_EXCL);
  EndCreating(fd, true, name);
  existed = fd < 0 && errno == EEXIST;
  // Opened as it is, never created: a sticky folder's protection of another
  // user's file (fs.protected_regular) refuses a create's open.
  if (existed) fd = open(flags & ~O_CREAT);
  return fd;
}

int MakeFoldersBeneath(const std::string& path) {
  // Where the folders are there already, one open of the folder says so;
  // else the walk makes what is missing.
  const auto slash = path.rfind('/');
  const int fd = OpenFolderBeneath(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  if (fd >= 0) {
    (void)CloseFd(fd);
    return 0;
  }
  if (errno != ENOENT) return -1;
  TBeneathWalk walk(true);
  return walk.Resolve(path);
}

int OpenFolderBeneath(const std::string& folder) {
  constexpr int kFlags = kFolderOnly | O_DIRECTORY | O_CLOEXEC;
  if (folder.find_first_not_of("./") == std::string::npos) {
    // The working directory itself ("", ".", "./.").
    return RetryInterrupted([&] { return Syscalls().openat(AT_FDCWD, ".", kFlags, 0); });
  }
  const int fd = OpenBeneathAsked(
      [&] { return Syscalls().openBeneathAt(AT_FDCWD, folder.c_str(), kFlags, 0); });
  if (fd >= 0 || !WalkInstead(errno)) return fd;
  // The walk checks every component it passes, links included, but opens
  // the last one as it is: so it walks to a name inside the folder.
  TBeneathWalk walk;
  if (walk.Resolve(folder + "/x") != 0) return -1;
  return walk.TakeDirectory();
}

int OpenReadableBeneath(int folder, const std::string& path, int flags) {
  const int fd =
      OpenBeneathAsked([&] { return Syscalls().openBeneathAt(folder, path.c_str(), flags, 0); });
  if (fd >= 0 || !WalkInstead(errno)) return fd;
  TBeneathWalk walk;
  if (walk.Resolve(path, folder) != 0) return -1;
  return RetryInterrupted(
      [&] { return Syscalls().openat(walk.Directory(), walk.Last().c_str(), flags, 0); });
}

}  // namespace imgunpack::platform
