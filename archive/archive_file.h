// Checked access to the archive: every operation that fails leaves its I/O
// code pending and carries on, and the caller calls CheckIo() right after it.
//
// Reads go through a buffer of our own and a seek only moves the position, so
// a name costs no system call per byte and skipping a pixel block costs none;
// the results are those of reading the file byte by byte: a read that finds
// fewer bytes than it asks for consumes what is there and leaves code 100.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

namespace imgunpack {

// A check of an entry's header (width, height and every byte of the name),
// so an extraction can tell that what stands at an entry's offset is still
// the entry the scan counted: 64-bit FNV-1a.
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

class TArchiveFile {
 public:
  // `readAhead` is how much the first read asks for: a caller that knows how
  // long the entry is can read it whole in one call.
  explicit TArchiveFile(std::size_t readAhead = kDefaultReadAhead);
  TArchiveFile(const TArchiveFile&) = delete;
  TArchiveFile& operator=(const TArchiveFile&) = delete;

  using TOpenResult = platform::TOpenResult;
  // Opens "image.dat" in the working directory for reading only, without
  // blocking and without keeping others from reading or writing it. kAbsent:
  // not there for us (missing, not accessible, not a regular file); its code
  // is pending and the caller drops it. kFailed: any other failure, to check.
  TOpenResult Open();
  void ReadExact(std::span<std::byte> out);
  // Reads up to and including the next 0 byte, keeping at most `keep` bytes
  // of the name before it. `sum`, when given, takes in every byte of the
  // name, kept or not (see TEntrySum).
  void ReadName(std::string& name, std::size_t keep, TEntrySum* sum = nullptr);
  // Maps the next `length` bytes read-only and reads them in, and moves past
  // them; kFailed leaves the code pending, kNotOffered leaves the position
  // where it was for a plain read.
  platform::TMapResult MapNext(std::size_t length, platform::TMappedRange& range);
  std::int64_t Position() const { return position_; }
  void Seek(std::int64_t offset) {
    lastSkip_ = offset - position_;
    position_ = offset;
  }
  bool AtEnd() const { return position_ >= size_; }
  std::int64_t Size() const { return size_; }
  const platform::TFileIdentity& Identity() const { return place_.file; }
  // Where it stands, for the outputs that may not reach it.
  const platform::TArchivePlace& Place() const { return place_; }
  void Close();
  // How much the next read from the file asks for, at least one byte.
  void SetReadAhead(std::size_t readAhead);
  // Drops what was read ahead, so the next read goes to the file.
  void ForgetReadAhead() { bufferLength_ = 0; }

  static constexpr std::size_t kDefaultReadAhead = 128 * 1024;

 private:
  // Makes the buffer hold the byte at position_, or returns false with the
  // code pending (end of file: nothing pending, the caller decides).
  bool Fill();

  platform::TFile file_;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
  std::int64_t lastSkip_ = 0;  // how far the last seek moved
  platform::TArchivePlace place_;
  std::size_t readAhead_;
  std::unique_ptr<std::byte[]> buffer_;
  std::int64_t bufferStart_ = 0;  // file offset of buffer_[0]
  std::size_t bufferLength_ = 0;
  std::size_t bufferCapacity_ = 0;
};

}  // namespace imgunpack
