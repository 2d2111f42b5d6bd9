#include "archive/archive_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "archive/archive_format.h"
#include "failure/failure.h"

namespace imgunpack {

TArchiveFile::TArchiveFile(std::size_t readAhead)
    : readAhead_(std::max<std::size_t>(readAhead, 1)) {}

TArchiveFile::TOpenResult TArchiveFile::Open() {
  platform::TOpenedFile opened = platform::OpenForReading(kArchiveName);
  NoteIoError(opened.code);
  file_ = std::move(opened.file);
  size_ = opened.size;
  if (opened.result == TOpenResult::kOpened) {
    place_ = platform::PlaceOfArchive(kArchiveName, opened.identity);
  }
  return opened.result;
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
  const platform::TIoCode code =
      platform::ReadSomeAt(file_, std::span(buffer_.get(), want), position_, bufferLength_);
  NoteIoError(code);
  return code == 0 && bufferLength_ > 0;
}

void TArchiveFile::ReadExact(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::int64_t inBuffer = position_ - bufferStart_;
    if (buffer_ && inBuffer >= 0 && inBuffer < static_cast<std::int64_t>(bufferLength_)) {
      const std::size_t take =
          std::min(out.size() - done, bufferLength_ - static_cast<std::size_t>(inBuffer));
      std::memcpy(out.data() + done, buffer_.get() + inBuffer, take);
      done += take;
      position_ += static_cast<std::int64_t>(take);
      continue;
    }
    const std::size_t want = out.size() - done;
    if (want >= readAhead_) {
      // Large blocks go straight to the caller's memory.
      std::size_t got = 0;
      const platform::TIoCode code = platform::ReadAt(file_, out.subspan(done), position_, got);
      position_ += static_cast<std::int64_t>(got);
      if (code != 0) {
        NoteIoError(code);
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

void TArchiveFile::SetReadAhead(std::size_t readAhead) {
  readAhead_ = std::max<std::size_t>(readAhead, 1);
  if (buffer_ && bufferCapacity_ < readAhead_) {
    buffer_.reset();
    bufferLength_ = 0;
  }
}

void TArchiveFile::ReadName(std::string& name, std::size_t keep, TEntrySum* sum) {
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
    if (sum != nullptr) sum->Add(reinterpret_cast<const unsigned char*>(begin), length);
    position_ += static_cast<std::int64_t>(length);
    if (zero != nullptr) {
      position_ += 1;
      return;
    }
  }
}

platform::TMapResult TArchiveFile::MapNext(std::size_t length, platform::TMappedRange& range) {
  platform::TIoCode code = 0;
  const platform::TMapResult result =
      platform::MapForReading(file_, position_, length, range, code);
  NoteIoError(code);
  if (result == platform::TMapResult::kMapped) position_ += static_cast<std::int64_t>(length);
  return result;
}

void TArchiveFile::Close() { NoteIoError(platform::Close(file_)); }

}  // namespace imgunpack
