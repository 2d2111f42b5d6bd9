// What the POSIX backend's files share: descriptors, errno and a stat as
// the platform's types hold them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"

namespace imgunpack::platform {

// Reads a mapped range in, so its pages are there before anything is
// written (Linux 5.14 on; older kernels say EINVAL).
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// Linux moves at most this much in one read or write.
inline constexpr std::size_t kMaxTransfer = 0x7ffff000;

inline int Fd(const TFile& file) { return static_cast<int>(THostAccess::Handle(file)); }

inline THostError ErrorOf(int error) { return static_cast<THostError>(error); }

inline TFileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline host::TFileFacts FactsOf(const struct stat& st) {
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

// The kernel's rule for a link in a shared folder, a sticky one that anyone
// may write (as /tmp): there only the link's owner follows it, unless the
// folder's owner owns it too (Linux's fs.protected_symlinks). Another user's
// link there may have been planted to lead `self` to a file of its own.
inline bool SharedFolderLets(const struct stat& folder, uid_t linkOwner, uid_t self) {
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  return linkOwner == self || (folder.st_mode & kShared) != kShared || folder.st_uid == linkOwner;
}

// The folder a path's last component lies in, as a path of its own.
inline std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The folder a new file beside goes in, as *at calls take it.
inline int FolderFd(const TFile& folder) { return folder.IsOpen() ? Fd(folder) : AT_FDCWD; }

// Around the call that creates an output under a free name: from
// BeginCreating on an interruption leaves this thread alone until
// EndCreating, which publishes the file `fd` if that call made it
// (`created`) at `name`, beneath the working directory, so that an
// interruption then removes it (see host::WithdrawCreated). Neither makes a
// system call once the handler is in place; nothing between them may take a
// lock.
void BeginCreating();
void EndCreating(int fd, bool created, const std::string& name);

// Forgets what was found of the working directory's file system (whether a
// close there may report a lost write): it has changed.
void ForgetWorkingFileSystem();

}  // namespace imgunpack::platform
