#include "archive/archive_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/failure.h"
#include "archive/archive_format.h"
#include "platform/posix.h"

namespace imgunpack {
namespace {

// Failures of the open that mean the archive is not there for us; the run
// then lists 0 bitmaps. Anything else (no descriptors left, an I/O error) is
// a real failure and ends the run.
bool MeansAbsent(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

TArchiveFile::TArchiveFile(std::size_t readAhead) : readAhead_(std::max<std::size_t>(readAhead, 1)) {}

TArchiveFile::~TArchiveFile() {
  if (fd_ >= 0) platform::Syscalls().close(fd_);
}

TArchiveFile::TOpenResult TArchiveFile::Open() {
  // Read access is all the archive needs, so a read-only archive unpacks too.
  // O_NONBLOCK keeps a FIFO planted under the name from hanging the run.
  fd_ = platform::Syscalls().open(kArchiveName, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  if (fd_ < 0) {
    const int error = errno;
    NoteIoError(IoCodeFromErrno(error));
    return MeansAbsent(error) ? TOpenResult::kAbsent : TOpenResult::kFailed;
  }
  struct stat st {};
  if (platform::Syscalls().fstat(fd_, &st) != 0) {
    NoteIoError(IoCodeFromErrno(errno));
    return TOpenResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory, FIFO or device is no archive: read as a missing one.
    NoteIoError(IoCodeFromErrno(ENOENT));
    return TOpenResult::kAbsent;
  }
  size_ = st.st_size;
  identity_ = {st.st_dev, st.st_ino};
  return TOpenResult::kOpened;
}

bool TArchiveFile::Fill() {
  // After a seek far past what was buffered (the scan skipping a large pixel
  // block), only a little is read: the next entry's header and name, not a
  // buffer full of pixels that would be skipped as well.
  constexpr std::size_t kAfterLongSeek = 4096;
  std::size_t want = readAhead_;
  if (!buffer_) {
    bufferCapacity_ = readAhead_;
    buffer_ = std::make_unique_for_overwrite<std::byte[]>(bufferCapacity_);
  } else if (lastSkip_ > static_cast<std::int64_t>(readAhead_ / 2)) {
    want = std::min(want, kAfterLongSeek);
    lastSkip_ = 0;  // reads that go on from here are full ones again
  }
  bufferStart_ = position_;
  bufferLength_ = 0;
  for (;;) {
    const ssize_t n = platform::Syscalls().pread(fd_, buffer_.get(), want,
                                                 static_cast<off_t>(position_));
    if (n >= 0) {
      bufferLength_ = static_cast<std::size_t>(n);
      return n > 0;
    }
    if (errno != EINTR) {
      NoteIoError(IoCodeFromErrno(errno));
      return false;
    }
  }
}

void TArchiveFile::ReadExact(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::int64_t inBuffer = position_ - bufferStart_;
    if (buffer_ && inBuffer >= 0 && inBuffer < static_cast<std::int64_t>(bufferLength_)) {
      const std::size_t take = std::min(out.size() - done, bufferLength_ - static_cast<std::size_t>(inBuffer));
      std::memcpy(out.data() + done, buffer_.get() + inBuffer, take);
      done += take;
      position_ += static_cast<std::int64_t>(take);
      continue;
    }
    const std::size_t want = out.size() - done;
    if (want >= readAhead_) {
      // Large blocks go straight to the caller's memory.
      std::size_t got = 0;
      const platform::TErrno error =
          platform::ReadFullAt(fd_, out.subspan(done), position_, got);
      position_ += static_cast<std::int64_t>(got);
      if (error != 0) {
        NoteIoError(IoCodeFromErrno(error));
      } else if (got < want) {
        NoteIoError(kIoReadBeyondEnd);
      }
      return;
    }
    if (!Fill()) {
      if (PendingIoError == 0) NoteIoError(kIoReadBeyondEnd);
      return;
    }
  }
}

void TArchiveFile::ReadName(std::string& name, std::size_t keep) {
  name.clear();
  for (;;) {
    const std::int64_t inBuffer = position_ - bufferStart_;
    if (!buffer_ || inBuffer < 0 || inBuffer >= static_cast<std::int64_t>(bufferLength_)) {
      if (!Fill()) {
        if (PendingIoError == 0) NoteIoError(kIoReadBeyondEnd);
        return;
      }
      continue;
    }
    const auto* begin = reinterpret_cast<const char*>(buffer_.get()) + inBuffer;
    const std::size_t available = bufferLength_ - static_cast<std::size_t>(inBuffer);
    const auto* zero = static_cast<const char*>(std::memchr(begin, 0, available));
    const std::size_t length = zero != nullptr ? static_cast<std::size_t>(zero - begin) : available;
    const std::size_t room = keep - std::min(keep, name.size());
    name.append(begin, std::min(length, room));
    position_ += static_cast<std::int64_t>(length);
    if (zero != nullptr) {
      position_ += 1;
      return;
    }
  }
}

void TArchiveFile::Close() {
  const int fd = fd_;
  fd_ = -1;
  if (platform::Syscalls().close(fd) != 0 && errno != EINTR) NoteIoError(IoCodeFromErrno(errno));
}

}  // namespace imgunpack
