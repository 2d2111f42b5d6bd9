#include "archive/archive_index.h"

#include <memory>
#include <string>

#include "archive/archive_format.h"
#include "archive/entry_reader.h"
#include "failure/failure.h"

namespace imgunpack {
namespace {

std::unique_ptr<TEntryReader> gHeld;

}  // namespace

std::int64_t BitmapCount = 0;
std::vector<std::int64_t> EntryOffsets;
std::vector<std::uint64_t> EntrySums;

TEntryReader* HeldArchive() { return gHeld.get(); }

void ReleaseArchive() {
  if (!gHeld) return;
  const std::unique_ptr<TEntryReader> archive = std::move(gHeld);
  NoteIoError(archive->Close());
}

void DropArchive() { gHeld.reset(); }

void ScanArchive() {
  gHeld.reset();
  auto archive = std::make_unique<TEntryReader>();
  platform::TIoError code;
  const platform::TOpenResult opened = archive->Open(kArchiveName, code);
  NoteIoError(code);
  switch (opened) {
    case platform::TOpenResult::kAbsent:
      (void)TakeIoError();  // a missing archive reads as an empty one
      return;
    case platform::TOpenResult::kFailed:
      CheckIo();
      return;
    case platform::TOpenResult::kOpened:
      break;
  }
  BitmapCount = 0;
  EntryOffsets.assign(1, 0);
  EntryOffsets.reserve(MaxEntries + 1);
  EntrySums.assign(1, 0);
  EntrySums.reserve(MaxEntries + 1);
  TEntry entry;
  for (;;) {
    // The entry counts before any of its bytes are read: a cut in its width,
    // height or name fails the scan with it counted. Its pixels are passed
    // over, so one cut short inside them counts as it is.
    const std::int64_t offset = entry.pixelsAt + entry.pixelBytes;
    if (offset >= archive->Size()) break;
    ++BitmapCount;
    EntryOffsets.push_back(offset);
    switch (archive->Next(0, entry, code)) {  // the scan only passes over the name
      case TEntryRead::kEntry:
      case TEntryRead::kCutInPixels:
        break;
      case TEntryRead::kEnd:
      case TEntryRead::kCutInHeader:
        code = kIoReadBeyondEnd;
        break;
      case TEntryRead::kFailed:
        break;
    }
    NoteIoError(code);
    CheckIo();
    EntrySums.push_back(entry.sum);
  }
  // Held, not closed: the extractions read from this same file, starting
  // afresh from it rather than from what the scan read last.
  archive->ForgetReadAhead();
  gHeld = std::move(archive);
}

}  // namespace imgunpack
