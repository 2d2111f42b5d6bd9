// The files imgunpack writes, read back by independent BMP decoders: each must
// see the right size, orientation and colour of every pixel.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using tools::MakeEntry;
using tools::Rgb555;

struct TPpm {
  int width = 0, height = 0;
  std::string rgb;  // 3 bytes a pixel, top row first
};

// Reads a binary PPM with maxval 255 as the decoders write it.
bool ParsePpm(const std::string& data, TPpm& ppm) {
  std::istringstream in(data);
  std::string magic;
  int maxval = 0;
  in >> magic >> ppm.width >> ppm.height >> maxval;
  if (magic != "P6" || maxval != 255) return false;
  in.get();  // the one white-space byte before the pixels
  ppm.rgb = data.substr(static_cast<std::size_t>(in.tellg()));
  return ppm.rgb.size() == static_cast<std::size_t>(ppm.width) * ppm.height * 3;
}

struct TDecoder {
  const char* name;
  std::string program;
  std::vector<std::string> args;  // "{}" stands for the file
  // How the decoder widens a 5-bit channel to 8 bits.
  int (*scale)(int level);
};

int Floor(int level) { return level * 255 / 31; }
int Replicate(int level) { return (level << 3) | (level >> 2); }

std::vector<TDecoder> Decoders() {
  return {
      {"Pillow",
       "/usr/bin/python3",
       {"-c",
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
        "assert im.format == 'BMP'\nim = im.convert('RGB')\n"
        "sys.stdout.buffer.write(b'P6\\n%d %d\\n255\\n' % im.size + im.tobytes())",
        "{}"},
       Floor},
      // Debian's own binary: a "convert" earlier on PATH may be a stand-in.
      {"ImageMagick", "/usr/bin/convert-im6.q16", {"{}", "-depth", "8", "ppm:-"}, Replicate},
      {"netpbm", "/usr/bin/bmptopnm", {"{}"}, Floor},
  };
}

std::vector<std::string> DecoderArgs(const TDecoder& d, const std::string& file) {
  std::vector<std::string> args = d.args;
  for (auto& a : args) {
    if (a == "{}") a = file;
  }
  return args;
}

struct TPicture {
  const char* name;
  std::uint16_t w, h;
  std::vector<std::uint16_t> pixels;
};

std::vector<TPicture> Pictures() {
  std::vector<TPicture> pictures;
  // Every level of each channel, one channel a row; bit 15 set on the blue row.
  TPicture levels{"levels.bmp", 33, 3, {}};
  for (int v = 0; v < 33; ++v) levels.pixels.push_back(Rgb555(static_cast<unsigned>(v % 32), 0, 0));
  for (int v = 0; v < 33; ++v) levels.pixels.push_back(Rgb555(0, static_cast<unsigned>(v % 32), 0));
  for (int v = 0; v < 33; ++v)
    levels.pixels.push_back(static_cast<std::uint16_t>(0x8000 | (v % 32)));
  pictures.push_back(levels);
  // No symmetry: a flipped or mirrored reading shows.
  TPicture asym{"asym.bmp", 6, 4, {}};
  for (unsigned y = 0; y < 4; ++y) {
    for (unsigned x = 0; x < 6; ++x) asym.pixels.push_back(Rgb555(x * 5, y * 9, (x * y) % 32));
  }
  asym.pixels[0] = 0xFFFF;
  pictures.push_back(asym);
  pictures.push_back(
      {"column.bmp",
       1,
       5,
       {Rgb555(31, 0, 0), Rgb555(0, 31, 0), Rgb555(0, 0, 31), Rgb555(31, 31, 31), 0x8000}});
  pictures.push_back(
      {"row.bmp",
       5,
       1,
       {Rgb555(1, 2, 3), Rgb555(4, 5, 6), Rgb555(7, 8, 9), Rgb555(30, 20, 10), Rgb555(0, 31, 31)}});
  return pictures;
}

TEST(Decoders, ReadEveryPixelAsWritten) {
  const bool inCi = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
  TTempDir dir;
  std::string archive;
  const std::vector<TPicture> pictures = Pictures();
  for (const auto& p : pictures) archive += MakeEntry(p.w, p.h, p.name, p.pixels);
  WriteFile(dir / "image.dat", archive);
  ASSERT_EQ(RunImgunpack(dir.Path()).exitStatus, 0);

  for (const TDecoder& decoder : Decoders()) {
    SCOPED_TRACE(decoder.name);
    if (!FindTool(decoder.program)) {
      if (inCi) {
        ADD_FAILURE() << decoder.program << " is missing";
      } else {
        std::cerr << "skipping " << decoder.name << ": " << decoder.program << " is missing\n";
      }
      continue;
    }
    for (const auto& p : pictures) {
      SCOPED_TRACE(p.name);
      TRunOptions options;
      options.args = DecoderArgs(decoder, dir / p.name);
      const TRunResult r = RunProgram(decoder.program, options);
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      TPpm ppm;
      ASSERT_TRUE(ParsePpm(r.out, ppm)) << r.out.substr(0, 40);
      ASSERT_EQ(ppm.width, p.w);
      ASSERT_EQ(ppm.height, p.h);
      for (std::size_t k = 0; k < p.pixels.size(); ++k) {
        const std::uint16_t v = p.pixels[k];
        const int expected[3] = {decoder.scale((v >> 10) & 31), decoder.scale((v >> 5) & 31),
                                 decoder.scale(v & 31)};
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(static_cast<unsigned char>(ppm.rgb[k * 3 + static_cast<std::size_t>(c)]),
                    expected[c])
              << "pixel " << k << " channel " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace imgunpack::testing
