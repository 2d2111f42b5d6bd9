// imgpack extract's one entry written: its BMP (or PNG) bytes into a file
// or onto standard output, and what that ended with, in words.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "archive/entry_reader.h"
#include "bmp/bmp_encoder.h"
#include "imgpack/png_level.h"
#include "output/bmp_file.h"
#include "platform/platform.h"

namespace imgunpack::pack {

// The BMP file's bytes on standard output, as they would go to the file.
class TStandardOutputSink : public TBmpSink {
 public:
  std::span<std::byte> Buffer(std::size_t size) override;
  void Begin() override {}
  // Standard output's own failure is kept for the end of the run, which
  // tells it once, as list's is told.
  void Write(std::span<const std::byte> data) override;
  void WriteGathered(std::span<const std::span<const std::byte>> pieces) override {
    for (const auto& piece : pieces) Write(piece);
  }
  void End() override {}
  bool OutputFailed() const { return failed_; }

 private:
  platform::TBlock buffer_;
  bool failed_ = false;
};

// The entry's BMP file. The pixels are mapped where the writer sends rows
// straight from where they lie, else read into a block of their own. The
// image is one that fits (BmpSizeFits). `file` is the sink when it is a
// file's. Empty when it was written whole, else what failed.
std::string WriteEntry(TEntryReader& archive, const TEntry& entry, TBmpSink& out,
                       const TBmpFile* file = nullptr);

// The entry's PNG file at `level`: its rows read a block at a time; a large
// image's pieces made by `workers` at once, each with a reader of its own.
std::string WritePngEntry(TEntryReader& archive, const TEntry& entry, TPngLevel level,
                          TBmpSink& out, const TBmpFile* file = nullptr, unsigned workers = 1);

// Whether the existing file `name` is a BMP (a PNG, with `png`) cut short
// (an interrupted run of an older imgpack, a disk that filled): a file
// shorter than its own headers say, or a PNG without its closing chunk. The
// 0-byte file of an empty entry is whole. Only its start, its end and its
// size are read; a file that cannot be read is kept as it is.
bool ExistingFileIsCut(const std::string& name, const TEntry& entry, bool png);

}  // namespace imgunpack::pack
