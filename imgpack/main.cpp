// imgpack: what an image archive holds, and archives made from BMP files.
//
//   imgpack list [--json] [ARCHIVE]
//   imgpack create [-C DIR] [--like OLD] ARCHIVE [NAME...]
//   imgpack replace [-C DIR] ARCHIVE NAME...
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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bmp/output_name.h"
#include "imgpack/archive_reader.h"
#include "imgpack/pack.h"
#include "platform/platform.h"
#include "platform/windows_names.h"

namespace imgunpack::pack {
namespace {

constexpr const char* kUsage =
    "usage: imgpack list [--json] [ARCHIVE]\n"
    "       imgpack create [-C DIR] [--like OLD] ARCHIVE [NAME...]\n"
    "       imgpack replace [-C DIR] ARCHIVE NAME...\n"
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
    "  --json    list: the same facts as JSON\n"
    "  -C DIR    read the BMP files from DIR\n"
    "  --like OLD  create: the names and their order from the archive OLD\n"
    "\n"
    "A file is read from where imgunpack would write its name. The archive is\n"
    "written to a temporary file beside it and takes its place only when whole.\n";

void Out(std::string_view text) {
  (void)platform::WriteStandardOutput(std::as_bytes(std::span(text.data(), text.size())));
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
  bool json = false;
  std::optional<std::string> directory, like;
  std::vector<std::string> operands;
};

// Parses `args` for the options `allowed` (of "json", "C", "like"); an
// empty optional is a usage error, already reported.
std::optional<TArguments> Parse(const std::vector<std::string>& args,
                                const std::set<std::string>& allowed) {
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
      if (arg.size() > 2) {
        value = arg.substr(2);
        hasValue = true;
      }
    }
    if (!allowed.contains(option)) {
      UsageError("unknown option '" + arg + "'");
      return std::nullopt;
    }
    if (option == "json") {
      if (hasValue) {
        UsageError("--json takes no value");
        return std::nullopt;
      }
      parsed.json = true;
      continue;
    }
    if (!hasValue) {
      if (k + 1 == args.size()) {
        UsageError("option '" + arg + "' needs a value");
        return std::nullopt;
      }
      value = args[++k];
    }
    (option == "C" ? parsed.directory : parsed.like) = value;
  }
  parsed.operands.insert(parsed.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(k),
                         args.end());
  return parsed;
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
  std::string outcome;  // new, replaces, refused (imgunpack); ok, refused (Windows)
  std::string reason;
};

TVerdict HereVerdict(const std::string& name, const platform::TFileIdentity* archive) {
  if (std::string refusal = RefuseOutputName(name); !refusal.empty()) return {"refused", refusal};
  std::string why;
  switch (platform::ProbeOutput(name, archive, why)) {
    case platform::TOutputState::kNew:
      return {"new", ""};
    case platform::TOutputState::kReplaces:
      return {"replaces", ""};
    case platform::TOutputState::kRefused:
      break;
  }
  return {"refused", TrimmedDescription(why)};
}

