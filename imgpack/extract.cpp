// imgpack extract: entries of an archive written as the BMP files imgunpack
// writes, under the same name rules and confinement, going on past an entry
// it cannot write; or one entry to standard output.
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive_format.h"
#include "bmp/bmp_writer.h"
#include "failure/failure.h"
#include "imgpack/commands.h"
#include "imgpack/listing.h"
#include "imgpack/names.h"
#include "imgpack/png.h"
#include "imgpack/progress.h"
#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

// The BMP file's bytes on standard output, as they would go to the file.
class TStandardOutputSink : public TBmpBytes {
 public:
  std::span<std::byte> Buffer(std::size_t size) override {
    buffer_ = platform::AllocateBlock(size);
    if (!buffer_) throw std::bad_alloc();
    return {buffer_.get(), size};
  }
  void Begin() override {}
  // Standard output's own failure is kept for the end of the run, which
  // tells it once, as list's is told.
  void Write(std::span<const std::byte> data) override {
    if (!OutBytes(data)) {
      failed_ = true;
      throw EWriteError("Stream write error");
    }
  }
  void WriteGathered(std::span<const std::span<const std::byte>> pieces) override {
    for (const auto& piece : pieces) Write(piece);
  }
  void End() override {}
  bool OutputFailed() const { return failed_; }

 private:
  platform::TBlock buffer_;
  bool failed_ = false;
};

// What writing an entry's file ended with: empty when it was written, else
// the reason, from `encode` or from what it raised. `file` is the sink when
// it is a file's, whose failed write has a code; `pixels`, those mapped,
// which tell an archive cut short under the write.
template <typename TEncode>
std::string Outcome(const TEncode& encode, const TBmpSink* file, const TPixels* pixels) {
  try {
    return encode();
  } catch (const EWriteError& failure) {
    if (pixels != nullptr && pixels->ShrankUnder()) return FetchFailure(TFetch::kCut, 0);
    if (file != nullptr && file->FailedCode() != 0)
      return platform::DescribeIoCode(file->FailedCode());
    return failure.Message();
  } catch (const Exception& failure) {
    return failure.Message();
  } catch (const std::bad_alloc&) {
    return platform::DescribeOutOfMemory();
  }
}

// The entry's BMP file. The pixels are mapped where the writer sends rows
// straight from where they lie, else read into a block of their own. The
// image is one that fits (BmpSizeFits).
std::string WriteEntry(TEntryReader& archive, const TEntry& entry, TBmpBytes& out,
                       const TBmpSink* file = nullptr) {
  TPixels pixels;
  return Outcome(
      [&]() -> std::string {
        platform::TIoCode code = 0;
        const TFetch fetched = archive.FetchPixels(
            entry, BmpRowsGoStraightToTheFile(entry.width, entry.height), pixels, code);
        if (fetched != TFetch::kFetched) return FetchFailure(fetched, code);
        EncodeBmp(TImage15{entry.width, entry.height, pixels.Bytes()}, out);
        return "";
      },
      file, &pixels);
}

// The entry's PNG file: its rows read a block at a time.
std::string WritePngEntry(TEntryReader& archive, const TEntry& entry, TBmpBytes& out,
                          const TBmpSink* file = nullptr) {
  const TPixelRows rows = [&](std::size_t first, std::span<std::byte> bytes, std::string& why) {
    platform::TIoCode code = 0;
    const std::int64_t at =
        entry.pixelsAt + static_cast<std::int64_t>(first * std::size_t{entry.width} * 2);
    const TFetch fetched = archive.ReadBytes(at, bytes, code);
    if (fetched != TFetch::kFetched) why = FetchFailure(fetched, code);
    return fetched == TFetch::kFetched;
  };
  return Outcome(
      [&]() -> std::string {
        std::string why;
        return EncodeImagePng(entry.width, entry.height, rows, out, why) ? "" : why;
      },
      file, nullptr);
}

