// What this POSIX host offers beyond POSIX, decided once for the backend.
//
// Linux gives the backend four things of its own: openat2 (the kernel keeps
// a name beneath a folder), O_PATH (a folder held only to walk from), its own
// executable's name in /proc/self/exe, MADV_POPULATE_READ (a mapped range
// read in before anything is written from it), and Landlock. Each has a
// POSIX path for other hosts (a BSD, a Mac): the walk, a search-only or
// read-only folder descriptor, getprogname() or the command's first word,
// a plain read into memory, and no confinement. Building with
// IMGUNPACK_PORTABLE_POSIX takes those paths on Linux too, so they are built
// and tested here.
#pragma once

#include <fcntl.h>

#if defined(__linux__) && !defined(IMGUNPACK_PORTABLE_POSIX)
#define IMGUNPACK_HOST_LINUX 1
#else
#define IMGUNPACK_HOST_LINUX 0
#endif

#if IMGUNPACK_HOST_LINUX && __has_include(<linux/openat2.h>)
#define IMGUNPACK_HAVE_OPENAT2 1
#else
#define IMGUNPACK_HAVE_OPENAT2 0
#endif

#if IMGUNPACK_HOST_LINUX && __has_include(<sys/prctl.h>)
#define IMGUNPACK_HAVE_LANDLOCK 1
#else
#define IMGUNPACK_HAVE_LANDLOCK 0
#endif

namespace imgunpack::platform {

// The flags of a folder descriptor held only to walk beneath it.
#if IMGUNPACK_HOST_LINUX && defined(O_PATH)
inline constexpr int kFolderOnly = O_PATH;
#elif defined(O_SEARCH)
inline constexpr int kFolderOnly = O_SEARCH;
#else
inline constexpr int kFolderOnly = O_RDONLY;
#endif

}  // namespace imgunpack::platform
