// The Windows backend's failures that wine cannot make on demand (no
// memory, a full disk, a call that fails), through its table of calls, and
// the calls that settle the process.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_index.h"
#include "archive/extract_bitmap.h"
#include "failure/failure.h"
#include "platform/platform.h"
#include "platform/windows_calls.h"
#include "tests/support/win32_fault_seam.h"
#include "tests/support/windows_work_folder.h"
#include "tools/archive_writer.h"

namespace imgunpack::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TWorkFolder;
using testing::WriteFile;
using TCallsGuard = TWin32CallsGuard;

// The failures that wine cannot make on demand (no memory, a full disk), each
// raised with its class and message by the whole extraction of one entry.
BOOL DiskFullAfterHalf(HANDLE file, const void* data, DWORD size, DWORD* put) {
  static bool first = true;
  if (first) {
    first = false;
    return RealWin32Calls().writeFile(file, data, size / 2, put);
  }
  first = true;
  ::SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

TEST(WindowsFaults, MemoryAndDiskFailuresRaiseTheirClasses) {
  const std::vector<std::uint16_t> pixels = tools::PatternPixels(3, 2);
  const std::string expectedMemory = DescribeOutOfMemory(true);
  const struct {
    const char* what;
    std::optional<testing::TWin32Fault> fault;  // through the seam
    std::function<void()> inject;               // or a fake of a call
    const char* className;
    std::string message;
    std::size_t written;  // bytes of a.bmp afterwards; npos: not created
  } cases[] = {
      {"pixel block", testing::TWin32Fault{testing::TWin32Call::malloc, 1, ERROR_NOT_ENOUGH_MEMORY},
       [] {}, "EOutOfMemory", "Out of memory", std::string::npos},
      // The host's words unchanged, line break and all.
      {"BMP buffer", testing::TWin32Fault{testing::TWin32Call::malloc, 2, ERROR_NOT_ENOUGH_MEMORY},
       [] {}, "EOutOfResources", expectedMemory, std::string::npos},
      {"disk fills midway", std::nullopt, [] { Win32Calls().writeFile = DiskFullAfterHalf; },
       "EWriteError", "Stream write error", (54 + 16) / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TWorkFolder work;
    WriteFile("image.dat", tools::MakeEntry(3, 2, "a.bmp", pixels));
    BitmapCount = 0;
    EntryOffsets.clear();
    ScanArchive();
    ASSERT_EQ(BitmapCount, 1);
    TCallsGuard guard;
    std::optional<testing::TWin32FaultSeam> seam;
    if (c.fault) seam.emplace(*c.fault);
    c.inject();
    try {
      ExtractBitmap(1);
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& failure) {
      EXPECT_STREQ(failure.ClassName(), c.className);
      EXPECT_EQ(failure.Message(), c.message);
    }
    if (seam) {
      EXPECT_TRUE(testing::TWin32FaultSeam::Fired());
    }
    seam.reset();
    Win32Calls() = RealWin32Calls();
    DropArchive();  // held since the scan; the folder goes with the test
    if (c.written == std::string::npos) {
      EXPECT_FALSE(fs::exists("a.bmp"));
    } else {
      EXPECT_EQ(ReadFile("a.bmp").size(), c.written) << "closed, with what was written";
    }
  }
  EXPECT_TRUE(expectedMemory.ends_with("\r\n")) << expectedMemory;
}

}  // namespace
}  // namespace imgunpack::platform

