// imgunpack's BMP files: a TImage15 written under a name through the shared
// file sink (output/bmp_file.h), after the name rules, and the file's
// result raised as the failures a run reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bmp/image15.h"
#include "output/bmp_file.h"
#include "platform/platform.h"

namespace imgunpack {

// "Cannot create file "FULL PATH". WHY": the words of a file that could not
// or may not be created, as imgunpack reports them and imgpack repeats them.
std::string CannotCreateWords(std::string_view name, std::string_view why);

// Raises EFCreateError "File too large" for an image that does not fit.
void CheckBmpSizeFits(std::uint16_t width, std::uint16_t height, std::string_view name);

// Writes the image into the file, refusing first one too large for a BMP to
// state its size (EFCreateError "File too large"), then a name the shared
// rules or the host's refuse, and returns the file's result, raising
// nothing else: the caller may look at a failed write first.
const TBmpFileResult& WriteImage15AsBmp(const TImage15& image, TBmpFile& output);

// Raises what a run reports for a file not written whole: EFCreateError when
// the file could not or might not be created or take its place, with
// nothing created or changed; EOutOfResources when the buffer's memory could
// not be had, with nothing touched on disk; EWriteError when a write or the
// close failed. Nothing for a file written whole.
void RaiseForBmpFile(const TBmpFileResult& result, std::string_view name);

// Creates (or replaces) the file `name` and writes the image into it,
// raising as above.
void SaveImage15AsBmp(const TImage15& image, std::string_view name,
                      const platform::TArchivePlace* archive = nullptr);

}  // namespace imgunpack
