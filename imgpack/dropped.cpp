// Archives dropped on imgpack's icon. Windows' Explorer starts the program
// with the full path of each file dropped on it and nothing more; each such
// archive is extracted, by extract itself, into a new folder beside it named
// after it, and where Explorer made the console for this run the window
// waits for Enter before it goes, so that what was done can be read.
#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry_reader.h"
#include "imgpack/commands.h"
#include "imgpack/listing.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

// The most folders tried beside one archive: "image (2)" up to this.
constexpr int kMostNumbered = 999;

// Whether `path` is a file that reads whole as an archive of at least one
// entry (an image, a text, an archive cut short, one that is there but
// cannot be opened are not: `why` says which), or no file at all.
enum class TDropped { kArchive, kNotArchive, kNoFile };
TDropped ReadsAsArchive(const std::string& path, std::string& why) {
  TEntryReader reader;
  platform::TIoError code;
  switch (reader.Open(path, code)) {
    case platform::TOpenResult::kOpened:
      break;
    case platform::TOpenResult::kAbsent:
      return TDropped::kNoFile;
    case platform::TOpenResult::kFailed:
      // There, though held by another program or failing to read: no word
      // typed.
      why = path + ": cannot be opened: " + platform::DescribeIoError(code);
      return TDropped::kNotArchive;
  }
  if (const char* form = ImageNotArchive(reader); form != nullptr) {
    why = path + ": a " + form + " image, not an archive";
    return TDropped::kNotArchive;
  }
  TEntries all;
  if (!ReadArchive(reader, path, all, why)) return TDropped::kNotArchive;
  if (all.cut) {
    why = path + ": not a whole archive (read as one, it is cut short: 'imgpack list' says where)";
  } else if (all.entries.empty()) {
    why = path + ": an archive of no entries";
  }
  return all.cut || all.entries.empty() ? TDropped::kNotArchive : TDropped::kArchive;
}

// Where the folder for the archive at the full path `archive` goes, and
// its name: beside it, the archive's name without its last extension
// ("image.dat" gives "image"), without the dots and spaces at its end that
// Windows would drop from a folder's name.
struct TFolderName {
  std::string beside;  // the archive's folder, its separator included
  std::string name;
};
TFolderName FolderFor(const std::string& archive) {
  const std::size_t slash = archive.find_last_of("\\/");
  TFolderName out;
  out.beside = slash == std::string::npos ? "" : archive.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? archive : archive.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  out.name = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  while (!out.name.empty() && (out.name.back() == '.' || out.name.back() == ' ')) {
    out.name.pop_back();
  }
  if (out.name.empty()) out.name = file;
  return out;
}

// The separator a folder is shown with: the one the path uses.
char SeparatorOf(const std::string& path) {
  return path.find('\\') != std::string::npos || path.find('/') == std::string::npos ? '\\' : '/';
}

// Makes the new folder for `archive`: the first of "image", "image (2)",
// "image (3)" ... that is not there. A name Windows keeps for a device
// ("nul", "COM1") is never made, though a \\?\ path would make it: no other
// program could open or remove that folder; its numbered names are plain.
// The device is the name up to its first dot, so there the number goes
// before that dot ("CON.x" gives "CON (2).x"). Its full path, with `note`
// saying why the first name was not taken; or empty with the failure said.
std::string MakeFolderFor(const std::string& archive, std::string& note) {
  const TFolderName folder = FolderFor(archive);
  const char separator = SeparatorOf(archive);
  const std::size_t at = platform::RefuseHostName(folder.name).empty()
                             ? folder.name.size()
                             : std::min(folder.name.find('.'), folder.name.size());
  const auto numbered = [&](int n) {
    std::string name = folder.name;
    if (n > 1) name.insert(at, " (" + std::to_string(n) + ")");
    return name;
  };
  for (int n = 1; n <= kMostNumbered; ++n) {
    const std::string name = numbered(n);
    const std::string path = folder.beside + name;
    if (const std::string refused = platform::RefuseHostName(name); !refused.empty()) {
      if (n == 1) {
        note = name + ": " + refused;
        continue;
      }
      Complain(path + ": cannot be made: " + refused);
      return "";
    }
    std::string why;
    switch (platform::MakeNewFolder(path, why)) {
      case platform::TNewFolder::kMade:
        return path;
      case platform::TNewFolder::kExists:
        if (n == 1) note = path + separator + " is there already";
        continue;
      case platform::TNewFolder::kFailed:
        Complain(path + ": cannot be made: " + why);
        return "";
    }
  }
  Complain(archive + ": every folder from " + numbered(1) + " to " + numbered(kMostNumbered) +
           " is there already");
  return "";
}

// Where the console was made for this run alone (Explorer started it) and
// standard input is its keyboard, says "Press Enter to close" and waits
// for a line typed there, or the input's end; then returns `status`. A
// program that made the console and gives the input through a pipe or a
// file is not waited for (the pipe may never end, nor hold a line), and
// none of its input is taken.
int KeepTheWindowOpen(int status) {
  if (!platform::ConsoleIsThisProcessAlone() || !platform::StandardInputIsTerminal()) return status;
  Out("Press Enter to close\n");
  // A byte at a time, up to the line's end (or the input's end, or a
  // failure: a window that cannot be read from is not waited on).
  std::array<std::byte, 1> byte{};
  for (;;) {
    std::size_t got = 0;
    if (platform::ReadStandardInput(byte, got) != 0 || got == 0) break;
    if (byte[0] == std::byte{'\n'}) break;
  }
  return status;
}