namespace imgunpack::platform {
namespace {

// Each call that replacing an existing file makes, failing in turn at each
// of its uses: the file is then its old self or wholly the new one, and no
// new file is left beside it.
TEST(WindowsFaults, EveryCallOfAReplacementFailingInTurn) {
  using testing::TWin32Call;
  for (const TWin32Call call :
       {TWin32Call::createFile, TWin32Call::openRelative, TWin32Call::getFileInformation,
        TWin32Call::setFileInformation, TWin32Call::writeFile, TWin32Call::flushFileBuffers,
        TWin32Call::closeHandle, TWin32Call::renameRelative, TWin32Call::getFullPathName}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::to_string(static_cast<int>(call)) + " #" + std::to_string(nth));
      ASSERT_LT(nth, 40) << "a fault that keeps firing";
      TWorkFolder work;
      fs::create_directory("sub");
      WriteFile("sub/old.bmp", "old contents");
      bool fired = false;
      {
        testing::TWin32FaultSeam seam({call, nth, ERROR_WRITE_FAULT});
        TOutputFile file;
        std::string why;
        if (CreateOutput("sub/old.bmp", nullptr, file, why)) {
          const std::string data = "new contents, longer than the old";
          std::size_t put = 0;
          if (WriteAll(file.File(), std::as_bytes(std::span(data)), put) == 0) {
            (void)FinishOutput(file, why);
          }
        }
        fired = testing::TWin32FaultSeam::Fired();
      }
      const std::string now = ReadFile("sub/old.bmp");
      EXPECT_TRUE(now == "old contents" || now == "new contents, longer than the old") << now;
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator("sub")) {
        names.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{"old.bmp"});
      if (!fired) break;
    }
  }
}

// Windows copies no range between open files itself: a range goes by reads
// and writes, every byte once, and a read or a write that fails fails the
// copy with its error, counted up to it.
TEST(WindowsFaults, ARangeIsCopiedByReadsAndWrites) {
  using testing::TWin32Call;
  const struct {
    const char* what;
    TWin32Call call;
    int nth;  // 0: nothing fails
    std::uint64_t copied;
  } cases[] = {
      {"whole", TWin32Call::writeFile, 0, 6},
      {"the first read", TWin32Call::readFile, 1, 0},
      {"the second read", TWin32Call::readFile, 2, 3},
      {"the second write", TWin32Call::writeFile, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TWorkFolder work;
    WriteFile("from.bin", "0123456789");
    TOpenedFile from = OpenForReading("from.bin");
    ASSERT_EQ(from.result, TOpenResult::kOpened);
    TOutputFile to;
    std::string why;
    ASSERT_TRUE(CreateOutput("to.bin", nullptr, to, why)) << why;
    std::string buffer(3, '\0');
    std::uint64_t copied = 0;
    TIoError code;
    {
      testing::TWin32FaultSeam seam({c.call, c.nth == 0 ? 1 << 30 : c.nth, ERROR_WRITE_FAULT});
      code =
          CopyRange(from.file, 2, 6, to.File(), std::as_writable_bytes(std::span(buffer)), copied);
    }
    EXPECT_EQ(code.code, c.nth == 0 ? 0 : IoCodeFromWin32(ERROR_WRITE_FAULT));
    EXPECT_EQ(copied, c.copied);
    ASSERT_EQ(FinishOutput(to, why), TFinishResult::kDone) << why;
    EXPECT_EQ(ReadFile("to.bin"), std::string("234567").substr(0, c.copied));
  }
}

// The calls that settle the process (its standard streams, its own name,
// the full path of a name) go through the table like every other.
TEST(WindowsBackend, ProcessCallsGoThroughTheTable) {
  TCallsGuard guard;
  Win32Calls().getStdHandle = [](DWORD) -> HANDLE { return nullptr; };
  Win32Calls().getModuleFileName = [](wchar_t*, DWORD) -> DWORD {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  };
  Win32Calls().getFullPathName = [](const wchar_t*, DWORD, wchar_t*) -> DWORD {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  };
  EXPECT_TRUE(PrepareStandardStreams());  // standard output missing
  EXPECT_FALSE(StandardOutputIsTerminal());
  const std::string line = "x";
  EXPECT_EQ(WriteStandardOutput(std::as_bytes(std::span(line))), 105);
  EXPECT_EQ(ExecutableName(), "imgunpack.exe");  // the name it has when it cannot tell
  EXPECT_EQ(FullPath("a.bmp"), "");
}

}  // namespace
}  // namespace imgunpack::platform
