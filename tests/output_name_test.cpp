#include <string>

#include <gtest/gtest.h>

#include "names/output_name.h"
#include "tests/support/name_cases.h"

namespace imgunpack {
namespace {

TEST(ShowControlCharacters, EscapesControlsKeepsTextInUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name.bmp", "plain name.bmp"},
      {"tab\there", "tab\\x09here"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"c1 \xc2\x9b in UTF-8", "c1 \\xC2\\x9B in UTF-8"},
      {"\xc2\xa0 no-break space stays", "\xc2\xa0 no-break space stays"},
      {"lone \x9b byte", "lone \\x9B byte"},
      {"lone \xe9 latin-1 stays", "lone \xe9 latin-1 stays"},
      {"cut \xe2\x82", "cut \xe2\\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShowControlCharacters(c.in, true), c.out);
  }
}

// In the text of a code page every byte from 0x80 up is one of its characters.
TEST(ShowControlCharacters, EscapesOnlyC0AndDeleteInACodePage) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name.bmp", "plain name.bmp"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7F"},
      {"caf\xe9 \x80 \x9b \xff", "caf\xe9 \x80 \x9b \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShowControlCharacters(c.in, false), c.out);
  }
}

TEST(RefuseOutputName, OnlyNamesBelowTheWorkingDirectory) {
  for (const testing::TNameCase& c : testing::SharedNameCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RefuseOutputName(c.name), c.reason);
  }
}

}  // namespace
}  // namespace imgunpack
