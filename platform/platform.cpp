// The rules of the platform layer that every host shares, written once over
// the host's own answers (host.h).
#include <utility>

#include "platform/host.h"
#include "platform/platform.h"

namespace imgunpack::platform {

// ---- Files ------------------------------------------------------------------

TFile::~TFile() {
  if (IsOpen()) (void)host::CloseHandle(handle_);
}

TOpenedFile OpenForReading(std::string_view name) {
  TOpenedFile opened;
  if (const THostError error = host::OpenExisting(name, opened.file); error != 0) {
    opened.code = host::IoCode(error);
    opened.result = host::MeansAbsent(error) ? TOpenResult::kAbsent : TOpenResult::kFailed;
    return opened;
  }
  host::TFileFacts facts;
  if (const THostError error = host::DescribeFile(opened.file, facts); error != 0) {
    opened.code = host::IoCode(error);
    opened.result = TOpenResult::kFailed;
    return opened;
  }
  if (facts.kind != host::TFileKind::kRegular) {
    // A directory, FIFO, device or pipe is no archive: read as a missing one.
    opened.code = kIoFileNotFound;
    opened.result = TOpenResult::kAbsent;
    return opened;
  }
  opened.size = facts.size;
  opened.identity = facts.identity;
  opened.result = TOpenResult::kOpened;
  return opened;
}

TIoCode ReadSomeAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got) {
  got = 0;
  return host::IoCode(host::ReadOnce(file, out, offset, got));
}

TIoCode ReadAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got) {
  got = 0;
  while (got < out.size()) {
    std::size_t n = 0;
    const THostError error =
        host::ReadOnce(file, out.subspan(got), offset + static_cast<std::int64_t>(got), n);
    if (error != 0) return host::IoCode(error);
    if (n == 0) break;  // end of file: the caller sees got < out.size()
    got += n;
  }
  return 0;
}

THostError WriteAllThrough(std::intptr_t handle, std::span<const std::byte> data,
                           std::size_t& put) {
  put = 0;
  while (put < data.size()) {
    std::size_t n = 0;
    if (const THostError error = host::WriteOnce(handle, data.subspan(put), n); error != 0)
      return error;
    if (n == 0) return host::DiskFull();  // a write that moves nothing would loop forever
    put += n;
  }
  return 0;
}

TIoCode WriteAll(TFile& file, std::span<const std::byte> data, std::size_t& put) {
  return host::IoCode(WriteAllThrough(THostAccess::Handle(file), data, put));
}

TIoCode Close(TFile& file) { return host::IoCode(host::CloseHandle(THostAccess::Release(file))); }

// ---- Mapped ranges ----------------------------------------------------------

TMappedRange::TMappedRange() = default;
TMappedRange::~TMappedRange() = default;

TMappedRange::TMappedRange(TMappedRange&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})), mapping_(std::move(other.mapping_)) {}

TMappedRange& TMappedRange::operator=(TMappedRange&& other) noexcept {
  if (this != &other) {
    mapping_ = std::move(other.mapping_);
    bytes_ = std::exchange(other.bytes_, {});
  }
  return *this;
}

// ---- Output files -----------------------------------------------------------

bool CreateOutput(std::string_view name, const TFileIdentity* mustNotBe, TFile& file,
                  std::string& why) {
  TFile opened;
  bool existed = false;
  if (!host::OpenOutput(name, opened, existed, why)) return false;
  if (existed) {
    // An existing file is emptied only once it is known to be an ordinary
    // file that may be replaced: first its kind, then whether it is the
    // archive, and only then the truncation.
    host::TFileFacts facts;
    if (const THostError error = host::DescribeFile(opened, facts); error != 0) {
      why = host::Describe(error);
      return false;
    }
    switch (facts.kind) {
      case host::TFileKind::kRegular:
        break;
      case host::TFileKind::kLink:
        why = kLeadsOut;
        return false;
      case host::TFileKind::kDirectory:
      case host::TFileKind::kOther:
        why = kNotRegularFile;
        return false;
    }
    if (mustNotBe != nullptr && facts.identity == *mustNotBe) {
      why = kIsTheArchive;
      return false;
    }
    if (facts.size != 0) {
      if (const THostError error = host::Truncate(opened); error != 0) {
        why = host::Describe(error);
        return false;
      }
    }
  }
  file = std::move(opened);
  return true;
}

}  // namespace imgunpack::platform
