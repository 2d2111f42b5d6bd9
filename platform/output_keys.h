// Which file each output name reaches, for the commands that must know
// which names write one file (extract's plan, list's notes).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace imgunpack::platform {

// Which file each output name reaches now, to tell which names write one
// file. Two names get one key exactly when the create would reach one file
// with them: the folder a name resolves into (beneath the working
// directory, links followed as the create follows them), known by its
// identity, or, for a folder not made yet, by the nearest one that is and
// the components still to be made below it; and the last component, as
// the host compares names. Each folder's spelling is looked at once.
class TOutputKeys {
 public:
  struct TReach {
    std::string key;
    // The folder part of the key, and the folder as the name spells it
    // (its components, without empty ones and "."; empty for the working
    // directory), and whether it is the working directory itself.
    std::string folderKey;
    std::string folder;
    bool inWorkingDirectory = false;
  };
  TReach Reach(std::string_view name);
  // The key of the folder `folder` (components joined by '/'), as Reach
  // finds a name's folder: for one still to be made, the key a file of that
  // name would have (where a link on the way leads); one that is there has
  // a key that no file's is.
  const std::string& FolderKeyOf(const std::string& folder) { return FolderKey(folder).key; }
  // The keys of the folders still to be made that a create of a name in
  // `folder` walks through, in the order it reaches them, ending with the
  // folder's own key: the folders its name spells and those the text of a
  // link on the way leads through (n, for d -> n/deeper; sub too, for
  // d -> sub/..), where a file written first would stop the walk.
  const std::vector<std::string>& FolderWayOf(const std::string& folder) {
    return FolderKey(folder).way;
  }
  // Whether two folders (components joined by '/') are spelt as one name by
  // the host: component by component, as the folder that holds each
  // compares names (letter case aside only where it folds case: on Linux,
  // a and A are two folders, that a link may join).
  bool SpeltAlike(std::string_view one, std::string_view other);

 private:
  // A folder's part of the key, whether names in it fold case, and its way.
  struct TFolder {
    std::string key;
    bool folds = false;
    std::vector<std::string> way;
  };
  const TFolder& FolderKey(const std::string& folder);
  std::unordered_map<std::string, TFolder> folders_;
};

}  // namespace imgunpack::platform
