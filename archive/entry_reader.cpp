#include "archive/entry_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "archive/archive_format.h"

namespace imgunpack {

TEntryReader::TEntryReader(std::size_t readAhead)
    : readAhead_(std::max<std::size_t>(readAhead, 1)) {}

TEntryReader::TEntryReader(TEntryReader& shared, std::size_t readAhead, TMemoryBudget* budget)
    : file_(shared.file_),
      budget_(budget),
      size_(shared.size_),
      place_(shared.place_),
      readAhead_(std::max<std::size_t>(readAhead, 1)) {}

platform::TOpenResult TEntryReader::Open(std::string_view path, platform::TIoError& code) {
  platform::TOpenedFile opened = platform::OpenForReading(path);
  code = opened.code;
  file_ = &ownFile_;
  ownFile_ = std::move(opened.file);
  size_ = opened.size;
  next_ = position_ = lastSkip_ = 0;
  bufferLength_ = 0;
  if (opened.result == platform::TOpenResult::kOpened) {
    place_ = platform::PlaceOfArchive(path, opened.identity);
  }
  return opened.result;
}

void TEntryReader::SetReadAhead(std::size_t readAhead) {
  readAhead_ = std::max<std::size_t>(readAhead, 1);
  if (buffer_ && bufferCapacity_ < readAhead_) {
    buffer_.reset();
    bufferLength_ = 0;
  }
}

bool TEntryReader::Fill(platform::TIoError& code) {
  // After a move far past what was buffered (over a large pixel block), only
  // a little is read: the next entry's header and name, not a buffer full of
  // pixels that would be passed over as well.
  constexpr std::size_t kAfterLongSkip = 4096;
  std::size_t want = readAhead_;
  if (!buffer_) {
    bufferCapacity_ = readAhead_;
    buffer_ = std::make_unique_for_overwrite<std::byte[]>(bufferCapacity_);
  } else if (lastSkip_ > static_cast<std::int64_t>(readAhead_ / 2)) {
    want = std::min(want, kAfterLongSkip);
    lastSkip_ = 0;  // reads that go on from here are full ones again
  }
  bufferStart_ = position_;
  bufferLength_ = 0;
  code = platform::ReadSomeAt(*file_, std::span(buffer_.get(), want), position_, bufferLength_);
  return code == 0 && bufferLength_ > 0;
}

platform::TIoError TEntryReader::ReadExact(std::span<std::byte> out) {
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
      const platform::TIoError code = platform::ReadAt(*file_, out.subspan(done), position_, got);
      position_ += static_cast<std::int64_t>(got);
      if (code != 0) return code;
      return got < want ? platform::kIoReadBeyondEnd : 0;
    }
    if (platform::TIoError code; !Fill(code)) {
      return code != 0 ? code : platform::TIoError(platform::kIoReadBeyondEnd);
    }
  }
  return 0;
}

platform::TIoError TEntryReader::ReadName(TEntry& entry, std::size_t keep, TEntrySum& sum) {
  for (;;) {
    const std::int64_t inBuffer = position_ - bufferStart_;
    if (!buffer_ || inBuffer < 0 || inBuffer >= static_cast<std::int64_t>(bufferLength_)) {
      if (platform::TIoError code; !Fill(code)) {
        return code != 0 ? code : platform::TIoError(platform::kIoReadBeyondEnd);
      }
      continue;
    }
    const auto* begin = reinterpret_cast<const char*>(buffer_.get()) + inBuffer;
    const std::size_t available = bufferLength_ - static_cast<std::size_t>(inBuffer);
    const auto* zero = static_cast<const char*>(std::memchr(begin, 0, available));
    const std::size_t length = zero != nullptr ? static_cast<std::size_t>(zero - begin) : available;
    const std::size_t room = keep - std::min(keep, entry.name.size());
    if (length > room) entry.nameCut = true;
    entry.name.append(begin, std::min(length, room));
    sum.Add(reinterpret_cast<const unsigned char*>(begin), length);
    position_ += static_cast<std::int64_t>(length);
    if (zero != nullptr) {
      position_ += 1;
      return 0;
    }
  }
}

