// The entries of an archive, read from their headers and names alone: the
// pixels are skipped, so listing an archive of any size reads little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive_format.h"
#include "platform/platform.h"

namespace imgunpack::pack {

struct TEntryInfo {
  std::int64_t offset = 0;  // of its width
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // At most kNameKept bytes of the name: a longer one is refused by every
  // rule anyway, and memory stays bounded whatever the archive holds.
  std::string name;
  bool nameCut = false;  // the name is longer than what is kept
  std::int64_t pixelsAt = 0;
  std::int64_t pixelBytes = 0;  // W x H x 2
};

// One more byte than the longest name an output may have, so a name that is
// too long is still seen to be.
inline constexpr std::size_t kNameKept = static_cast<std::size_t>(kMaxNameLength) + 1;

class TArchiveReader {
 public:
  // Opens the archive; false with `why` set when it cannot be read.
  bool Open(std::string_view path, std::string& why);
  std::int64_t Size() const { return size_; }
  const platform::TFileIdentity& Identity() const { return place_.file; }
  // Where it stands, for the outputs that may not reach it.
  const platform::TArchivePlace& Place() const { return place_; }
  platform::TFile& File() { return file_; }
  // Closes the archive (Windows moves no file over one that is open).
  void Close() { (void)platform::Close(file_); }

  enum class TNext {
    kEntry,   // `entry` is the next one, whole
    kEnd,     // the archive ended where an entry would start
    kCut,     // the archive ends inside the entry at `entry.offset`; `cutInHeader`
              // says whether inside its width, height or name
    kFailed,  // a read failed; `why` says why
  };
  TNext Next(TEntryInfo& entry, bool& cutInHeader, std::string& why);
  // Goes back to the first entry.
  void Rewind() { next_ = 0; }

 private:
  // The byte at `at`, or -1 at the end of the file, or -2 when a read fails.
  int ByteAt(std::int64_t at, std::string& why);
  // Makes the buffer hold the byte at `at`: 1, or 0 at the end of the file,
  // or -1 when a read fails.
  int Fill(std::int64_t at, std::string& why);

  platform::TFile file_;
  std::int64_t size_ = 0;
  platform::TArchivePlace place_;
  std::int64_t next_ = 0;
  std::unique_ptr<std::byte[]> buffer_;
  std::int64_t bufferAt_ = 0;
  std::size_t bufferLength_ = 0;
  static constexpr std::size_t kBuffer = 64 * 1024;
};

}  // namespace imgunpack::pack
