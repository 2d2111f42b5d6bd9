// imgpack: what an image archive holds, and archives made from BMP files.
//
//   imgpack list [--json | --folders [--null]] [ARCHIVE]
//   imgpack create [-C DIR] [--like OLD] [--force] [-T FILE [--null]] ARCHIVE [NAME...]
//   imgpack replace [-C DIR] [--force] [-T FILE [--null]] ARCHIVE [NAME...]
//   imgpack --help | --version
//
// Options and operands may come in any order, as in the usage lines (and as
// GNU's getopt permutes them); "--" ends the options, so a name that starts
// with "-" is given after it. A short option's value may be attached (-CDIR)
// or follow (-C DIR), a long option's likewise (--like=OLD, --like OLD). Exit status 0 when it did
// what was asked, 1 on a failure (one line on standard error naming the file and the reason), 2 on
// a usage error.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_format.h"
#include "bmp/output_name.h"
#include "imgpack/archive_reader.h"
#include "imgpack/pack.h"
#include "platform/name_parts.h"
#include "platform/platform.h"
#include "platform/windows_names.h"

namespace imgunpack::pack {
namespace {

constexpr const char* kUsage =
    "usage: imgpack list [--json | --folders [--null]] [ARCHIVE]\n"
    "       imgpack create [-C DIR] [--like OLD] [--force] [-T FILE [--null]] ARCHIVE [NAME...]\n"
    "       imgpack replace [-C DIR] [--force] [-T FILE [--null]] ARCHIVE [NAME...]\n"
    "       imgpack --help | --version\n";

constexpr const char* kHelp =
    "Lists what an image archive holds, and makes archives from BMP files.\n"
    "\n"
    "  list      one line per entry: number, offset, size, pixel bytes, name,\n"
    "            what imgunpack would do with it here, and whether Windows\n"
    "            would refuse the name; then the count, the folders needed\n"
    "            and where the archive is cut, if it is (ARCHIVE: image.dat)\n"
    "  create    a new ARCHIVE of the BMP files NAME... (stored under NAME)\n"
    "  replace   ARCHIVE with the entries of each NAME replaced from its file\n"
    "\n"
    "  --json      list: the same facts as JSON\n"
    "  --folders   list: only the folders imgunpack needs, one a line\n"
    "  -C DIR      read the BMP files from DIR\n"
    "  --like OLD  create: the names and their order from the archive OLD\n"
    "  -T FILE, --files-from=FILE  more names, one a line (- for standard input)\n"
    "  --null      names in FILE, and folders listed, end in a 0 byte\n"
    "  --force     replace what imgpack would refuse to: a file that is not an\n"
    "              archive, an archive with other names or marked read-only\n"
    "\n"
    "A file is read from where imgunpack would write its name. The archive is\n"
    "written to a new file beside it and takes its place only when whole; one\n"
    "update of an archive at a time, a second one waits.\n";

// Standard output was closed when the run started, and the reason the first
// write to it failed: a listing that did not reach its reader is a failure.
bool gStandardOutputClosed = false;
std::string gOutFailure;

constexpr const char* kEmptyName = "An empty name names no file";

void Out(std::string_view text) {
  if (!gOutFailure.empty() || text.empty()) return;
  if (gStandardOutputClosed) {
    gOutFailure = "it is closed";
    return;
  }
  const platform::TIoCode code =
      platform::WriteStandardOutput(std::as_bytes(std::span(text.data(), text.size())));
  if (code != 0) gOutFailure = TrimmedDescription(platform::DescribeIoCode(code));
}
void Err(std::string_view text) {
  platform::WriteStandardError(std::as_bytes(std::span(text.data(), text.size())));
}

int UsageError(const std::string& what) {
  Err("imgpack: " + what + "\n" + kUsage);
  return 2;
}

int Failure(const std::string& what) {
  // The host's words may end in a line break or a full stop.
  Err("imgpack: " + ShowControlCharacters(TrimmedDescription(what)) + "\n");
  return 1;
}

// The command line after the command: options first, then operands.
struct TArguments {
  bool json = false, folders = false, null = false, force = false;
  std::optional<std::string> directory, like, filesFrom;
  std::vector<std::string> operands;
};

// Parses `args` for the options `allowed` (long names: "json", "folders",
// "null", "force" take no value; "C", "like", "files-from" take one; -T is
// --files-from). An empty optional is a usage error, already reported.
std::optional<TArguments> Parse(const std::vector<std::string>& args,
                                const std::set<std::string>& allowed) {
  static const std::set<std::string> kFlags = {"json", "folders", "null", "force"};
  TArguments parsed;
  std::size_t k = 0;
  for (; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (arg == "--") {
      ++k;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {  // an operand; options may follow it
      parsed.operands.push_back(arg);
      continue;
    }
    std::string option, value;
    bool hasValue = false;
    if (arg.starts_with("--")) {
      option = arg.substr(2);
      if (const auto equals = option.find('='); equals != std::string::npos) {
        value = option.substr(equals + 1);
        option.resize(equals);
        hasValue = true;
      }
    } else {
      option = arg.substr(1, 1);
      if (option == "T") option = "files-from";
      if (arg.size() > 2) {
        value = arg.substr(2);
        hasValue = true;
      }
    }
    if (!allowed.contains(option)) {
      UsageError("unknown option '" + arg + "'");
      return std::nullopt;
    }
    if (kFlags.contains(option)) {
      if (hasValue) {
        UsageError("--" + option + " takes no value");
        return std::nullopt;
      }
      (option == "json"      ? parsed.json
       : option == "folders" ? parsed.folders
       : option == "null"    ? parsed.null
                             : parsed.force) = true;
      continue;
    }
    if (!hasValue) {
      if (k + 1 == args.size()) {
        UsageError("option '" + arg + "' needs a value");
        return std::nullopt;
      }
      value = args[++k];
    }
    (option == "C" ? parsed.directory : option == "like" ? parsed.like : parsed.filesFrom) = value;
  }
  parsed.operands.insert(parsed.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(k),
                         args.end());
  return parsed;
}

// The names of -T FILE (standard input for "-"): one a line, or each ended by
// a 0 byte with --null; empty ones are passed over, as tar does. False
// (reported) when the file cannot be read.
bool NamesFrom(const TArguments& a, std::vector<std::string>& names, int& status) {
  if (!a.filesFrom) return true;
  std::ifstream file;
  std::istream* in = &std::cin;
  if (*a.filesFrom != "-") {
    file.open(*a.filesFrom, std::ios::binary);
    if (!file) {
      status = Failure(*a.filesFrom + ": cannot be read");
      return false;
    }
    in = &file;
  }
  const char end = a.null ? '\0' : '\n';
  for (std::string name; std::getline(*in, name, end);) {
    if (!a.null && name.ends_with('\r')) name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (in->bad()) {
    status = Failure(*a.filesFrom + ": cannot be read");
    return false;
  }
  return true;
}

// ---- list ------------------------------------------------------------------

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The text as valid UTF-8: each byte that is not part of a valid sequence
// becomes U+FFFD (the exact bytes are in name_hex).
std::string ValidUtf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length =
        static_cast<unsigned char>(text[i]) < 0x80 ? 1 : Utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

struct TVerdict {
  std::string outcome;  // new, replaces, refused, replaced by #k (imgunpack); ok, refused (Windows)
  std::string reason;
  bool needsFolder = false;  // refused only for a folder that is missing here
};

// The name as imgunpack reads it: '\\' separates folders as '/' does.
std::string Slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// What imgunpack would do with the entry here, as this user: the name rules,
// the size a BMP can state, what stands under the name, and whether this
// user may write it or add a file to its folder.
TVerdict HereVerdict(const TEntryInfo& entry, const platform::TFileIdentity* archive) {
  const std::string& name = entry.name;
  if (name.empty()) return {"refused", kEmptyName};
  if (std::string refusal = RefuseOutputName(name); !refusal.empty()) return {"refused", refusal};
  const std::int64_t stride = ((std::int64_t{entry.width} * 16 + 31) / 32) * 4;
  if (entry.width != 0 && entry.height != 0 && 54 + stride * entry.height > 0xFFFFFFFF) {
    return {"refused", "File too large"};
  }
  std::string why;
  const std::string path = Slashed(name);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  switch (platform::ProbeOutput(name, archive, why)) {
    case platform::TOutputState::kNew:
      if (!platform::MayWrite(folder)) {
        return {"refused", TrimmedDescription(platform::DescribeIoCode(platform::kIoAccessDenied))};
      }
      return {"new", ""};
    case platform::TOutputState::kReplaces:
      if (!platform::MayWrite(path)) {
        return {"refused", TrimmedDescription(platform::DescribeIoCode(platform::kIoAccessDenied))};
      }
      if (!platform::MayWrite(folder)) {
        return {"replaces", "in place, not whole: the folder takes no new file"};
      }
      return {"replaces", ""};
    case platform::TOutputState::kNeedsFolder:
      return {"refused", "its folder is missing here (" + TrimmedDescription(why) + ")", true};
    case platform::TOutputState::kRefused:
      break;
  }
  return {"refused", TrimmedDescription(why)};
}

TVerdict WindowsVerdict(const std::string& name) {
  if (name.empty()) return {"refused", kEmptyName};
  if (std::string refusal = RefuseOutputName(name); !refusal.empty()) return {"refused", refusal};
  // The name's bytes as text of code page 1252, which the rules read alike
  // for every character they look at.
  std::u16string wide;
  for (unsigned char c : name) wide.push_back(c);
  if (std::string refusal = platform::RefuseWindowsName(wide); !refusal.empty()) {
    return {"refused", refusal};
  }
  return {"ok", ""};
}

std::string Shown(const TVerdict& v) {
  return v.reason.empty() ? v.outcome : v.outcome + ": " + v.reason;
}

// A name as the listing shows it: control characters as \xHH, and a marker
// where only the first bytes of a name too long for any rule were kept.
std::string ShownName(const TEntryInfo& entry) {
  return ShowControlCharacters(entry.name) + (entry.nameCut ? "[...]" : "");
}

int List(const TArguments& a) {
  if (a.directory || a.like || a.filesFrom || a.force) {
    return UsageError("list takes no -C, --like, -T or --force");
  }
  if (a.json && a.folders) return UsageError("list takes --json or --folders, not both");
  if (a.null && !a.folders) return UsageError("--null goes with --folders (or -T)");
  if (a.operands.size() > 1) return UsageError("list takes one archive");
  const std::string path = a.operands.empty() ? std::string(kArchiveName) : a.operands[0];
  TArchiveReader reader;
  std::string why;
  if (!reader.Open(path, why)) return Failure(path + ": " + why);
  // imgunpack reads image.dat here: an entry of that name would be refused
  // if this is the file it reads.
  const platform::TOpenedFile unpacked = platform::OpenForReading(kArchiveName);
  const platform::TFileIdentity* archive =
      unpacked.result == platform::TOpenResult::kOpened ? &unpacked.identity : nullptr;

  // A first pass over the headers: which entry writes each name last, so an
  // entry whose file a later one overwrites is shown as such.
  std::unordered_map<std::string, std::int64_t> lastWith;
  {
    TEntryInfo entry;
    bool cutInHeader = false;
    std::int64_t number = 0;
    TArchiveReader::TNext next;
    while ((next = reader.Next(entry, cutInHeader, why)) == TArchiveReader::TNext::kEntry ||
           (next == TArchiveReader::TNext::kCut && !cutInHeader)) {
      lastWith[Slashed(entry.name)] = ++number;
      if (next == TArchiveReader::TNext::kCut) break;
    }
    if (next == TArchiveReader::TNext::kFailed) return Failure(path + ": " + why);
    reader.Rewind();
  }

  std::string text =
      a.json ? "{\"archive\": " + JsonString(ValidUtf8(path)) + ", \"entries\": [" : "";
  if (!a.json && !a.folders) text = "#\toffset\tsize\tpixel bytes\tname\timgunpack here\tWindows\n";
  std::int64_t count = 0, total = 0;
  std::set<std::string> folders;
  TEntryInfo entry;
  bool cutInHeader = false;
  TArchiveReader::TNext next;
  std::string cut, cutMessage;
  while ((next = reader.Next(entry, cutInHeader, why)) == TArchiveReader::TNext::kEntry ||
         next == TArchiveReader::TNext::kCut) {
    const bool cutHere = next == TArchiveReader::TNext::kCut;
    if (cutHere) {
      const std::string number = std::to_string(count + 1);
      const std::string at = std::to_string(entry.offset);
      cutMessage = path + ": the archive ends inside entry " + number + " (at offset " + at +
                   "), in its " + (cutInHeader ? "header or name" : "pixels");
      if (a.json) {
        cut = "{\"entry\": " + number + ", \"offset\": " + at + ", \"in\": \"" +
              (cutInHeader ? "header" : "pixels") + "\"}";
      } else {
        cut = "cut: the archive ends inside entry " + number + " (at offset " + at + "), in its " +
              (cutInHeader ? "header or name: imgunpack stops before it writes anything"
                           : "pixels: imgunpack writes the entries before it, then stops") +
              "\n";
      }
      // A cut in the header leaves nothing to list; one in the pixels is
      // counted, as imgunpack counts it, and listed with its header.
      if (cutInHeader) break;
    }
    ++count;
    total += entry.pixelBytes;
    TVerdict here = cutHere ? TVerdict{"refused", "the archive ends inside its pixels"}
                            : HereVerdict(entry, archive);
    if (const std::int64_t last = lastWith[Slashed(entry.name)];
        last != count && here.outcome != "refused") {
      here = {"replaced by #" + std::to_string(last), ""};
    }
    const TVerdict windows = WindowsVerdict(entry.name);
    // The folders that names imgunpack would write need, so that they can
    // be made first.
    if (here.outcome != "refused" || here.needsFolder) {
      const std::string slashed = Slashed(entry.name);
      if (const auto slash = slashed.rfind('/'); slash != std::string::npos && slash > 0) {
        folders.insert(slashed.substr(0, slash));
      }
    }
    if (a.folders) {
      // Nothing per entry: the folders come at the end.
    } else if (a.json) {
      const auto verdict = [](const TVerdict& v) {
        return "{\"outcome\": \"" + v.outcome + "\"" +
               (v.reason.empty() ? "" : ", \"reason\": " + JsonString(ValidUtf8(v.reason))) + "}";
      };
      text += std::string(count > 1 ? ", " : "") + "{\"number\": " + std::to_string(count) +
              ", \"offset\": " + std::to_string(entry.offset) +
              ", \"width\": " + std::to_string(entry.width) +
              ", \"height\": " + std::to_string(entry.height) +
              ", \"pixel_bytes\": " + std::to_string(entry.pixelBytes) +
              ", \"name\": " + JsonString(ValidUtf8(entry.name)) + ", \"name_hex\": \"" +
              Hex(entry.name) + "\"" + (entry.nameCut ? ", \"name_cut\": true" : "") +
              (cutHere ? ", \"cut\": true" : "") + ", \"imgunpack\": " + verdict(here) +
              ", \"windows\": " + verdict(windows) + "}";
    } else {
      text += std::to_string(count) + "\t" + std::to_string(entry.offset) + "\t" +
              std::to_string(entry.width) + "x" + std::to_string(entry.height) + "\t" +
              std::to_string(entry.pixelBytes) + "\t" + ShownName(entry) + "\t" +
              ShowControlCharacters(Shown(here)) + "\t" + Shown(windows) + "\n";
    }
    if (text.size() > (1 << 16)) {
      Out(text);
      text.clear();
    }
    if (cutHere) break;
  }
  if (next == TArchiveReader::TNext::kFailed) {
    Out(text);
    return Failure(path + ": " + why);
  }
  if (a.folders) {
    // Exact bytes, for `xargs -0 mkdir -p --` and the like.
    for (const std::string& f : folders) text += f + (a.null ? '\0' : '\n');
  } else if (a.json) {
    text += "], \"count\": " + std::to_string(count) +
            ", \"pixel_bytes\": " + std::to_string(total) + ", \"folders\": [";
    bool first = true;
    for (const std::string& f : folders) {
      text += (first ? "" : ", ") + JsonString(ValidUtf8(f));
      first = false;
    }
    text += "], \"folders_hex\": [";
    first = true;
    for (const std::string& f : folders) {
      text += std::string(first ? "" : ", ") + "\"" + Hex(f) + "\"";
      first = false;
    }
    text += "], \"cut\": " + (cut.empty() ? std::string("null") : cut) + "}\n";
  } else {
    text += "entries: " + std::to_string(count) + "\npixel bytes: " + std::to_string(total) +
            "\nfolders needed:";
    if (folders.empty()) text += " none";
    for (const std::string& f : folders) text += " " + ShowControlCharacters(f);
    text += "\n" + cut;
  }
  Out(text);
  // A cut archive is listed whole and then fails, as tar -t fails on one.
  if (!cutMessage.empty()) return Failure(cutMessage);
  return 0;
}

// ---- create and replace -------------------------------------------------------

// Where a stored name's file lies: beneath DIR (or here), as imgunpack would
// write the name, '\' separating folders too.
std::string SourcePath(const TArguments& a, const std::string& name) {
  std::string path = Slashed(name);
  if (a.directory && !a.directory->empty()) path = *a.directory + "/" + path;
  return path;
}

// The entries of an archive, whole; false (reported) when it cannot be read
// or is cut.
bool ReadAll(TArchiveReader& reader, const std::string& path, std::vector<TEntryInfo>& out,
             int& status) {
  std::string why;
  if (!reader.Open(path, why)) {
    status = Failure(path + ": " + why);
    return false;
  }
  TEntryInfo entry;
  bool cutInHeader = false;
  for (;;) {
    switch (reader.Next(entry, cutInHeader, why)) {
      case TArchiveReader::TNext::kEntry:
        out.push_back(entry);
        continue;
      case TArchiveReader::TNext::kEnd:
        return true;
      case TArchiveReader::TNext::kCut:
        status =
            Failure(path + ": the archive ends inside entry " + std::to_string(out.size() + 1) +
                    " (at offset " + std::to_string(entry.offset) + ")");
        return false;
      case TArchiveReader::TNext::kFailed:
        status = Failure(path + ": " + why);
        return false;
    }
  }
}

// What imgpack says of a name the shared rules refuse, naming the rule: an
// empty name, and a ".." component (which the rules word as leading out).
std::string RefuseName(const std::string& name) {
  if (name.empty()) return kEmptyName;
  std::string refusal = RefuseOutputName(name);
  bool dotDot = false;
  platform::ForEachNameComponent(std::string_view(name),
                                 [&](std::string_view part) { dotDot = dotDot || part == ".."; });
  if (dotDot && !refusal.empty()) refusal = "Names may not have a .. component";
  return refusal;
}

// A name imgunpack would refuse here is refused as it would refuse it.
bool CheckName(const std::string& name, int& status) {
  std::string refusal = RefuseName(name);
  if (refusal.empty()) refusal = platform::RefuseHostName(name);
  if (!refusal.empty()) {
    status = Failure(name + ": " + refusal);
    return false;
  }
  return true;
}

void SayWaiting(std::string_view path) {
  Err("imgpack: waiting for another imgpack to finish with " + std::string(path) + "\n");
}

// Takes the hold on updating `target` and removes what earlier runs that
// were killed left beside it. False (reported) when the hold cannot be had.
bool HoldForUpdate(const std::string& target, platform::TUpdateLock& lock, int& status) {
  std::string why;
  if (!platform::LockForUpdate(target, lock, SayWaiting, why)) {
    status = Failure(target + ": " + why);
    return false;
  }
  platform::RemoveLeftoversBeside(target, kTemporaryPrefix);
  return true;
}

int Create(const TArguments& a) {
  if (a.json || a.folders) return UsageError("create takes no --json or --folders");
  if (a.operands.empty()) return UsageError("create needs an archive");
  // Through a link to the file it names, which is replaced; the link stays.
  const std::string target = platform::FollowLinks(a.operands[0]);
  int status = 0;
  platform::TUpdateLock lock;
  if (!HoldForUpdate(target, lock, status)) return status;
  // A file that is there already is overwritten only if it reads as a whole
  // archive (an empty file is one), unless the user says so.
  std::optional<platform::TFileIdentity> existing;
  std::string why;
  if (TArchiveReader old; old.Open(target, why)) {
    existing = old.Identity();
    TEntryInfo entry;
    bool cutInHeader = false;
    TArchiveReader::TNext next;
    while ((next = old.Next(entry, cutInHeader, why)) == TArchiveReader::TNext::kEntry) {
    }
    if (next != TArchiveReader::TNext::kEnd && !a.force) {
      return Failure(target +
                     ": not an image archive, and create would overwrite it; nothing changed "
                     "(--force overwrites it)");
    }
  }
  std::vector<TNewEntry> entries;
  if (a.like) {
    TArchiveReader like;
    std::vector<TEntryInfo> liked;
    if (!ReadAll(like, *a.like, liked, status)) return status;
    // The old entry comes along, so a 0-byte file of an empty image keeps
    // that image's width and height.
    for (const TEntryInfo& e : liked)
      entries.push_back({e.name, SourcePath(a, e.name), a.directory.value_or(""), e});
  }
  std::vector<std::string> names(a.operands.begin() + 1, a.operands.end());
  if (!NamesFrom(a, names, status)) return status;
  for (const std::string& name : names)
    entries.push_back({name, SourcePath(a, name), a.directory.value_or(""), {}});
  for (const TNewEntry& e : entries) {
    if (!CheckName(e.name, status)) return status;
  }
  std::string failure;
  const platform::TFileIdentity* mustNotBe = existing ? &*existing : nullptr;
  if (!WriteArchive(target, entries, nullptr, a.force, mustNotBe, failure)) return Failure(failure);
  return 0;
}

// What a name given to replace probably means, when no entry has it exactly:
// the name without a leading "./", or with the other separator.
std::string Suggestion(const std::string& name,
                       const std::unordered_map<std::string, std::vector<std::size_t>>& byName) {
  std::vector<std::string> tries;
  std::string bare = name;
  while (bare.starts_with("./") || bare.starts_with(".\\")) bare.erase(0, 2);
  tries.push_back(bare);
  for (const char from : {'/', '\\'}) {
    std::string other = bare;
    std::replace(other.begin(), other.end(), from, from == '/' ? '\\' : '/');
    tries.push_back(other);
  }
  for (const std::string& t : tries) {
    if (t != name && byName.contains(t))
      return " (did you mean '" + ShowControlCharacters(t) + "'?)";
  }
  return "";
}

int Replace(const TArguments& a) {
  if (a.json || a.like || a.folders)
    return UsageError("replace takes no --json, --like or --folders");
  if (a.operands.empty()) return UsageError("replace needs an archive and a name");
  std::vector<std::string> names(a.operands.begin() + 1, a.operands.end());
  int status = 0;
  if (!NamesFrom(a, names, status)) return status;
  if (names.empty()) return UsageError("replace needs an archive and a name");
  const std::string target = platform::FollowLinks(a.operands[0]);
  platform::TUpdateLock lock;
  if (!HoldForUpdate(target, lock, status)) return status;
  TArchiveReader old;
  std::vector<TEntryInfo> existing;
  if (!ReadAll(old, target, existing, status)) return status;
  std::unordered_map<std::string, std::vector<std::size_t>> byName;
  for (std::size_t k = 0; k < existing.size(); ++k) byName[existing[k].name].push_back(k);
  std::unordered_map<std::string, std::string> replaced;  // name -> its file
  for (const std::string& name : names) {
    if (!CheckName(name, status)) return status;
    const auto found = byName.find(name);
    if (found == byName.end()) {
      return Failure(name + ": no entry of this name in " + target + Suggestion(name, byName));
    }
    if (found->second.size() > 1 && !replaced.contains(name)) {
      std::string numbers;
      for (const std::size_t k : found->second) {
        numbers += (numbers.empty() ? "#" : ", #") + std::to_string(k + 1);
      }
      Err("imgpack: " + ShowControlCharacters(name) + ": entries " + numbers +
          " have this name; each is replaced\n");
    }
    replaced[name] = SourcePath(a, name);
  }
  std::vector<TNewEntry> entries;
  for (const TEntryInfo& e : existing) {
    const auto file = replaced.find(e.name);
    entries.push_back(
        {e.name, file == replaced.end() ? "" : file->second, a.directory.value_or(""), e});
  }
  std::string failure;
  if (!WriteArchive(target, entries, &old, a.force, &old.Identity(), failure)) {
    return Failure(failure);
  }
  return 0;
}

// Ends the run: standard output closed and checked, since a listing that
// did not reach its reader is a failure too.
int Finished(int status) {
  const platform::TIoCode code = platform::CloseStandardOutput();
  if (gOutFailure.empty() && code != 0) {
    gOutFailure = TrimmedDescription(platform::DescribeIoCode(code));
  }
  if (gOutFailure.empty()) return status;
  Err("imgpack: standard output: " + gOutFailure + "\n");
  return status == 0 ? 1 : status;
}

int Run(int argc, char** argv);

}  // namespace

int Main(int argc, char** argv) { return Finished(Run(argc, argv)); }

namespace {

int Run(int argc, char** argv) {
  gStandardOutputClosed = platform::PrepareStandardStreams();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) return UsageError("no command");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h") {
    Out(std::string(kUsage) + "\n" + kHelp);
    return 0;
  }
  if (command == "--version") {
    Out("imgpack " IMGUNPACK_VERSION "\n");
    return 0;
  }
  if (command == "list") {
    const auto parsed = Parse(args, {"json", "folders", "null"});
    return parsed ? List(*parsed) : 2;
  }
  if (command == "create") {
    const auto parsed = Parse(args, {"C", "like", "force", "files-from", "null"});
    return parsed ? Create(*parsed) : 2;
  }
  if (command == "replace") {
    const auto parsed = Parse(args, {"C", "force", "files-from", "null"});
    return parsed ? Replace(*parsed) : 2;
  }
  if (command == "--") return UsageError("a command comes first (list, create or replace)");
  return UsageError("unknown command '" + command + "'");
}

}  // namespace
}  // namespace imgunpack::pack

int main(int argc, char** argv) {
  imgunpack::platform::NoteCommandName(argc > 0 ? argv[0] : nullptr);
  return imgunpack::pack::Main(argc, argv);
}
