#include "archive/save_bmp.h"

#include <string>
#include <utility>

#include "bmp/bmp_encoder.h"
#include "failure/failure.h"
#include "names/output_name.h"

namespace imgunpack {

std::string CannotCreateWords(std::string_view name, std::string_view why) {
  return "Cannot create file \"" + ShowControlCharacters(platform::FullPath(name)) + "\". " +
         std::string(why);
}

namespace {

[[noreturn]] [[gnu::noinline]] void RaiseCreateError(std::string_view name, std::string_view why) {
  throw EFCreateError(CannotCreateWords(name, why), IMGUNPACK_CALLER_LOCATION());
}

[[noreturn]] [[gnu::noinline]] void RaiseWriteError() {
  throw EWriteError("Stream write error", IMGUNPACK_CALLER_LOCATION());
}

[[noreturn]] [[gnu::noinline]] void RaiseOutOfResources() {
  // The host's words as it gives them.
  std::string message = platform::DescribeOutOfMemory(true);
  if (message.empty()) message = "Out of system resources";
  throw EOutOfResources(std::move(message), IMGUNPACK_CALLER_LOCATION());
}

}  // namespace

void CheckBmpSizeFits(std::uint16_t width, std::uint16_t height, std::string_view name) {
  if (!BmpSizeFits(width, height)) RaiseCreateError(name, kBmpTooLarge);
}

const TBmpFileResult& WriteImage15AsBmp(const TImage15& image, TBmpFile& output) {
  CheckBmpSizeFits(image.width, image.height, output.Name());
  output.RefuseWith(platform::RefuseName(output.Name()));
  EncodeBmp(image, output);
  return output.Result();
}

void RaiseForBmpFile(const TBmpFileResult& result, std::string_view name) {
  switch (result.end) {
    case TBmpFileEnd::kUnfinished:
    case TBmpFileEnd::kDone:
      return;
    case TBmpFileEnd::kRefused:
    case TBmpFileEnd::kPlaceFailed:
      RaiseCreateError(name, result.why);
    case TBmpFileEnd::kNoMemory:
      RaiseOutOfResources();
    case TBmpFileEnd::kWriteFailed:
    case TBmpFileEnd::kCloseFailed:
      RaiseWriteError();
  }
}

void SaveImage15AsBmp(const TImage15& image, std::string_view name,
                      const platform::TArchivePlace* archive) {
  TBmpFile output(name, archive);
  RaiseForBmpFile(WriteImage15AsBmp(image, output), name);
}

}  // namespace imgunpack
