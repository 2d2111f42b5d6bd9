// The folders an output needs, made beneath the working directory, and the
// working directory itself (POSIX hosts).
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "names/name_parts.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_beneath.h"
#include "platform/posix_calls.h"
#include "platform/posix_files.h"
#include "platform/posix_host.h"

namespace imgunpack::platform {

bool host::MakeFoldersFor(std::string_view name, std::string& why) {
  const std::string path = WithForwardSlashes(name);
  if (path.rfind('/') == std::string::npos) return true;
  // One walk from the working directory, as the create walks a name: a link
  // that stays inside is followed, one that leads out is refused (EXDEV,
  // which Describe words as such), and a folder is made where one is missing.
  if (MakeFoldersBeneath(path) == 0) return true;
  why = host::Describe(static_cast<THostError>(errno));
  return false;
}

TNewFolder host::MakeNewFolder(std::string_view path, std::string& why) {
  const std::string text(path);
  if (Syscalls().mkdirat(AT_FDCWD, text.c_str(), 0777) == 0) return TNewFolder::kMade;
  if (errno == EEXIST) return TNewFolder::kExists;
  why = host::Describe(static_cast<THostError>(errno));
  return TNewFolder::kFailed;
}

TEntered host::EnterNewFolder(std::string_view path, std::string& why) {
  // Entered through the one descriptor it is opened as, a link at its name
  // not followed: what is entered is what was opened.
  const std::string text(path);
  const int fd =
      Syscalls().open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return TEntered::kElsewhere;
    why = host::Describe(static_cast<THostError>(errno));
    return TEntered::kFailed;
  }
  const int entered = Syscalls().fchdir(fd);
  const int error = errno;
  (void)Syscalls().close(fd);
  if (entered != 0) {
    why = host::Describe(static_cast<THostError>(error));
    return TEntered::kFailed;
  }
  ForgetWorkingFileSystem();
  return TEntered::kEntered;
}

bool host::ChangeWorkingDirectory(std::string_view path, std::string& why, bool make,
                                  bool* missing) {
  const std::string text(path);
  if (Syscalls().chdir(text.c_str()) == 0) {
    ForgetWorkingFileSystem();
    return true;
  }
  if (errno == ENOENT && make) {
    // Each folder on the way, from the top; those there already stay.
    for (std::size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
      const std::string prefix = text.substr(0, end);
      if (Syscalls().mkdirat(AT_FDCWD, prefix.c_str(), 0777) != 0 && errno != EEXIST) break;
      if (end == std::string::npos) break;
    }
    if (Syscalls().chdir(text.c_str()) == 0) {
      ForgetWorkingFileSystem();
      return true;
    }
  }
  if (missing != nullptr) *missing = errno == ENOENT;
  why = host::Describe(static_cast<THostError>(errno));
  return false;
}

bool host::InWorkingDirectory(std::string_view path, const std::function<void()>& work,
                              std::string& why) {
  // The working directory is held open, so it is had back wherever it has
  // been moved meanwhile.
  const int before = RetryInterrupted(
      [] { return Syscalls().openat(AT_FDCWD, ".", kFolderOnly | O_DIRECTORY | O_CLOEXEC, 0); });
  if (before < 0) {
    why = host::Describe(static_cast<THostError>(errno));
    return false;
  }
  if (!host::ChangeWorkingDirectory(path, why, false, nullptr)) {
    (void)CloseFd(before);
    return false;
  }
  work();
  const bool back = Syscalls().fchdir(before) == 0;
  if (!back) why = host::Describe(static_cast<THostError>(errno));
  ForgetWorkingFileSystem();
  (void)CloseFd(before);
  return back;
}

TInTheWay host::LookWhatIsInTheWay(std::string_view name, std::string& folder) {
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
