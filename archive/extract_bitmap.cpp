#include "archive/extract_bitmap.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "app/failure.h"
#include "archive/archive_file.h"
#include "archive/archive_format.h"
#include "archive/archive_index.h"
#include "bmp/bmp_writer.h"

namespace imgunpack {
namespace {

struct TFreeBlock {
  void operator()(std::byte* block) const { platform::Syscalls().free(block); }
};

// How much of the entry the first read asks for: the whole entry, as the scan
// found it, when that is small, so a small image costs one read. If the
// archive has changed since the scan, the reads simply go on from there.
std::size_t FirstReadSize(std::int64_t i) {
  constexpr std::int64_t kSmallest = kEntryFixedSize + kMaxNameLength + 1;
  constexpr std::int64_t kLargest = 64 * 1024;
  const std::int64_t end = i < BitmapCount ? EntryOffsets[static_cast<std::size_t>(i + 1)] : -1;
  const std::int64_t expected = end > EntryOffsets[static_cast<std::size_t>(i)]
                                    ? end - EntryOffsets[static_cast<std::size_t>(i)]
                                    : kLargest;
  return static_cast<std::size_t>(std::clamp(expected, kSmallest, kLargest));
}

// Names are kept to this length: anything longer is refused when the file is
// created, and a message never shows that much of it.
constexpr std::size_t kNameKept = 4096;

}  // namespace


void ExtractBitmap(std::int64_t i) {
  if (i < 1 || i > BitmapCount) return;
  TArchiveFile archive(FirstReadSize(i));
  switch (archive.Open()) {
    case TArchiveFile::TOpenResult::kAbsent:
      (void)TakeIoError();
      return;
    case TArchiveFile::TOpenResult::kFailed:
      CheckIo();
      return;
    case TArchiveFile::TOpenResult::kOpened:
      break;
  }
  archive.Seek(EntryOffsets[static_cast<std::size_t>(i)]);
  CheckIo();
  std::array<unsigned char, 2> field{};
  archive.ReadExact(std::as_writable_bytes(std::span(field)));
  CheckIo();
  const std::uint16_t width = LoadU16(field.data());
  archive.ReadExact(std::as_writable_bytes(std::span(field)));
  CheckIo();
  const std::uint16_t height = LoadU16(field.data());
  std::string name;
  bool longer = false;
  archive.ReadName(name, kNameKept, longer);
  CheckIo();

  const std::int64_t blockSize = PixelBlockSize(width, height);
  // A header that promises more pixels than the archive holds fails as the
  // read would, before any memory is taken for them.
  if (archive.Position() + blockSize > archive.Size()) {
    archive.Seek(archive.Size());
    NoteIoError(kIoReadBeyondEnd);
    CheckIo();
  }
  CheckBmpSizeFits(width, height, name);

  std::unique_ptr<std::byte[], TFreeBlock> block;
  if (blockSize > 0) {
    // Not zero-filled: the read fills all of it, or fails and the block is
    // never used.
    block.reset(static_cast<std::byte*>(platform::Syscalls().malloc(static_cast<std::size_t>(blockSize))));
    if (!block) RaiseOutOfMemory();
    archive.ReadExact(std::span(block.get(), static_cast<std::size_t>(blockSize)));
    CheckIo();
  }
  const platform::TFileIdentity archiveIdentity = archive.Identity();
  archive.Close();
  CheckIo();

  const TImage15 image{width, height,
                       std::span<const std::byte>(block.get(), static_cast<std::size_t>(blockSize))};
  SaveImage15AsBmp(image, name, &archiveIdentity);
}

}  // namespace imgunpack
