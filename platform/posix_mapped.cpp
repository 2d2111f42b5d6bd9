// The POSIX backend's mapped ranges: an archive's pixels read through a
// private mapping, read in before anything is written from them, and
// whether the file was cut short under the mapping.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "platform/posix_files.h"
#include "platform/posix_host.h"

namespace imgunpack::platform {

struct TMappedRange::TMapping {
  void* base = nullptr;
  std::size_t length = 0;
  int fd = -1;           // its own descriptor of the file
  std::int64_t end = 0;  // offset just past the range
};

void TMappedRange::TUnmap::operator()(TMapping* mapping) const {
  if (mapping->base != nullptr) (void)Syscalls().munmap(mapping->base, mapping->length);
  if (mapping->fd >= 0) (void)CloseFd(mapping->fd);
  delete mapping;
}

namespace {

bool MappedFileShrank(const THostAccess::TMapping& mapping) {
  struct stat st {};
  return mapping.fd >= 0 && Syscalls().fstat(mapping.fd, &st) == 0 && st.st_size < mapping.end;
}

}  // namespace

bool TMappedRange::FileShrank() const {
  const TMapping* mapping = THostAccess::Mapping(*this);
  return mapping != nullptr && MappedFileShrank(*mapping);
}

TMapResult host::MapForReading(TFile& file, std::int64_t offset, std::size_t length,
                               TMappedRange& range, TIoError& code) {
  code = {};
#if !IMGUNPACK_HOST_LINUX
  // Only Linux reads a mapped range in before anything is written from it
  // (MADV_POPULATE_READ); elsewhere the range is read into memory.
  (void)file;
  (void)offset;
  (void)length;
  (void)range;
  return TMapResult::kNotOffered;
#else
  static const auto kPage = static_cast<std::int64_t>(Syscalls().pageSize());
  const std::int64_t start = offset - offset % kPage;
  const auto skip = static_cast<std::size_t>(offset - start);
  // Owned by `mapped` from here on, which unmaps and closes on every way out.
  auto* mapping = new THostAccess::TMapping;
  TMappedRange mapped;
  THostAccess::Adopt(mapped, mapping);
  mapping->end = offset + static_cast<std::int64_t>(length);
  // A descriptor of its own, to tell afterwards whether the file was cut short.
  mapping->fd = Syscalls().dup(Fd(file));
  if (mapping->fd < 0) {
    code = host::Failure(ErrorOf(errno));
    return TMapResult::kFailed;
  }
  void* base = Syscalls().mmap(nullptr, skip + length, PROT_READ, MAP_PRIVATE, Fd(file),
                               static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    const int error = errno;
    // No mapping here (a file system without it, an older kernel), or no
    // address space for it: the range is read into memory instead, which
    // says what it says about memory.
    if (error == ENODEV || error == EINVAL || error == ENOSYS || error == ENOMEM) {
      return TMapResult::kNotOffered;
    }
    code = host::Failure(ErrorOf(error));
    return TMapResult::kFailed;
  }
  mapping->base = base;
  mapping->length = skip + length;
  if (Syscalls().madvise(base, skip + length, MADV_POPULATE_READ) != 0) {
    const int error = errno;
    if (error == EINVAL || error == ENOSYS) return TMapResult::kNotOffered;
    // EFAULT: a page could not be read in, as a bus error would have said.
    if (error == EFAULT) {
      code = MappedFileShrank(*mapping) ? TIoError(kIoReadBeyondEnd) : host::Failure(ErrorOf(EIO));
    } else {
      code = host::Failure(ErrorOf(error));
    }
    return TMapResult::kFailed;
  }
  THostAccess::SetBytes(mapped, {static_cast<const std::byte*>(base) + skip, length});
  range = std::move(mapped);
  return TMapResult::kMapped;
#endif
}

}  // namespace imgunpack::platform
