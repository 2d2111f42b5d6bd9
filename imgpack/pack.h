// Writing an archive, all or nothing: the new archive goes to a new file
// beside the target (".imgpack-" and random letters), is flushed to the
// disk, and only then takes the target's place in one step, keeping the old
// archive's mode and owner. On any failure or interruption the old archive
// is untouched and the new file is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/entry_reader.h"

namespace imgunpack::pack {

// One entry of the new archive: its stored name, and its pixels from a BMP
// file or, as they are, from the entry of the old archive.
struct TNewEntry {
  std::string name;
  // The BMP file as messages show it; empty: the old entry's bytes, all of
  // them, unchanged (but for its header where `name` is not the old
  // entry's: rename).
  std::string bmpPath;
  // The folder the file of `name` is read from, beneath it as imgunpack
  // would write the name (empty: the working directory).
  std::string folder;
  // The file's own name there, where it is not `name` (an entry's PNG file).
  std::string file;
  TEntry old;
  // Where the file of `name` may also be its PNG file (create --like): that
  // file as messages show it. It is read where the file of `name` is not
  // there; both there is refused, not guessed.
  std::string pngPath;
  // Where the PNG file of `name` holds another entry (a later one of that
  // PNG name, as extract --png writes it): why it is not read, told where
  // the file of `name` is not there.
  std::string pngOfAnother = {};
};

// The new archive's name beside the target, before its random letters;
// what a killed run left of such a file is removed by the next one.
inline constexpr const char* kTemporaryPrefix = ".imgpack-";

// Why a new archive is not written where another run made one meanwhile.
inline constexpr const char* kMadeMeanwhile =
    "File exists, made meanwhile by another run; nothing changed";

// Writes `entries` as the archive `target`; `old` is the archive that kept
// entries come from (it may be the target itself). Without `force` an
// archive that has other names (hard links, which would keep the old bytes)
// or is read-only is refused, and so is a BMP file that is `mustNotBe` (the
// archive being written). With `mustBeNew` (a create that began where no
// archive was) the target may not exist: one made meanwhile is kept as it
// is. False with `failure` set to "FILE: reason".
bool WriteArchive(const std::string& target, const std::vector<TNewEntry>& entries,
                  TEntryReader* old, bool force, const platform::TFileIdentity* mustNotBe,
                  bool mustBeNew, std::string& failure);

}  // namespace imgunpack::pack
