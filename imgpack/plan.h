// Which entry writes each file: names that reach one file, however spelt,
// are one file, and of the entries that write it the last one's is the file
// imgunpack leaves. Extract writes by it; the listing shows by it which
// entries a later one replaces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/output_keys.h"

namespace imgunpack::pack {

class TFilePlan {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Entry `k` (from 0; each added after those before it) writes the file
  // whose key is `key`. An entry that writes nothing (not selected, or
  // refused before anything of it is written) is not added: the file stays
  // the one the entry before it wrote.
  void Add(std::size_t k, std::string key);

  // The entry that writes the file after `k`, or kNone where `k`'s is the
  // file left (or `k` writes none).
  std::size_t Next(std::size_t k) const { return k < next_.size() ? next_[k] : kNone; }
  // Whether an entry before `k` writes its file too.
  bool AfterAnother(std::size_t k) const { return k < after_.size() && after_[k]; }
  // The first and the last entry that write the file of `key`, or kNone.
  std::size_t First(const std::string& key) const;
  std::size_t Last(const std::string& key) const;
  // Every entry that writes the file of `key`, in order.
  std::vector<std::size_t> Writers(const std::string& key) const;

 private:
  struct TChain {
    std::size_t first, last;
  };
  std::unordered_map<std::string, TChain> byFile_;
  std::vector<std::size_t> next_;
  std::vector<bool> after_;
};

// What extract writes, in entry order.
struct TExtractPlan {
  // Each entry's key; where fewer than two are wanted, one of its own that
  // no folder was looked at for.
  std::vector<std::string> fileOf;
  std::vector<std::string> folderOf;  // each entry's folder as spelt, where any entry has one
  TFilePlan files;
  // The entries written, each the last of those that write its file.
  std::vector<std::size_t> selected;
  // Of each selected entry, the name it is written under where that is not
  // its own (empty): where the host keeps a file's first spelling as later
  // names replace it (names that differ in case on Windows), the file of
  // entries written in turn is named as the first of them that passes
  // spells it, in the folder the one written spells; the name a file that
  // is there already has in its folder the replacement keeps itself.
  std::vector<std::string> speltAs;
  // Of each selected entry, the entries before it (after the one selected
  // before) that a later one writes over, whose folders --mkdir still makes
  // first, in entry order: a later name may reach its file through a link
  // to one of them (alias/x.bmp after sub/x.bmp, alias -> sub).
  // Only folders spelt otherwise than the last one's (as the host compares
  // names: letter case aside where it folds case): where it spells them
  // alike, it makes them itself, spelt its own way.
  std::vector<std::vector<std::size_t>> foldersFirst;
  // The selected entries whose file entries before them write too, to be
  // named.
  std::vector<std::size_t> written;
  platform::TOutputKeys keys;
};

// The plan of `count` entries: `target` is the name entry k writes,
// `wanted` whether it is to be written, `passes` whether it passes what is
// looked at before anything of it is written (an entry refused then writes
// over no file); `mkdir` whether folders are made.
TExtractPlan PlanExtract(std::size_t count,
                         const std::function<const std::string&(std::size_t)>& target,
                         const std::vector<bool>& wanted,
                         const std::function<bool(std::size_t)>& passes, bool mkdir);

// The positions in `plan.selected` of the entries whose outcomes hang on
// the order they are written in: those whose file a folder on another one's
// way reaches (a and a/b.bmp, however spelt), and the others on that way.
// Where the file is written first, the other finds a file where its folder
// goes; where the folder is made first, the file finds a folder.
std::vector<std::size_t> EntriesWrittenInTurn(TExtractPlan& plan);

}  // namespace imgunpack::pack
