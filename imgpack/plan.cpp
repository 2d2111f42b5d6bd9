#include "imgpack/plan.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/platform.h"

namespace imgunpack::pack {

void TFilePlan::Add(std::size_t k, std::string key) {
  if (next_.size() <= k) {
    next_.resize(k + 1, kNone);
    after_.resize(k + 1, false);
  }
  const auto [found, first] = byFile_.try_emplace(std::move(key), TChain{k, k});
  if (first) return;
  next_[found->second.last] = k;
  found->second.last = k;
  after_[k] = true;
}

std::size_t TFilePlan::First(const std::string& key) const {
  const auto found = byFile_.find(key);
  return found == byFile_.end() ? kNone : found->second.first;
}

std::size_t TFilePlan::Last(const std::string& key) const {
  const auto found = byFile_.find(key);
  return found == byFile_.end() ? kNone : found->second.last;
}

std::vector<std::size_t> TFilePlan::Writers(const std::string& key) const {
  std::vector<std::size_t> writers;
  for (std::size_t j = First(key); j != kNone; j = Next(j)) writers.push_back(j);
  return writers;
}

namespace {

// Where the last part of `name` starts.
std::size_t LeafAt(std::string_view name) {
  const auto separator = name.find_last_of("/\\");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

}  // namespace

TExtractPlan PlanExtract(std::size_t count,
                         const std::function<const std::string&(std::size_t)>& target,
                         const std::vector<bool>& wanted,
                         const std::function<bool(std::size_t)>& passes, bool mkdir) {
  TExtractPlan plan;
  plan.fileOf.reserve(count);
  // Keys tell the files of entries apart: one entry to write has its file
  // to itself, and its name's folders need not be looked at for that.
  if (std::count(wanted.begin(), wanted.end(), true) < 2) {
    for (std::size_t k = 0; k < count; ++k)
      plan.fileOf.emplace_back(1, '#').append(std::to_string(k));
  }
  for (std::size_t k = plan.fileOf.size(); k < count; ++k) {
    platform::TOutputKeys::TReach reach = plan.keys.Reach(target(k));
    plan.fileOf.push_back(std::move(reach.key));
    if (!reach.folder.empty()) {
      plan.folderOf.resize(count);
      plan.folderOf[k] = std::move(reach.folder);
    }
  }
  TFilePlan& files = plan.files;
  for (std::size_t k = 0; k < count; ++k) {
    if (wanted[k] && passes(k)) files.Add(k, plan.fileOf[k]);
  }
  const auto firstSpelling = [&](std::size_t k) -> std::string {
    if (!platform::ReplacementKeepsSpelling()) return "";
    for (std::size_t j = files.First(plan.fileOf[k]); j != k; j = files.Next(j)) {
      if (!passes(j)) continue;
      const std::string_view first = target(j), own = target(k);
      if (first.substr(LeafAt(first)) == own.substr(LeafAt(own))) return "";
      return std::string(own.substr(0, LeafAt(own))).append(first.substr(LeafAt(first)));
    }
    return "";
  };
  std::vector<std::size_t> passed;
  for (std::size_t k = 0; k < count; ++k) {
    if (!wanted[k]) continue;
    if (files.Next(k) != TFilePlan::kNone) {
      if (mkdir && !plan.folderOf.empty() && !plan.folderOf[k].empty() &&
          !plan.keys.SpeltAlike(plan.folderOf[k], plan.folderOf[files.Last(plan.fileOf[k])])) {
        passed.push_back(k);
      }
      continue;
    }
    if (files.AfterAnother(k)) plan.written.push_back(k);
    plan.selected.push_back(k);
    plan.speltAs.push_back(files.AfterAnother(k) ? firstSpelling(k) : std::string());
    plan.foldersFirst.push_back(std::move(passed));
    passed.clear();
  }
  return plan;
}

std::vector<std::size_t> EntriesWrittenInTurn(TExtractPlan& plan) {
  const std::vector<std::size_t>& selected = plan.selected;
  const std::vector<std::string>& fileOf = plan.fileOf;
  const std::vector<std::string>& folderOf = plan.folderOf;
  const std::vector<std::vector<std::size_t>>& foldersFirst = plan.foldersFirst;
  platform::TOutputKeys& keys = plan.keys;
  if (folderOf.empty()) return {};
  std::unordered_set<std::string> files;
  for (const std::size_t k : selected) files.insert(fileOf[k]);
  // The folders each entry's create walks through, by the key a file of
  // that name would have: those its name spells and those the text of a
  // link on the way leads through, for one still to be made.
  std::vector<std::vector<std::string>> ways(selected.size());
  std::unordered_set<std::string> contested;
  const auto addWay = [&](std::size_t i, const std::string& folder) {
    if (folder.empty()) return;
    for (const std::string& key : keys.FolderWayOf(folder)) {
      if (files.contains(key)) contested.insert(key);
      ways[i].push_back(key);
    }
  };
  for (std::size_t i = 0; i < selected.size(); ++i) {
    addWay(i, folderOf[selected[i]]);
    for (const std::size_t k : foldersFirst[i]) addWay(i, folderOf[k]);
  }
  std::vector<std::size_t> inTurn;
  if (contested.empty()) return inTurn;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const auto onTheWay = [&](const std::string& key) { return contested.contains(key); };
    if (onTheWay(fileOf[selected[i]]) || std::any_of(ways[i].begin(), ways[i].end(), onTheWay)) {
      inTurn.push_back(i);
    }
  }
  return inTurn;
}

}  // namespace imgunpack::pack
