// The index of the archive's entries: how many there are and where each
// starts. Built once by ScanArchive before anything is printed, and only read
// afterwards.
#pragma once

#include <cstdint>
#include <vector>

namespace imgunpack {

// The table's first reservation. The index grows past it: an archive of more
// entries is indexed whole, never cut off.
inline constexpr std::int64_t MaxEntries = 100;

extern std::int64_t BitmapCount;
// EntryOffsets[i] is the offset of entry i's width; entries count from 1 and
// element 0 is unused.
extern std::vector<std::int64_t> EntryOffsets;

// Walks the archive once and records where each entry begins. A missing or
// inaccessible archive leaves BitmapCount at 0; a cut inside an entry's
// width, height or name raises EInOutError 100.
void ScanArchive();

}  // namespace imgunpack
