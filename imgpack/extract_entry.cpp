// imgpack extract's one selected entry, from what is looked at before
// anything of it is written to what it says.
#include "imgpack/extract_entry.h"

#include <new>
#include <string>
#include <utility>

#include "bmp/bmp_encoder.h"
#include "imgpack/extract_file.h"
#include "imgpack/listing.h"
#include "imgpack/names.h"
#include "imgpack/png.h"
#include "names/output_name.h"
#include "output/bmp_file.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

// extract's PNG files are compressed at balanced unless told.
TPngLevel PngLevelOf(const TArguments& a) { return a.pngLevel.value_or(TPngLevel::kBalanced); }

// Selected entry i onto standard output, or what it says instead.
void WriteToStandardOutput(TExtractRun& run, std::size_t i, TEntryReader& archive) {
  TSaid& says = run.said[i];
  const std::size_t k = run.plan.selected[i];
  const TEntry& entry = run.all.entries[k];
  TStandardOutputSink sink;
  const std::string failure =
      run.a.png ? WritePngEntry(archive, entry, PngLevelOf(run.a), sink, nullptr, run.pieceWorkers)
                : WriteEntry(archive, entry, sink);
  if (!failure.empty()) {
    if (sink.OutputFailed()) {
      says.failed = true;
    } else {
      says = {TSays::kComplaint, true, run.ShownTarget(k) + ": " + failure};
    }
  } else if (run.a.verbose) {
    says = {TSays::kNote, false, run.ShownTarget(k) + "\n"};  // standard output holds the BMP
  }
}

// Selected entry i's file, or what it says instead.
void WriteEntryFile(TExtractRun& run, std::size_t i, TEntryReader& archive) {
  TSaid& says = run.said[i];
  const auto complain = [&](std::string what) {
    says = {TSays::kComplaint, true, std::move(what)};
  };
  const TArguments& a = run.a;
  const std::size_t k = run.plan.selected[i];
  const TEntry& entry = run.all.entries[k];
  const std::string& name = run.plan.speltAs[i].empty() ? run.Target(k) : run.plan.speltAs[i];
  const auto shown = [&] { return run.ShownTarget(k); };
  std::string why;
  if (a.mkdir && !run.foldersMade[i] && !platform::MakeFoldersFor(name, why)) {
    return complain(shown() + ": " + RefusalWords(name, why, run.shownDirectory));
  }
  // An existing file is looked for only when it is to be kept; any other
  // refusal is the create's own, and only then is the name looked at
  // again, to tell a folder that --mkdir would make.
  // A file cut short is no file to keep: it is written again, and said.
  bool cut = false;
  if (a.keepOld &&
      platform::ProbeOutput(name, &run.reader.Place(), why) == platform::TOutputState::kReplaces) {
    cut = ExistingFileIsCut(name, entry, a.png);
    if (!cut) {
      says = {TSays::kNote, false,
              "imgpack: " + shown() + ": exists; kept as it is (--keep-old)\n"};
      return;
    }
  }
  TBmpFile sink(name, &run.reader.Place());
  // The name holds the entry's whole file, the old one, or nothing.
  sink.RemoveUnfinished();
  sink.RefuseWith(platform::RefuseName(name));
  const std::string failure =
      a.png ? WritePngEntry(archive, entry, PngLevelOf(a), sink, &sink, run.pieceWorkers)
            : WriteEntry(archive, entry, sink, &sink);
  if (failure.empty()) {
    if (cut) {
      says = {TSays::kNote, false,
              "imgpack: " + shown() + ": was cut short; written again (--keep-old)\n"};
    } else if (a.verbose) {
      // As tar -v names them: each file written, on standard output.
      says = {TSays::kWritten, false, shown() + "\n"};
    }
    return;
  }
  if (sink.Result().end != TBmpFileEnd::kRefused) return complain(shown() + ": " + failure);
  const std::string& refusal = sink.Result().why;
  const std::string words = RefusalWords(name, refusal, run.shownDirectory);
  if (words == refusal && platform::ProbeOutput(name, &run.reader.Place(), why) ==
                              platform::TOutputState::kNeedsFolder) {
    return complain(shown() + ": its folder is missing (" + why + "; --mkdir makes it)");
  }
  complain(shown() + ": " + words);
}

}  // namespace

TExtractRun::TExtractRun(const TArguments& arguments, const std::string& archivePath,
                         const TEntries& entries, TEntryReader& archiveReader)
    : a(arguments), path(archivePath), all(entries), reader(archiveReader) {
  // Each entry's file: its stored name, or with --png its PNG name (made
  // only then: the stored names are not copied).
  if (a.png) {
    for (const TEntry& entry : all.entries) pngNames.push_back(PngName(entry.name));
  }
  if (a.directory) shownDirectory = &*a.directory;
}

std::string TExtractRun::ShownTarget(std::size_t k) const {
  return a.png ? ShowControlCharacters(Target(k)) : ShownName(all.entries[k]);
}

std::string TExtractRun::Refusal(std::size_t k) const {
  const TEntry& entry = all.entries[k];
  if (all.cut && !all.cut->inHeader && all.cut->entry == static_cast<std::int64_t>(k) + 1) {
    return CutMessage(path, *all.cut);
  }
  if (!a.toStandardOutput) {
    const std::string& name = Target(k);
    if (const std::string refused = RefuseEntryName(name); !refused.empty()) {
      // A stored name that would do, whose PNG name is one too long.
      const bool longerAsPng =
          a.png && RefuseEntryName(entry.name).empty() && name.size() > kMaxNameLength;
      return ShownTarget(k) + ": " +
             (longerAsPng ? "its PNG name is longer than " + std::to_string(kMaxNameLength) +
                                " bytes (" + std::to_string(name.size()) + ")"
                          : refused);
    }
  }
  if (!a.png && !BmpSizeFits(entry.width, entry.height)) {
    return ShownTarget(k) + ": " + kBmpTooLarge;
  }
  return "";
}

void TExtractRun::MakeFoldersFirst(std::size_t i) {
  for (const std::size_t k : plan.foldersFirst[i]) {
    std::string ignored;
    if (Refusal(k).empty()) (void)platform::MakeFoldersFor(Target(k), ignored);
  }
  plan.foldersFirst[i].clear();
}

void WriteOne(TExtractRun& run, std::size_t i, TEntryReader& archive) {
  try {
    if (run.said[i].failed) return;  // its folders could not be made
    if (run.a.mkdir) run.MakeFoldersFirst(i);
    const std::size_t k = run.plan.selected[i];
    if (std::string refused = run.Refusal(k); !refused.empty()) {
      run.said[i] = {TSays::kComplaint, true, std::move(refused)};
      return;
    }
    if (run.a.toStandardOutput) return WriteToStandardOutput(run, i, archive);
    WriteEntryFile(run, i, archive);
  } catch (const std::bad_alloc&) {
    run.said[i] = {TSays::kComplaint, true,
                   run.ShownTarget(run.plan.selected[i]) + ": " + platform::DescribeOutOfMemory()};
  }
}

}  // namespace imgunpack::pack
