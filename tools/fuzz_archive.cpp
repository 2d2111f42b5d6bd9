// libFuzzer target: the real scan and extraction on arbitrary archive bytes,
// inside a private temp folder that is emptied after every input; and
// imgpack's reading of the same bytes, which must find the entries, the
// offsets and the cut that the scan finds.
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
#include "archive/entry_reader.h"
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

// imgpack reads an archive as imgunpack's scan does: `scanned` says whether
// the scan got through, `scanCode` what it raised if not.
void CheckTheListingAgainstTheScan(bool scanned, int scanCode) {
  using namespace imgunpack;
  TEntryReader reader;
  platform::TIoError code;
  if (reader.Open("image.dat", code) != platform::TOpenResult::kOpened) std::abort();
  TEntries listed;
  if (ReadEntries(reader, 256, listed) != 0) std::abort();
  const bool cutInHeader = listed.cut && listed.cut->inHeader;
  // Only a cut in a header fails the scan, and with 100.
  if (scanned == cutInHeader || (!scanned && scanCode != 100)) std::abort();
  // The scan counts the entry it is cut in.
  const auto count = static_cast<std::int64_t>(listed.entries.size()) + (cutInHeader ? 1 : 0);
  if (count != BitmapCount) std::abort();
  for (std::size_t k = 0; k < listed.entries.size(); ++k) {
    if (listed.entries[k].offset != EntryOffsets[k + 1]) std::abort();
    if (listed.entries[k].sum != EntrySums[k + 1]) std::abort();
  }
  if (listed.cut) {
    if (listed.cut->entry != BitmapCount) std::abort();
    if (listed.cut->offset != EntryOffsets[static_cast<std::size_t>(BitmapCount)]) std::abort();
  }
  (void)reader.Close();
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
  bool scanned = false;
  try {
    ScanArchive();
    scanned = true;
  } catch (const EInOutError& failure) {
    CheckTheListingAgainstTheScan(false, failure.ErrorCode());
  }
  if (scanned) CheckTheListingAgainstTheScan(true, 0);
  try {
    if (scanned) {
      for (std::int64_t i = 1; i <= BitmapCount && i <= kMaxExtractions; ++i) ExtractBitmap(i);
    }
  } catch (const Exception&) {
    // Every failure ends here, as it ends the run: that is the expected way out.
  } catch (const std::bad_alloc&) {
  }
  if (PendingIoError != 0) std::abort();  // a code nobody checked
  RemoveOutputs();
  return 0;
}
