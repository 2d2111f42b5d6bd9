// The platform layer's files, written once for every host over the host's
// own answers (host.h): opening, reading and writing them, and the words of
// a failed call; mapped ranges of them.
#include <algorithm>
#include <cstdint>
#include <string>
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
    opened.code = host::Failure(error);
    opened.result = host::MeansAbsent(error) ? TOpenResult::kAbsent : TOpenResult::kFailed;
    return opened;
  }
  host::TFileFacts facts;
  if (const THostError error = host::DescribeFile(opened.file, facts); error != 0) {
    opened.code = host::Failure(error);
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

TIoError ReadSomeAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got) {
  got = 0;
  return host::Failure(host::ReadOnce(file, out, offset, got));
}

TIoError ReadAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got) {
  got = 0;
  while (got < out.size()) {
    std::size_t n = 0;
    const THostError error =
        host::ReadOnce(file, out.subspan(got), offset + static_cast<std::int64_t>(got), n);
    if (error != 0) return host::Failure(error);
    if (n == 0) break;  // end of file: the caller sees got < out.size()
    got += n;
  }
  return 0;
}

TIoError OpenForReadingInOrder(std::string_view name, TFile& file) {
  return host::Failure(host::OpenInOrder(name, file));
}

TIoError ReadNext(TFile& file, std::span<std::byte> out, std::size_t& got) {
  got = 0;
  return host::Failure(host::ReadNext(THostAccess::Handle(file), out, got));
}

TIoError ReadStandardInput(std::span<std::byte> out, std::size_t& got) {
  got = 0;
  const std::intptr_t handle = host::StandardInput();
  if (handle == THostAccess::kNoHandle) return 0;
  return host::Failure(host::ReadNext(handle, out, got));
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

TIoError WriteAll(TFile& file, std::span<const std::byte> data, std::size_t& put) {
  return host::Failure(WriteAllThrough(THostAccess::Handle(file), data, put));
}

TIoError CopyRange(TFile& from, std::int64_t offset, std::uint64_t length, TFile& to,
                   std::span<std::byte> buffer, std::uint64_t& copied) {
  copied = 0;
  bool byHost = true;
  while (copied < length) {
    const std::uint64_t left = length - copied;
    const std::int64_t at = offset + static_cast<std::int64_t>(copied);
    if (byHost) {
      std::size_t n = 0;
      const THostError error =
          host::CopyOnce(from, at, THostAccess::Handle(to),
                         static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX)), n);
      if (error == 0 && n > 0) {
        copied += n;
        continue;
      }
      if (error != 0 && !host::MeansCopyNotOffered(error)) return host::Failure(error);
      // Not offered between these files, or nothing copied where bytes were
      // still to come (the end of `from`, which a read tells for certain, or
      // a file system that copies nothing this way): read and write the rest.
      byHost = false;
    }
    if (buffer.empty()) return host::Failure(host::DiskFull());  // no way to move a byte
    std::size_t got = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (const THostError error = host::ReadOnce(from, buffer.first(want), at, got); error != 0) {
      return host::Failure(error);
    }
    if (got == 0) break;  // the end of `from`: the caller sees copied < length
    std::size_t put = 0;
    const THostError error = WriteAllThrough(THostAccess::Handle(to), buffer.first(got), put);
    copied += put;
    if (error != 0) return host::Failure(error);
  }
  return 0;
}

TIoError Close(TFile& file) { return host::Failure(host::CloseHandle(THostAccess::Release(file))); }

std::string DescribeIoError(const TIoError& error) {
  // This system's own conditions have no host error; the others are told in
  // the host's words for the error the backend saw.
  const TOwnIoCode* own = OwnIoCode(error.code);
  if (own != nullptr && own->ownCondition) {
    return own->message != nullptr ? own->message : kNoStandardOutputWords;
  }
  if (error.host != 0) return host::Describe(error.host);
  if (own != nullptr) return own->message;
  return "I/O error " + std::to_string(error.code);
}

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

}  // namespace imgunpack::platform
