#include "imgpack/output.h"

#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {

namespace {

// Standard output was closed when the run started, and the reason the first
// write to it failed.
bool gStandardOutputClosed = false;
std::string gOutFailure;
const char* gCommand = nullptr;

}  // namespace

void NoteCommand(const char* name) { gCommand = name; }

void NoteStandardOutputClosed(bool closed) { gStandardOutputClosed = closed; }

bool OutBytes(std::span<const std::byte> bytes) {
  if (!gOutFailure.empty()) return false;
  if (bytes.empty()) return true;
  if (gStandardOutputClosed) {
    gOutFailure = "it is closed";
    return false;
  }
  const platform::TIoError code = platform::WriteStandardOutput(bytes);
  // A reader that went away (`imgpack list | head -1`) ends the run quietly,
  // as it ends ls or tar: it has all it wanted.
  if (platform::MeansReaderGone(code)) platform::EndForReaderGone();
  if (code != 0) gOutFailure = platform::DescribeIoError(code);
  return code == 0;
}

void Out(std::string_view text) {
  (void)OutBytes(std::as_bytes(std::span(text.data(), text.size())));
}

void Err(std::string_view text) {
  platform::WriteStandardError(std::as_bytes(std::span(text.data(), text.size())));
}

int UsageError(const std::string& what) {
  const std::string help =
      gCommand != nullptr ? "imgpack " + std::string(gCommand) + " --help" : "imgpack --help";
  Err("imgpack: " + ShowControlCharacters(what) + (what.ends_with('?') ? " " : ". ") + "See '" +
      help + "'.\n");
  return 2;
}

void Complain(const std::string& what) { Err("imgpack: " + ShowControlCharacters(what) + "\n"); }

int Failure(const std::string& what) {
  Complain(what);
  return 1;
}

int Finished(int status) {
  const platform::TIoError code = platform::CloseStandardOutput();
  if (gOutFailure.empty() && code != 0) {
    gOutFailure = platform::DescribeIoError(code);
  }
  if (gOutFailure.empty()) return status;
  Err("imgpack: standard output: " + gOutFailure + "\n");
  return status == 0 ? 1 : status;
}

}  // namespace imgunpack::pack
