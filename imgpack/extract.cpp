// imgpack extract: entries of an archive written as the BMP files imgunpack
// writes, under the same name rules and confinement, going on past an entry
// it cannot write; or one entry to standard output.
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "failure/failure.h"
#include "imgpack/commands.h"
#include "imgpack/extract_file.h"
#include "imgpack/listing.h"
#include "imgpack/names.h"
#include "imgpack/plan.h"
#include "imgpack/png.h"
#include "imgpack/progress.h"
#include "imgpack/workers.h"
#include "names/output_name.h"
#include "output/bmp_file.h"
#include "platform/output_keys.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

// Blocks of pixels read in (where they are not mapped) that all workers
// hold at once, at most; and how far the work may run ahead of what has
// been said, in runs of entries.
constexpr std::size_t kBlocksAtOnce = 32 * 1024 * 1024;
constexpr std::size_t kAhead = 1024;

// A worker takes entries that lie next to one another a run at a time, so
// one read brings the pixels of many small images and one hand-over
// carries them all: a run spans at most kRunBytes of the archive.
constexpr std::size_t kRunBytes = TEntryReader::kDefaultReadAhead;

struct TRun {
  std::size_t first = 0, end = 0;  // positions in `selected`
  std::size_t span = 0;            // bytes from the first pixel to the last
};

struct TRuns {
  std::vector<TRun> runs;
  std::vector<std::size_t> alone;  // the run of each entry of `alone`, in order
};

// The runs of `selected`: each entry of `alone` (positions, in order) in a
// run of its own, and each other one with those before it that lie next to
// it in the archive while the run spans at most kRunBytes.
TRuns RunsOf(const TEntries& all, const std::vector<std::size_t>& selected,
             const std::vector<std::size_t>& alone) {
  TRuns out;
  bool grows = false;  // whether the last run may take the next entry
  for (std::size_t i = 0, t = 0; i < selected.size(); ++i) {
    const TEntry& entry = all.entries[selected[i]];
    const auto end = static_cast<std::size_t>(entry.pixelsAt + entry.pixelBytes);
    if (t < alone.size() && alone[t] == i) {
      out.alone.push_back(out.runs.size());
      out.runs.push_back({i, i + 1, static_cast<std::size_t>(entry.pixelBytes)});
      ++t;
      grows = false;
      continue;
    }
    if (grows && selected[i - 1] + 1 == selected[i]) {
      TRun& run = out.runs.back();
      const std::size_t span =
          end - static_cast<std::size_t>(all.entries[selected[run.first]].pixelsAt);
      if (span <= kRunBytes) {
        run.end = i + 1;
        run.span = span;
        continue;
      }
    }
    out.runs.push_back({i, i + 1, static_cast<std::size_t>(entry.pixelBytes)});
    grows = true;
  }
  return out;
}

// "#1, #3"
std::string Numbers(const std::vector<std::size_t>& indexes) {
  std::string numbers;
  for (const std::size_t k : indexes)
    numbers += (numbers.empty() ? "#" : ", #") + std::to_string(k + 1);
  return numbers;
}

// The entries to write: every one where no name is given, else those of
// each name given (however a user may spell it); a name that no entry has
// is said, and fails the run (`failed`).
std::vector<bool> SelectEntries(const TEntries& all, const std::vector<std::string>& names,
                                const std::string& path, bool& failed) {
  TEntriesByName byName;
  if (!names.empty()) {
    for (std::size_t k = 0; k < all.entries.size(); ++k) {
      byName[NameGivenKey(all.entries[k].name)].push_back(k);
    }
  }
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
  return wanted;
}

// What each entry's work says, kept until the entries before it have said
// theirs: at most one line, and whether the entry failed.
enum class TSays { kNothing, kComplaint, kNote, kWritten };
struct TSaid {
  TSays says = TSays::kNothing;
  bool failed = false;
  std::string text;
};

// What the steps after the plan share: the command's arguments, the
// archive's entries and the plan of what is written, with the names each
// entry's file goes by and what each selected entry says.
struct TExtractRun {
  TExtractRun(const TArguments& arguments, const std::string& archivePath, const TEntries& entries,
              TEntryReader& archiveReader)
      : a(arguments), path(archivePath), all(entries), reader(archiveReader) {
    // Each entry's file: its stored name, or with --png its PNG name (made
    // only then: the stored names are not copied).
    if (a.png) {
      for (const TEntry& entry : all.entries) pngNames.push_back(PngName(entry.name));
    }
    if (a.directory) shownDirectory = &*a.directory;
  }

  const std::string& Target(std::size_t k) const {
    return a.png ? pngNames[k] : all.entries[k].name;
  }
  std::string ShownTarget(std::size_t k) const {
    return a.png ? ShowControlCharacters(Target(k)) : ShownName(all.entries[k]);
  }
  std::string Refusal(std::size_t k) const;
  void MakeFoldersFirst(std::size_t i);

