// The BMP encoder's bytes into the file of one name, for both tools: the
// create or whole replacement of the file, its writes and its close, told
// back as a result. It applies no name rule and raises nothing: each tool
// words the result in its own terms.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "bmp/bmp_encoder.h"
#include "platform/platform.h"

namespace imgunpack {

// How writing the file ended.
enum class TBmpFileEnd {
  kUnfinished,   // the encoder stopped before the end: nothing was finished
  kDone,         // written whole, in place
  kRefused,      // not created (the caller's refusal, or the create's): `why`
  kNoMemory,     // no memory for the buffer; nothing touched on disk
  kWriteFailed,  // a write failed with `code`: the file closed, an existing one as it was
  kCloseFailed,  // the close reported a lost write; an existing file as it was
  kPlaceFailed,  // the new file could not take an existing one's place: `why`
};

struct TBmpFileResult {
  TBmpFileEnd end = TBmpFileEnd::kUnfinished;
  std::string why;
  platform::TIoError code;
};

// The file is created only when the encoder is ready to write, after any
// memory it needs has been had. After a failure the rest of the bytes go
// nowhere, and the result keeps the first failure.
class TBmpFile : public TBmpSink {
 public:
  // `archive`, when given, is the archive being unpacked, which the output
  // may not reach: the create refuses it before anything is truncated.
  explicit TBmpFile(std::string_view name, const platform::TArchivePlace* archive = nullptr)
      : name_(name), archive_(archive) {}
  TBmpFile(const TBmpFile&) = delete;
  TBmpFile& operator=(const TBmpFile&) = delete;

  std::string_view Name() const { return name_; }
  // Asked before Begin: a file created under a free name that is not
  // finished whole (a failed write or close, the sink destroyed unfinished)
  // is removed, not left with what was written.
  void RemoveUnfinished() { output_.RemoveUnfinished(); }
  // Asked before Begin, where the caller's rules refuse the name: Begin
  // then creates nothing, and the result is kRefused with `why`. An empty
  // `why` refuses nothing.
  void RefuseWith(std::string why) { refusedBefore_ = std::move(why); }

  // The buffer's memory; none (kNoMemory) when it cannot be had.
  std::span<std::byte> Buffer(std::size_t size) override;
  // Creates the file; where one of the name exists, checks it and creates a
  // new file beside it that takes its place at the close (see
  // platform::CreateOutput).
  void Begin() override;
  void Write(std::span<const std::byte> data) override;
  // The pieces one after the other, in as few writes as the host allows.
  void WriteGathered(std::span<const std::span<const std::byte>> pieces) override;
  // Closes the file (some file systems report a lost write only here) and
  // puts a new file beside an existing one in its place.
  void End() override;

  const TBmpFileResult& Result() const { return result_; }

 private:
  bool Failed() const {
    return result_.end != TBmpFileEnd::kUnfinished && result_.end != TBmpFileEnd::kDone;
  }
  void Fail(TBmpFileEnd end, std::string why = {}, platform::TIoError code = {});

  std::string_view name_;
  const platform::TArchivePlace* archive_;
  std::string refusedBefore_;
  platform::TOutputFile output_;
  platform::TBlock buffer_;
  TBmpFileResult result_;
};

}  // namespace imgunpack
