// The names Windows would misread, refused before anything is created there.
// Plain text rules, so they run on every host.
#include <string>

#include <gtest/gtest.h>

#include "names/windows_names.h"

namespace imgunpack::platform {
namespace {

TEST(RefuseWindowsName, DevicesTrailingDotsAndReservedCharacters) {
  const std::string device = "Device names are not allowed";
  const std::string trailing = "Name components may not end in a space or a dot";
  const std::string characters = "Names may not contain < > : \" | ? * or control characters";
  const struct {
    std::u16string name;
    std::string refusal;
  } cases[] = {
      {u"a.bmp", ""},
      {u"sub/a.bmp", ""},
      {u"sub\\a.bmp", ""},
      {u"./a.bmp", ""},
      {u"caf\u00e9.bmp", ""},
      // Look-alikes that are ordinary files.
      {u"COM10.bmp", ""},
      {u"CONSOLE.bmp", ""},
      {u"nul_x.bmp", ""},
      {u"a.con.bmp", ""},
      {u"LPT.bmp", ""},
      {u"COM\u00b4.bmp", ""},
      // Devices, in every case, with any extension, spaces before the dot.
      {u"nul", device},
      {u"NUL.bmp", device},
      {u"con.txt", device},
      {u"Prn.a.b", device},
      {u"aux", device},
      {u"com0", device},
      {u"COM9.bmp", device},
      {u"lpt1.bmp", device},
      {u"LPT\u00b9.bmp", device},
      {u"com\u00b2", device},
      {u"COM\u00b3.x", device},
      {u"CONIN$", device},
      {u"conout$.bmp", device},
      {u"nul .bmp", device},
      {u"CON  ", device},
      {u"sub/aux.bmp", device},
      {u"nul/a.bmp", device},
      // What Windows drops from the end of a component.
      {u"a.bmp.", trailing},
      {u"a.bmp ", trailing},
      {u"sub./a.bmp", trailing},
      {u"sub /a.bmp", trailing},
      {u"...", trailing},
      // Streams, wildcards and invalid characters.
      {u"a.bmp:stream", characters},
      {u"a.bmp::$DATA", characters},
      {u"a<b", characters},
      {u"a>b", characters},
      {u"a\"b", characters},
      {u"a|b", characters},
      {u"a?b", characters},
      {u"a*b", characters},
      {u"tab\there", characters},
      {u"sub/\x01", characters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EXPECT_EQ(RefuseWindowsName(c.name), c.refusal);
  }
}

}  // namespace
}  // namespace imgunpack::platform
