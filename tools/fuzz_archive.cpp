// libFuzzer target: the real scan and extraction on arbitrary archive bytes,
// inside a private temp folder that is emptied after every input.
//
//   fuzz_archive -dict=tools/fuzz/archive.dict CORPUS_DIR
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "archive/archive_index.h"
#include "archive/extract_bitmap.h"
#include "failure/failure.h"
#include "tools/fuzz_support.h"

namespace {

// Enough to reach every path; more would only slow the fuzzer down.
constexpr std::int64_t kMaxExtractions = 64;

void RemoveOutputs() {
  DIR* dir = ::opendir(".");
  if (dir == nullptr) std::abort();
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "image.dat") continue;
    if (::unlink(name.c_str()) != 0 && ::rmdir(name.c_str()) != 0) std::abort();
  }
  ::closedir(dir);
}

}  // namespace

// The folder is made under $TMPDIR (else /tmp) and left there: the run ends
// with an exit, not a return. Corpus folders and the artifact prefix given
// to the fuzzer must be absolute paths, since it works in this folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  imgunpack::fuzz::KeepTheFuzzersHandlers();
  std::string folder = imgunpack::fuzz::TempRoot() + "/imgunpack-fuzz-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr || ::chdir(folder.c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace imgunpack;
  std::FILE* archive = std::fopen("image.dat", "wb");
  if (archive == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, archive) != size) std::abort();
  std::fclose(archive);
  BitmapCount = 0;
  EntryOffsets.clear();
  try {
    ScanArchive();
    for (std::int64_t i = 1; i <= BitmapCount && i <= kMaxExtractions; ++i) ExtractBitmap(i);
  } catch (const Exception&) {
    // Every failure ends here, as it ends the run: that is the expected way out.
  } catch (const std::bad_alloc&) {
  }
  if (PendingIoError != 0) std::abort();  // a code nobody checked
  RemoveOutputs();
  return 0;
}
