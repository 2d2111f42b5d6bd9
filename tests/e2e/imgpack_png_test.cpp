// imgpack create and replace from PNG files whose headers claim images far
// larger than the files hold, run under a memory limit: each is refused
// with the size rule or the data check that applies to it, never with the
// words for no memory, and nothing is written.
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"
#include "tests/support/png_cases.h"

namespace imgunpack::testing {
namespace {

using namespace png;
using tools::PatternEntry;

// The limit binds imgpack itself, not a sanitizer's runtime or an emulator.
bool MayLimitMemory(std::string& why) {
  for (const char* sanitizer : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (std::getenv(sanitizer) != nullptr) {
      why = "a sanitizer's runtime reserves more address space than the limit here";
      return false;
    }
  }
  if (const char* runner = std::getenv("IMGUNPACK_TEST_RUNNER"); runner && *runner) {
    why = "the limit would bind the emulator that runs imgpack, not imgpack";
    return false;
  }
  return true;
}

TEST(ImgpackPng, HeadersClaimingHugeImagesAreRefusedUnderAMemoryLimit) {
  std::string why;
  if (!MayLimitMemory(why)) GTEST_SKIP() << why;
  // 64 bytes of deflated zeros, the file padded past IEND.
  const std::string data = Deflate(std::string(1000, '\0')).substr(0, 64);
  const struct {
    const char* name;
    THeader header;
    std::size_t padding;
    const char* words;
  } cases[] = {
      {"46000 x 46000, 1 bit, interlaced, in 2 MB",
       {46000, 46000, 1, 0, 1},
       2 << 20,
       "the file is too small for the image it claims (46000 x 46000)"},
      {"65535 x 65535, 1 bit, interlaced, in 4 MB",
       {65535, 65535, 1, 0, 1},
       4 << 20,
       "a size of 65535 x 65535 is too large for the BMP file imgunpack would write of it"},
      {"2^31 - 1 wide, RGBA of 16 bits",
       {0x7FFFFFFF, 1, 16, 6, 0},
       0,
       "a size of 2147483647 x 1 is not supported (at most 65535 x 65535)"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"create", "replace"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      TTempDir dir;
      const std::string archive = PatternEntry(1, 1, "e.bmp", 7);
      WriteFile(dir / "image.dat", archive);
      // Known as a PNG by its signature, whatever its name.
      WriteFile(dir / "e.bmp", Png(c.header, "", data, std::string(c.padding, '\0')));
      TRunOptions options;
      options.cwd = dir.Path();
      options.args = {command, std::string(command) == "create" ? "new.dat" : "image.dat", "e.bmp"};
      options.inChild = [] {
        const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
        ::setrlimit(RLIMIT_AS, &limit);
      };
      const TRunResult r = RunImgpack(options);
      EXPECT_EQ(r.exitStatus, 1) << r.err;
      EXPECT_EQ(r.err.substr(r.err.rfind("imgpack: ")),
                std::string("imgpack: e.bmp: ") + c.words + "\n");
      EXPECT_FALSE(Exists(dir / "new.dat"));
      EXPECT_EQ(ReadFile(dir / "image.dat"), archive);
    }
  }
}

// An interlaced image is held whole while it is read, but only what its
// data makes of it takes memory: a header of 16000 x 16000 over 40 KB that
// is not deflate at all (enough for the data check) is refused by libpng
// at its first byte, the frame of 512 MB never touched.
TEST(ImgpackPng, AnInterlacedFrameTakesMemoryOnlyAsItsDataFillsIt) {
  TTempDir dir;
  WriteFile(dir / "e.png", Png({16000, 16000, 1, 0, 1}, "", std::string(40 << 10, '\xff')));
  TRunOptions options;
  options.cwd = dir.Path();
  options.args = {"create", "new.dat", "e.png"};
  const TRunResult r = RunImgpack(options);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(r.err, "imgpack: e.png: IDAT: invalid window size (libpng)\n");
  // A quarter of the frame: AddressSanitizer's shadow of it (an eighth) is
  // taken all the same; a frame taken whole is over 500 MB.
  EXPECT_LT(r.maxRssKib, 128 * 1024);
  EXPECT_FALSE(Exists(dir / "new.dat"));
}

}  // namespace
}  // namespace imgunpack::testing
