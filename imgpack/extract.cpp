// imgpack extract: entries of an archive written as the BMP files imgunpack
// writes, under the same name rules and confinement, going on past an entry
// it cannot write; or one entry to standard output.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_format.h"
#include "failure/failure.h"
#include "imgpack/commands.h"
#include "imgpack/extract_entry.h"
#include "imgpack/listing.h"
#include "imgpack/names.h"
#include "imgpack/plan.h"
#include "imgpack/png.h"
#include "imgpack/progress.h"
#include "imgpack/workers.h"
#include "names/output_name.h"
#include "platform/output_keys.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

// Blocks of pixels read in (where they are not mapped) that all workers
// hold at once, at most; and how far the work may run ahead of what has
// been said, in runs of entries.
constexpr std::size_t kBlocksAtOnce = 32 * 1024 * 1024;
constexpr std::size_t kAhead = 1024;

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

// What the entries say, told in entry order with the progress line, and
// whether any failed.
class TTeller {
 public:
  explicit TTeller(TExtractRun& run)
      : run_(run),
        progress_(run.plan.selected.size(), TProgress::TAsk(platform::StandardErrorIsTerminal),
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
  const TRuns split = RunsOf(run.all, run.plan.selected, together, workers);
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
  if (a.pngLevel && !a.png) return UsageError("--png-level goes with --png");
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

  // One entry is one worker's: the processors are not asked for it.
  std::uint64_t pixelBytes = 0;
  for (const std::size_t k : run.plan.selected) {
    pixelBytes += static_cast<std::uint64_t>(all.entries[k].pixelBytes);
  }
  const unsigned workers = a.toStandardOutput || run.plan.selected.size() < 2
                               ? 1
                               : WorkersFor(a.workers, pixelBytes, run.plan.selected.size());
  // One PNG entry alone: -j's workers make its pieces (where it has them).
  if (a.png && run.plan.selected.size() == 1 && a.workers > 1) {
    run.pieceWorkers = WorkersFor(a.workers);
  }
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
