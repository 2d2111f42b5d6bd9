// Writes a TImage15 as a BMP file (bmp_encoder.h) under a name: the name
// rules, the create or whole replacement of the file, and the failures a
// run reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bmp/bmp_encoder.h"
#include "bmp/image15.h"
#include "platform/platform.h"

namespace imgunpack {

// Raises EFCreateError "File too large" for an image that does not fit.
void CheckBmpSizeFits(std::uint16_t width, std::uint16_t height, std::string_view name);

// Where the encoder's bytes go: the output file of one name. The file is
// created only when the encoder is ready to write, after any memory it
// needs has been had; a failed write or close closes it and raises
// EWriteError.
class TBmpSink : public TBmpBytes {
 public:
  // `archive`, when given, is the archive being unpacked, which the output
  // may not reach: the create refuses it before anything is truncated.
  explicit TBmpSink(std::string_view name, const platform::TArchivePlace* archive = nullptr)
      : name_(name), archive_(archive) {}
  TBmpSink(const TBmpSink&) = delete;
  TBmpSink& operator=(const TBmpSink&) = delete;

  std::string_view Name() const { return name_; }
  // Asked before Begin: a file created under a free name that is not
  // finished whole (a failed write or close, a failure unwinding past the
  // sink) is removed, not left with what was written.
  void RemoveUnfinished() { output_.RemoveUnfinished(); }

  // The buffer's memory; EOutOfResources when there is none.
  std::span<std::byte> Buffer(std::size_t size) override;
  // Creates the file; where one of the name exists, checks it and creates a
  // new file beside it that takes its place at the close (see
  // platform::CreateOutput). Raises EFCreateError when it cannot or may
  // not, with nothing created or changed.
  void Begin() override;
  void Write(std::span<const std::byte> data) override;
  // The pieces one after the other, in as few writes as the host allows.
  void WriteGathered(std::span<const std::span<const std::byte>> pieces) override;
  // Closes the file (some file systems report a lost write only here:
  // EWriteError) and puts a new file beside an existing one in its place
  // (EFCreateError when that fails). On either failure the existing file
  // is as it was.
  void End() override;
  // The I/O code of the write that failed, once one has.
  platform::TIoError FailedCode() const { return failedCode_; }
  // Why Create refused or could not create the file, once it has (the
  // reason of its EFCreateError, without the file's name).
  const std::string& Refusal() const { return refusal_; }

 protected:
  // Called when a write has failed, before EWriteError is raised: where the
  // bytes came from can say what the failure really was and raise that
  // instead (an archive cut short under a write from its mapping).
  virtual void OnWriteFailed() {}

 private:
  [[noreturn]] void WriteFailed(platform::TIoError code);

  std::string_view name_;
  const platform::TArchivePlace* archive_;
  platform::TOutputFile output_;
  platform::TBlock buffer_;
  platform::TIoError failedCode_;
  std::string refusal_;
};

// Writes the image into the sink's file, refusing first one too large for a
// BMP to state its size (EFCreateError "File too large").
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
