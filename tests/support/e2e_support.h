// Helpers for the tests that run the built imgunpack.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tools/archive_writer.h"

namespace imgunpack::testing {

// The console lines as the tool writes them, each ended by CR LF.
inline std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

inline std::string Listing(int count) {
  std::vector<std::string> lines{"Image.dat contains " + std::to_string(count) + " bitmaps."};
  for (int i = 1; i <= count; ++i) {
    lines.push_back("processing #" + std::to_string(i) + "/" + std::to_string(count));
  }
  lines.push_back("Done.");
  return Lines(lines);
}

// The names in `dir` that begin with `prefix` (new files left beside an
// output), sorted.
inline std::vector<std::string> NamesStartingWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& name : ListFolder(dir)) {
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

// Checks a failure report; returns its failing location, 8 hex digits.
inline std::string ExpectReport(const std::string& err, const std::string& className,
                                const std::string& messageLine,
                                const std::string& module = "imgunpack") {
  const std::regex header("Exception ([A-Za-z]+) in module " + module + " at ([0-9A-F]{8})\\.\r\n");
  std::smatch m;
  const std::string firstLine = err.substr(0, err.find("\r\n") + 2);
  if (!std::regex_match(firstLine, m, header)) {
    ADD_FAILURE() << "not a report header: " << err;
    return {};
  }
  EXPECT_EQ(m[1].str(), className);
  EXPECT_EQ(err.substr(firstLine.size()), messageLine + "\r\n\r\n");
  return m[2].str();
}

// The BMP that a w x h image with these pixels must give, built here without
// the writer's code.
inline std::string ExpectedBmp(std::uint16_t w, std::uint16_t h,
                               const std::vector<std::uint16_t>& pixels) {
  if (w == 0 || h == 0) return {};
  const std::uint32_t stride = (w * 2U + 3U) & ~3U;
  const std::uint32_t s = stride * h;
  std::string f;
  const auto u16 = [&f](std::uint32_t v) {
    f.push_back(static_cast<char>(v & 0xFF));
    f.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  f += "BM";
  u32(54 + s), u32(0), u32(54), u32(40), u32(w), u32(h), u16(1), u16(16), u32(0), u32(s);
  u32(0), u32(0), u32(0), u32(0);
  for (int r = h - 1; r >= 0; --r) {
    for (int c = 0; c < w; ++c)
      u16(pixels[static_cast<std::size_t>(r) * w + static_cast<std::size_t>(c)]);
    if (w % 2 != 0) u16(0);
  }
  return f;
}

}  // namespace imgunpack::testing
