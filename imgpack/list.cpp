// imgpack list: the walk of an archive as a table, as JSON, or as the
// folders its names need.
#include <cstdio>
#include <string>

#include "archive/archive_format.h"
#include "imgpack/commands.h"
#include "imgpack/listing.h"
#include "names/output_name.h"

namespace imgunpack::pack {
namespace {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", c);
      out += hex;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

// A name as the table and the sheet show it, where JSON has no escape of
// its own: C1 controls and bytes 0x80 to 0x9F outside a valid sequence as
// \xHH, other bytes that are no valid UTF-8 as U+FFFD ("name_hex" keeps
// them all).
std::string JsonName(std::string_view name) {
  return ValidUtf8(ShowControlCharacters(name, true, false));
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

std::string JsonVerdict(const TVerdict& v) {
  return "{\"outcome\": \"" + OutcomeWords(v) + "\"" +
         (v.reason.empty() ? "" : ", \"reason\": " + JsonString(ValidUtf8(v.reason))) + "}";
}

std::string JsonEntry(const TListedEntry& listed) {
  const TEntry& entry = listed.entry;
  return std::string(listed.number > 1 ? ", " : "") +
         "{\"number\": " + std::to_string(listed.number) +
         ", \"offset\": " + std::to_string(entry.offset) +
         ", \"width\": " + std::to_string(entry.width) +
         ", \"height\": " + std::to_string(entry.height) +
         ", \"pixel_bytes\": " + std::to_string(entry.pixelBytes) +
         ", \"name\": " + JsonString(JsonName(entry.name)) + ", \"name_hex\": \"" +
         Hex(entry.name) + "\"" + (entry.nameCut ? ", \"name_cut\": true" : "") +
         (listed.cut ? ", \"cut\": true" : "") + ", \"imgunpack\": " + JsonVerdict(listed.here) +
         ", \"windows\": " + JsonVerdict(listed.windows) + "}";
}

std::string JsonEnd(const TListing& listing) {
  std::string text = "], \"count\": " + std::to_string(listing.count) +
                     ", \"pixel_bytes\": " + std::to_string(listing.pixelBytes) +
                     ", \"folders\": [";
  bool first = true;
  for (const std::string& f : listing.folders) {
    text += (first ? "" : ", ") + JsonString(JsonName(f));
    first = false;
  }
  text += "], \"folders_hex\": [";
  first = true;
  for (const std::string& f : listing.folders) {
    text += std::string(first ? "" : ", ") + "\"" + Hex(f) + "\"";
    first = false;
  }
  std::string cut = "null";
  if (const auto& c = listing.cut) {
    cut = "{\"entry\": " + std::to_string(c->entry) + ", \"offset\": " + std::to_string(c->offset) +
          ", \"in\": \"" + (c->inHeader ? "header" : "pixels") + "\"}";
  }
  return text + "], \"cut\": " + cut + "}\n";
}

std::string TextEntry(const TListedEntry& listed) {
  const TEntry& entry = listed.entry;
  return std::to_string(listed.number) + "\t" + std::to_string(entry.offset) + "\t" +
         std::to_string(entry.width) + "x" + std::to_string(entry.height) + "\t" +
         std::to_string(entry.pixelBytes) + "\t" + ShownName(entry) + "\t" +
         ShowControlCharacters(Shown(listed.here)) + "\t" + Shown(listed.windows) + "\n";
}

std::string TextEnd(const TListing& listing) {
  std::string text = "entries: " + std::to_string(listing.count) +
                     "\npixel bytes: " + std::to_string(listing.pixelBytes) + "\nfolders needed:";
  if (listing.folders.empty()) text += " none";
  for (const std::string& f : listing.folders) text.append(" ").append(ShowControlCharacters(f));
  text += "\n";
  if (const auto& c = listing.cut) {
    text += "cut: the archive ends inside entry " + std::to_string(c->entry) + " (at offset " +
            std::to_string(c->offset) + "), in its " +
            (c->inHeader ? "header or name: imgunpack stops before it writes anything"
                         : "pixels: imgunpack writes the entries before it, then stops") +
            "\n";
  }
  return text;
}

}  // namespace

int List(const TArguments& a) {
  if (a.json + a.folders + a.names > 1) {
    return UsageError("list takes one of --json, --folders and --names");
  }
  if (a.null && !a.folders && !a.names) return UsageError("--null goes with --folders or --names");
  if (a.operands.size() > 1) return UsageError("list takes one archive");
  const std::string path = a.operands.empty() ? std::string(kArchiveName) : a.operands[0];
  std::string text;
  if (a.json) text = "{\"archive\": " + JsonString(ValidUtf8(path)) + ", \"entries\": [";
  if (!a.json && !a.folders && !a.names)
    text = "#\toffset\tsize\tpixel bytes\tname\timgunpack here\tWindows\n";
  TListing listing;
  std::string why;
  TEntryReader reader;
  if (const int status = OpenArchiveFor(reader, path, "list", a.operands); status != 0) {
    return status;
  }
  const bool read = WalkListing(
      reader, path,
      [&](const TListedEntry& listed) {
        if (a.folders) return true;  // nothing per entry: the folders come at the end
        if (a.names) {
          // Exact bytes, for completions and scripts; a name cut to what
          // imgpack keeps is over what any host takes, and names no file.
          if (!listed.entry.nameCut) text += listed.entry.name + (a.null ? '\0' : '\n');
        } else {
          text += a.json ? JsonEntry(listed) : TextEntry(listed);
        }
        if (text.size() > (1 << 16)) {
          Out(text);
          text.clear();
        }
        return true;
      },
      listing, why);
  if (!read) {
    if (listing.begun) Out(text);
    return Failure(why);
  }
  if (a.folders) {
    // Exact bytes, for `xargs -0 mkdir -p --` and the like.
    for (const std::string& f : listing.folders) text += f + (a.null ? '\0' : '\n');
  } else if (!a.names) {
    text += a.json ? JsonEnd(listing) : TextEnd(listing);
  }
  Out(text);
  // A cut archive is listed whole and then fails, as tar -t fails on one.
  if (listing.cut) return Failure(CutMessage(path, *listing.cut));
  return 0;
}

}  // namespace imgunpack::pack
