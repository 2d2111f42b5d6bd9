#include "archive/extract_bitmap.h"

#include <array>
#include <string>

#include "archive/archive_file.h"
#include "archive/archive_format.h"
#include "archive/archive_index.h"
#include "bmp/bmp_writer.h"
#include "failure/failure.h"

namespace imgunpack {
namespace {

// How much a read from the archive asks for at entry i. Small entries, as
// the scan found them, are read many at a time: one read fills the buffer
// with this entry and those after it, so a run of small images costs one
// read per buffer, not one per image. Of a large entry only the header and a
// name of the longest allowed length are read: its pixels then go straight
// into their block, or are mapped, with no copy through our buffer. If the
// archive has changed since the scan, the reads simply go on from there
// until the header check stops them.
std::size_t ReadAheadFor(std::int64_t i) {
  constexpr std::int64_t kHeaderAndName = kEntryFixedSize + kMaxNameLength + 1;
  constexpr std::int64_t kSmall = 64 * 1024;
  const auto at = static_cast<std::size_t>(i);
  const std::int64_t expected =
      i < BitmapCount ? EntryOffsets[at + 1] - EntryOffsets[at] : kSmall + 1;
  return expected <= kSmall ? TArchiveFile::kDefaultReadAhead
                            : static_cast<std::size_t>(kHeaderAndName);
}

// The output of an entry whose pixels may lie in the mapped archive: a write
// from the mapping that fails because another program cut the archive short
// meanwhile is the read beyond its end that it is, not a failure of the disk.
class TEntrySink : public TBmpSink {
 public:
  TEntrySink(std::string_view name, const platform::TArchivePlace* archive,
             const platform::TMappedRange& mapped)
      : TBmpSink(name, archive), mapped_(mapped) {}

 protected:
  void OnWriteFailed() override {
    if (!mapped_.Bytes().empty() && mapped_.FileShrank()) {
      NoteIoError(kIoReadBeyondEnd);
      CheckIo();
    }
  }

 private:
  const platform::TMappedRange& mapped_;
};

// Names are kept to this length: anything longer is refused when the file is
// created, and a message never shows that much of it.
constexpr std::size_t kNameKept = 4096;

}  // namespace

void ExtractBitmap(std::int64_t i) {
  TArchiveFile* const held = HeldArchive();
  if (i < 1 || i > BitmapCount || held == nullptr) return;
  TArchiveFile& archive = *held;
  const auto at = static_cast<std::size_t>(i);
  // What was read ahead for earlier entries is used as it is: those are the
  // bytes of the archive as it was counted.
  archive.SetReadAhead(ReadAheadFor(i));
  archive.Seek(EntryOffsets[at]);  // moves the position only: nothing to check
  std::array<unsigned char, kEntryFixedSize> size{};
  archive.ReadExact(std::as_writable_bytes(std::span(size).first(2)));
  CheckIo();
  archive.ReadExact(std::as_writable_bytes(std::span(size).last(2)));
  CheckIo();
  const auto [width, height] = DecodeEntrySize(size.data());
  std::string name;
  TEntrySum sum;
  sum.Add(size.data(), size.size());
  archive.ReadName(name, kNameKept, &sum);
  CheckIo();
  // The file was rewritten in place since the scan: what stands here now is
  // not the entry that was counted, and its bytes must not name a file.
  if (sum.Value() != EntrySums[at]) {
    NoteIoError(kIoArchiveChanged);
    CheckIo();
  }

  const std::int64_t blockSize = PixelBlockSize(width, height);
  // A header that promises more pixels than the archive holds fails as the
  // read would, before any memory is taken for them.
  if (archive.Position() + blockSize > archive.Size()) {
    archive.Seek(archive.Size());
    NoteIoError(kIoReadBeyondEnd);
    CheckIo();
  }
  CheckBmpSizeFits(width, height, name);

  // The pixels of an image whose rows go to the file straight from where
  // they lie stay in the archive: mapped and read in, never copied by us.
  // Others are read into a block of their own.
  platform::TMappedRange mapped;
  platform::TBlock block;
  std::span<const std::byte> pixels;
  if (blockSize > 0 && BmpRowsGoStraightToTheFile(width, height)) {
    const platform::TMapResult result =
        archive.MapNext(static_cast<std::size_t>(blockSize), mapped);
    CheckIo();
    if (result == platform::TMapResult::kMapped) pixels = mapped.Bytes();
  }
  if (blockSize > 0 && pixels.empty()) {
    // Not zero-filled: the read fills all of it, or fails and the block is
    // never used.
    block = platform::AllocateBlock(static_cast<std::size_t>(blockSize));
    if (!block) RaiseOutOfMemory();
    archive.ReadExact(std::span(block.get(), static_cast<std::size_t>(blockSize)));
    CheckIo();
    pixels = std::span<const std::byte>(block.get(), static_cast<std::size_t>(blockSize));
  }
  TEntrySink output(name, &archive.Place(), mapped);
  SaveImage15AsBmp(TImage15{width, height, pixels}, output);
}

}  // namespace imgunpack
