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
    const int flags = kFolderOnly | O_DIRECTORY | O_CLOEXEC;
    int fd = OpenReadableBeneath(AT_FDCWD, folder, flags);
    if (fd < 0 && errno == ENOENT) {
      const int parent = parentEnd == std::string::npos
                             ? AT_FDCWD
                             : OpenReadableBeneath(AT_FDCWD, folder.substr(0, parentEnd), flags);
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
      fd = OpenReadableBeneath(AT_FDCWD, folder, flags);
    }
    if (fd < 0) {
      why =
          errno == EXDEV ? std::string(kLeadsOut) : host::Describe(static_cast<THostError>(errno));
      return false;
    }
    (void)CloseFd(fd);
  }
  return true;
}

bool ChangeWorkingDirectory(std::string_view path, std::string& why) {
  const std::string text(path);
  if (Syscalls().chdir(text.c_str()) == 0) return true;
  why = host::Describe(static_cast<THostError>(errno));
  return false;
}

}  // namespace imgunpack::platform