// "#1, #3"
std::string Numbers(const std::vector<std::size_t>& indexes) {
  std::string numbers;
  for (const std::size_t k : indexes)
    numbers += (numbers.empty() ? "#" : ", #") + std::to_string(k + 1);
  return numbers;
}

}  // namespace

int Extract(const TArguments& a) {
  if (a.toStandardOutput && (a.directory || a.mkdir || a.keepOld)) {
    return UsageError("-O writes to standard output: it takes no -C, --mkdir or --keep-old");
  }
  const std::string path = a.operands.empty() ? std::string(kArchiveName) : a.operands[0];
  std::vector<std::string> names;
  if (a.operands.size() > 1) names.assign(a.operands.begin() + 1, a.operands.end());
  int status = 0;
  if (!NamesFrom(a, names, status)) return status;
  if (a.toStandardOutput && names.size() != 1) return UsageError("-O takes exactly one NAME");
  // A BMP's bytes would only garble a terminal (and may drive it).
  if (a.toStandardOutput && platform::StandardOutputIsTerminal()) {
    return UsageError("standard output is a terminal; redirect it to a file or a viewer");
  }

  // Every header first: which entries to write is known before anything is.
  TEntryReader reader;
  std::string why;
  TEntries all;
  if (!OpenArchive(reader, path, why)) return Failure(why);
  if (const char* form = ImageNotArchive(reader)) {
    return UsageError(ImageGivenAsArchive(path, form, "extract", a.operands));
  }
  if (!ReadArchive(reader, path, all, why)) return Failure(why);

  TEntriesByName byName;
  for (std::size_t k = 0; k < all.entries.size(); ++k) {
    byName[NameGivenKey(all.entries[k].name)].push_back(k);
  }
  bool failed = false;
  std::vector<bool> wanted(all.entries.size(), names.empty());
  for (const std::string& name : names) {
    const auto found = byName.find(NameGivenKey(name));
    if (found == byName.end()) {
      Complain(name + ": no entry of this name in " + path + Suggestion(name, byName));
      failed = true;
      continue;
    }
    for (const std::size_t k : found->second) wanted[k] = true;
  }
  if (a.directory) {
    bool missing = false;
    if (!platform::ChangeWorkingDirectory(*a.directory, why, a.mkdir, &missing)) {
      return Failure(*a.directory + ": " + why +
                     (missing && !a.mkdir ? " (--mkdir makes it)" : ""));
    }
  }
  // Of the entries that write one file (names that reach it, however spelt,
  // where they are written), the last: the file imgunpack leaves. The
  // others are named.
  // Each entry's file: its stored name, or with --png its PNG name (made
  // only then: the stored names are not copied).
  std::vector<std::string> pngNames;
  if (a.png) {
    for (const TEntry& entry : all.entries) pngNames.push_back(PngName(entry.name));
  }
  const auto target = [&](std::size_t k) -> const std::string& {
    return a.png ? pngNames[k] : all.entries[k].name;
  };
  const auto shownTarget = [&](std::size_t k) {
    return a.png ? ShowControlCharacters(target(k)) : ShownName(all.entries[k]);
  };
  TEntriesByName byFile;
  std::vector<std::string> fileOf;  // each entry's key
  platform::TOutputKeys keys;
  for (std::size_t k = 0; k < all.entries.size(); ++k) {
    fileOf.push_back(keys.Reach(target(k)).key);
    byFile[fileOf.back()].push_back(k);
  }
  std::vector<std::size_t> selected;
  for (std::size_t k = 0; k < all.entries.size(); ++k) {
    if (!wanted[k]) continue;
    const std::vector<std::size_t>& same = byFile[fileOf[k]];
    if (k != same.back()) continue;
    if (same.size() > 1) {
      Err("imgpack: " + shownTarget(k) + ": entries " + Numbers(same) + " write this file; #" +
          std::to_string(k + 1) + " is written, as imgunpack leaves it\n");
    }
    selected.push_back(k);
  }
  // From here on nothing can be written but beneath the folder, whatever a
  // stored name says, as for imgunpack.
  if (!a.toStandardOutput) {
    if (const platform::TIoCode code = platform::ConfineToWorkingDirectory(); code != 0) {
      return Failure("cannot keep the writes beneath the folder: " +
                     platform::DescribeIoCode(code));
    }
  }

  TProgress progress(
      selected.size(), platform::StandardErrorIsTerminal(),
      [](std::string_view text) { platform::WriteStandardError(std::as_bytes(std::span(text))); });
  std::uint64_t bytes = 0;
  std::size_t done = 0;
  const auto complain = [&](const std::string& what) {
    progress.Erase();
    Complain(what);
    failed = true;
  };
  for (const std::size_t k : selected) {
    const TEntry& entry = all.entries[k];
    const std::string& name = target(k);
    progress.Update(done++, bytes);
    bytes += static_cast<std::uint64_t>(entry.pixelBytes);
    const std::string shown = shownTarget(k);
    if (all.cut && !all.cut->inHeader && all.cut->entry == static_cast<std::int64_t>(k) + 1) {
      complain(CutMessage(path, *all.cut));
      continue;
    }
    if (a.toStandardOutput) {
      if (!a.png && !BmpSizeFits(entry.width, entry.height)) {
        complain(shown + ": " + kBmpTooLarge);
        continue;
      }
      TStandardOutputSink sink;
      const std::string failure =
          a.png ? WritePngEntry(reader, entry, sink) : WriteEntry(reader, entry, sink);
      if (!failure.empty()) {
        if (sink.OutputFailed()) {
          failed = true;
        } else {
          complain(shown + ": " + failure);
        }
      } else if (a.verbose) {
        Err(shown + "\n");  // standard output holds the BMP
      }
      continue;
    }
    if (const std::string refusal = RefuseEntryName(name); !refusal.empty()) {
      // A stored name that would do, whose PNG name is one too long.
      const bool longerAsPng =
          a.png && RefuseEntryName(entry.name).empty() && name.size() > kMaxNameLength;
      complain(shown + ": " +
               (longerAsPng ? "its PNG name is longer than " + std::to_string(kMaxNameLength) +
                                  " bytes (" + std::to_string(name.size()) + ")"
                            : refusal));
      continue;
    }
    if (!a.png && !BmpSizeFits(entry.width, entry.height)) {
      complain(shown + ": " + kBmpTooLarge);
      continue;
    }
    if (a.mkdir && !platform::MakeFoldersFor(name, why)) {
      complain(shown + ": " + RefusalWords(name, why, a.directory ? &*a.directory : nullptr));
      continue;
    }
    // An existing file is looked for only when it is to be kept; any other
    // refusal is the create's own, and only then is the name looked at
    // again, to tell a folder that --mkdir would make.
    if (a.keepOld &&
        platform::ProbeOutput(name, &reader.Place(), why) == platform::TOutputState::kReplaces) {
      progress.Erase();
      Err("imgpack: " + shown + ": exists; kept as it is (--keep-old)\n");
      continue;
    }
    TBmpSink sink(name, &reader.Place());
    const std::string failure =
        a.png ? WritePngEntry(reader, entry, sink, &sink) : WriteEntry(reader, entry, sink, &sink);
    if (failure.empty()) {
      // As tar -v names them: each file written, on standard output.
      if (a.verbose) {
        progress.Erase();
        Out(shown + "\n");
      }
      continue;
    }
    if (sink.Refusal().empty()) {
      complain(shown + ": " + failure);
    } else if (const std::string words =
                   RefusalWords(name, sink.Refusal(), a.directory ? &*a.directory : nullptr);
               words != sink.Refusal()) {
      complain(shown + ": " + words);
    } else if (platform::ProbeOutput(name, &reader.Place(), why) ==
               platform::TOutputState::kNeedsFolder) {
      complain(shown + ": its folder is missing (" + why + "; --mkdir makes it)");
    } else {
      complain(shown + ": " + words);
    }
  }
  progress.Erase();
  if (all.cut && all.cut->inHeader) complain(CutMessage(path, *all.cut));
  return failed ? 1 : 0;
}

}  // namespace imgunpack::pack
