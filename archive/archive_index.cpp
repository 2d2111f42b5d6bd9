#include "archive/archive_index.h"

#include <array>
#include <memory>
#include <string>

#include "archive/archive_file.h"
#include "archive/archive_format.h"
#include "failure/failure.h"

namespace imgunpack {
namespace {

std::unique_ptr<TArchiveFile> gHeld;

}  // namespace

std::int64_t BitmapCount = 0;
std::vector<std::int64_t> EntryOffsets;
std::vector<std::uint64_t> EntrySums;

TArchiveFile* HeldArchive() { return gHeld.get(); }

void ReleaseArchive() {
  if (!gHeld) return;
  const std::unique_ptr<TArchiveFile> archive = std::move(gHeld);
  archive->Close();
}

void DropArchive() { gHeld.reset(); }

void ScanArchive() {
  gHeld.reset();
  auto archive = std::make_unique<TArchiveFile>();
  switch (archive->Open()) {
    case TArchiveFile::TOpenResult::kAbsent:
      (void)TakeIoError();  // a missing archive reads as an empty one
      return;
    case TArchiveFile::TOpenResult::kFailed:
      CheckIo();
      return;
    case TArchiveFile::TOpenResult::kOpened:
      break;
  }
  BitmapCount = 0;
  EntryOffsets.assign(1, 0);
  EntryOffsets.reserve(MaxEntries + 1);
  EntrySums.assign(1, 0);
  EntrySums.reserve(MaxEntries + 1);
  std::string name;
  while (!archive->AtEnd()) {
    // The entry counts before any of its bytes are read.
    ++BitmapCount;
    EntryOffsets.push_back(archive->Position());
    std::array<unsigned char, kEntryFixedSize> size{};
    archive->ReadExact(std::as_writable_bytes(std::span(size).first(2)));
    CheckIo();
    archive->ReadExact(std::as_writable_bytes(std::span(size).last(2)));
    CheckIo();
    TEntrySum sum;
    sum.Add(size.data(), size.size());
    archive->ReadName(name, 0, &sum);  // the scan only passes over the name
    CheckIo();
    EntrySums.push_back(sum.Value());
    const TEntrySize entry = DecodeEntrySize(size.data());
    archive->Seek(archive->Position() + PixelBlockSize(entry.width, entry.height));
  }
  // Held, not closed: the extractions read from this same file, starting
  // afresh from it rather than from what the scan read last.
  archive->ForgetReadAhead();
  gHeld = std::move(archive);
}

}  // namespace imgunpack
