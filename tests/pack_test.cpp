// Writing an archive, all or nothing: every system call on the way made to
// fail in turn leaves the old archive as it was and no temporary file.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "imgpack/commands.h"
#include "imgpack/listing.h"
#include "imgpack/pack.h"
#include "imgpack/progress.h"
#include "platform/posix_calls.h"
#include "tests/support/fault_seam.h"
#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace imgunpack::pack {
namespace {

using testing::TFault;
using testing::TFaultSeam;
using testing::TSyscall;

// A 2 x 2 BMP of 16 bits a pixel, bottom row first.
std::string SmallBmp() {
  std::string bmp = "BM";
  const auto u32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bmp.push_back(static_cast<char>(v >> (8 * k)));
  };
  const auto u16 = [&](std::uint16_t v) {
    bmp.push_back(static_cast<char>(v & 0xFF));
    bmp.push_back(static_cast<char>(v >> 8));
  };
  u32(54 + 8), u32(0), u32(54), u32(40), u32(2), u32(2), u16(1), u16(16), u32(0), u32(8);
  u32(0), u32(0), u32(0), u32(0);
  for (std::uint16_t v : {0x0003, 0x0004, 0x0001, 0x0002}) u16(v);
  return bmp;
}

// The entries of the archive in the working folder, "new.bmp" to come from
// the file of that name and the others kept.
std::vector<TNewEntry> ReplacingNewBmp(TEntryReader& old) {
  std::string why;
  TEntries all;
  EXPECT_TRUE(OpenArchive(old, "image.dat", why) && ReadArchive(old, "image.dat", all, why)) << why;
  std::vector<TNewEntry> entries;
  for (const TEntry& entry : all.entries) {
    entries.push_back({entry.name, entry.name == "new.bmp" ? "new.bmp" : "", "", "", entry, ""});
  }
  return entries;
}

