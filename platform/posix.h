// The system calls imgunpack makes, behind one table that tests can swap.
//
// Every entry has the shape of the POSIX call it stands for: it returns -1 (or
// nullptr) and leaves errno set on failure, and it never throws. Nothing above
// this layer calls the C library for files, the console or raw memory directly,
// so a test can make any of them fail at the k-th call with a chosen errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace imgunpack::platform {

struct TSyscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  // openat2 with RESOLVE_BENEATH where the kernel has it; -1 and ENOSYS where not.
  int (*openBeneath)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t length);
  int (*close)(int fd);
  int (*isatty)(int fd);
  void* (*malloc)(size_t size);
  void (*free)(void* block);
};

// The table in use. Tests replace entries through a scoped guard and restore
// them afterwards; the product only reads it.
TSyscalls& Syscalls();
// The table of the real calls, for tests that wrap one entry and forward the rest.
const TSyscalls& RealSyscalls();

// Which file a descriptor is, to tell two names of one file apart from two files.
struct TFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};

// A block of raw memory from the table's allocator, released through it.
struct TFreeBlock {
  void operator()(std::byte* block) const;
};
using TBlock = std::unique_ptr<std::byte[], TFreeBlock>;
// Not zero-filled; empty with errno set when the memory cannot be had.
TBlock AllocateBlock(std::size_t size);

// Results of the wrappers below: 0 or the errno of the failure.
using TErrno = int;

// Reads until `out` is full or the file ends, resuming after EINTR and short
// reads. `got` is what was transferred, also on failure.
TErrno ReadFullAt(int fd, std::span<std::byte> out, std::int64_t offset,
                  std::size_t& got);
// Writes all of `data`, through as many calls as it takes; EINTR resumes.
// `put` is what reached the file, also on failure.
TErrno WriteFull(int fd, std::span<const std::byte> data, std::size_t& put);

// Descriptors 0, 1 and 2 that are closed at start are opened onto /dev/null, so
// no file the program opens later can land on them. Returns which of the
// three were closed (bit fd set).
unsigned FillClosedStandardDescriptors();

// Lets the allocator keep large freed blocks for the next request instead of
// handing them back to the kernel at once. Images of one size follow each
// other, and without this every pixel block and BMP buffer would be mapped
// afresh and pay a page fault for each 4 KiB of it.
void KeepFreedMemoryForReuse();

}  // namespace imgunpack::platform
