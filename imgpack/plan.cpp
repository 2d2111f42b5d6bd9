#include "imgpack/plan.h"

#include <utility>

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

}  // namespace imgunpack::pack
