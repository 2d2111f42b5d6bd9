// Which entry writes each file: names that reach one file, however spelt,
// are one file, and of the entries that write it the last one's is the file
// imgunpack leaves. Extract writes by it; the listing shows by it which
// entries a later one replaces.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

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

}  // namespace imgunpack::pack
