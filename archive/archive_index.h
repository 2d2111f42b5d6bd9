// The index of the archive's entries: how many there are and where each
// starts. Built once by ScanArchive before anything is printed, and only read
// afterwards.
//
// The archive the scan counted stays open until the run ends, and every
// extraction reads its entry from that same open file: another program that
// renames, replaces or removes "image.dat" meanwhile changes nothing of what
// is read. One that rewrites the file in place is caught by the check of
// each entry's header against the scan's (EntrySums).
#pragma once

#include <cstdint>
#include <vector>

namespace imgunpack {

class TEntryReader;

// The table's first reservation. The index grows past it: an archive of more
// entries is indexed whole, never cut off.
inline constexpr std::int64_t MaxEntries = 100;

extern std::int64_t BitmapCount;
// EntryOffsets[i] is the offset of entry i's width; entries count from 1 and
// element 0 is unused.
extern std::vector<std::int64_t> EntryOffsets;
// EntrySums[i] is the check of entry i's width, height and name as the scan
// read them (TEntrySum, archive/entry_reader.h); element 0 is unused.
extern std::vector<std::uint64_t> EntrySums;

// Walks the archive once and records where each entry begins. A missing or
// inaccessible archive leaves BitmapCount at 0; a cut inside an entry's
// width, height or name raises EInOutError 100.
void ScanArchive();

// The archive the scan opened and counted, or nullptr when there was none.
TEntryReader* HeldArchive();
// Closes the held archive; a failure of the close leaves its code pending.
void ReleaseArchive();
// Closes it on the way out of a failed run, where nothing is left to tell.
void DropArchive();

}  // namespace imgunpack
