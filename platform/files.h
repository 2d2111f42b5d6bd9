// Files as the platform layer opens, reads and writes them: an open file,
// its identity, the archive opened for reading, the reads and writes, a
// mapped range, and the words of an I/O error (see io_code.h). Part of
// platform.h, which says how every call here behaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "names/name_parts.h"
#include "platform/io_code.h"

namespace imgunpack::platform {

// Whether the host's names and messages are UTF-8 (POSIX) or text in the
// ANSI code page (Windows), which decides how control characters in a name
// are told apart from the characters around them.
using imgunpack::kHostTextIsUtf8;

// An open file. Move-only; a file still open when this is destroyed (a
// failure unwinding past it) is closed quietly. What it holds of the host is
// the backend's alone.
class TFile {
 public:
  TFile() = default;
  ~TFile();
  TFile(TFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  TFile& operator=(TFile&& other) noexcept {
    if (this != &other) {
      TFile previous(std::move(*this));  // closed quietly as it goes
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  bool IsOpen() const { return handle_ != kNone; }

 private:
  friend struct THostAccess;
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Which file an open file is, so two names of one file (a hard link, "./x",
// "sub/../x") are told apart from two files.
struct TFileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};

// ---- The archive ----------------------------------------------------------

enum class TOpenResult {
  kOpened,
  // Not there for us: missing, not accessible, or not an ordinary file on a
  // disk. The code is still given, and the caller drops it.
  kAbsent,
  // Any other failure (no handles left, an I/O error): the run ends with it.
  kFailed,
};

// An archive opened for reading, or why not.
struct TOpenedFile {
  TOpenResult result = TOpenResult::kFailed;
  TIoError code;  // 0 when opened
  TFile file;
  std::int64_t size = 0;
  TFileIdentity identity;
};

// Opens an existing file in the working directory for reading only, without
// keeping others from reading, writing or deleting it, and without waiting
// on a FIFO or a device planted under its name. A directory, FIFO or device
// under the name is absent (code 2).
TOpenedFile OpenForReading(std::string_view name);

// Reads at `offset` until `out` is full or the file ends, resuming after
// interruptions and short transfers. `got` is what was read, also on failure;
// fewer than asked with code 0 means the file ended.
TIoError ReadAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got);

// One read at `offset` of at most `out.size()` bytes, resuming only after an
// interruption: `got` may be short of the size without the file having
// ended, and 0 means the end. For reads ahead into a buffer, where a second
// call to learn that the file ended would be wasted.
TIoError ReadSomeAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got);

// Opens the existing file `name` to be read from its start to its end, of
// whatever kind it is: an ordinary file, a device (/dev/zero) or a FIFO or
// pipe (/dev/fd/N, as a shell's `<(...)` names one), whose writer is waited
// for. For a list the user names, where OpenForReading takes only an
// ordinary file, as an archive is.
TIoError OpenForReadingInOrder(std::string_view name, TFile& file);

// One read of at most `out.size()` bytes from where the last one ended,
// resuming only after an interruption: `got` may be short of the size
// without the file having ended, and 0 means the end (of a pipe: its
// writer gone).
TIoError ReadNext(TFile& file, std::span<std::byte> out, std::size_t& got);

// Writes all of `data` at the current position, through as many calls as it
// takes. `put` is what reached the file, also on failure.
TIoError WriteAll(TFile& file, std::span<const std::byte> data, std::size_t& put);

// Writes the pieces one after the other at the current position, gathered
// into as few calls as the host allows, so rows can go to the file straight
// from where they lie. `put` is what reached the file, also on failure.
TIoError WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces,
                       std::size_t& put);

// Copies `length` bytes of `from`, from `offset` on, to `to` at its current
// position, every byte as it is: by the host where it copies between the two
// files itself (Linux's copy_file_range, which shares the blocks on a file
// system that can, and moves no byte through the process), else read into
// `buffer` and written, a block at a time. `copied` is what reached `to`,
// also on failure; fewer than asked with code 0 means `from` ended.
TIoError CopyRange(TFile& from, std::int64_t offset, std::uint64_t length, TFile& to,
                   std::span<std::byte> buffer, std::uint64_t& copied);

// Closes the file; it is closed afterwards whatever the result. Some file
// systems report a lost write only here.
TIoError Close(TFile& file);

// A range of a file mapped read-only and read in, for writing out from where
// it lies with no copy in user space. Nothing of ours reads the mapped bytes:
// if another program cuts the file short meanwhile, a write from the range
// fails instead of the process dying of a bus error. Unmapped when destroyed.
class TMappedRange {
 public:
  TMappedRange();
  ~TMappedRange();
  TMappedRange(TMappedRange&& other) noexcept;
  TMappedRange& operator=(TMappedRange&& other) noexcept;
  TMappedRange(const TMappedRange&) = delete;
  TMappedRange& operator=(const TMappedRange&) = delete;

  std::span<const std::byte> Bytes() const { return bytes_; }
  // Whether the file no longer holds the whole range (it was cut short).
  bool FileShrank() const;

 private:
  friend struct THostAccess;
  // What the backend holds of a mapping; only a host that maps has one.
  struct TMapping;
  struct TUnmap {
    void operator()(TMapping* mapping) const;
  };
  std::span<const std::byte> bytes_;
  std::unique_ptr<TMapping, TUnmap> mapping_;
};

enum class TMapResult {
  kMapped,
  // The host does not map or read in a range here (an older kernel, a
  // backend that chooses not to): read the range into memory instead.
  kNotOffered,
  // The range could not be read in: the code says why (100 when the file is
  // now shorter than the range).
  kFailed,
};
TMapResult MapForReading(TFile& file, std::int64_t offset, std::size_t length, TMappedRange& range,
                         TIoError& code);

// The words of a failed read or write: this system's own for its own
// conditions, else the host's for the host error the failure carries
// (trimmed, as every host's words are), else the failure report's message
// for the code ("I/O error N" where it has none).
std::string DescribeIoError(const TIoError& error);

}  // namespace imgunpack::platform
