/*
 * Steps through an archive's entries in order without decoding their pixels: each one's header and
 * name give the place of the next, kept in next_. The bytes pass through one buffer that Fill
 * moves along the file. Open must succeed before Next is called.
 */
#include "imgpack/archive_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "archive/archive_format.h"
#include "names/output_name.h"

namespace imgunpack::pack {

bool TArchiveReader::Open(std::string_view path, std::string& why) {
  platform::TOpenedFile opened = platform::OpenForReading(path);
  if (opened.result != platform::TOpenResult::kOpened) {
    why = opened.code == platform::kIoFileNotFound
              ? "no such archive (or not a regular file)"
              : "cannot be opened: " + platform::DescribeIoCode(opened.code);
    return false;
  }
  file_ = std::move(opened.file);
  size_ = opened.size;
  place_ = platform::PlaceOfArchive(path, opened.identity);
  next_ = 0;
  // An empty window matches no position, so nothing left from an earlier archive can be served.
  bufferLength_ = 0;
  buffer_ = std::make_unique_for_overwrite<std::byte[]>(kBuffer);
  return true;
}

// Returns 1 when the buffer holds the byte at `at`, 0 at the end, -1 with why set on a failed
// read. Only that one byte is promised, so callers go by bufferLength_ for more.
int TArchiveReader::Fill(std::int64_t at, std::string& why) {
  if (at >= size_) return 0;
  if (at >= bufferAt_ && at < bufferAt_ + static_cast<std::int64_t>(bufferLength_)) return 1;
  bufferAt_ = at;
  bufferLength_ = 0;
  const platform::TIoCode code =
      platform::ReadSomeAt(file_, std::span(buffer_.get(), kBuffer), at, bufferLength_);
  if (code != 0) {
    why = "cannot be read: " + platform::DescribeIoCode(code);
    return -1;
  }
  return bufferLength_ == 0 ? 0 : 1;
}

// The codes differ from Fill's: -1 is the end here and -2 the failure, as 0 is a byte value.
int TArchiveReader::ByteAt(std::int64_t at, std::string& why) {
  const int filled = Fill(at, why);
  if (filled <= 0) return filled == 0 ? -1 : -2;
  return std::to_integer<int>(buffer_[static_cast<std::size_t>(at - bufferAt_)]);
}

// After a cut header or a failed read next_ has not moved, so another call meets the same entry;
// after cut pixels it lies past the end and the next call returns kEnd.
TArchiveReader::TNext TArchiveReader::Next(TEntryInfo& entry, bool& cutInHeader, std::string& why) {
  entry = {};
  entry.offset = next_;
  cutInHeader = true;
  if (next_ >= size_) return TNext::kEnd;
  unsigned char fixed[kEntryFixedSize];
  for (int k = 0; k < kEntryFixedSize; ++k) {
    const int byte = ByteAt(next_ + k, why);
    if (byte == -2) return TNext::kFailed;
    if (byte < 0) return TNext::kCut;
    fixed[k] = static_cast<unsigned char>(byte);
  }
  const TEntrySize size = DecodeEntrySize(fixed);
  entry.width = size.width;
  entry.height = size.height;
  // The name, up to its 0 byte, a buffer at a time; only kNameKept bytes of
  // it are kept.
  std::int64_t at = next_ + kEntryFixedSize;
  for (;;) {
    const int filled = Fill(at, why);
    if (filled < 0) return TNext::kFailed;
    if (filled == 0) return TNext::kCut;
    const auto* begin =
        reinterpret_cast<const char*>(buffer_.get()) + static_cast<std::size_t>(at - bufferAt_);
    const std::size_t available = bufferLength_ - static_cast<std::size_t>(at - bufferAt_);
    const auto* zero = static_cast<const char*>(std::memchr(begin, 0, available));
    const std::size_t length = zero != nullptr ? static_cast<std::size_t>(zero - begin) : available;
    // A name that is cut is still skipped whole: with room for 10 and 30 bytes found, 10 are kept
    // and `at` moves by 30, so pixelsAt stays right.
    const std::size_t room = kNameKept - std::min(kNameKept, entry.name.size());
    if (length > room) entry.nameCut = true;
    entry.name.append(begin, std::min(length, room));
    at += static_cast<std::int64_t>(length);
    if (zero != nullptr) {
      ++at;
      break;
    }
  }
  entry.pixelsAt = at;
  entry.pixelBytes = PixelBlockSize(entry.width, entry.height);
  next_ = at + entry.pixelBytes;
  cutInHeader = false;
  return next_ > size_ ? TNext::kCut : TNext::kEntry;
}

}  // namespace imgunpack::pack
