// Stored names against the rules that every host shares, in one table for
// every layer that applies them: the name rules themselves, the writer (which
// adds the message around the reason) and the built tool (which adds the
// report, and that nothing is written anywhere).
#pragma once

#include <string>
#include <vector>

namespace imgunpack::testing {

struct TNameCase {
  const char* what;
  std::string name;
  // Why the rules refuse it, as the message ends; empty when they allow it.
  std::string reason;
  // For an allowed name: where the file lands, below a folder "sub".
  std::string lands;
};

inline const std::vector<TNameCase>& SharedNameCases() {
  static const std::vector<TNameCase> cases = {
      {"plain", "a.bmp", "", "a.bmp"},
      {"in a folder", "sub/a.bmp", "", "sub/a.bmp"},
      {"backslash separates", "sub\\a.bmp", "", "sub/a.bmp"},
      {"dot first", "./a.bmp", "", "a.bmp"},
      {"dots inside a name", "a..b.bmp", "", "a..b.bmp"},
      {"dots starting a name", "..a", "", "..a"},
      {"255 bytes", std::string(255, 'n'), "", std::string(255, 'n')},
      {"absolute", "/tmp/imgunpack-name.bmp", "Absolute names are not allowed", ""},
      {"absolute, backslash", "\\tmp\\imgunpack-name.bmp", "Absolute names are not allowed", ""},
      {"drive prefix", "C:x.bmp", "Names with a drive prefix are not allowed", ""},
      {"drive prefix, lower case", "z:\\x.bmp", "Names with a drive prefix are not allowed", ""},
      {"dot dot", "../outside.bmp", "Names may not lead out of the working directory", ""},
      {"dot dot inside", "sub/../a.bmp", "Names may not lead out of the working directory", ""},
      {"dot dot, backslash", "sub\\..\\..\\outside.bmp",
       "Names may not lead out of the working directory", ""},
      {"dot dot last", "sub/..", "Names may not lead out of the working directory", ""},
      {"dot dot alone", "..", "Names may not lead out of the working directory", ""},
      {"256 bytes", std::string(256, 'n'), "File name too long", ""},
      {"dot inside", "sub/./a.bmp", "", "sub/a.bmp"},
      {"dot last, folder missing", "new/.", "Names must end in a file name", ""},
      {"dot last, after a folder", "sub/.", "Names must end in a file name", ""},
      {"dot last, backslash", "sub\\.", "Names must end in a file name", ""},
      {"dot alone", ".", "Names must end in a file name", ""},
      {"separator last", "sub/", "Names must end in a file name", ""},
      {"separator last, file name", "a.bmp/", "Names must end in a file name", ""},
      {"backslash last", "new\\", "Names must end in a file name", ""},
  };
  return cases;
}

}  // namespace imgunpack::testing
