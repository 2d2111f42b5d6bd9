// Writes a small sample archive of colourful images: make_sample PATH
//
// Gradients and colour bars over the whole 5-5-5 range, odd and even widths,
// one image in the folder "frames" (which must exist when it is unpacked) and
// one empty entry.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tools/archive_writer.h"

namespace {

using imgunpack::tools::MakeEntry;
using imgunpack::tools::Rgb555;

std::vector<std::uint16_t> Gradient(std::uint16_t w, std::uint16_t h) {
  std::vector<std::uint16_t> px;
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      px.push_back(Rgb555(x * 31 / (w - 1), y * 31 / (h - 1), 31 - x * 31 / (w - 1)));
    }
  }
  return px;
}

std::vector<std::uint16_t> Bars(std::uint16_t w, std::uint16_t h) {
  static constexpr std::uint16_t kBars[] = {
      Rgb555(31, 31, 31), Rgb555(31, 31, 0), Rgb555(0, 31, 31), Rgb555(0, 31, 0),
      Rgb555(31, 0, 31),  Rgb555(31, 0, 0),  Rgb555(0, 0, 31),  Rgb555(0, 0, 0)};
  std::vector<std::uint16_t> px;
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) px.push_back(kBars[x * 8 / w]);
  }
  return px;
}

std::vector<std::uint16_t> Checker(std::uint16_t w, std::uint16_t h) {
  std::vector<std::uint16_t> px;
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      px.push_back(((x / 8 + y / 8) % 2) != 0 ? Rgb555(31, 16, 0) : Rgb555(0, 8, 24));
    }
  }
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  // One operand, the archive to write; an option is none (a name that
  // starts with "-" is given as "./-name").
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::cerr << "usage: make_sample PATH\n"
                 "Writes a sample image archive of four entries to PATH.\n";
    return 2;
  }
  std::string archive;
  archive += MakeEntry(256, 128, "gradient.bmp", Gradient(256, 128));
  archive += MakeEntry(201, 64, "bars-odd-width.bmp", Bars(201, 64));
  archive += MakeEntry(64, 64, "frames/checker.bmp", Checker(64, 64));
  archive += MakeEntry(0, 16, "empty.bmp", std::vector<std::uint16_t>{});
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  out.close();
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
