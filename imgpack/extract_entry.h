// imgpack extract's one selected entry: what is looked at before anything
// of it is written, its folders, its file or standard output, and what it
// says, kept for the run to tell in entry order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "imgpack/arguments.h"
#include "imgpack/plan.h"

namespace imgunpack::pack {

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
              TEntryReader& archiveReader);

  const std::string& Target(std::size_t k) const {
    return a.png ? pngNames[k] : all.entries[k].name;
  }
  // The name entry k's file is shown by.
  std::string ShownTarget(std::size_t k) const;
  // What entry k says before anything of it is written (its folders
  // made): it is cut short, its name is not one to write, its image does
  // not fit a BMP. Empty when it passes.
  std::string Refusal(std::size_t k) const;
  // The folders of the entries passed over before selected entry i, made
  // once; what fails is not said (no file of theirs is written).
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
  // The workers that make a large image's PNG pieces at once: more than
  // one only where the run writes that one entry, so that no worker of the
  // run's entries waits on pieces the busy workers would have to make.
  unsigned pieceWorkers = 1;
};

// Selected entry i written, or what it says instead; on `archive`, the
// reader of the worker that writes it. No memory for what an entry needs
// is that entry's failure, and the run goes on, as where its pixels find
// none.
void WriteOne(TExtractRun& run, std::size_t i, TEntryReader& archive);

}  // namespace imgunpack::pack
