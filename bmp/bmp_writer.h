// Writes a TImage15 as an uncompressed 16-bit BMP file.
//
// The file (fields as bmp_layout.h lays them out): the 40-byte info header,
// 16 bits per pixel, compression 0 (BI_RGB, which readers take as 5-5-5),
// a positive height, resolution and palette counts 0, file size 54 + S and
// pixel array size S = row stride * H; then the rows, bottom first, each W
// pixels as stored and 2 zero bytes when W is odd, so the stride is a
// multiple of 4. An image with W = 0 or H = 0 gives a file of length 0 with
// no header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bmp/bmp_layout.h"
#include "bmp/image15.h"
#include "platform/platform.h"

namespace imgunpack {

inline constexpr std::int64_t kBmpHeadersSize = bmp::kHeadersSize;

inline std::int64_t BmpRowStride(std::uint16_t width) { return bmp::RowStride(width, 16); }
inline std::int64_t BmpPixelArraySize(std::uint16_t width, std::uint16_t height) {
  return BmpRowStride(width) * height;
}

// Rows of at least this many bytes go to the file straight from the image's
// pixels with gathered writes, once the file is larger than one buffer;
// narrower rows, and files that fit, are copied into a buffer of at most
// kBmpBufferBytes, so such a file costs one write. Measured here: a file of
// 3.6 MB is written 8 % faster through the buffer (mapping the pixels and
// unmapping them again costs more than the copies it saves), one of 8 MB
// 35 % faster straight from the mapped archive.
inline constexpr std::size_t kStraightRowBytes = 1024;
inline constexpr std::size_t kBmpBufferBytes = 4 * 1024 * 1024;
// Whether an image of this size is written straight from its pixels: then
// nothing of ours reads them, and they may lie in a mapped archive.
bool BmpRowsGoStraightToTheFile(std::uint16_t width, std::uint16_t height);

// Whether the file of an image can state its own size in the headers'
// 32-bit fields (54 + S at most 2^32 - 1); an empty image's file, 0 bytes,
// always can. The one rule for every caller.
inline bool BmpSizeFits(std::uint16_t width, std::uint16_t height) {
  return width == 0 || height == 0 ||
         kBmpHeadersSize + BmpPixelArraySize(width, height) <= 0xFFFFFFFF;
}
// Why an image that does not fit is refused.
inline constexpr const char* kBmpTooLarge = "File too large";

// Raises EFCreateError "File too large" for an image that does not fit.
void CheckBmpSizeFits(std::uint16_t width, std::uint16_t height, std::string_view name);

// Where the writer's bytes go: the output file of one name. The file is
// created only when the writer is ready to write, after any memory it needs
// has been had; a failed write or close closes it and raises EWriteError.
class TBmpSink {
 public:
  // `archive`, when given, is the archive being unpacked, which the output
  // may not reach: the create refuses it before anything is truncated.
  explicit TBmpSink(std::string_view name, const platform::TArchivePlace* archive = nullptr)
      : name_(name), archive_(archive) {}
  TBmpSink(const TBmpSink&) = delete;
  TBmpSink& operator=(const TBmpSink&) = delete;
  virtual ~TBmpSink() = default;

  std::string_view Name() const { return name_; }

  // Creates the file; where one of the name exists, checks it and creates a
  // new file beside it that takes its place at the close (see
  // platform::CreateOutput). Raises EFCreateError when it cannot or may
  // not, with nothing created or changed.
  virtual void Create();
  virtual void Write(std::span<const std::byte> data);
  // The pieces one after the other, in as few writes as the host allows.
  virtual void WriteGathered(std::span<const std::span<const std::byte>> pieces);
  // Closes the file (some file systems report a lost write only here:
  // EWriteError) and puts a new file beside an existing one in its place
  // (EFCreateError when that fails). On either failure the existing file
  // is as it was.
  virtual void Close();
  // The I/O code of the write that failed, once one has.
  platform::TIoCode FailedCode() const { return failedCode_; }
  // Why Create refused or could not create the file, once it has (the
  // reason of its EFCreateError, without the file's name).
  const std::string& Refusal() const { return refusal_; }

 protected:
  // Called when a write has failed, before EWriteError is raised: where the
  // bytes came from can say what the failure really was and raise that
  // instead (an archive cut short under a write from its mapping).
  virtual void OnWriteFailed() {}

 private:
  [[noreturn]] void WriteFailed(platform::TIoCode code);

  std::string_view name_;
  const platform::TArchivePlace* archive_;
  platform::TOutputFile output_;
  platform::TIoCode failedCode_ = 0;
  std::string refusal_;
};

// Writes the image into the sink's file.
//
// Raises EFCreateError when the file cannot or may not be created, with
// nothing created or changed; EOutOfResources when the buffer's memory
// cannot be had, with nothing touched on disk; EWriteError when a write or
// the close fails, leaving the file closed with what was written (or what
// the sink raises in its place).
void SaveImage15AsBmp(const TImage15& image, TBmpSink& output);

// Creates (or replaces) the file `name` and writes the image into it, as
// above.
void SaveImage15AsBmp(const TImage15& image, std::string_view name,
                      const platform::TArchivePlace* archive = nullptr);

}  // namespace imgunpack