// Extracts `archive` into its new folder, entered (the working directory
// it is left in); the status.
int ExtractInNewFolder(const std::string& archive) {
  std::string note;
  const std::string folder = MakeFolderFor(archive, note);
  if (folder.empty()) return 1;
  // Entered here, not by its name again in extract: what is entered is
  // the folder just made, never one its name has come to lead to since.
  std::string why;
  switch (platform::EnterNewFolder(folder, why)) {
    case platform::TEntered::kEntered:
      break;
    case platform::TEntered::kElsewhere:
      Complain(folder +
               ": is no longer the folder made for the archive (renamed, or a link put in its "
               "place): nothing is extracted there");
      return 1;
    case platform::TEntered::kFailed:
      Complain(folder + ": " + why);
      return 1;
  }
  const char separator = SeparatorOf(folder);
  Out(archive + ": extracting into " + folder + separator +
      (note.empty() ? "" : " (" + note + ")") + "\n");
  // What `imgpack extract -v --mkdir -C FOLDER ARCHIVE` is given, the
  // folder entered already.
  TArguments a;
  a.verbose = true;
  a.mkdir = true;
  a.operands = {archive};
  return Extract(a);
}

// Whether `operand`, a full path as the desktop passes one ("Z:\..." or
// "\\..."), holds a '?' past a "\\?\" prefix: '?' is in no file's name on
// Windows, and stands where the name had a character that the code page
// the program is given its operands in lacks. A word typed ("?") is no
// such path.
bool HasCharacterTheCodePageLacks(const std::string& operand) {
  const bool drive =
      operand.size() > 2 && operand[1] == ':' && (operand[2] == '\\' || operand[2] == '/');
  if (!drive && !operand.starts_with("\\\\")) return false;
  const std::size_t from = operand.starts_with("\\\\?\\") || operand.starts_with("\\\\.\\") ? 4 : 0;
  return operand.find('?', from) != std::string::npos;
}

// Where the host's desktop passes dropped files as operands and each of
// `operands` reads whole as an archive, each extracted into its new folder
// and the status; else nothing made, nothing said: nullopt.
std::optional<int> ExtractDropped(const std::vector<std::string>& operands) {
  if (!platform::DroppedFilesComeAsOperands() || operands.empty()) return std::nullopt;
  // Every operand first: where one is no archive, nothing is made at all.
  // Full paths, since each extract makes its folder the working directory.
  // (Extract also confines the process to that folder where the host can;
  // no host that passes dropped files so can.)
  // A file that is there but no whole archive is said to be, each; an
  // operand that is no file is the usage error of a word typed.
  std::vector<std::string> archives, refused;
  for (const std::string& operand : operands) {
    std::string full = platform::FullPath(operand), why;
    if (full.empty()) return std::nullopt;
    if (HasCharacterTheCodePageLacks(operand)) {
      refused.push_back(full +
                        ": cannot be opened: its name has characters outside the code page of "
                        "this system's programs (each shown as ?)");
      continue;
    }
    switch (ReadsAsArchive(full, why)) {
      case TDropped::kNoFile:
        // No word typed either where the name may have lost a character.
        if (platform::OperandsKeepTheirNames()) return std::nullopt;
        break;
      case TDropped::kNotArchive:
        refused.push_back(why);
        break;
      case TDropped::kArchive:
        archives.push_back(std::move(full));
        break;
    }
  }
  // A name the code page has only as another character ('?' is said of
  // each file above) may spell another file that is there: none is taken.
  if (refused.empty() && !platform::OperandsKeepTheirNames()) {
    refused.push_back(
        "a name given has characters outside the code page of this system's programs, which "
        "would name another file: nothing extracted");
  }
  if (!refused.empty()) {
    for (const std::string& why : refused) Complain(why);
    Out("Nothing extracted: only archives dropped on imgpack are extracted.\n");
    return 1;
  }
  int status = 0;
  std::size_t done = 0;
  const auto extractEach = [&] {
    for (const std::string& archive : archives) {
      if (const int extracted = ExtractInNewFolder(archive); extracted != 0) {
        status = extracted;
      } else {
        ++done;
      }
    }
  };
  // Each folder is entered in turn; then the working directory is the one
  // the run began in again, so that no folder made is held (kept from being
  // renamed or removed) while the window waits. (A working directory that
  // cannot be entered again, gone, is no reason to extract nothing.)
  bool ran = false;
  std::string back;
  if (!platform::InWorkingDirectory(
          ".",
          [&] {
            ran = true;
            extractEach();
          },
          back)) {
    if (ran) {
      Complain("cannot return to the folder the run began in: " + back);
      status = 1;
    } else {
      extractEach();
    }
  }
  Out(archives.size() == 1
          ? std::string(done == 1 ? "Done.\n" : "Not every entry was extracted: see above.\n")
          : std::to_string(done) + " of " + std::to_string(archives.size()) +
                " archives extracted whole.\n");
  return status;
}

}  // namespace

int RunWithoutCommand(const std::vector<std::string>& operands,
                      const std::function<int()>& usageError) {
  if (const std::optional<int> dropped = ExtractDropped(operands)) {
    return KeepTheWindowOpen(*dropped);
  }
  return KeepTheWindowOpen(usageError());
}

}  // namespace imgunpack::pack
