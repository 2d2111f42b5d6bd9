#include "names/windows_names.h"

#include "names/name_parts.h"

namespace imgunpack {
namespace {

char16_t Upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool EqualsIgnoringCase(std::u16string_view text, std::u16string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Upper(text[i]) != upper[i]) return false;
  }
  return true;
}

bool IsDeviceName(std::u16string_view component) {
  // The device is the part before the first dot, with the spaces before that
  // dot dropped.
  std::u16string_view base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
    if (EqualsIgnoringCase(base, device)) return true;
  }
  if (base.size() != 4) return false;
  if (!EqualsIgnoringCase(base.substr(0, 3), u"COM") &&
      !EqualsIgnoringCase(base.substr(0, 3), u"LPT")) {
    return false;
  }
  const char16_t digit = base[3];
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

bool IsReservedCharacter(char16_t c) {
  return c < 0x20 || std::u16string_view(u"<>:\"|?*").find(c) != std::u16string_view::npos;
}

}  // namespace

TNameRefusal WindowsNameRefusal(std::u16string_view name) {
  TNameRefusal refusal = TNameRefusal::kNone;
  ForEachNameComponent(name, [&refusal](std::u16string_view component) {
    if (refusal != TNameRefusal::kNone || component.empty() || component == u".") return;
    for (char16_t c : component) {
      if (IsReservedCharacter(c)) {
        refusal = TNameRefusal::kWindowsCharacter;
        return;
      }
    }
    if (IsDeviceName(component)) {
      refusal = TNameRefusal::kWindowsDevice;
    } else if (component.back() == u' ' || component.back() == u'.') {
      refusal = TNameRefusal::kWindowsTrailing;
    }
  });
  return refusal;
}

std::string RefuseWindowsName(std::u16string_view name) {
  return NameRefusalWords(WindowsNameRefusal(name));
}

TNameRefusal StoredNameRefusalOnWindows(std::string_view name) {
  if (const TNameRefusal refusal = EntryNameRefusal(name); refusal != TNameRefusal::kNone) {
    return refusal;
  }
  std::u16string wide;
  for (const unsigned char c : name) wide.push_back(c);
  return WindowsNameRefusal(wide);
}

}  // namespace imgunpack