TEST(WriteArchive, EveryFailingCallLeavesTheArchiveAsItWas) {
  const std::string archive =
      tools::MakeEntry(1, 1, "keep.bmp", std::vector<std::uint16_t>{7}) +
      tools::MakeEntry(2, 2, "new.bmp", std::vector<std::uint16_t>{9, 9, 9, 9});
  const std::string expected =
      tools::MakeEntry(1, 1, "keep.bmp", std::vector<std::uint16_t>{7}) +
      tools::MakeEntry(2, 2, "new.bmp", std::vector<std::uint16_t>{1, 2, 3, 4});
  // Each failure names the file at fault: the archive, or the BMP read.
  const struct {
    const char* what;
    TFault fault;
    const char* blames;
  } cases[] = {
      {"the archive's folder cannot be opened", {TSyscall::open, 1, EMFILE}, "image.dat"},
      {"no file for the new archive", {TSyscall::openat, 1, EMFILE}, "image.dat"},
      {"the folder of the BMP cannot be opened", {TSyscall::open, 2, EACCES}, "new.bmp"},
      {"a write, disk full", {TSyscall::write, 1, ENOSPC}, "image.dat"},
      {"a write cut short, then disk full", {TSyscall::write, 1, ENOSPC, true}, "image.dat"},
      // The old archive's entry is copied by the kernel, or where it copies
      // nothing between files, read and written.
      {"the kernel's copy of the old archive", {TSyscall::copyFileRange, 1, EIO}, "image.dat"},
      {"the kernel's copy, disk full", {TSyscall::copyFileRange, 1, ENOSPC}, "image.dat"},
      {"the kernel's copy cut short, then disk full",
       {TSyscall::copyFileRange, 1, ENOSPC, true},
       "image.dat"},
      {"the kernel's copy says it moved more than it was given",
       {TSyscall::copyFileRange, 1, 0, false, false, false, true},
       "image.dat"},
      {"a read of the old archive", {TSyscall::pread, 1, EIO, false, false, true}, "image.dat"},
      {"a write of the old archive's bytes, disk full",
       {TSyscall::write, 1, ENOSPC, false, false, true},
       "image.dat"},
      {"a read of the BMP's headers", {TSyscall::pread, 1, EIO}, "new.bmp"},
      {"a read of the BMP's pixels", {TSyscall::pread, 3, EIO}, "new.bmp"},
      {"a read of the BMP's pixels, the kernel copying nothing",
       {TSyscall::pread, 4, EIO, false, false, true},
       "new.bmp"},
      {"the flush to the disk", {TSyscall::fsync, 1, EIO}, "image.dat"},
      {"the close of the new archive", {TSyscall::close, 4, EIO}, "image.dat"},
      {"the move into place", {TSyscall::renameat, 1, EXDEV}, "image.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    testing::WriteFile("image.dat", archive);
    testing::WriteFile("new.bmp", SmallBmp());
    TEntryReader old;
    const std::vector<TNewEntry> entries = ReplacingNewBmp(old);
    ASSERT_EQ(entries.size(), 2U);
    std::string failure;
    bool written = false;
    {
      TFaultSeam seam(c.fault);
      written = WriteArchive("image.dat", entries, &old, false, &old.Identity(), false, failure);
      EXPECT_TRUE(TFaultSeam::Fired());
    }
    EXPECT_FALSE(written);
    EXPECT_TRUE(failure.starts_with(std::string(c.blames) + ": ")) << failure;
    EXPECT_EQ(testing::ReadFile("image.dat"), archive);
    EXPECT_EQ(testing::ListFolder("."), (std::vector<std::string>{"image.dat", "new.bmp"}));
  }
  // And with nothing failing, the entry is replaced and all else kept.
  testing::TTempDir dir;
  dir.Enter();
  testing::WriteFile("image.dat", archive);
  testing::WriteFile("new.bmp", SmallBmp());
  TEntryReader old;
  std::string why;
  ASSERT_TRUE(WriteArchive("image.dat", ReplacingNewBmp(old), &old, false, nullptr, false, why))
      << why;
  EXPECT_EQ(testing::ReadFile("image.dat"), expected);
  EXPECT_EQ(testing::ListFolder("."), (std::vector<std::string>{"image.dat", "new.bmp"}));
}

// The kept entries of the old archive, before and after the one replaced,
// go across whole whichever way the host copies them: by the kernel, in
// pieces where it copies short, and read and written where it does not copy
// between the two files (each way it says so) or has no such call.
TEST(WriteArchive, KeptEntriesAreCopiedWholeByTheKernelOrReadAndWritten) {
  const auto pixels = [](std::uint16_t v, std::size_t n) {
    return std::vector<std::uint16_t>(n, v);
  };
  const std::string head = tools::MakeEntry(3, 1, "a.bmp", pixels(1, 3));
  const std::string tail =
      tools::MakeEntry(4, 2, "c.bmp", pixels(3, 8)) + tools::MakeEntry(1, 1, "d.bmp", pixels(4, 1));
  const std::string archive = head + tools::MakeEntry(1, 1, "new.bmp", pixels(9, 1)) + tail;
  const std::string expected =
      head + tools::MakeEntry(2, 2, "new.bmp", std::vector<std::uint16_t>{1, 2, 3, 4}) + tail;
  const struct {
    const char* what;
    TFault fault;
  } cases[] = {
      {"copied by the kernel", {TSyscall::copyFileRange, 1 << 30, EIO}},
      {"a copy cut short goes on", {TSyscall::copyFileRange, 1, 0, true}},
      {"the second run's copy cut short", {TSyscall::copyFileRange, 2, 0, true}},
      {"two file systems", {TSyscall::copyFileRange, 1, EXDEV, false, true}},
      {"no such call", {TSyscall::copyFileRange, 1, ENOSYS, false, true}},
      {"not for this file system", {TSyscall::copyFileRange, 1, EOPNOTSUPP, false, true}},
      {"not for these files", {TSyscall::copyFileRange, 1, EINVAL, false, true}},
      // A sandbox's filter of system calls (seccomp) that does not know the
      // call refuses it with EPERM, where the reads and writes are allowed.
      {"refused by a filter of calls", {TSyscall::copyFileRange, 1, EPERM, false, true}},
      {"not offered after a short copy", {TSyscall::copyFileRange, 1, EXDEV, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    testing::WriteFile("image.dat", archive);
    testing::WriteFile("new.bmp", SmallBmp());
    TEntryReader old;
    const std::vector<TNewEntry> entries = ReplacingNewBmp(old);
    ASSERT_EQ(entries.size(), 4U);
    std::string why;
    {
      TFaultSeam seam(c.fault);
      ASSERT_TRUE(WriteArchive("image.dat", entries, &old, false, &old.Identity(), false, why))
          << why;
      // The kernel was asked, where a case makes a call of it fail or fall short.
      EXPECT_EQ(TFaultSeam::Fired(), c.fault.nth < 100);
    }
    EXPECT_EQ(testing::ReadFile("image.dat"), expected);
    EXPECT_EQ(testing::ListFolder("."), (std::vector<std::string>{"image.dat", "new.bmp"}));
  }
}

// An old archive cut short after it was read is no source of kept entries:
// the copy that finds its end first, by the kernel or by reads, fails the
// write, and what stands at the name is left as it is.
TEST(WriteArchive, AnOldArchiveCutShortMeanwhileFailsTheWrite) {
  const std::string archive =
      tools::MakeEntry(2, 2, "keep.bmp", std::vector<std::uint16_t>{5, 6, 7, 8}) +
      tools::MakeEntry(2, 2, "new.bmp", std::vector<std::uint16_t>{9, 9, 9, 9});
  for (const bool kernelCopy : {true, false}) {
    SCOPED_TRACE(kernelCopy ? "copied by the kernel" : "read and written");
    testing::TTempDir dir;
    dir.Enter();
    testing::WriteFile("image.dat", archive);
    testing::WriteFile("new.bmp", SmallBmp());
    TEntryReader old;
    const std::vector<TNewEntry> entries = ReplacingNewBmp(old);
    ASSERT_EQ(::truncate("image.dat", 6), 0);
    std::string failure;
    bool written = true;
    {
      TFaultSeam seam({TSyscall::copyFileRange, 1 << 30, EIO, false, false, !kernelCopy});
      written = WriteArchive("image.dat", entries, &old, false, &old.Identity(), false, failure);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(failure, "image.dat: it changed while it was read");
    EXPECT_EQ(testing::ReadFile("image.dat"), archive.substr(0, 6));
    EXPECT_EQ(testing::ListFolder("."), (std::vector<std::string>{"image.dat", "new.bmp"}));
  }
}

// An old archive rewritten in place after it was read (`cp` over it keeps
// the file) is no source of kept entries either: the kernel copies what is
// there when it runs, so the write checks, once every copy is done, that
// each kept entry's header reads as the scan read it, and fails rather than
// make an archive of two versions. Bytes added past the last entry change
// no kept entry, and the write goes on.
TEST(WriteArchive, AnOldArchiveRewrittenInPlaceMeanwhileFailsTheWrite) {
  const auto pixels = [](std::uint16_t v, std::size_t n) {
    return std::vector<std::uint16_t>(n, v);
  };
  const std::string keep = tools::MakeEntry(2, 3, "keep.bmp", pixels(5, 6));
  const std::string replaced = tools::MakeEntry(1, 1, "new.bmp", pixels(9, 1));
  const std::string last = tools::MakeEntry(1, 2, "last.bmp", pixels(4, 2));
  const std::string archive = keep + replaced + last;
  const std::string written =
      keep + tools::MakeEntry(2, 2, "new.bmp", std::vector<std::uint16_t>{1, 2, 3, 4}) + last;
  const struct {
    const char* what;
    std::string now;  // what stands in the file when it is written
    bool fails;
  } cases[] = {
      {"a kept entry's name", tools::MakeEntry(2, 3, "kept.bmp", pixels(5, 6)) + replaced + last,
       true},
      {"a kept entry's width and height",
       tools::MakeEntry(3, 2, "keep.bmp", pixels(5, 6)) + replaced + last, true},
      {"the last kept entry's name",
       keep + replaced + tools::MakeEntry(1, 2, "lost.bmp", pixels(4, 2)), true},
      {"another archive of the same size",
       tools::MakeEntry(1, 1, "a.bmp", pixels(1, 1)) +
           tools::MakeEntry(1, 1, "b.bmp", pixels(2, 1)) +
           std::string(archive.size() - 2 * tools::MakeEntry(1, 1, "a.bmp", pixels(1, 1)).size(),
                       '\0'),
       true},
      {"an entry added at the end", archive + tools::MakeEntry(1, 1, "more.bmp", pixels(3, 1)),
       false},
  };
  for (const auto& c : cases) {
    for (const bool kernelCopy : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (kernelCopy ? ", copied by the kernel" : ", read"));
      testing::TTempDir dir;
      dir.Enter();
      testing::WriteFile("image.dat", archive);
      testing::WriteFile("new.bmp", SmallBmp());
      TEntryReader old;
      const std::vector<TNewEntry> entries = ReplacingNewBmp(old);
      testing::WriteFile("image.dat", c.now);  // in place: the same file, other bytes
      std::string failure;
      bool done = false;
      {
        TFaultSeam seam({TSyscall::copyFileRange, 1 << 30, EIO, false, false, !kernelCopy});
        done = WriteArchive("image.dat", entries, &old, false, &old.Identity(), false, failure);
      }
      EXPECT_EQ(done, !c.fails) << failure;
      if (c.fails) {
        EXPECT_EQ(failure, "image.dat: it changed while it was read");
        EXPECT_EQ(testing::ReadFile("image.dat"), c.now);
      } else {
        EXPECT_EQ(testing::ReadFile("image.dat"), written);
      }
      EXPECT_EQ(testing::ListFolder("."), (std::vector<std::string>{"image.dat", "new.bmp"}));
    }
  }
}

// A new archive takes its name only if the name is still free: another
// program that created a file of that name meanwhile keeps it, and the run
// fails with nothing left beside it. With renameat2 and without (the second
// name and the first removed).
int gRenameNoReplaceError = 0;
int CreatingTheTargetFirst(int fromDir, const char* from, int toDir, const char* to) {
  testing::WriteFile("new.dat", "someone else's");
  if (gRenameNoReplaceError != 0) {
    errno = gRenameNoReplaceError;
    return -1;
  }
  return platform::RealSyscalls().renameNoReplace(fromDir, from, toDir, to);
}

TEST(WriteArchive, ANewArchiveNeverReplacesOneMadeMeanwhile) {
  for (const int error : {0, EINVAL}) {
    SCOPED_TRACE(error);
    testing::TTempDir dir;
    dir.Enter();
    testing::WriteFile("new.bmp", SmallBmp());
    const std::vector<TNewEntry> entries = {{"new.bmp", "new.bmp", "", "", {}, ""}};
    const platform::TSyscallsGuard restore;
    gRenameNoReplaceError = error;
    platform::Syscalls().renameNoReplace = CreatingTheTargetFirst;
    std::string failure;
    const bool written = WriteArchive("new.dat", entries, nullptr, false, nullptr, true, failure);
    EXPECT_FALSE(written);
    EXPECT_EQ(failure, std::string("new.dat: ") + kMadeMeanwhile);
    EXPECT_EQ(testing::ReadFile("new.dat"), "someone else's");
    EXPECT_EQ(testing::ListFolder("."), (std::vector<std::string>{"new.bmp", "new.dat"}));
  }
}

// The old archive's entries go only into the file they were read from: a
// file moved over its name since (another user's, whose owner and mode the
// new archive would take), or no file there at all, fails the write, and
// what stands there is left as it is.
TEST(WriteArchive, ReplacesOnlyTheFileItRead) {
  const struct {
    const char* what;
    bool another;  // another file moved over image.dat; else it is removed
  } cases[] = {
      {"another file moved over it", true},
      {"removed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempDir dir;
    dir.Enter();
    testing::WriteFile("image.dat",
                       tools::MakeEntry(1, 1, "new.bmp", std::vector<std::uint16_t>{7}));
    testing::WriteFile("new.bmp", SmallBmp());
    TEntryReader old;
    const std::vector<TNewEntry> entries = ReplacingNewBmp(old);
    std::vector<std::string> left = {"new.bmp"};
    if (c.another) {
      testing::WriteFile("theirs.dat", "theirs");
      ASSERT_EQ(std::rename("theirs.dat", "image.dat"), 0);
      left.insert(left.begin(), "image.dat");
    } else {
      ASSERT_EQ(std::remove("image.dat"), 0);
    }
    std::string failure;
    EXPECT_FALSE(WriteArchive("image.dat", entries, &old, false, &old.Identity(), false, failure));
    EXPECT_EQ(failure, "image.dat: the file read is no longer at this name; nothing changed");
    if (c.another) {
      EXPECT_EQ(testing::ReadFile("image.dat"), "theirs");
    }
    EXPECT_EQ(testing::ListFolder("."), left);
  }
}

// The sheet's own page goes only into the folder of the archive: a folder
// on the way swapped for a link to another folder after the name was
// looked at (by whoever may write the folder that holds it) leads the page
// into neither; the run is refused as for a name that led there from the
// start. The swap is made as the page's folder is opened.
bool gSwapped = false;
void SwapTheFolderAt(const char* path, int flags) {
  if (gSwapped || (flags & O_DIRECTORY) == 0 || std::string_view(path) != "d/") return;
  gSwapped = true;
  ASSERT_EQ(::unlink("d"), 0);
  ASSERT_EQ(::symlink("other", "d"), 0);
}
int SwappingOpen(const char* path, int flags, mode_t mode) {
  SwapTheFolderAt(path, flags);
  return platform::RealSyscalls().open(path, flags, mode);
}
int SwappingOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  if (dirFd == AT_FDCWD) SwapTheFolderAt(path, flags);
  return platform::RealSyscalls().openat(dirFd, path, flags, mode);
}

TEST(Sheet, ItsOwnPageNeverLandsInAFolderSwappedIn) {
  testing::TTempDir dir;
  dir.Enter();
  ASSERT_EQ(::mkdir("real", 0755), 0);
  ASSERT_EQ(::mkdir("other", 0755), 0);
  testing::WriteFile("real/x.dat", tools::MakeEntry(1, 1, "a.bmp", std::vector<std::uint16_t>{7}));
  ASSERT_EQ(::symlink("real", "d"), 0);
  int status = 0;
  {
    const platform::TSyscallsGuard restore;
    gSwapped = false;
    platform::Syscalls().open = SwappingOpen;
    platform::Syscalls().openat = SwappingOpenat;
    TArguments a;
    a.operands = {"d/x.dat"};
    status = Sheet(a);
  }
  EXPECT_TRUE(gSwapped) << "the page's folder was opened as the test expects";
  EXPECT_EQ(status, 2);
  EXPECT_EQ(testing::ListFolder("other"), std::vector<std::string>{});
  EXPECT_EQ(testing::ListFolder("real"), std::vector<std::string>{"x.dat"});
}

// Standard error's text while `run` runs.
std::string StandardErrorOf(const std::function<void()>& run) {
  std::fflush(stderr);
  const int kept = ::dup(2);
  const int file = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, 2);
  ::close(file);
  run();
  std::fflush(stderr);
  ::dup2(kept, 2);
  ::close(kept);
  std::string text = testing::ReadFile("stderr.txt");
  ::unlink("stderr.txt");
  return text;
}

// The walk runs ahead of the thumbnails, and may find no memory there (a
// read that raises stands for it) after a thumbnail of an earlier entry
// failed: the failure told is the thumbnail's, the first in entry order,
// as at one worker, where the walk never gets that far. The thumbnail's
// read is held until the walk has raised, so that the run meets both, the
// walk's first.
std::int64_t gFailReadAt = -1;
std::mutex gRaiseMutex;
std::condition_variable gRaiseDone;
bool gRaised = false;
std::int64_t gRaiseFrom = -1;
int gReadsPast = 0;
ssize_t PreadFailingAfterTheWalkRaises(int fd, void* buffer, size_t count, off_t offset) {
  if (offset == gFailReadAt) {
    std::unique_lock lock(gRaiseMutex);
    gRaiseDone.wait(lock, [] { return gRaised; });
    errno = EIO;
    return -1;
  }
  // The walk reads through a buffer larger than any entry's pixels; its
  // second pass, at the read that holds gRaiseFrom, finds no memory.
  if (offset <= gRaiseFrom && gRaiseFrom < offset + static_cast<off_t>(count) && count > 3200) {
    std::unique_lock lock(gRaiseMutex);
    if (++gReadsPast == 2) {
      gRaised = true;
      lock.unlock();
      gRaiseDone.notify_all();
      throw std::bad_alloc();
    }
  }
  return platform::RealSyscalls().pread(fd, buffer, count, offset);
}

TEST(Sheet, AThumbnailFailedBeforeTheWalkRaisesIsTheFailureTold) {
  testing::TTempDir dir;
  dir.Enter();
  std::string archive;
  std::vector<std::int64_t> pixelsAt;
  for (int k = 1; k <= 700; ++k) {
    const std::string name = "e" + std::to_string(k) + ".bmp";
    pixelsAt.push_back(static_cast<std::int64_t>(archive.size() + 4 + name.size() + 1));
    archive += tools::MakeEntry(40, 40, name, tools::PatternPixels(40, 40, k));
  }
  testing::WriteFile("x.dat", archive);
  int status = 0;
  bool raised = false;
  const std::string said = StandardErrorOf([&] {
    const platform::TSyscallsGuard restore;
    gFailReadAt = pixelsAt[0];
    gRaiseFrom = pixelsAt[600];
    gRaised = false;
    gReadsPast = 0;
    platform::Syscalls().pread = PreadFailingAfterTheWalkRaises;
    TArguments a;
    a.operands = {"x.dat"};
    a.output = "page.html";
    a.workers = 4;
    try {
      status = Sheet(a);
    } catch (const std::bad_alloc&) {
      raised = true;
    }
  });
  EXPECT_TRUE(gRaised);
  EXPECT_FALSE(raised);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(said, "imgpack: x.dat: entry 1: Input/output error\n");
  EXPECT_EQ(testing::ListFolder("."), std::vector<std::string>{"x.dat"});
}

// Every thread a sheet starts, the walk's among them, has the signals that
// end a run held: an interruption is taken on the first thread, whose
// handler removes what the run has made.
std::thread::id gFirstThread;
std::mutex gReadersMutex;
int gReadsOnOtherThreads = 0, gReadsTakingSignals = 0;
ssize_t PreadTellingItsThread(int fd, void* buffer, size_t count, off_t offset) {
  if (std::this_thread::get_id() != gFirstThread) {
    sigset_t held;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &held);
    const std::lock_guard lock(gReadersMutex);
    ++gReadsOnOtherThreads;
    if (sigismember(&held, SIGTERM) != 1 || sigismember(&held, SIGINT) != 1) ++gReadsTakingSignals;
  }
  return platform::RealSyscalls().pread(fd, buffer, count, offset);
}

TEST(Sheet, NoThreadItStartsTakesAnInterruption) {
  testing::TTempDir dir;
  dir.Enter();
  std::string archive;
  for (int k = 1; k <= 600; ++k) {
    archive +=
        tools::MakeEntry(40, 40, "e" + std::to_string(k) + ".bmp", tools::PatternPixels(40, 40, k));
  }
  testing::WriteFile("x.dat", archive);
  gFirstThread = std::this_thread::get_id();
  gReadsOnOtherThreads = gReadsTakingSignals = 0;
  int status = -1;
  {
    const platform::TSyscallsGuard restore;
    platform::Syscalls().pread = PreadTellingItsThread;
    TArguments a;
    a.operands = {"x.dat"};
    a.output = "page.html";
    a.workers = 4;
    status = Sheet(a);
  }
  EXPECT_EQ(status, 0);
  EXPECT_GT(gReadsOnOtherThreads, 0);
  EXPECT_EQ(gReadsTakingSignals, 0);
}

// The progress line: nothing in the first second, then at most ten draws a
// second, each over the one before, and taken away at the end; nothing at
// all where standard error is no terminal.
TEST(Progress, ShownAfterASecondAtMostTenTimesASecondAndErased) {
  using namespace std::chrono_literals;
  TProgress::TClock::time_point now{};
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    std::string seen;
    {
      TProgress progress(
          20, terminal, [&](std::string_view text) { seen += text; }, [&] { return now; });
      progress.Update(1, 1'000'000);  // at 0 s
      now += 999ms;
      progress.Update(2, 2'000'000);
      now += 2ms;
      progress.Update(10, 12'345'678);  // past a second: drawn
      now += 50ms;
      progress.Update(11, 13'000'000);  // too soon after
      now += 60ms;
      progress.Update(9, 900'000);  // drawn, over a longer line
    }
    EXPECT_EQ(seen, terminal ? "\rimgpack: 10 of 20 entries, 12.3 MB"
                               "\rimgpack: 9 of 20 entries, 0.9 MB  "
                               "\r                                \r"
                             : "");
  }
}

// Whether standard error is a terminal is asked once the run has lasted a
// second, once, and never by a run over sooner.
TEST(Progress, AsksWhetherToShowOnlyOnceASecondHasPassed) {
  using namespace std::chrono_literals;
  TProgress::TClock::time_point now{};
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    std::string seen;
    int asked = 0;
    {
      TProgress progress(
          20, TProgress::TAsk([&] {
            ++asked;
            return terminal;
          }),
          [&](std::string_view text) { seen += text; }, [&] { return now; });
      progress.Update(1, 1'000'000);
      now += 999ms;
      progress.Update(2, 2'000'000);
      EXPECT_EQ(asked, 0);
      now += 2ms;
      progress.Update(10, 12'345'678);
      now += 200ms;
      progress.Update(11, 13'000'000);
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(seen.empty(), !terminal);
  }
}

}  // namespace
}  // namespace imgunpack::pack
