#include "bmp/bmp_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "app/failure.h"
#include "bmp/output_name.h"

namespace imgunpack {
namespace {

void PutU16(std::byte* at, std::uint32_t value) {
  at[0] = static_cast<std::byte>(value & 0xFF);
  at[1] = static_cast<std::byte>((value >> 8) & 0xFF);
}
void PutU32(std::byte* at, std::uint32_t value) {
  PutU16(at, value & 0xFFFF);
  PutU16(at + 2, value >> 16);
}

void PutHeaders(std::byte* at, std::uint16_t width, std::uint16_t height, std::uint32_t pixelArraySize) {
  // File header.
  PutU16(at + 0, 0x4D42);  // "BM"
  PutU32(at + 2, static_cast<std::uint32_t>(kBmpHeadersSize) + pixelArraySize);
  PutU16(at + 6, 0);
  PutU16(at + 8, 0);
  PutU32(at + 10, static_cast<std::uint32_t>(kBmpHeadersSize));
  // Info header.
  PutU32(at + 14, 40);
  PutU32(at + 18, width);
  PutU32(at + 22, height);
  PutU16(at + 26, 1);
  PutU16(at + 28, 16);
  PutU32(at + 30, 0);
  PutU32(at + 34, pixelArraySize);
  std::memset(at + 38, 0, 16);
}

// The operating system's description, without what it ends with that would
// clash with the message around it (line breaks, spaces, full stops).
std::string Describe(int error) {
  std::string text = std::strerror(error);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

[[noreturn]] [[gnu::noinline]] void RaiseCreateError(std::string_view name, std::string_view why) {
  std::string message = "Cannot create file \"";
  message.append(ShowControlCharacters(FullOutputPath(name))).append("\". ").append(why);
  throw EFCreateError(std::move(message), IMGUNPACK_CALLER_LOCATION());
}

[[noreturn]] [[gnu::noinline]] void RaiseWriteError() {
  throw EWriteError("Stream write error", IMGUNPACK_CALLER_LOCATION());
}

[[noreturn]] [[gnu::noinline]] void RaiseOutOfResources(int error) {
  std::string message = error != 0 ? std::strerror(error) : "Out of system resources";
  throw EOutOfResources(std::move(message), IMGUNPACK_CALLER_LOCATION());
}

std::string DescribeCreateFailure(int error) {
  // RESOLVE_BENEATH says EXDEV for a path that a link leads out of the folder.
  if (error == EXDEV) return "Names may not lead out of the working directory";
  return Describe(error);
}

// The output file, closed quietly when a failure unwinds past it.
class TOutputFile {
 public:
  explicit TOutputFile(int fd) : fd_(fd) {}
  ~TOutputFile() {
    if (fd_ >= 0) platform::Syscalls().close(fd_);
  }
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;
  int Fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // Some file systems report a lost write only here.
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (platform::Syscalls().close(fd) != 0 && errno != EINTR) RaiseWriteError();
  }

 private:
  int fd_;
};

int OpenOutput(const std::string& path, int flags) {
  const int fd = platform::Syscalls().openBeneath(path.c_str(), flags, 0666);
  // Without openat2 (an older kernel says ENOSYS; some sandboxes say EPERM
  // for a call they do not know) the name rules stand alone. A real EPERM
  // comes back from the plain open as well.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return platform::Syscalls().open(path.c_str(), flags, 0666);
}

// Creates the file, or opens the existing one and empties it once it is known
// to be an ordinary file that may be replaced: a refused target is left as
// it was.
int CreateOutput(std::string_view name, const platform::TFileIdentity* mustNotBe) {
  if (const std::string refusal = RefuseOutputName(name); !refusal.empty()) {
    RaiseCreateError(name, refusal);
  }
  const std::string path = OutputPath(name);
  if (path.empty()) RaiseCreateError(name, Describe(ENOENT));
  // O_NOFOLLOW: a link planted under the name is refused, never written through.
  // O_NONBLOCK: a FIFO under the name cannot hang the run.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = OpenOutput(path, flags | O_EXCL);
  if (fd >= 0) return fd;  // a new file: nothing to check
  if (errno != EEXIST) RaiseCreateError(name, DescribeCreateFailure(errno));
  fd = OpenOutput(path, flags);
  if (fd < 0) RaiseCreateError(name, DescribeCreateFailure(errno));
  TOutputFile file(fd);
  struct stat st {};
  if (platform::Syscalls().fstat(fd, &st) != 0) RaiseCreateError(name, Describe(errno));
  if (!S_ISREG(st.st_mode)) RaiseCreateError(name, "Not a regular file");
  if (mustNotBe != nullptr && platform::TFileIdentity{st.st_dev, st.st_ino} == *mustNotBe) {
    RaiseCreateError(name, "It is the archive being unpacked");
  }
  if (st.st_size != 0 && platform::Syscalls().ftruncate(fd, 0) != 0) {
    RaiseCreateError(name, Describe(errno));
  }
  return file.Release();
}

}  // namespace

void CheckBmpSizeFits(std::uint16_t width, std::uint16_t height, std::string_view name) {
  if (width == 0 || height == 0) return;
  if (kBmpHeadersSize + BmpPixelArraySize(width, height) > 0xFFFFFFFF) {
    RaiseCreateError(name, Describe(EFBIG));
  }
}

void SaveImage15AsBmp(const TImage15& image, std::string_view name,
                      const platform::TFileIdentity* mustNotBe) {
  const bool empty = image.width == 0 || image.height == 0;
  platform::TBlock file;
  std::size_t fileSize = 0;
  if (!empty) {
    CheckBmpSizeFits(image.width, image.height, name);
    const auto pixelArraySize = static_cast<std::size_t>(BmpPixelArraySize(image.width, image.height));
    fileSize = static_cast<std::size_t>(kBmpHeadersSize) + pixelArraySize;
    // The headers go in front of the pixel array, so the file is one write.
    file = platform::AllocateBlock(fileSize);
    if (!file) RaiseOutOfResources(errno);
    PutHeaders(file.get(), image.width, image.height, static_cast<std::uint32_t>(pixelArraySize));
    const auto stride = static_cast<std::size_t>(BmpRowStride(image.width));
    const std::size_t rowBytes = std::size_t{image.width} * 2;
    std::byte* row = file.get() + kBmpHeadersSize + stride * image.height;
    const std::byte* source = image.pixels.data();
    for (std::size_t r = 0; r < image.height; ++r) {
      row -= stride;
      std::memcpy(row, source, rowBytes);
      if (stride != rowBytes) std::memset(row + rowBytes, 0, stride - rowBytes);
      source += rowBytes;
    }
  }
  TOutputFile output(CreateOutput(name, mustNotBe));
  if (!empty) {
    std::size_t put = 0;
    if (platform::WriteFull(output.Fd(), std::span(file.get(), fileSize), put) != 0) {
      RaiseWriteError();  // the output closes on the way out
    }
  }
  output.Close();
}

}  // namespace imgunpack
