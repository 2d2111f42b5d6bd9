#include "bmp/bmp_writer.h"

#include <string>
#include <utility>

#include "failure/failure.h"
#include "names/output_name.h"

namespace imgunpack {
namespace {

[[noreturn]] [[gnu::noinline]] void RaiseCreateError(std::string_view name, std::string_view why) {
  std::string message = "Cannot create file \"";
  message.append(ShowControlCharacters(platform::FullPath(name)))
      .append("\". ")
      .append(std::string(why));
  throw EFCreateError(std::move(message), IMGUNPACK_CALLER_LOCATION());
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

std::span<std::byte> TBmpSink::Buffer(std::size_t size) {
  buffer_ = platform::AllocateBlock(size);
  if (!buffer_) RaiseOutOfResources();
  return {buffer_.get(), size};
}

void TBmpSink::Begin() {
  if (const std::string refusal = platform::RefuseName(name_); !refusal.empty()) {
    refusal_ = refusal;
    RaiseCreateError(name_, refusal);
  }
  std::string why;
  if (!platform::CreateOutput(name_, archive_, output_, why)) {
    refusal_ = why;
    RaiseCreateError(name_, why);
  }
}

void TBmpSink::Write(std::span<const std::byte> data) {
  std::size_t put = 0;
  if (const platform::TIoError code = platform::WriteAll(output_.File(), data, put); code != 0) {
    WriteFailed(code);
  }
}

void TBmpSink::WriteGathered(std::span<const std::span<const std::byte>> pieces) {
  std::size_t put = 0;
  if (const platform::TIoError code = platform::WriteGathered(output_.File(), pieces, put);
      code != 0) {
    WriteFailed(code);
  }
}

void TBmpSink::End() {
  std::string why;
  switch (platform::FinishOutput(output_, why)) {
    case platform::TFinishResult::kDone:
      return;
    case platform::TFinishResult::kCloseFailed:
      RaiseWriteError();
    case platform::TFinishResult::kMoveFailed:
    case platform::TFinishResult::kNameTaken:
      RaiseCreateError(name_, why);
  }
}

void TBmpSink::WriteFailed(platform::TIoError code) {
  failedCode_ = code;
  // Closed, and a new file beside an existing one removed, before anything
  // is raised: the existing file stays as it was.
  platform::AbandonOutput(output_);
  OnWriteFailed();
  RaiseWriteError();
}

void CheckBmpSizeFits(std::uint16_t width, std::uint16_t height, std::string_view name) {
  if (!BmpSizeFits(width, height)) RaiseCreateError(name, kBmpTooLarge);
}

void SaveImage15AsBmp(const TImage15& image, std::string_view name,
                      const platform::TArchivePlace* archive) {
  TBmpSink output(name, archive);
  SaveImage15AsBmp(image, output);
}

void SaveImage15AsBmp(const TImage15& image, TBmpSink& output) {
  CheckBmpSizeFits(image.width, image.height, output.Name());
  EncodeBmp(image, output);
}

}  // namespace imgunpack
