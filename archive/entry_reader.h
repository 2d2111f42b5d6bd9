// The one reader of an archive's entries, for both tools: the next entry's
// width, height and name (kept to a bound the caller gives) and where its
// pixels lie, or where the archive ends or is cut; and an entry's pixels,
// mapped where they lie or read into a block. Nothing here raises: each
// outcome is returned, with the host's code when a read failed.
//
// Reads go through a buffer of our own and moving to an offset costs
// nothing, so a name costs no system call per byte and skipping a pixel
// block costs none; the results are those of reading the file byte by byte.
// The archive's size is the one it had when it was opened: an entry whose
// pixels run past it is cut there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/memory_budget.h"
#include "platform/platform.h"

namespace imgunpack {

// A check of an entry's header (width, height and every byte of the name),
// so a later read can tell that what stands at an entry's offset is still
// the entry counted before: 64-bit FNV-1a.
class TEntrySum {
 public:
  void Add(const unsigned char* bytes, std::size_t length) {
    for (std::size_t k = 0; k < length; ++k) value_ = (value_ ^ bytes[k]) * kPrime;
  }
  std::uint64_t Value() const { return value_; }

 private:
  static constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

struct TEntry {
  std::int64_t offset = 0;  // of its width
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // At most the bytes of the name the caller asked to keep, so memory stays
  // bounded whatever the archive holds.
  std::string name;
  bool nameCut = false;  // the name is longer than what was kept
  std::int64_t pixelsAt = 0;
  std::int64_t pixelBytes = 0;  // W x H x 2
  std::uint64_t sum = 0;        // of the width, height and whole name (TEntrySum)
};

enum class TEntryRead {
  kEntry,        // the entry, whole
  kEnd,          // the archive ends where an entry would start
  kCutInHeader,  // it ends inside the entry's width, height or name
  kCutInPixels,  // it ends inside the entry's pixels; the rest of it is read
  kFailed,       // a read failed: the code says why
};

// An entry's pixels, mapped where they lie or read into a block of their own.
class TPixels {
 public:
  std::span<const std::byte> Bytes() const { return bytes_; }
  // Whether a failed write from them is the archive cut short under the
  // mapping by another program (a read beyond its end), not the disk's fault.
  bool ShrankUnder() const { return !mapped_.Bytes().empty() && mapped_.FileShrank(); }

 private:
  friend class TEntryReader;
  platform::TMappedRange mapped_;
  TMemoryBudget::TShare share_;  // of a block, where the reader has a budget
  platform::TBlock block_;
  std::span<const std::byte> bytes_;
};

enum class TFetch {
  kFetched,
  kCut,       // the file ends first
  kNoMemory,  // no block for them
  kFailed,    // a read or the mapping failed: the code says why
};

class TEntryReader {
 public:
  // `readAhead` is how much a read into the buffer asks for.
  explicit TEntryReader(std::size_t readAhead = kDefaultReadAhead);
  // A reader of the archive `shared` has open, for another thread: the file
  // is shared (every read says where it reads), the position and buffer
  // are its own. `shared` stays open while this one is used; blocks read in
  // come out of `budget`, when given.
  TEntryReader(TEntryReader& shared, std::size_t readAhead, TMemoryBudget* budget);
  TEntryReader(const TEntryReader&) = delete;
  TEntryReader& operator=(const TEntryReader&) = delete;

  // Opens the archive at `path` for reading only, without blocking and
  // without keeping others from reading or writing it (OpenForReading).
  platform::TOpenResult Open(std::string_view path, platform::TIoError& code);
  std::int64_t Size() const { return size_; }
  const platform::TFileIdentity& Identity() const { return place_.file; }
  // Where it stands, for the outputs that may not reach it.
  const platform::TArchivePlace& Place() const { return place_; }
  platform::TFile& File() { return *file_; }
  platform::TIoError Close() { return platform::Close(*file_); }

  // The entry at `offset`, keeping at most `keep` bytes of its name.
  TEntryRead ReadEntry(std::int64_t offset, std::size_t keep, TEntry& entry,
                       platform::TIoError& code);
  // The entry after the last one read: the first after Open or Rewind.
  TEntryRead Next(std::size_t keep, TEntry& entry, platform::TIoError& code);
  void Rewind() { next_ = 0; }

  // The entry's pixels: mapped and read in where `map` asks for it and the
  // host offers it, else read into a block.
  TFetch FetchPixels(const TEntry& entry, bool map, TPixels& pixels, platform::TIoError& code);
  // `out.size()` bytes at `at`, whole.
  TFetch ReadBytes(std::int64_t at, std::span<std::byte> out, platform::TIoError& code);

  // How much the next read into the buffer asks for, at least one byte.
  void SetReadAhead(std::size_t readAhead);
  // Drops what was read ahead, so the next read goes to the file.
  void ForgetReadAhead() { bufferLength_ = 0; }

  static constexpr std::size_t kDefaultReadAhead = 128 * 1024;

 private:
  void MoveTo(std::int64_t offset) {
    lastSkip_ = offset - position_;
    position_ = offset;
  }
  // Makes the buffer hold the byte at position_: 0 and true, else false with
  // the code of a failed read, or 0 at the end of the file.
  bool Fill(platform::TIoError& code);
  // out.size() bytes from position_ on: 0, or the code of a failed read, or
  // kIoReadBeyondEnd.
  platform::TIoError ReadExact(std::span<std::byte> out);
  // The name up to its 0 byte, which is passed over.
  platform::TIoError ReadName(TEntry& entry, std::size_t keep, TEntrySum& sum);

  platform::TFile ownFile_;
  platform::TFile* file_ = &ownFile_;
  TMemoryBudget* budget_ = nullptr;
  std::int64_t size_ = 0;
  platform::TArchivePlace place_;
  std::int64_t next_ = 0;  // where the entry after the last one read starts
  std::int64_t position_ = 0;
  std::int64_t lastSkip_ = 0;  // how far the last move went
  std::size_t readAhead_;
  std::unique_ptr<std::byte[]> buffer_;
  std::int64_t bufferStart_ = 0;  // file offset of buffer_[0]
  std::size_t bufferLength_ = 0;
  std::size_t bufferCapacity_ = 0;
};

// Where an archive is cut, if it is.
struct TCut {
  std::int64_t entry = 0;  // its number, from 1
  std::int64_t offset = 0;
  bool inHeader = false;  // in its width, height or name; else in its pixels
};

// An archive's entries up to where it ends or is cut; an entry cut in its
// pixels is among them, as it is counted.
struct TEntries {
  std::vector<TEntry> entries;
  std::optional<TCut> cut;
};

// The walk through an archive's entries, from the first: each entry, names
// kept to `keep` bytes, goes to `onEntry` as it is read, with whether the
// archive ends inside its pixels (the last one then); where the archive is
// cut goes to `cut`. 0, or the code of the read that failed; where
// `onEntry` returns false the walk ends there, with 0.
platform::TIoError WalkEntries(TEntryReader& reader, std::size_t keep,
                               const std::function<bool(TEntry&, bool cutInPixels)>& onEntry,
                               std::optional<TCut>& cut);

// Every entry from the first, names kept to `keep` bytes: 0, or the code of
// the read that failed.
platform::TIoError ReadEntries(TEntryReader& reader, std::size_t keep, TEntries& out);

}  // namespace imgunpack
