// The POSIX backend (Linux): descriptors, errno, openat2.
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/name_parts.h"
#include "platform/platform.h"
#include "platform/posix.h"

// The first byte of the executable's image, put there by the linker (GNU ld,
// gold and lld all define it); with a position-independent executable its
// address at run time is the load base.
extern "C" const char __executable_start;

namespace imgunpack::platform {
namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int RealOpenBeneath(const char* path, int flags, mode_t mode) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
#else
  (void)path;
  (void)flags;
  (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

int RealOpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}
ssize_t RealReadlinkAt(int dirFd, const char* path, char* buf, size_t size) {
  return ::readlinkat(dirFd, path, buf, size);
}

ssize_t RealPread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}
ssize_t RealWrite(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
ssize_t RealWritev(int fd, const struct iovec* pieces, int count) { return ::writev(fd, pieces, count); }
void* RealMmap(void* at, size_t length, int protection, int flags, int fd, off_t offset) {
  return ::mmap(at, length, protection, flags, fd, offset);
}
int RealMadvise(void* at, size_t length, int advice) { return ::madvise(at, length, advice); }
int RealMunmap(void* at, size_t length) { return ::munmap(at, length); }
int RealDup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int RealClose(int fd) { return ::close(fd); }
int RealIsatty(int fd) { return ::isatty(fd); }
void* RealMalloc(size_t size) { return std::malloc(size); }
void RealFree(void* block) { std::free(block); }

constexpr TSyscalls kReal{RealOpen,      RealOpenBeneath, RealOpenAt,  RealReadlinkAt, RealPread,
                          RealWrite,     RealWritev,      RealMmap,    RealMadvise,    RealMunmap,
                          RealDup,       RealFstat,       RealFtruncate, RealClose,    RealIsatty,
                          RealMalloc,    RealFree};

// Reads a mapped range in, so its pages are there before anything is
// written (Linux 5.14 on; older kernels say EINVAL).
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

TSyscalls gSyscalls = kReal;

// Linux moves at most this much in one read or write.
constexpr std::size_t kMaxTransfer = 0x7ffff000;

int Fd(const TFile& file) { return static_cast<int>(file.handle_); }

// Linux has released the descriptor even when close says EINTR, so a close
// is never repeated: another thread's new descriptor could be the same number.
int CloseFd(int fd) {
  if (gSyscalls.close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

template <typename TCall>
int RetryInterrupted(TCall call) {
  for (;;) {
    const int result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

int ReadFullAt(int fd, std::span<std::byte> out, std::int64_t offset, std::size_t& got) {
  got = 0;
  while (got < out.size()) {
    const std::size_t want = std::min(out.size() - got, kMaxTransfer);
    const ssize_t n = gSyscalls.pread(fd, out.data() + got, want,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;  // end of file: the caller sees got < out.size()
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int WriteFull(int fd, std::span<const std::byte> data, std::size_t& put) {
  put = 0;
  while (put < data.size()) {
    const std::size_t want = std::min(data.size() - put, kMaxTransfer);
    const ssize_t n = gSyscalls.write(fd, data.data() + put, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;  // a write that moves nothing would loop forever
    put += static_cast<std::size_t>(n);
  }
  return 0;
}

// Failures of the archive's open that mean it is not there for us.
bool MeansAbsent(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string Describe(int error) {
  // RESOLVE_BENEATH says EXDEV for a path that a link leads out of the folder.
  if (error == EXDEV) return kLeadsOut;
  return std::strerror(error);
}

// The kernel follows at most this many links in one name.
constexpr int kMaxLinks = 40;

// Where a name leads beneath the working directory, found one component at a
// time from a descriptor of the directory, where openat2 is missing: the
// outcome RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS gives, in user space.
// A link on the way is read and its text resolved against the walk: followed
// while it stays inside, refused (EXDEV) when it is absolute or climbs above
// the working directory. Each directory is held open once it is checked, and
// the file is opened relative to the last one, so a link swapped in behind
// the walk cannot lead the file out.
class TBeneathWalk {
 public:
  TBeneathWalk() = default;
  ~TBeneathWalk() {
    for (int fd : directories_) (void)CloseFd(fd);
  }
  TBeneathWalk(const TBeneathWalk&) = delete;
  TBeneathWalk& operator=(const TBeneathWalk&) = delete;

  // Walks to the directory that holds the name's last component; -1 with
  // errno set when the walk fails.
  int Resolve(const std::string& path) {
    const int top = RetryInterrupted(
        [] { return gSyscalls.openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
    if (top < 0) return -1;
    directories_.push_back(top);
    if (path.ends_with('/')) trailingSlash_ = true;
    std::vector<std::string> pending;  // components still to walk, last first
    Push(pending, path);
    int links = 0;
    while (!pending.empty()) {
      std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == "..") {
        if (directories_.size() == 1) return Fail(EXDEV);
        (void)CloseFd(directories_.back());
        directories_.pop_back();
        continue;
      }
      if (pending.empty()) {
        last_ = std::move(part);
        return 0;
      }
      const int fd = RetryInterrupted([&] {
        return gSyscalls.openat(directories_.back(), part.c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      });
      if (fd >= 0) {
        directories_.push_back(fd);
        continue;
      }
      const int error = errno;
      if (error != ENOTDIR && error != ELOOP) return Fail(error);
      // A link, or something that is no directory at all.
      char target[PATH_MAX];
      const ssize_t n = gSyscalls.readlinkat(directories_.back(), part.c_str(), target, sizeof target);
      if (n < 0) return Fail(errno == EINVAL ? error : errno);
      if (static_cast<std::size_t>(n) >= sizeof target) return Fail(ENAMETOOLONG);
      if (++links > kMaxLinks) return Fail(ELOOP);
      const std::string text(target, static_cast<std::size_t>(n));
      if (text.empty()) return Fail(ENOENT);
      if (text.front() == '/') return Fail(EXDEV);
      Push(pending, text);
    }
    // Nothing was left for a file: the name is the working directory itself.
    return Fail(EISDIR);
  }

  int Directory() const { return directories_.back(); }
  // The last component, to open relative to Directory().
  const std::string& Last() const { return last_; }
  bool NamesADirectory() const { return trailingSlash_; }

 private:
  // Puts the components of `text` on top of the pending ones, in order.
  // Only '/' separates here: the name's '\' are turned into '/' already,
  // and in a link's text a '\' is part of a file name, as the kernel reads it.
  static void Push(std::vector<std::string>& pending, std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '/') continue;
      const std::string_view part = text.substr(start, i - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = i + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
  }

  static int Fail(int error) {
    errno = error;
    return -1;
  }

  std::vector<int> directories_;
  std::string last_;
  bool trailingSlash_ = false;
};

bool IsMissingCall(int error) { return error == ENOSYS || error == EPERM; }

// Creates the output beneath the working directory, or, where a file of the
// name exists, opens that one (`existed` says so, and the caller checks it
// before anything is changed). openat2 where the kernel has it; the walk
// where it does not (an older kernel says ENOSYS; some sandboxes say EPERM
// for a call they do not know; a real EPERM comes back from the walk's own
// open as well), walked once for both opens.
int OpenOutput(const std::string& path, int flags, bool& existed) {
  const auto createOrOpen = [&](auto open) {
    existed = false;
    const int fd = open(flags | O_EXCL);
    if (fd >= 0 || errno != EEXIST) return fd;
    existed = true;
    return open(flags);
  };
  const int fd = createOrOpen([&](int how) {
    return RetryInterrupted([&] { return gSyscalls.openBeneath(path.c_str(), how, 0666); });
  });
  if (fd >= 0 || !IsMissingCall(errno)) return fd;
  TBeneathWalk walk;
  if (walk.Resolve(path) != 0) return -1;
  if (walk.NamesADirectory()) {
    errno = EISDIR;
    return -1;
  }
  return createOrOpen([&](int how) {
    return RetryInterrupted(
        [&] { return gSyscalls.openat(walk.Directory(), walk.Last().c_str(), how, 0666); });
  });
}

}  // namespace

TSyscalls& Syscalls() { return gSyscalls; }
const TSyscalls& RealSyscalls() { return kReal; }

int IoCodeFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case 3:
    case 4:
    case 5:
    case 100:
    case 101:
    case 105:
    case 106:
      return error + 1000;
    default:
      return error;
  }
}

// ---- Files ------------------------------------------------------------------

TFile::~TFile() {
  if (IsOpen()) (void)CloseFd(Fd(*this));
}

TOpenResult OpenForReading(std::string_view name, TFile& file, std::int64_t& size,
                           TFileIdentity& identity, TIoCode& code) {
  const std::string path(name);
  // Read access is all an archive needs, so a read-only one opens too.
  // O_NONBLOCK keeps a FIFO planted under the name from hanging the run.
  const int fd = RetryInterrupted([&] {
    return gSyscalls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  });
  if (fd < 0) {
    const int error = errno;
    code = IoCodeFromErrno(error);
    return MeansAbsent(error) ? TOpenResult::kAbsent : TOpenResult::kFailed;
  }
  file = TFile(fd);
  struct stat st {};
  if (gSyscalls.fstat(fd, &st) != 0) {
    code = IoCodeFromErrno(errno);
    return TOpenResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory, FIFO or device is no archive: read as a missing one.
    code = IoCodeFromErrno(ENOENT);
    return TOpenResult::kAbsent;
  }
  size = st.st_size;
  identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  code = 0;
  return TOpenResult::kOpened;
}

TIoCode ReadAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got) {
  return IoCodeFromErrno(ReadFullAt(Fd(file), out, offset, got));
}

TIoCode ReadSomeAt(TFile& file, std::span<std::byte> out, std::int64_t offset, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = gSyscalls.pread(Fd(file), out.data(), std::min(out.size(), kMaxTransfer),
                                      static_cast<off_t>(offset));
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return IoCodeFromErrno(errno);
  }
}

TIoCode WriteAll(TFile& file, std::span<const std::byte> data, std::size_t& put) {
  return IoCodeFromErrno(WriteFull(Fd(file), data, put));
}

TIoCode WriteGathered(TFile& file, std::span<const std::span<const std::byte>> pieces, std::size_t& put) {
  put = 0;
  std::size_t next = 0;   // the first piece not wholly written
  std::size_t within = 0;  // how much of it is
  iovec batch[IOV_MAX];
  while (next < pieces.size()) {
    int count = 0;
    for (std::size_t k = next; k < pieces.size() && count < IOV_MAX; ++k) {
      const std::span<const std::byte> piece = k == next ? pieces[k].subspan(within) : pieces[k];
      if (piece.empty()) continue;
      batch[count++] = {const_cast<std::byte*>(piece.data()), piece.size()};
    }
    if (count == 0) break;
    const ssize_t n = gSyscalls.writev(Fd(file), batch, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoCodeFromErrno(errno);
    }
    if (n == 0) return IoCodeFromErrno(ENOSPC);
    put += static_cast<std::size_t>(n);
    // A short write goes on from where it stopped, within a piece or not.
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = pieces[next].size() - within;
      if (left < rest) {
        within += left;
        left = 0;
      } else {
        left -= rest;
        ++next;
        within = 0;
      }
    }
    while (next < pieces.size() && pieces[next].size() == within) {
      ++next;
      within = 0;
    }
  }
  return 0;
}

namespace {

void Unmap(TMappedRange& range) {
  if (range.base_ != nullptr) (void)gSyscalls.munmap(range.base_, range.mappedLength_);
  if (range.handle_ != TFile::kNone) (void)CloseFd(static_cast<int>(range.handle_));
  range.base_ = nullptr;
  range.handle_ = TFile::kNone;
}

void MoveRange(TMappedRange& to, TMappedRange& from) {
  to.data_ = std::exchange(from.data_, nullptr);
  to.length_ = std::exchange(from.length_, 0);
  to.base_ = std::exchange(from.base_, nullptr);
  to.mappedLength_ = std::exchange(from.mappedLength_, 0);
  to.handle_ = std::exchange(from.handle_, TFile::kNone);
  to.end_ = from.end_;
}

}  // namespace

TMappedRange::~TMappedRange() { Unmap(*this); }

TMappedRange::TMappedRange(TMappedRange&& other) noexcept { MoveRange(*this, other); }

TMappedRange& TMappedRange::operator=(TMappedRange&& other) noexcept {
  if (this != &other) {
    Unmap(*this);
    MoveRange(*this, other);
  }
  return *this;
}

bool TMappedRange::FileShrank() const {
  struct stat st {};
  return handle_ != TFile::kNone && gSyscalls.fstat(static_cast<int>(handle_), &st) == 0 &&
         st.st_size < end_;
}

TMapResult MapForReading(TFile& file, std::int64_t offset, std::size_t length, TMappedRange& range,
                         TIoCode& code) {
  code = 0;
  static const auto kPage = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t start = offset - offset % kPage;
  const auto skip = static_cast<std::size_t>(offset - start);
  TMappedRange mapped;
  mapped.end_ = offset + static_cast<std::int64_t>(length);
  // A handle of its own, to tell afterwards whether the file was cut short.
  mapped.handle_ = gSyscalls.dup(Fd(file));
  if (mapped.handle_ < 0) {
    mapped.handle_ = TFile::kNone;
    code = IoCodeFromErrno(errno);
    return TMapResult::kFailed;
  }
  void* base = gSyscalls.mmap(nullptr, skip + length, PROT_READ, MAP_PRIVATE, Fd(file),
                              static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    const int error = errno;
    // No mapping here (a file system without it, an older kernel), or no
    // address space for it: the range is read into memory instead, which
    // says what it says about memory.
    if (error == ENODEV || error == EINVAL || error == ENOSYS || error == ENOMEM) {
      return TMapResult::kNotOffered;
    }
    code = IoCodeFromErrno(error);
    return TMapResult::kFailed;
  }
  mapped.base_ = base;
  mapped.mappedLength_ = skip + length;
  mapped.data_ = static_cast<const std::byte*>(base) + skip;
  mapped.length_ = length;
  if (gSyscalls.madvise(base, skip + length, MADV_POPULATE_READ) != 0) {
    const int error = errno;
    if (error == EINVAL || error == ENOSYS) return TMapResult::kNotOffered;
    // EFAULT: a page could not be read in, as a bus error would have said.
    if (error == EFAULT) {
      code = mapped.FileShrank() ? 100 : IoCodeFromErrno(EIO);
    } else {
      code = IoCodeFromErrno(error);
    }
    return TMapResult::kFailed;
  }
  range = std::move(mapped);
  return TMapResult::kMapped;
}

TIoCode Close(TFile& file) {
  const int fd = Fd(file);
  file.handle_ = TFile::kNone;
  return IoCodeFromErrno(CloseFd(fd));
}

bool CreateOutput(std::string_view name, const TFileIdentity* mustNotBe, TFile& file,
                  std::string& why) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) {
    why = Describe(ENOENT);
    return false;
  }
  // O_NOFOLLOW: a link planted under the name is refused, never written through.
  // O_NONBLOCK: a FIFO under the name cannot hang the run.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  bool existed = false;
  const int fd = OpenOutput(path, flags, existed);
  if (fd < 0) {
    why = Describe(errno);
    return false;
  }
  TFile opened(fd);
  if (!existed) {  // a new file: nothing to check
    file = std::move(opened);
    return true;
  }
  struct stat st {};
  if (gSyscalls.fstat(fd, &st) != 0) {
    why = Describe(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = kNotRegularFile;
    return false;
  }
  const TFileIdentity identity{static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino)};
  if (mustNotBe != nullptr && identity == *mustNotBe) {
    why = kIsTheArchive;
    return false;
  }
  if (st.st_size != 0 && RetryInterrupted([&] { return gSyscalls.ftruncate(fd, 0); }) != 0) {
    why = Describe(errno);
    return false;
  }
  file = std::move(opened);
  return true;
}

std::string FullPath(std::string_view name) {
  // Formed from the text alone, so the file need not exist: "." and empty
  // components are dropped and ".." takes one back.
  if (name.empty()) return {};
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  std::vector<std::string_view> parts;
  const auto take = [&parts](std::string_view part) {
    if (part.empty() || part == ".") return;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  };
  if (!IsNameSeparator(name.front())) ForEachNameComponent(std::string_view(cwd), take);
  ForEachNameComponent(name, take);
  std::string full;
  for (std::string_view part : parts) full.append("/").append(part);
  if (full.empty()) full.push_back('/');
  if (IsNameSeparator(name.back()) && full.back() != '/') full.push_back('/');
  return full;
}

// ---- Standard streams -------------------------------------------------------

bool PrepareStandardStreams() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1U << fd;
    // open() takes the lowest free descriptor, which is this one, since the
    // lower ones are all open by now.
    const int got = ::open("/dev/null", O_RDWR);
    if (got != fd && got >= 0) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return (closed & (1U << STDOUT_FILENO)) != 0;
}

bool StandardOutputIsTerminal() { return gSyscalls.isatty(STDOUT_FILENO) == 1; }

TIoCode WriteStandardOutput(std::span<const std::byte> data) {
  std::size_t put = 0;
  return IoCodeFromErrno(WriteFull(STDOUT_FILENO, data, put));
}

TIoCode CloseStandardOutput() { return IoCodeFromErrno(CloseFd(STDOUT_FILENO)); }

void WriteStandardError(std::span<const std::byte> data) {
  std::size_t put = 0;
  (void)WriteFull(STDERR_FILENO, data, put);
}

std::string ToConsoleCharacterSet(std::string_view text) { return std::string(text); }

// ---- The process ------------------------------------------------------------

std::string ExecutableName() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "imgunpack";
  std::string_view name(path, static_cast<std::size_t>(n));
  // The kernel marks an executable that was replaced while it ran.
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

std::uint32_t CodeOffset(const void* codeAddress) {
  const auto offset = reinterpret_cast<std::uintptr_t>(codeAddress) -
                      reinterpret_cast<std::uintptr_t>(&__executable_start);
  return static_cast<std::uint32_t>(offset);
}

void EndProcess(int status) { std::_Exit(status); }

// ---- Memory -----------------------------------------------------------------

void TFreeBlock::operator()(std::byte* block) const { gSyscalls.free(block); }

TBlock AllocateBlock(std::size_t size) {
  return TBlock(static_cast<std::byte*>(gSyscalls.malloc(size)));
}

std::string DescribeOutOfMemory() { return std::strerror(ENOMEM); }

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // The largest threshold glibc accepts; larger blocks are still mapped.
  constexpr int kMaxMmapThreshold = 32 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMaxMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMaxMmapThreshold + 4 * 1024 * 1024);
#endif
}

}  // namespace imgunpack::platform
