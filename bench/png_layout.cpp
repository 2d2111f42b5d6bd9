// The bytes of an archive's images as PNG files of each layout imgpack can
// choose, for bench/png_layout.py: the layout the rule chooses, today's RGB
// or RGBA, and every other that holds the image (palette, grey), each
// deflated by zlib at level 6 with the row filter imgpack uses today (of
// None, Sub and Up, the smallest sum of the bytes read as signed).
//
//   bench_png_layout ARCHIVE [FOLDER]
//
// Prints one line of totals, the chosen layouts' also with the rows its
// filterRows says not to filter left unfiltered. With FOLDER, writes each image there too: its
// chosen layout's file as N.png and its widened 8-bit pixels as N.pam (RGB,
// or RGBA with alpha 254 for bit 15 where any pixel has it), for the peers to
// compress the same pixels.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "imgpack/png.h"
#include "imgpack/png_layout.h"
#include "imgpack/thumbnail.h"

namespace {

using imgunpack::pack::TPngLayout;
using imgunpack::pack::TPngLayoutChooser;
using imgunpack::pack::TPngRowPacker;

void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = type + data;
  out += typed;
  PutU32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                               static_cast<uInt>(typed.size()))));
}

unsigned long Cost(const std::vector<std::uint8_t>& filtered) {
  unsigned long cost = 0;
  for (const std::uint8_t b : filtered) cost += b < 128 ? b : 256 - b;
  return cost;
}

// With `asLayoutSays`, rows the layout says not to filter are all None.
std::string Png(std::uint16_t width, std::uint16_t height, const std::byte* pixels,
                const TPngLayout& layout, bool asLayoutSays = false) {
  const TPngRowPacker packer(layout, width);
  const std::size_t rowBytes = layout.RowBytes(width), step = layout.FilterStep();
  std::vector<std::uint8_t> line(rowBytes), above(rowBytes), sub(rowBytes), up(rowBytes);
  std::string raw;
  for (std::size_t y = 0; y < height; ++y) {
    packer.Pack(std::span(pixels + y * width * 2, std::size_t{width} * 2), line);
    for (std::size_t k = 0; k < rowBytes; ++k) {
      sub[k] = static_cast<std::uint8_t>(line[k] - (k >= step ? line[k - step] : 0));
      up[k] = static_cast<std::uint8_t>(line[k] - (y > 0 ? above[k] : 0));
    }
    const unsigned long costs[3] = {Cost(line), Cost(sub), Cost(up)};
    int best = 0;
    for (int f = 1; f < 3 && (layout.filterRows || !asLayoutSays); ++f) {
      if (costs[f] < costs[best]) best = f;
    }
    const std::vector<std::uint8_t>& chosen = best == 0 ? line : best == 1 ? sub : up;
    raw.push_back(static_cast<char>(best));
    raw.append(chosen.begin(), chosen.end());
    std::swap(line, above);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
  packed.resize(packedSize);
  const auto text = [](const std::vector<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
  };
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32(header, width);
  PutU32(header, height);
  header += {static_cast<char>(layout.bitDepth), static_cast<char>(layout.colourType), 0, 0, 0};
  PutChunk(out, "IHDR", header);
  PutChunk(out, "sBIT", text(layout.significant));
  if (!layout.palette.empty()) PutChunk(out, "PLTE", text(layout.palette));
  if (!layout.alphas.empty()) PutChunk(out, "tRNS", text(layout.alphas));
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", "");
  return out;
}

std::string Pam(std::uint16_t width, std::uint16_t height, const std::byte* pixels, bool alpha) {
  std::string out = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                    "\nDEPTH " + (alpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " +
                    (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
  for (std::size_t k = 0; k < std::size_t{width} * height; ++k) {
    const unsigned v = std::to_integer<unsigned>(pixels[2 * k]) |
                       std::to_integer<unsigned>(pixels[2 * k + 1]) << 8;
    out.push_back(static_cast<char>(imgunpack::pack::Widen5((v >> 10) & 31)));
    out.push_back(static_cast<char>(imgunpack::pack::Widen5((v >> 5) & 31)));
    out.push_back(static_cast<char>(imgunpack::pack::Widen5(v & 31)));
    if (alpha) out.push_back(static_cast<char>(v & 0x8000 ? imgunpack::pack::kAlphaOfBit15 : 255));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_png_layout ARCHIVE [FOLDER]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string folder = argc > 2 ? argv[2] : "";
  // Bytes of each way: the rule's, today's, the smallest of those that hold
  // each image, and each colour type where it holds the image (else the
  // rule's); and how many images the rule gave each layout.
  std::uint64_t chosen = 0, today = 0, best = 0, unfiltered = 0;
  std::map<int, std::uint64_t> asType;
  std::map<std::string, int> picks;
  std::size_t at = 0;
  for (int n = 0; at + 4 <= archive.size(); ++n) {
    const auto* p = reinterpret_cast<const unsigned char*>(archive.data() + at);
    const imgunpack::TEntrySize size = imgunpack::DecodeEntrySize(p);
    std::size_t end = at + 4;
    while (end < archive.size() && archive[end] != '\0') ++end;
    const std::size_t pixelsAt = end + 1;
    const auto bytes = static_cast<std::size_t>(imgunpack::PixelBlockSize(size.width, size.height));
    if (pixelsAt + bytes > archive.size()) break;
    at = pixelsAt + bytes;
    if (bytes == 0) continue;
    const auto* pixels = reinterpret_cast<const std::byte*>(archive.data() + pixelsAt);
    TPngLayoutChooser chooser(size.width);
    chooser.AddRows(std::span(pixels, bytes));
    const TPngLayout layout = chooser.Choose();
    const std::string png = Png(size.width, size.height, pixels, layout);
    chosen += png.size();
    unfiltered += Png(size.width, size.height, pixels, layout, true).size();
    ++picks[std::to_string(layout.colourType) + "/" + std::to_string(layout.bitDepth)];
    std::uint64_t smallest = png.size();
    for (const int type : {0, 2, 3}) {
      const std::optional<TPngLayout> other = chooser.LayoutOf(static_cast<std::uint8_t>(type));
      const std::uint64_t length =
          other ? Png(size.width, size.height, pixels, *other).size() : png.size();
      asType[type] += length;
      if (type == 2) today += length;
      smallest = std::min(smallest, length);
    }
    best += smallest;
    if (!folder.empty()) {
      const std::string name = folder + "/" + std::to_string(n);
      std::ofstream(name + ".png", std::ios::binary) << png;
      std::ofstream(name + ".pam", std::ios::binary)
          << Pam(size.width, size.height, pixels,
                 layout.alphas.size() > 0 || layout.colourType == 4 || layout.colourType == 6);
    }
  }
  std::cout << "chosen " << chosen << " today " << today << " best " << best << " grey "
            << asType[0] << " rgb " << asType[2] << " palette " << asType[3] << " unfiltered "
            << unfiltered << " picks";
  for (const auto& [name, count] : picks) std::cout << ' ' << name << '=' << count;
  std::cout << '\n';
  return 0;
}
