// Fuzz target for the Windows name rules, against a model of what Win32 does
// with a path, written here from its documentation ("Naming Files, Paths,
// and Namespaces"; the path normalisation of "File path formats on Windows")
// and not from the rules:
//   - a component that is a reserved device name (CON, PRN, AUX, NUL,
//     COM0-COM9, LPT0-LPT9, also with the superscript digits 1, 2 and 3),
//     or CONIN$ or CONOUT$, in any case, alone or followed by an extension,
//     with spaces before the extension, is that device;
//   - trailing dots and spaces of a component are dropped;
//   - a ":" names a stream of a file (or a drive);
//   - < > " | ? * are wildcards, and characters below 32 are not allowed.
// A name that the rules accept must, after all that, mean exactly the path it
// spells. Names come from tokens that make these cases likely.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "names/output_name.h"
#include "names/windows_names.h"

namespace {

const char16_t* const kTokens[] = {
    u"a",  u"b", u"CON",  u"con",    u"Nul",    u"AUX",    u"prn",    u"COM",    u"lpt", u"Lpt",
    u"1",  u"0", u"9",    u"\u00B9", u"\u00B2", u"\u00B3", u"\u00B4", u"$",      u"IN",  u"OUT",
    u" ",  u".", u"..",   u":",      u"/",      u"\\",     u"*",      u"?",      u"<",   u">",
    u"\"", u"|", u"\x01", u"\x1F",   u"txt",    u"x.y",    u"\u00E9", u"CLOCK$", u"~",   u"-"};
constexpr std::size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string UpperCase(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) out.push_back(Upper(c));
  return out;
}

// Whether Win32 reads the component as a device rather than a file.
bool ModelIsDevice(std::u16string_view component) {
  // The name is what comes before the extension, spaces before it dropped.
  std::u16string stem(component.substr(0, component.find(u'.')));
  while (!stem.empty() && stem.back() == u' ') stem.pop_back();
  stem = UpperCase(stem);
  static const std::vector<std::u16string> kDevices = [] {
    std::vector<std::u16string> devices = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (const char16_t* port : {u"COM", u"LPT"}) {
      for (char16_t digit : std::u16string(u"0123456789\u00B9\u00B2\u00B3")) {
        devices.push_back(std::u16string(port) + digit);
      }
    }
    return devices;
  }();
  for (const std::u16string& device : kDevices) {
    if (stem == device) return true;
  }
  return false;
}

// Whether Win32 takes the name to mean exactly the path it spells.
bool ModelMeansItself(std::u16string_view name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != u'/' && name[i] != u'\\') continue;
    const std::u16string_view component = name.substr(start, i - start);
    start = i + 1;
    if (component.empty() || component == u".") continue;  // the folder it is in
    for (char16_t c : component) {
      if (c < 32 || std::u16string_view(u"<>\"|?*:").find(c) != std::u16string_view::npos) {
        return false;
      }
    }
    if (component.back() == u'.' || component.back() == u' ') return false;
    if (ModelIsDevice(component)) return false;
  }
  return true;
}

// The name as the archive stores it: the ANSI code page 1252 bytes, which
// are the code points here (every token is below U+0100).
std::string AsStored(std::u16string_view name) {
  std::string bytes;
  for (char16_t c : name) bytes.push_back(static_cast<char>(c));
  return bytes;
}

std::string Shown(std::u16string_view name) {
  std::string out;
  char hex[8];
  for (char16_t c : name) {
    if (c >= 32 && c < 127) {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string name;
  for (std::size_t i = 0; i < size && i < 24; ++i) name += kTokens[data[i] % kTokenCount];
  // The rules every host shares come first, as in the writer.
  if (!imgunpack::RefuseOutputName(AsStored(name)).empty()) return 0;
  if (imgunpack::RefuseWindowsName(name).empty() && !ModelMeansItself(name)) {
    std::fprintf(stderr, "accepted, though Windows would not read it as written: %s\n",
                 Shown(name).c_str());
    std::abort();
  }
  return 0;
}
