#include "archive/extract_bitmap.h"

#include <string>

#include "archive/archive_format.h"
#include "archive/archive_index.h"
#include "archive/entry_reader.h"
#include "archive/save_bmp.h"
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
  return expected <= kSmall ? TEntryReader::kDefaultReadAhead
                            : static_cast<std::size_t>(kHeaderAndName);
}

// Names are kept to this length: anything longer is refused when the file is
// created, and a message never shows that much of it.
constexpr std::size_t kNameKeptToRefuse = 4096;

}  // namespace

void ExtractBitmap(std::int64_t i) {
  TEntryReader* const held = HeldArchive();
  if (i < 1 || i > BitmapCount || held == nullptr) return;
  TEntryReader& archive = *held;
  const auto at = static_cast<std::size_t>(i);
  // What was read ahead for earlier entries is used as it is: those are the
  // bytes of the archive as it was counted.
  archive.SetReadAhead(ReadAheadFor(i));
  TEntry entry;
  platform::TIoError code;
  const TEntryRead read = archive.ReadEntry(EntryOffsets[at], kNameKeptToRefuse, entry, code);
  if (read == TEntryRead::kEnd || read == TEntryRead::kCutInHeader) code = kIoReadBeyondEnd;
  NoteIoError(code);
  CheckIo();
  // The file was rewritten in place since the scan: what stands here now is
  // not the entry that was counted, and its bytes must not name a file.
  if (entry.sum != EntrySums[at]) {
    NoteIoError(kIoArchiveChanged);
    CheckIo();
  }
  // A header that promises more pixels than the archive holds fails as the
  // read would, before any memory is taken for them.
  if (read == TEntryRead::kCutInPixels) {
    NoteIoError(kIoReadBeyondEnd);
    CheckIo();
  }
  CheckBmpSizeFits(entry.width, entry.height, entry.name);

  // The pixels of an image whose rows go to the file straight from where
  // they lie stay in the archive: mapped and read in, never copied by us.
  // Others are read into a block of their own.
  TPixels pixels;
  switch (archive.FetchPixels(entry, BmpRowsGoStraightToTheFile(entry.width, entry.height), pixels,
                              code)) {
    case TFetch::kFetched:
      break;
    case TFetch::kCut:
      NoteIoError(kIoReadBeyondEnd);
      break;
    case TFetch::kNoMemory:
      RaiseOutOfMemory();
    case TFetch::kFailed:
      NoteIoError(code);
      break;
  }
  CheckIo();
  TBmpFile output(entry.name, &archive.Place());
  const TBmpFileResult& result =
      WriteImage15AsBmp(TImage15{entry.width, entry.height, pixels.Bytes()}, output);
  // A write from the mapping that failed because another program cut the
  // archive short meanwhile is the read beyond its end that it is, not a
  // failure of the disk.
  if (result.end == TBmpFileEnd::kWriteFailed && pixels.ShrankUnder()) {
    NoteIoError(kIoReadBeyondEnd);
    CheckIo();
  }
  RaiseForBmpFile(result, entry.name);
}

}  // namespace imgunpack