  const TArguments& a;
  const std::string& path;
  const TEntries& all;
  TEntryReader& reader;
  std::vector<std::string> pngNames;
  const std::string* shownDirectory = nullptr;
  TExtractPlan plan;
  // Of each selected entry: what it says, and whether its folders were
  // made before the workers started.
  std::vector<TSaid> said;
  std::vector<bool> foldersMade;
};

// What an entry says before anything of it is written (its folders made):
// it is cut short, its name is not one to write, its image does not fit a
// BMP. Empty when it passes.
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

// The folders of the entries passed over before selected entry i, made
// once; what fails is not said (no file of theirs is written).
void TExtractRun::MakeFoldersFirst(std::size_t i) {
  for (const std::size_t k : plan.foldersFirst[i]) {
    std::string ignored;
    if (Refusal(k).empty()) (void)platform::MakeFoldersFor(Target(k), ignored);
  }
  plan.foldersFirst[i].clear();
}

// Of the entries that write one file (names that reach it, however spelt,
// where they are written), the last: the file imgunpack leaves. The others
// are named.
void PlanFiles(TExtractRun& run, const std::vector<bool>& wanted) {
  run.plan = PlanExtract(
      run.all.entries.size(), [&](std::size_t k) -> const std::string& { return run.Target(k); },
      wanted, [&](std::size_t k) { return run.Refusal(k).empty(); }, run.a.mkdir);
  const TExtractPlan& plan = run.plan;
  for (const std::size_t k : plan.written) {
    Err("imgpack: " + run.ShownTarget(k) + ": entries " +
        Numbers(plan.files.Writers(plan.fileOf[k])) + " write this file; #" +
        std::to_string(k + 1) + " is written, as imgunpack leaves it\n");
  }
  run.said.assign(plan.selected.size(), TSaid{});
  run.foldersMade.assign(plan.selected.size(), false);
}

// From here on nothing can be written but beneath the folder, whatever a
// stored name says, as for imgunpack. Nonzero where that cannot be kept.
int Confine(const TArguments& a) {
  if (a.toStandardOutput) return 0;
  if (const platform::TIoError code = platform::ConfineToWorkingDirectory(); code != 0) {
    return Failure("cannot keep the writes beneath the folder: " + platform::DescribeIoError(code));
  }
  return 0;
}

// With more than one worker the folders are made first, in entry order, by
// this thread, except where one entry's file is a folder on another's way:
// such entries are all written by one worker, in entry order, each after
// the ones before it (their outcomes hang on that order). Returns those
// entries (positions in `selected`).
std::vector<std::size_t> MakeFoldersBeforeWorkers(TExtractRun& run) {
  const std::vector<std::size_t>& selected = run.plan.selected;
  std::vector<std::size_t> together = EntriesWrittenInTurn(run.plan);
  std::vector<bool> inTurn(selected.size(), false);
  for (const std::size_t i : together) inTurn[i] = true;
  for (std::size_t i = 0; i < selected.size() && run.a.mkdir; ++i) {
    const std::string& name = run.Target(selected[i]);
    if (inTurn[i]) continue;
    run.MakeFoldersFirst(i);
    if (!run.Refusal(selected[i]).empty()) continue;
    run.foldersMade[i] = true;
    std::string why;
    if (!platform::MakeFoldersFor(name, why)) {
      run.said[i] = {
          TSays::kComplaint, true,
          run.ShownTarget(selected[i]) + ": " + RefusalWords(name, why, run.shownDirectory)};
    }
  }
  return together;
}

// Selected entry i onto standard output, or what it says instead.
void WriteToStandardOutput(TExtractRun& run, std::size_t i, TEntryReader& archive) {
  TSaid& says = run.said[i];
  const std::size_t k = run.plan.selected[i];
  const TEntry& entry = run.all.entries[k];
  TStandardOutputSink sink;
  const std::string failure =
      run.a.png ? WritePngEntry(archive, entry, sink) : WriteEntry(archive, entry, sink);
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
void WriteFile(TExtractRun& run, std::size_t i, TEntryReader& archive) {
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
      a.png ? WritePngEntry(archive, entry, sink, &sink) : WriteEntry(archive, entry, sink, &sink);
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

// Selected entry i written, or what it says instead; on `archive`, the
// reader of the worker that writes it. No memory for what an entry needs
// is that entry's failure, and the run goes on, as where its pixels find
// none.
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
    WriteFile(run, i, archive);
  } catch (const std::bad_alloc&) {
    run.said[i] = {TSays::kComplaint, true,
                   run.ShownTarget(run.plan.selected[i]) + ": " + platform::DescribeOutOfMemory()};
  }
}

