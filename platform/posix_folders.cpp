// The folders an output needs, made beneath the working directory, and the
// working directory itself (POSIX hosts).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "names/name_parts.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/posix_beneath.h"
#include "platform/posix_host.h"

namespace imgunpack::platform {

bool MakeFoldersFor(std::string_view name, std::string& why) {
  const std::string path = WithForwardSlashes(name);
  const auto lastSlash = path.rfind('/');
  if (lastSlash == std::string::npos) return true;
  // Each folder on the way, from the top: opened beneath the working
  // directory (a link that stays inside is followed, one that leads out is
  // refused), and made in the folder before it when missing.
  std::size_t end = 0;
  while ((end = path.find('/', end + 1)) != std::string::npos && end <= lastSlash) {
    const std::string folder = path.substr(0, end);
    const auto parentEnd = folder.rfind('/');
    const std::string leaf = parentEnd == std::string::npos ? folder : folder.substr(parentEnd + 1);
    if (leaf.empty() || leaf == ".") continue;
    int fd = OpenFolderBeneath(folder);
    if (fd < 0 && errno == ENOENT) {
      const int parent = parentEnd == std::string::npos
                             ? AT_FDCWD
                             : OpenFolderBeneath(folder.substr(0, parentEnd));
      if (parent == -1) {
        why = host::Describe(static_cast<THostError>(errno));
        return false;
      }
      const int made = Syscalls().mkdirat(parent, leaf.c_str(), 0777);
      const int error = errno;
      if (parent != AT_FDCWD) (void)CloseFd(parent);
      if (made != 0 && error != EEXIST) {
        why = host::Describe(static_cast<THostError>(error));
        return false;
      }
      fd = OpenFolderBeneath(folder);
    }
    if (fd < 0) {
      // EXDEV, a link that leads out, is told as such by Describe.
      why = host::Describe(static_cast<THostError>(errno));
      return false;
    }
    (void)CloseFd(fd);
  }
  return true;
}

bool ChangeWorkingDirectory(std::string_view path, std::string& why, bool make, bool* missing) {
  const std::string text(path);
  if (Syscalls().chdir(text.c_str()) == 0) return true;
  if (errno == ENOENT && make) {
    // Each folder on the way, from the top; those there already stay.
    for (std::size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
      const std::string prefix = text.substr(0, end);
      if (Syscalls().mkdirat(AT_FDCWD, prefix.c_str(), 0777) != 0 && errno != EEXIST) break;
      if (end == std::string::npos) break;
    }
    if (Syscalls().chdir(text.c_str()) == 0) return true;
  }
  if (missing != nullptr) *missing = errno == ENOENT;
  why = host::Describe(static_cast<THostError>(errno));
  return false;
}

TInTheWay LookWhatIsInTheWay(std::string_view name, std::string& folder) {
  const std::string path = WithForwardSlashes(name);
  const int fd = OpenReadableBeneath(
      AT_FDCWD, path,
      kFolderOnly | O_NOFOLLOW | O_CLOEXEC | (kFolderOnly == O_RDONLY ? O_NONBLOCK : 0));
  if (fd >= 0) {
    struct stat st {};
    const bool known = Syscalls().fstat(fd, &st) == 0;
    (void)CloseFd(fd);
    if (!known || S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return TInTheWay::kNothingKnown;
    return S_ISLNK(st.st_mode) ? TInTheWay::kLink : TInTheWay::kNotRegularFile;
  }
  if (errno == ELOOP) return TInTheWay::kLink;  // O_NOFOLLOW met a link at the name
  if (errno == EXDEV) return TInTheWay::kLeadsOut;
  if (errno == ENXIO) {
    // A socket, where a folder-only open is a plain one: looked at by name,
    // for its words only.
    struct stat st {};
    const bool other = Syscalls().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    return other ? TInTheWay::kNotRegularFile : TInTheWay::kNothingKnown;
  }
  if (errno != ENOENT) return TInTheWay::kNothingKnown;
  // A folder on the way that is a link to nothing, nearest the top first.
  for (std::size_t end = path.find('/'); end != std::string::npos; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    struct stat st {};
    if (prefix.empty() ||
        Syscalls().fstatat(AT_FDCWD, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return TInTheWay::kNothingKnown;
    if (S_ISLNK(st.st_mode) && Syscalls().fstatat(AT_FDCWD, prefix.c_str(), &st, 0) != 0 &&
        errno == ENOENT) {
      folder = std::string(name.substr(0, end));
      return TInTheWay::kLinkToNothing;
    }
  }
  return TInTheWay::kNothingKnown;
}

}  // namespace imgunpack::platform
