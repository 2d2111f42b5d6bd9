// The POSIX backend's links that the tools follow themselves, not the
// kernel: a chain at the end of a name (create's and replace's archive,
// sheet's -o), judged by the kernel's rule for links in a shared folder
// whatever the machine's setting, and a stream at the end of such a chain.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "platform/posix_files.h"
#include "platform/posix_host.h"

namespace imgunpack::platform {

namespace {

// A link's text as a path: relative to the folder of the link `link`.
std::string LinkTextAsPath(const std::string& link, std::string_view text) {
  const auto slash = link.rfind('/');
  return text.front() == '/' || slash == std::string::npos
             ? std::string(text)
             : link.substr(0, slash + 1) + std::string(text);
}

// Whether the link `link` (looked at as `st`) is one the kernel resolves by
// itself, not by its text: the text (as a path, `next`) names nothing, and
// the link leads to a file all the same. Such links are made by the kernel
// alone (/proc's, to pipes, sockets and removed files); one a user makes
// leads where its text does.
bool IsKernelsOwnLink(const std::string& link, const struct stat& st, const std::string& next) {
  struct stat named {
  }, reached{};
  return Syscalls().fstatat(AT_FDCWD, next.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT && Syscalls().fstatat(AT_FDCWD, link.c_str(), &reached, 0) == 0 &&
         st.st_uid == Syscalls().geteuid();
}

bool IsKernelsOwnLink(const std::string& link, const struct stat& st) {
  char target[PATH_MAX];
  const ssize_t n = Syscalls().readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  return IsKernelsOwnLink(
      link, st, LinkTextAsPath(link, std::string_view(target, static_cast<std::size_t>(n))));
}

// Whether this user may follow the link `link`, owned by `owner`, by the
// kernel's rule for links in a shared folder (SharedFolderLets), applied
// whatever fs.protected_symlinks says: these links are read here, so the
// kernel's lookup never judges them. A folder that cannot be looked at lets
// nothing through.
bool MayFollowLink(const std::string& link, uid_t owner) {
  struct stat folder {};
  return owner == Syscalls().geteuid() ||
         (Syscalls().fstatat(AT_FDCWD, FolderOf(link).c_str(), &folder, 0) == 0 &&
          SharedFolderLets(folder, owner, Syscalls().geteuid()));
}

}  // namespace

bool host::OpenStreamForWriting(std::string_view path, TFile& file, std::string& why) {
  const std::string name(path);
  struct stat st {};
  const auto isStream = [](const struct stat& s) {
    return !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode) && !S_ISLNK(s.st_mode);
  };
  // The path is where the links at the page's name led: a link at its end
  // now was put there since, and is replaced as any file, never written
  // through (to a device, or a FIFO another program reads). Only a link the
  // kernel resolves by itself, where the chain stopped (/dev/stdout's to a
  // pipe), is opened through.
  if (Syscalls().fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool kernels = S_ISLNK(st.st_mode) && IsKernelsOwnLink(name, st);
  if (!kernels && !isStream(st)) return false;
  // Opened as a shell's redirection opens it, but never created or emptied.
  const int fd = RetryInterrupted([&] {
    return Syscalls().open(name.c_str(),
                           O_WRONLY | (kernels ? 0 : O_NOFOLLOW) | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0) {
    if (errno == ELOOP) return false;  // a link put there since the look
    why = host::Describe(ErrorOf(errno));
    return false;
  }
  TFile opened = THostAccess::Adopt(fd);
  // A regular file swapped in meanwhile is replaced whole, as any other.
  if (Syscalls().fstat(fd, &st) != 0 || !isStream(st)) return false;
  file = std::move(opened);
  return true;
}

THostError host::FollowLinks(std::string_view path, std::string& followed, std::string& refused) {
  refused.clear();
  std::string& current = followed;
  current.assign(path);
  // As many links as the kernel follows in one name; a link more is refused
  // in its words, as it refuses one, never taken for the file at the end.
  constexpr int kMaxHops = 40;
  // How often a link may change while it is read before the chain is given
  // up, in the kernel's words for "try again".
  constexpr int kMaxChanges = 3;
  int changes = 0;
  for (int hops = 0;;) {
    // One look that does not follow the name: a name that is no link costs
    // no call more.
    struct stat link {};
    if (Syscalls().fstatat(AT_FDCWD, current.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode)) {
      return 0;
    }
    if (hops == kMaxHops) return ErrorOf(ELOOP);
    // The text read is this link's only where the same link stands there
    // once it is read: another user may have moved a link that the rule
    // below lets through over the one they planted, whose text is then in
    // hand. Looked at and read again then.
    char target[PATH_MAX];
    const ssize_t n = Syscalls().readlink(current.c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) >= sizeof target) return ErrorOf(ENAMETOOLONG);
    struct stat again {};
    if (n <= 0 || Syscalls().fstatat(AT_FDCWD, current.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        IdentityOf(again) != IdentityOf(link) || again.st_uid != link.st_uid) {
      if (++changes > kMaxChanges) return ErrorOf(EAGAIN);
      continue;
    }
    ++hops;
    if (refused.empty() && !MayFollowLink(current, link.st_uid)) refused = current;
    const std::string next =
        LinkTextAsPath(current, std::string_view(target, static_cast<std::size_t>(n)));
    // A link whose text names nothing while the kernel still resolves it
    // (/proc/self/fd/1 to "pipe:[N]") is the kernel's own: the chain ends
    // there, at a name that leads where the text cannot.
    if (IsKernelsOwnLink(current, link, next)) return 0;
    current = next;
  }
}

}  // namespace imgunpack::platform
