#include "output/bmp_file.h"

#include <utility>

namespace imgunpack {

void TBmpFile::Fail(TBmpFileEnd end, std::string why, platform::TIoError code) {
  result_ = {end, std::move(why), code};
}

std::span<std::byte> TBmpFile::Buffer(std::size_t size) {
  buffer_ = platform::AllocateBlock(size);
  if (!buffer_) {
    Fail(TBmpFileEnd::kNoMemory);
    return {};
  }
  return {buffer_.get(), size};
}

void TBmpFile::Begin() {
  if (Failed()) return;
  if (!refusedBefore_.empty()) return Fail(TBmpFileEnd::kRefused, std::move(refusedBefore_));
  std::string why;
  if (!platform::CreateOutput(name_, archive_, output_, why)) {
    Fail(TBmpFileEnd::kRefused, std::move(why));
  }
}

void TBmpFile::Write(std::span<const std::byte> data) {
  if (Failed()) return;
  std::size_t put = 0;
  if (const platform::TIoError code = platform::WriteAll(output_.File(), data, put); code != 0) {
    // Closed, and a new file beside an existing one removed, at once: the
    // existing file stays as it was.
    platform::AbandonOutput(output_);
    Fail(TBmpFileEnd::kWriteFailed, {}, code);
  }
}

void TBmpFile::WriteGathered(std::span<const std::span<const std::byte>> pieces) {
  if (Failed()) return;
  std::size_t put = 0;
  if (const platform::TIoError code = platform::WriteGathered(output_.File(), pieces, put);
      code != 0) {
    platform::AbandonOutput(output_);
    Fail(TBmpFileEnd::kWriteFailed, {}, code);
  }
}

void TBmpFile::End() {
  if (Failed()) return;
  std::string why;
  switch (platform::FinishOutput(output_, why)) {
    case platform::TFinishResult::kDone:
      result_.end = TBmpFileEnd::kDone;
      return;
    case platform::TFinishResult::kCloseFailed:
      return Fail(TBmpFileEnd::kCloseFailed);
    case platform::TFinishResult::kMoveFailed:
    case platform::TFinishResult::kNameTaken:
      return Fail(TBmpFileEnd::kPlaceFailed, std::move(why));
  }
}

}  // namespace imgunpack