// What the entries say, told in entry order with the progress line, and
// whether any failed.
class TTeller {
 public:
  explicit TTeller(TExtractRun& run)
      : run_(run),
        progress_(run.plan.selected.size(), platform::StandardErrorIsTerminal(),
                  [](std::string_view text) {
                    platform::WriteStandardError(std::as_bytes(std::span(text)));
                  }) {
    progress_.Update(0, bytes_);
  }

  void Tell(std::size_t i) {
    TSaid& says = run_.said[i];
    if (says.says != TSays::kNothing) progress_.Erase();
    switch (says.says) {
      case TSays::kComplaint:
        Complain(says.text);
        break;
      case TSays::kNote:
        Err(says.text);
        break;
      case TSays::kWritten:
        Out(says.text);
        break;
      case TSays::kNothing:
        break;
    }
    failed_ = failed_ || says.failed;
    says = TSaid{};
    bytes_ += static_cast<std::uint64_t>(run_.all.entries[run_.plan.selected[i]].pixelBytes);
    progress_.Update(i + 1, bytes_);
  }
  void Erase() { progress_.Erase(); }
  bool Failed() const { return failed_; }

 private:
  TExtractRun& run_;
  TProgress progress_;
  std::uint64_t bytes_ = 0;
  bool failed_ = false;
};

// Every selected entry written by this thread, in entry order.
void RunInOneThread(TExtractRun& run, TTeller& teller) {
  TInOrder order;
  order.Run(
      1, run.plan.selected.size(), 0,
      [&](std::size_t i, unsigned) {
        WriteOne(run, i, run.reader);
        return true;
      },
      [&](std::size_t i) { teller.Tell(i); });
}

// Every selected entry written by `workers` threads, a run of entries at a
// time, told in entry order; the entries of `together` (positions in
// `selected`) all by one worker, in entry order.
void RunWithWorkers(TExtractRun& run, unsigned workers, const std::vector<std::size_t>& together,
                    TTeller& teller) {
  // Each worker its own reader of the archive (reads at an offset share
  // the file), and blocks read in out of one budget for them all.
  TMemoryBudget budget(kBlocksAtOnce);
  std::vector<std::unique_ptr<TEntryReader>> readers;
  for (unsigned w = 0; w < workers; ++w) {
    readers.push_back(std::make_unique<TEntryReader>(run.reader, 1, &budget));
  }
  // The entries written in turn have a run each; the worker of the first
  // writes them all.
  const TRuns split = RunsOf(run.all, run.plan.selected, together);
  const std::vector<TRun>& runs = split.runs;
  const std::vector<std::size_t>& runsInTurn = split.alone;
  TInOrder order;
  order.Run(
      workers, runs.size(), kAhead,
      [&](std::size_t r, unsigned w) {
        TEntryReader& archive = *readers[w];
        if (runsInTurn.empty() || !std::binary_search(runsInTurn.begin(), runsInTurn.end(), r)) {
          // What it reads ahead is the run's, no more.
          archive.SetReadAhead(std::min(runs[r].span, kRunBytes));
          for (std::size_t i = runs[r].first; i < runs[r].end; ++i) WriteOne(run, i, archive);
          return true;
        }
        if (r != runsInTurn.front()) return false;
        archive.SetReadAhead(1);
        for (std::size_t t = 0; t < together.size(); ++t) {
          WriteOne(run, together[t], archive);
          if (t != 0) order.Finish(runsInTurn[t]);
        }
        return true;
      },
      [&](std::size_t r) {
        for (std::size_t i = runs[r].first; i < runs[r].end; ++i) teller.Tell(i);
      });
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
  if (const int status = OpenArchiveFor(reader, path, "extract", a.operands); status != 0) {
    return status;
  }
  if (!ReadArchive(reader, path, all, why)) return Failure(why);

  bool failed = false;
  const std::vector<bool> wanted = SelectEntries(all, names, path, failed);
  if (a.directory) {
    bool missing = false;
    if (!platform::ChangeWorkingDirectory(*a.directory, why, a.mkdir, &missing)) {
      return Failure(*a.directory + ": " + why +
                     (missing && !a.mkdir ? " (--mkdir makes it)" : ""));
    }
  }
  TExtractRun run(a, path, all, reader);
  PlanFiles(run, wanted);
  if (const int status = Confine(a); status != 0) return status;

  const unsigned workers = a.toStandardOutput ? 1 : WorkersFor(a.workers);
  std::vector<std::size_t> together;
  if (workers > 1) together = MakeFoldersBeforeWorkers(run);
  TTeller teller(run);
  if (workers <= 1) {
    RunInOneThread(run, teller);
  } else {
    RunWithWorkers(run, workers, together, teller);
  }
  teller.Erase();
  if (all.cut && all.cut->inHeader) {
    Complain(CutMessage(path, *all.cut));
    failed = true;
  }
  return failed || teller.Failed() ? 1 : 0;
}

}  // namespace imgunpack::pack
