// imgpack extract's one entry written, and what that ended with.
#include "imgpack/extract_file.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/save_bmp.h"
#include "bmp/bmp_reader.h"
#include "failure/failure.h"
#include "imgpack/listing.h"
#include "imgpack/output.h"
#include "imgpack/png.h"
#include "names/output_name.h"

namespace imgunpack::pack {
namespace {

// What writing an entry ended with where something raised: the standard
// output sink's failure, or no memory. `pixels`, those mapped, tell an
// archive cut short under the write.
template <typename TEncode>
std::string Outcome(const TEncode& encode, const TPixels* pixels) {
  try {
    return encode();
  } catch (const EWriteError& failure) {
    if (pixels != nullptr && pixels->ShrankUnder()) return FetchFailure(TFetch::kCut, 0);
    return failure.Message();
  } catch (const Exception& failure) {
    return failure.Message();
  } catch (const std::bad_alloc&) {
    return platform::DescribeOutOfMemory();
  }
}

bool FileFailed(const TBmpFile* file) {
  return file != nullptr && file->Result().end != TBmpFileEnd::kUnfinished &&
         file->Result().end != TBmpFileEnd::kDone;
}

// What the entry's file ended with: empty when it was written whole, else
// the reason; for a refusal, the refusal's own words, which the caller
// words as one. `pixels`, those mapped, tell an archive cut short under
// the write.
std::string FileOutcome(const TBmpFile& file, const TPixels* pixels) {
  const TBmpFileResult& result = file.Result();
  const bool cutUnder = pixels != nullptr && pixels->ShrankUnder();
  switch (result.end) {
    case TBmpFileEnd::kUnfinished:
    case TBmpFileEnd::kDone:
      return "";
    case TBmpFileEnd::kRefused:
      return result.why;
    case TBmpFileEnd::kNoMemory: {
      // The host's words as it gives them.
      std::string words = platform::DescribeOutOfMemory(true);
      return words.empty() ? "Out of system resources" : words;
    }
    case TBmpFileEnd::kWriteFailed:
      return cutUnder ? FetchFailure(TFetch::kCut, 0) : platform::DescribeIoError(result.code);
    case TBmpFileEnd::kCloseFailed:
      return cutUnder ? FetchFailure(TFetch::kCut, 0) : "Stream write error";
    case TBmpFileEnd::kPlaceFailed:
      return CannotCreateWords(file.Name(), result.why);
  }
  return "";
}

}  // namespace

std::span<std::byte> TStandardOutputSink::Buffer(std::size_t size) {
  buffer_ = platform::AllocateBlock(size);
  if (!buffer_) throw std::bad_alloc();
  return {buffer_.get(), size};
}

void TStandardOutputSink::Write(std::span<const std::byte> data) {
  if (!OutBytes(data)) {
    failed_ = true;
    throw EWriteError("Stream write error");
  }
}

std::string WriteEntry(TEntryReader& archive, const TEntry& entry, TBmpSink& out,
                       const TBmpFile* file) {
  TPixels pixels;
  return Outcome(
      [&]() -> std::string {
        platform::TIoError code;
        const TFetch fetched = archive.FetchPixels(
            entry, BmpRowsGoStraightToTheFile(entry.width, entry.height), pixels, code);
        if (fetched != TFetch::kFetched) return FetchFailure(fetched, code);
        EncodeBmp(TImage15{entry.width, entry.height, pixels.Bytes()}, out);
        return file != nullptr ? FileOutcome(*file, &pixels) : "";
      },
      &pixels);
}

std::string WritePngEntry(TEntryReader& archive, const TEntry& entry, TPngLevel level,
                          TBmpSink& out, const TBmpFile* file, unsigned workers) {
  const auto rowsOf = [&entry](TEntryReader& reader) -> TPixelRows {
    return [&entry, &reader](std::size_t first, std::span<std::byte> bytes, std::string& why) {
      platform::TIoError code;
      const std::int64_t at =
          entry.pixelsAt + static_cast<std::int64_t>(first * std::size_t{entry.width} * 2);
      const TFetch fetched = reader.ReadBytes(at, bytes, code);
      if (fetched != TFetch::kFetched) why = FetchFailure(fetched, code);
      return fetched == TFetch::kFetched;
    };
  };
  const TPixelRows rows = rowsOf(archive);
  // The pieces' workers read the archive at once, each at its own place:
  // a reader each, whose reads go straight to the file (a piece's rows are
  // read in blocks far larger than a read-ahead).
  std::vector<std::unique_ptr<TEntryReader>> readers;
  TPngOptions options{.level = level, .workers = workers};
  if (workers > 1) {
    options.rowsOfWorker = [&](unsigned) {
      readers.push_back(std::make_unique<TEntryReader>(archive, 1, nullptr));
      return rowsOf(*readers.back());
    };
  }
  return Outcome(
      [&]() -> std::string {
        std::string why;
        const bool encoded = EncodeImagePng(entry.width, entry.height, rows, out, why, options);
        // The file's failure came first: what the encoder met after it
        // went nowhere.
        if (FileFailed(file)) return FileOutcome(*file, nullptr);
        return encoded ? "" : why;
      },
      nullptr);
}

bool ExistingFileIsCut(const std::string& name, const TEntry& entry, bool png) {
  platform::TOpenedFile opened;
  std::string why;
  if (!platform::OpenForReadingBeneath("", name, opened, why)) return false;
  if (opened.size == 0) return entry.width != 0 && entry.height != 0;
  std::byte head[kBmpHeadLooked];
  std::size_t got = 0;
  if (platform::ReadAt(opened.file, head, 0, got) != 0) return false;
  if (!png) return BmpFileIsCut(std::span(head, got), opened.size);
  std::byte tail[kPngTailLooked];
  std::size_t ending = 0;
  if (opened.size >= static_cast<std::int64_t>(kPngTailLooked) &&
      platform::ReadAt(opened.file, tail, opened.size - static_cast<std::int64_t>(kPngTailLooked),
                       ending) != 0) {
    return false;
  }
  return PngFileIsCut(std::span(head, std::min(got, kPngHeadLooked)), std::span(tail, ending),
                      opened.size);
}

}  // namespace imgunpack::pack
