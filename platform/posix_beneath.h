// Output names resolved beneath the working directory on POSIX hosts.
#pragma once

#include <string>

namespace imgunpack::platform {

// Creates the output `path` ('/'-separated) beneath the working directory,
// or, where a file of the name exists, opens that one (`existed` says so;
// the caller checks it before anything is changed) and gives `folder`, a
// descriptor of the folder that holds it, opened beneath the working
// directory too (-1 for the working directory itself). `flags` are
// open(2)'s, O_CREAT included and O_EXCL not. Returns the descriptor, or -1
// with errno set: EXDEV for a name that a link would lead out of the
// directory.
//
// openat2 with RESOLVE_BENEATH where the kernel has it; where it does not
// (an older kernel says ENOSYS; some sandboxes say EPERM for a call they do
// not know, and a real EPERM comes back from the walk's own open as well),
// the name is walked one folder at a time from a descriptor of the working
// directory, with the same outcome, walked once for both opens.
//
// A file it creates is published as `path` from the moment it is there
// (BeginCreating, EndCreating).
int OpenOutputBeneath(const std::string& path, int flags, bool& existed, int& folder);
// Opens the folder `folder` (a path beneath the working directory, "" or
// "." for the working directory itself) as a folder a new file is made in:
// no link on the way, its own name included, may lead out. -1 with errno.
int OpenFolderBeneath(const std::string& folder);
// Creates `leaf` in the folder `dir` with `flags` (O_CREAT among them), or,
// where the name is taken (`existed`), opens the file there as it is,
// without O_CREAT. -1 with errno. A file it creates is published as `name`,
// the output's whole name beneath the working directory.
int CreateOrOpenIn(int dir, const std::string& leaf, int flags, bool& existed,
                   const std::string& name);
// Makes the folders on the way to the last component of `path` (beneath the
// working directory) that are missing, in one walk that checks each as it
// goes: none is made through a link that leads out, nor where a link's
// text names one. 0, or -1 with errno.
int MakeFoldersBeneath(const std::string& path);

// Opens the existing `path` beneath the open folder `folder` (AT_FDCWD: the
// working directory) the same way, with `flags` (no O_CREAT): to read a file
// beneath a folder, or to look at what a name leads to without creating it.
int OpenReadableBeneath(int folder, const std::string& path, int flags);

// Whether the kernel would keep this user from following the link `name` in
// the open folder `folder` (SharedFolderLets): for a link read here, judged
// as the kernel judges the links openat2 follows, where the kernel keeps
// that rule or the host cannot say whether it does.
bool SharedFolderKeeps(int folder, const std::string& name);

}  // namespace imgunpack::platform