TEntryRead TEntryReader::ReadEntry(std::int64_t offset, std::size_t keep, TEntry& entry,
                                   platform::TIoError& code) {
  entry.offset = offset;
  entry.width = entry.height = 0;
  entry.name.clear();
  entry.nameCut = false;
  entry.pixelsAt = entry.pixelBytes = 0;
  entry.sum = 0;
  code = 0;
  next_ = offset;
  if (offset >= size_) return TEntryRead::kEnd;
  MoveTo(offset);
  std::byte fixed[kEntryFixedSize];
  TEntrySum sum;
  const auto result = [&](platform::TIoError failed) {
    if (failed == platform::kIoReadBeyondEnd) return TEntryRead::kCutInHeader;
    code = failed;
    return TEntryRead::kFailed;
  };
  if (const platform::TIoError failed = ReadExact(fixed); failed != 0) return result(failed);
  const auto* bytes = reinterpret_cast<const unsigned char*>(fixed);
  sum.Add(bytes, sizeof fixed);
  const TEntrySize size = DecodeEntrySize(bytes);
  entry.width = size.width;
  entry.height = size.height;
  if (const platform::TIoError failed = ReadName(entry, keep, sum); failed != 0) {
    return result(failed);
  }
  entry.sum = sum.Value();
  entry.pixelsAt = position_;
  entry.pixelBytes = PixelBlockSize(entry.width, entry.height);
  next_ = entry.pixelsAt + entry.pixelBytes;
  return next_ > size_ ? TEntryRead::kCutInPixels : TEntryRead::kEntry;
}

TEntryRead TEntryReader::Next(std::size_t keep, TEntry& entry, platform::TIoError& code) {
  return ReadEntry(next_, keep, entry, code);
}

TFetch TEntryReader::ReadBytes(std::int64_t at, std::span<std::byte> out,
                               platform::TIoError& code) {
  MoveTo(at);
  code = ReadExact(out);
  if (code == platform::kIoReadBeyondEnd) return TFetch::kCut;
  return code == 0 ? TFetch::kFetched : TFetch::kFailed;
}

TFetch TEntryReader::FetchPixels(const TEntry& entry, bool map, TPixels& pixels,
                                 platform::TIoError& code) {
  pixels = TPixels();
  code = 0;
  if (entry.pixelBytes <= 0) return TFetch::kFetched;
  const auto length = static_cast<std::size_t>(entry.pixelBytes);
  MoveTo(entry.pixelsAt);
  if (map) {
    switch (platform::MapForReading(*file_, position_, length, pixels.mapped_, code)) {
      case platform::TMapResult::kMapped:
        position_ += entry.pixelBytes;
        pixels.bytes_ = pixels.mapped_.Bytes();
        return TFetch::kFetched;
      case platform::TMapResult::kFailed:
        return code == platform::kIoReadBeyondEnd ? TFetch::kCut : TFetch::kFailed;
      case platform::TMapResult::kNotOffered:
        break;
    }
  }
  // Not zero-filled: the read fills all of it, or fails and the block is
  // never used.
  if (budget_ != nullptr) pixels.share_ = TMemoryBudget::TShare(*budget_, length);
  pixels.block_ = platform::AllocateBlock(length);
  if (!pixels.block_) return TFetch::kNoMemory;
  const std::span block(pixels.block_.get(), length);
  code = ReadExact(block);
  if (code == platform::kIoReadBeyondEnd) return TFetch::kCut;
  if (code != 0) return TFetch::kFailed;
  pixels.bytes_ = block;
  return TFetch::kFetched;
}

platform::TIoError WalkEntries(TEntryReader& reader, std::size_t keep,
                               const std::function<bool(TEntry&, bool cutInPixels)>& onEntry,
                               std::optional<TCut>& cut) {
  cut.reset();
  reader.Rewind();
  platform::TIoError code;
  TEntry entry;
  for (std::int64_t number = 1;; ++number) {
    switch (reader.Next(keep, entry, code)) {
      case TEntryRead::kEntry:
        if (!onEntry(entry, false)) return 0;
        continue;
      case TEntryRead::kEnd:
        return 0;
      case TEntryRead::kCutInHeader:
        cut = TCut{number, entry.offset, true};
        return 0;
      case TEntryRead::kCutInPixels:
        cut = TCut{number, entry.offset, false};
        (void)onEntry(entry, true);
        return 0;
      case TEntryRead::kFailed:
        return code;
    }
  }
}

platform::TIoError ReadEntries(TEntryReader& reader, std::size_t keep, TEntries& out) {
  out = {};
  return WalkEntries(
      reader, keep,
      [&](TEntry& entry, bool) {
        out.entries.push_back(std::move(entry));
        return true;
      },
      out.cut);
}

}  // namespace imgunpack
