// Writes one archive entry out as a BMP file under its stored name.
#pragma once

#include <cstdint>

namespace imgunpack {

// Reads entry i (counting from 1; 64-bit, as the index is) from the archive the scan holds open,
// at the offset the scan recorded, and writes it through WriteImage15AsBmp. An entry number out of
// range, or no archive held, does nothing.
//
// What can go wrong is tried in this order, so each case has one outcome:
// the width, height and name reads (100); the header against the scan's
// (kIoArchiveChanged: the file was rewritten in place); the pixel block lying within the
// archive (100); the BMP size limit (EFCreateError); for an image written
// straight from the archive, the mapping and read-in of its pixels; else the
// pixel block's memory (EOutOfMemory) and its read; then what
// RaiseForBmpFile raises (100 too, when the archive is cut short under it).
void ExtractBitmap(std::int64_t i);

}  // namespace imgunpack
