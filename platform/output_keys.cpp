// Which file each output name reaches: the folder it resolves into, as the
// create would walk it, and its last component, as the host compares names.
#include "platform/output_keys.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace imgunpack::platform {

namespace {

// A folder that is there, in a name's key.
std::string KeyOf(const TFileIdentity& folder) {
  return std::to_string(folder.volume) + ":" + std::to_string(folder.file);
}

// The links a create follows in one name, at most, as the kernel does.
constexpr int kMaxLinks = 40;

}  // namespace

TOutputKeys::TReach TOutputKeys::Reach(std::string_view name) {
  std::vector<std::string_view> parts;
  ForEachNameComponent(name, [&parts](std::string_view part) {
    if (!part.empty() && part != ".") parts.push_back(part);
  });
  TReach reach;
  if (parts.empty()) {
    reach.key.assign(1, '?').append(name);  // no file at all: refused
    return reach;
  }
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (k > 0) reach.folder += '/';
    reach.folder += parts[k];
  }
  const TFolder& folder = FolderKey(reach.folder);
  reach.folderKey = folder.key;
  reach.inWorkingDirectory = reach.folderKey == FolderKey("").key;
  reach.key = reach.folderKey + "/" + host::NameKey(parts.back(), folder.folds);
  return reach;
}

const TOutputKeys::TFolder& TOutputKeys::FolderKey(const std::string& folder) {
  const auto [known, fresh] = folders_.try_emplace(folder);
  if (!fresh) return known->second;
  TFolder& out = known->second;
  // The folder's own key ends its way.
  const auto done = [&out]() -> const TFolder& {
    if (out.way.empty() || out.way.back() != out.key) out.way.push_back(out.key);
    return out;
  };
  TFileIdentity identity;
  bool missing = false, folds = false;
  if (host::IdentifyOutputFolder(folder, identity, missing, folds) == 0) {
    out.key = KeyOf(identity);
    out.folds = folds;
    return done();
  }
  const auto unreachable = [&]() -> const TFolder& {
    out.key.assign(1, '!').append(folder);  // reached by no create: by its spelling
    return done();
  };
  if (!missing) return unreachable();
  // A folder on the way is still to be made. The name is walked as the
  // create will walk it once the folders before it are made: a link on the
  // way is followed by its text (what it names may be a folder still to be
  // made), and the folders still to be made are keyed by their names below
  // the nearest one that is there. Each of those the walk reaches is on the
  // way, the ones a '..' then leaves too: a file written there first stops
  // the create ("Not a directory"), as one written later does not.
  std::vector<std::string> pending;  // the components still to walk, last first
  const auto push = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t slash = std::min(text.find('/', at), text.size());
      if (const std::string_view part = text.substr(at, slash - at); !part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      at = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(folder);
  std::string there;  // the nearest folder that is there, links taken
  // The key of `there`, then those of the folders still to be made below
  // it; empty while none is.
  std::vector<std::string> below;
  const auto descend = [&](const std::string& part) {
    if (below.empty()) {
      if (host::IdentifyOutputFolder(there, identity, missing, folds) != 0) return false;
      out.folds = folds;  // a folder made in one that folds case folds it too
      below.push_back(KeyOf(identity));
    }
    below.push_back(below.back() + "/" + host::NameKey(part, out.folds));
    out.way.push_back(below.back());
    return true;
  };
  for (int links = 0; !pending.empty();) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      // After a folder still to be made: the one above it, as the create
      // finds it once that one is made (which stays on the way).
      if (!below.empty()) {
        below.pop_back();
        if (below.size() == 1) below.clear();  // back in the one that is there
      } else if (there.empty()) {
        return unreachable();  // above the working directory
      } else {
        const auto slash = there.rfind('/');
        there.resize(slash == std::string::npos ? 0 : slash);
      }
      continue;
    }
    if (!below.empty()) {
      (void)descend(part);
      continue;
    }
    const std::string next = there.empty() ? part : there + "/" + part;
    std::string text;
    const THostError read = host::ReadOutputLink(next, text);
    // A link the create is refused to follow leads to no folder at all.
    if (read != 0 && host::IoCode(read) == kIoAccessDenied) return unreachable();
    if (read == 0) {
      // As the create takes a link: its text from the folder that holds it,
      // never from the top of the file system, at most kMaxLinks of them.
      if (++links > kMaxLinks || text.empty() || text.front() == '/') return unreachable();
      push(text);
      continue;
    }
    if (host::IdentifyOutputFolder(next, identity, missing, folds) == 0) {
      there = next;
    } else if (!missing || !descend(part)) {
      return unreachable();
    }
  }
  if (!below.empty()) {
    out.key = below.back();
    return done();
  }
  if (host::IdentifyOutputFolder(there, identity, missing, folds) != 0) return unreachable();
  out.key = KeyOf(identity);
  out.folds = folds;
  return done();
}

bool TOutputKeys::SpeltAlike(std::string_view one, std::string_view other) {
  std::string holder;  // the folder that holds the components compared
  for (std::size_t at = 0, atOther = 0;;) {
    const std::size_t end = std::min(one.find('/', at), one.size());
    const std::size_t endOther = std::min(other.find('/', atOther), other.size());
    const std::string_view part = one.substr(at, end - at);
    const bool folds = FolderKey(holder).folds;
    if (host::NameKey(part, folds) !=
        host::NameKey(other.substr(atOther, endOther - atOther), folds)) {
      return false;
    }
    if (end == one.size() || endOther == other.size()) {
      return end == one.size() && endOther == other.size();
    }
    holder.append(holder.empty() ? "" : "/").append(part);
    at = end + 1;
    atOther = endOther + 1;
  }
}

}  // namespace imgunpack::platform
