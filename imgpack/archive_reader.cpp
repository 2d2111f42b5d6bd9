#include "imgpack/archive_reader.h"

#include <utility>

namespace imgunpack::pack {

bool TArchiveReader::Open(std::string_view path, std::string& why) {
  platform::TOpenedFile opened = platform::OpenForReading(path);
  if (opened.result != platform::TOpenResult::kOpened) {
    why = opened.code == platform::kIoFileNotFound
              ? "no such archive (or not a regular file)"
              : "cannot be opened (I/O error " + std::to_string(opened.code) + ")";
    return false;
  }
  file_ = std::move(opened.file);
  size_ = opened.size;
  buffer_ = std::make_unique_for_overwrite<std::byte[]>(kBuffer);
  return true;
}

int TArchiveReader::ByteAt(std::int64_t at, std::string& why) {
  if (at >= size_) return -1;
  if (at < bufferAt_ || at >= bufferAt_ + static_cast<std::int64_t>(bufferLength_)) {
    bufferAt_ = at;
    bufferLength_ = 0;
    const platform::TIoCode code =
        platform::ReadSomeAt(file_, std::span(buffer_.get(), kBuffer), at, bufferLength_);
    if (code != 0) {
      why = "cannot be read (I/O error " + std::to_string(code) + ")";
      return -2;
    }
    if (bufferLength_ == 0) return -1;
  }
  return std::to_integer<int>(buffer_[static_cast<std::size_t>(at - bufferAt_)]);
}

TArchiveReader::TNext TArchiveReader::Next(TEntryInfo& entry, bool& cutInHeader, std::string& why) {
  entry = {};
  entry.offset = next_;
  cutInHeader = true;
  if (next_ >= size_) return TNext::kEnd;
  int field[4];
  for (int k = 0; k < 4; ++k) {
    field[k] = ByteAt(next_ + k, why);
    if (field[k] == -2) return TNext::kFailed;
    if (field[k] < 0) return TNext::kCut;
  }
  entry.width = static_cast<std::uint16_t>(field[0] | field[1] << 8);
  entry.height = static_cast<std::uint16_t>(field[2] | field[3] << 8);
  std::int64_t at = next_ + 4;
  for (;;) {
    const int c = ByteAt(at++, why);
    if (c == -2) return TNext::kFailed;
    if (c < 0) return TNext::kCut;
    if (c == 0) break;
    entry.name.push_back(static_cast<char>(c));
  }
  entry.pixelsAt = at;
  entry.pixelBytes = std::int64_t{entry.width} * entry.height * 2;
  next_ = at + entry.pixelBytes;
  cutInHeader = false;
  return next_ > size_ ? TNext::kCut : TNext::kEntry;
}

}  // namespace imgunpack::pack
