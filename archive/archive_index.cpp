#include "archive/archive_index.h"

#include <array>
#include <string>

#include "app/failure.h"
#include "archive/archive_file.h"
#include "archive/archive_format.h"

namespace imgunpack {

std::int64_t BitmapCount = 0;
std::vector<std::int64_t> EntryOffsets;

void ScanArchive() {
  TArchiveFile archive;
  switch (archive.Open()) {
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
  std::string name;
  while (!archive.AtEnd()) {
    // The entry counts before any of its bytes are read.
    ++BitmapCount;
    EntryOffsets.push_back(archive.Position());
    std::array<unsigned char, 2> field{};
    archive.ReadExact(std::as_writable_bytes(std::span(field)));
    CheckIo();
    const std::uint16_t width = LoadU16(field.data());
    archive.ReadExact(std::as_writable_bytes(std::span(field)));
    CheckIo();
    const std::uint16_t height = LoadU16(field.data());
    archive.ReadName(name, 0);  // the scan only passes over it
    CheckIo();
    archive.Seek(archive.Position() + PixelBlockSize(width, height));
  }
  archive.Close();
  CheckIo();
}

}  // namespace imgunpack