TVerdict WindowsVerdict(const std::string& name) {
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

int List(const TArguments& a) {
  if (a.directory || a.like) return UsageError("list takes no -C or --like");
  if (a.operands.size() > 1) return UsageError("list takes one archive");
  const std::string path = a.operands.empty() ? "image.dat" : a.operands[0];
  TArchiveReader reader;
  std::string why;
  if (!reader.Open(path, why)) return Failure(path + ": " + why);
  // imgunpack reads image.dat here: an entry of that name would be refused
  // if this is the file it reads.
  const platform::TOpenedFile unpacked = platform::OpenForReading("image.dat");
  const platform::TFileIdentity* archive =
      unpacked.result == platform::TOpenResult::kOpened ? &unpacked.identity : nullptr;

  std::string text =
      a.json ? "{\"archive\": " + JsonString(ValidUtf8(path)) + ", \"entries\": [" : "";
  if (!a.json) text = "#\toffset\tsize\tpixel bytes\tname\timgunpack here\tWindows\n";
  std::int64_t count = 0, total = 0;
  std::set<std::string> folders;
  TEntryInfo entry;
  bool cutInHeader = false;
  TArchiveReader::TNext next;
  std::string cut;
  while ((next = reader.Next(entry, cutInHeader, why)) == TArchiveReader::TNext::kEntry ||
         next == TArchiveReader::TNext::kCut) {
    if (next == TArchiveReader::TNext::kCut) {
      const std::string number = std::to_string(count + 1);
      const std::string at = std::to_string(entry.offset);
      if (a.json) {
        cut = "{\"entry\": " + number + ", \"offset\": " + at + ", \"in\": \"" +
              (cutInHeader ? "header" : "pixels") + "\"}";
      } else {
        cut = "cut: the archive ends inside entry " + number + " (at offset " + at + "), in its " +
              (cutInHeader ? "header or name: imgunpack stops before it writes anything"
                           : "pixels: imgunpack writes the entries before it, then stops") +
              "\n";
      }
      break;
    }
    ++count;
    total += entry.pixelBytes;
    // The folders that names imgunpack may write need, so that they can be
    // made first.
    std::string folder(entry.name);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (const auto slash = folder.rfind('/');
        slash != std::string::npos && slash > 0 && RefuseOutputName(entry.name).empty()) {
      folders.insert(folder.substr(0, slash));
    }
    const TVerdict here = HereVerdict(entry.name, archive);
    const TVerdict windows = WindowsVerdict(entry.name);
    if (a.json) {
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
              Hex(entry.name) + "\", \"imgunpack\": " + verdict(here) +
              ", \"windows\": " + verdict(windows) + "}";
    } else {
      text += std::to_string(count) + "\t" + std::to_string(entry.offset) + "\t" +
              std::to_string(entry.width) + "x" + std::to_string(entry.height) + "\t" +
              std::to_string(entry.pixelBytes) + "\t" + ShowControlCharacters(entry.name) + "\t" +
              ShowControlCharacters(Shown(here)) + "\t" + Shown(windows) + "\n";
    }
    if (text.size() > (1 << 16)) {
      Out(text);
      text.clear();
    }
  }
  if (next == TArchiveReader::TNext::kFailed) {
    Out(text);
    return Failure(path + ": " + why);
  }
  if (a.json) {
    text += "], \"count\": " + std::to_string(count) +
            ", \"pixel_bytes\": " + std::to_string(total) + ", \"folders\": [";
    bool first = true;
    for (const std::string& f : folders) {
      text += (first ? "" : ", ") + JsonString(ValidUtf8(f));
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
  return 0;
}

// ---- create and replace -------------------------------------------------------

// Where a stored name's file lies: beneath DIR (or here), as imgunpack would
// write the name, '\' separating folders too.
std::string SourcePath(const TArguments& a, const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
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

// A name imgunpack would refuse here is refused as it would refuse it.
bool CheckName(const std::string& name, int& status) {
  std::string refusal = RefuseOutputName(name);
  if (refusal.empty()) refusal = platform::RefuseHostName(name);
  if (!refusal.empty()) {
    status = Failure(name + ": " + refusal);
    return false;
  }
  return true;
}

int Create(const TArguments& a) {
  if (a.json) return UsageError("create takes no --json");
  if (a.operands.empty()) return UsageError("create needs an archive");
  const std::string& target = a.operands[0];
  std::vector<std::string> names;
  int status = 0;
  if (a.like) {
    TArchiveReader like;
    std::vector<TEntryInfo> entries;
    if (!ReadAll(like, *a.like, entries, status)) return status;
    for (const TEntryInfo& e : entries) names.push_back(e.name);
  }
  names.insert(names.end(), a.operands.begin() + 1, a.operands.end());
  std::vector<TNewEntry> entries;
  for (const std::string& name : names) {
    if (!CheckName(name, status)) return status;
    entries.push_back({name, SourcePath(a, name), a.directory.value_or(""), {}});
  }
  std::string failure;
  if (!WriteArchive(target, entries, nullptr, failure)) return Failure(failure);
  return 0;
}

int Replace(const TArguments& a) {
  if (a.json || a.like) return UsageError("replace takes no --json or --like");
  if (a.operands.size() < 2) return UsageError("replace needs an archive and a name");
  const std::string& target = a.operands[0];
  TArchiveReader old;
  std::vector<TEntryInfo> existing;
  int status = 0;
  if (!ReadAll(old, target, existing, status)) return status;
  std::map<std::string, std::string> replaced;  // name -> its file
  for (auto it = a.operands.begin() + 1; it != a.operands.end(); ++it) {
    if (!CheckName(*it, status)) return status;
    const bool matches = std::any_of(existing.begin(), existing.end(),
                                     [&](const TEntryInfo& e) { return e.name == *it; });
    if (!matches) return Failure(*it + ": no entry of this name in " + target);
    replaced[*it] = SourcePath(a, *it);
  }
  std::vector<TNewEntry> entries;
  for (const TEntryInfo& e : existing) {
    const auto file = replaced.find(e.name);
    entries.push_back(
        {e.name, file == replaced.end() ? "" : file->second, a.directory.value_or(""), e});
  }
  std::string failure;
  if (!WriteArchive(target, entries, &old, failure)) return Failure(failure);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  (void)platform::PrepareStandardStreams();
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
    const auto parsed = Parse(args, {"json"});
    return parsed ? List(*parsed) : 2;
  }
  if (command == "create") {
    const auto parsed = Parse(args, {"C", "like"});
    return parsed ? Create(*parsed) : 2;
  }
  if (command == "replace") {
    const auto parsed = Parse(args, {"C"});
    return parsed ? Replace(*parsed) : 2;
  }
  return UsageError("unknown command '" + command + "'");
}

}  // namespace imgunpack::pack

int main(int argc, char** argv) {
  imgunpack::platform::NoteCommandName(argc > 0 ? argv[0] : nullptr);
  return imgunpack::pack::Main(argc, argv);
}
