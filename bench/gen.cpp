// Writes a benchmark archive: bench_gen DATASET PATH [SCALE]
//   tiny32   20,000 images of 32 x 32
//   big2048  16 of 2048 x 2048
//   bulk2048 160 of 2048 x 2048, about 1.3 GB (an archive the size of a game's)
//   odd333   2,000 of 333 x 201 (odd width: padded rows)
//   px1      200,000 of 1 x 1
//   mix      16 x 16 to 1024 x 768, about 200 MB
// Drawn like game art, beside the random ones above (flat regions with dark
// outlines, gradients, ordered dithering, text-like glyphs, a little noise;
// bit 15 set on the transparent-key background and on mask regions, such as
// a sprite's shadow or a see-through panel):
//   icons16  8,000 icons, three of 16 x 16 to one of 32 x 32, about 7 MB
//   sprites  1,000 sprites of 64 to 256 a side, about 52 MB
//   screens  200 screens of 640 x 480, 800 x 600 and 1024 x 768, about 210 MB
// SCALE (default 1) divides the counts, for quicker instruction counts.
// Pixels of the first five are pseudo-random, never all zeros; the drawn ones
// use integer arithmetic and fixed seeds only, so every machine writes the
// same bytes. Names are unique.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/archive_writer.h"

namespace {

struct TDataset {
  const char* name;
  int count;
  int w, h;  // 0: the mix; negative: drawn (-1 icons, -2 sprites, -3 screens)
};

constexpr TDataset kDatasets[] = {
    {"tiny32", 20000, 32, 32},  {"big2048", 16, 2048, 2048}, {"bulk2048", 160, 2048, 2048},
    {"odd333", 2000, 333, 201}, {"px1", 200000, 1, 1},       {"mix", 0, 0, 0},
    {"icons16", 8000, -1, 0},   {"sprites", 1000, -2, 0},    {"screens", 200, -3, 0},
};

std::uint32_t gState = 12345;
std::uint32_t Next() {
  gState = gState * 1664525U + 1013904223U;
  return gState >> 8;
}

// A generator of its own for each drawn image, seeded by the dataset and the
// image's index, so an image's pixels do not depend on any other's.
class TRandom {
 public:
  explicit TRandom(std::uint32_t seed) : state_(seed * 2654435761U + 0x9E3779B9U) {}
  std::uint32_t Next() {
    state_ = state_ * 1664525U + 1013904223U;
    return state_ >> 8;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }
  int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }

 private:
  std::uint32_t state_;
};

constexpr std::uint16_t kMasked = 0x8000;
// Magenta with bit 15 set: the transparent-key background of icons and sprites.
constexpr std::uint16_t kKey = kMasked | 0x7C1F;

std::uint16_t Rgb(int r, int g, int b) {
  return static_cast<std::uint16_t>((r & 31) << 10 | (g & 31) << 5 | (b & 31));
}

std::uint16_t RandomColour(TRandom& random) {
  return Rgb(random.Below(32), random.Below(32), random.Below(32));
}

// The colour t / n of the way from a to b, channel by channel.
std::uint16_t Blend(std::uint16_t a, std::uint16_t b, int t, int n) {
  const auto channel = [&](int shift) {
    const int x = a >> shift & 31;
    const int y = b >> shift & 31;
    return x + (y - x) * t / std::max(n, 1);
  };
  return Rgb(channel(10), channel(5), channel(0));
}

std::uint16_t Darker(std::uint16_t c) { return static_cast<std::uint16_t>(c >> 2 & 0x1CE7); }

struct TCanvas {
  int w, h;
  std::vector<std::uint16_t> pixels;
  TCanvas(int width, int height, std::uint16_t fill)
      : w(width), h(height), pixels(std::size_t(width) * height, fill) {}
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h; }
  std::uint16_t& At(int x, int y) { return pixels[std::size_t(y) * w + x]; }
};

// A vertical (or horizontal) gradient over the rectangle.
void Gradient(TCanvas& c, int x0, int y0, int rw, int rh, std::uint16_t from, std::uint16_t to,
              bool vertical) {
  for (int y = std::max(y0, 0); y < std::min(y0 + rh, c.h); ++y)
    for (int x = std::max(x0, 0); x < std::min(x0 + rw, c.w); ++x)
      c.At(x, y) = vertical ? Blend(from, to, y - y0, rh - 1) : Blend(from, to, x - x0, rw - 1);
}

// A flat rectangle with a one-pixel outline.
void Box(TCanvas& c, int x0, int y0, int rw, int rh, std::uint16_t fill, std::uint16_t outline) {
  for (int y = std::max(y0, 0); y < std::min(y0 + rh, c.h); ++y)
    for (int x = std::max(x0, 0); x < std::min(x0 + rw, c.w); ++x) {
      const bool edge = x == x0 || y == y0 || x == x0 + rw - 1 || y == y0 + rh - 1;
      c.At(x, y) = edge ? outline : fill;
    }
}

bool InEllipse(int dx, int dy, int rx, int ry) {
  const std::int64_t a = std::int64_t{rx} * rx, b = std::int64_t{ry} * ry;
  return std::int64_t{dx} * dx * b + std::int64_t{dy} * dy * a <= a * b;
}

// An ellipse with a vertical gradient from `top` to `bottom` and an outline.
void Ellipse(TCanvas& c, int cx, int cy, int rx, int ry, std::uint16_t top, std::uint16_t bottom,
             std::uint16_t outline) {
  rx = std::max(rx, 1);
  ry = std::max(ry, 1);
  for (int y = cy - ry; y <= cy + ry; ++y)
    for (int x = cx - rx; x <= cx + rx; ++x) {
      const int dx = x - cx, dy = y - cy;
      if (!c.Inside(x, y) || !InEllipse(dx, dy, rx, ry)) continue;
      const bool edge = !InEllipse(dx + 1, dy, rx, ry) || !InEllipse(dx - 1, dy, rx, ry) ||
                        !InEllipse(dx, dy + 1, rx, ry) || !InEllipse(dx, dy - 1, rx, ry);
      c.At(x, y) = edge ? outline : Blend(top, bottom, dy + ry, 2 * ry);
    }
}

// Ordered (4 x 4 Bayer) dithering between two colours, shading from left to
// right; only over pixels other than the key, so a shape's shading stays in it.
void Dither(TCanvas& c, int x0, int y0, int rw, int rh, std::uint16_t a, std::uint16_t b) {
  static constexpr int kBayer[4][4] = {
      {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (int y = std::max(y0, 0); y < std::min(y0 + rh, c.h); ++y)
    for (int x = std::max(x0, 0); x < std::min(x0 + rw, c.w); ++x) {
      if (c.At(x, y) == kKey) continue;
      const int level = (x - x0) * 17 / std::max(rw, 1);
      c.At(x, y) = kBayer[y & 3][x & 3] < level ? b : a;
    }
}

// A 5 x 7 font of 32 glyphs: fixed, drawn from a seed of its own.
struct TFont {
  std::uint8_t rows[32][7];
  TFont() {
    TRandom random(77);
    for (auto& glyph : rows)
      for (auto& row : glyph) row = static_cast<std::uint8_t>(random.Next() & 0x1F);
  }
};

// Lines of text-like glyphs, words of 2 to 8 letters.
void Text(TCanvas& c, TRandom& random, int x0, int y0, int rw, int rh, std::uint16_t ink) {
  static const TFont font;
  for (int y = y0; y + 7 <= y0 + rh; y += 10) {
    int x = x0;
    while (x + 6 <= x0 + rw) {
      const int letters = random.Between(2, 8);
      for (int l = 0; l < letters && x + 6 <= x0 + rw; ++l, x += 6) {
        const auto& glyph = font.rows[random.Below(32)];
        for (int gy = 0; gy < 7; ++gy)
          for (int gx = 0; gx < 5; ++gx)
            if ((glyph[gy] >> gx & 1) && c.Inside(x + gx, y + gy)) c.At(x + gx, y + gy) = ink;
      }
      x += 6;
    }
  }
}

// Sets bit 15 over the rectangle's pixels other than the key: a mask region.
void Mask(TCanvas& c, int x0, int y0, int rw, int rh) {
  for (int y = std::max(y0, 0); y < std::min(y0 + rh, c.h); ++y)
    for (int x = std::max(x0, 0); x < std::min(x0 + rw, c.w); ++x)
      if (c.At(x, y) != kKey) c.At(x, y) |= kMasked;
}

// A little noise: one pixel in 64 other than the key has a low bit turned.
void Noise(TCanvas& c, TRandom& random) {
  for (auto& p : c.pixels)
    if (p != kKey && random.Below(64) == 0) p ^= static_cast<std::uint16_t>(1 << random.Below(15));
}

// A shape on the key: a body with an outline and dithered shading, parts
// around it, a shadow under it as a mask region (bit 15 set).
void Creature(TCanvas& c, TRandom& random, int x0, int y0, int w, int h) {
  const std::uint16_t body = RandomColour(random), light = Blend(body, 0x7FFF, 2, 3);
  const int cx = x0 + w / 2, cy = y0 + h * 9 / 20;
  const int rx = w * 3 / 10, ry = h * 3 / 10;
  for (int y = y0 + h * 17 / 20; y < y0 + h; ++y)  // the shadow
    for (int x = x0 + w / 5; x < x0 + w * 4 / 5; ++x)
      if (c.Inside(x, y) && InEllipse(x - cx, y - (y0 + h * 9 / 10), w * 3 / 10, h / 14 + 1))
        c.At(x, y) = kMasked | Rgb(2, 2, 3);
  const std::uint16_t part = RandomColour(random);
  for (int i = 0; i < 4; ++i)  // limbs
    Box(c, x0 + w / 8 + i * w / 5, y0 + h * 13 / 20, std::max(w / 10, 2), h / 4, part,
        Darker(part));
  Ellipse(c, cx, cy, rx, ry, light, body, Darker(body));
  Dither(c, cx - rx + 1, cy + ry / 3, 2 * rx - 1, ry / 2, body, Darker(body));
  Ellipse(c, cx, y0 + h / 6, w / 6, h / 8, light, body, Darker(body));  // a head
  c.At(std::min(cx + w / 20, c.w - 1), std::min(y0 + h / 6, c.h - 1)) = 0;
}

TCanvas DrawIcon(TRandom& random, int side) {
  TCanvas c(side, side, kKey);
  const std::uint16_t fill = RandomColour(random), outline = Darker(fill);
  if (random.Below(2) == 0) {
    Ellipse(c, side / 2, side / 2, side / 2 - 1, side / 2 - 2, Blend(fill, 0x7FFF, 1, 2), fill,
            outline);
  } else {
    Box(c, 1, 2, side - 2, side - 3, fill, outline);
    Gradient(c, 2, 3, side - 4, side / 3, Blend(fill, 0x7FFF, 1, 2), fill, true);
  }
  Dither(c, 2, side * 2 / 3, side - 4, side / 4, fill, outline);
  if (random.Below(3) == 0) Text(c, random, side / 2 - 3, side / 4, 6, 8, outline);
  Noise(c, random);
  return c;
}

TCanvas DrawSprite(TRandom& random) {
  TCanvas c(random.Between(64, 256), random.Between(64, 256), kKey);
  Creature(c, random, 0, 0, c.w, c.h);
  Noise(c, random);
  return c;
}

// Sky, ground, buildings, sprites, a see-through panel (a mask region) and a
// text box.
TCanvas DrawScreen(TRandom& random, int index) {
  static constexpr int kSizes[3][2] = {{640, 480}, {800, 600}, {1024, 768}};
  const int w = kSizes[index % 3][0], h = kSizes[index % 3][1];
  TCanvas c(w, h, 0);
  const int horizon = h * random.Between(40, 60) / 100;
  Gradient(c, 0, 0, w, horizon, Rgb(4, 8, random.Between(16, 31)), Rgb(20, 24, 31), true);
  const std::uint16_t ground = Rgb(random.Below(12), random.Between(10, 24), random.Below(8));
  Box(c, 0, horizon, w, h - horizon, ground, Darker(ground));
  Dither(c, 0, horizon, w, 8, Darker(ground), ground);
  for (int b = random.Between(3, 8); b > 0; --b) {
    const int bw = random.Between(w / 16, w / 5), bh = random.Between(h / 10, horizon - 8);
    const std::uint16_t wall = RandomColour(random);
    const int bx = random.Below(w - bw);
    Box(c, bx, horizon - bh, bw, bh, wall, Darker(wall));
    for (int y = horizon - bh + 6; y + 8 < horizon; y += 14)  // windows
      for (int x = bx + 5; x + 6 < bx + bw; x += 12) Box(c, x, y, 6, 8, 0x7FE0, Darker(wall));
  }
  for (int s = random.Between(2, 6); s > 0; --s) {
    const int sw = random.Between(32, 128), sh = random.Between(32, 128);
    Creature(c, random, random.Below(w - sw), horizon + random.Below(std::max(h - horizon - sh, 1)),
             sw, sh);
  }
  const int panel = h / 5;
  Box(c, 8, h - panel - 8, w - 16, panel, Rgb(2, 2, 10), 0x7FFF);
  Mask(c, 9, h - panel - 7, w - 18, panel - 2);
  Text(c, random, 20, h - panel + 4, w - 40, panel - 20, 0x7FFF);
  Noise(c, random);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_gen tiny32|big2048|bulk2048|odd333|px1|mix|icons16|sprites|screens "
                 "PATH [SCALE]\n";
    return 2;
  }
  const int scale = argc > 3 ? std::atoi(argv[3]) : 1;
  const TDataset* set = nullptr;
  for (const auto& d : kDatasets) {
    if (std::strcmp(d.name, argv[1]) == 0) set = &d;
  }
  if (set == nullptr || scale < 1) {
    std::cerr << "bench_gen: unknown dataset or scale\n";
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  const auto emit = [&out](int index, std::uint16_t w, std::uint16_t h) {
    std::vector<std::uint16_t> pixels(std::size_t{w} * h);
    for (auto& p : pixels) p = static_cast<std::uint16_t>(Next());
    const std::string entry =
        imgunpack::tools::MakeEntry(w, h, "img" + std::to_string(index) + ".bmp", pixels);
    out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  };
  if (set->w < 0) {
    for (int i = 0; i < std::max(1, set->count / scale); ++i) {
      TRandom random(static_cast<std::uint32_t>(-set->w) << 24 ^ static_cast<std::uint32_t>(i));
      const TCanvas c = set->w == -1   ? DrawIcon(random, i % 4 == 3 ? 32 : 16)
                        : set->w == -2 ? DrawSprite(random)
                                       : DrawScreen(random, i);
      const std::string entry = imgunpack::tools::MakeEntry(
          static_cast<std::uint16_t>(c.w), static_cast<std::uint16_t>(c.h),
          "img" + std::to_string(i) + ".bmp", c.pixels);
      out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
    }
  } else if (set->count > 0) {
    for (int i = 0; i < std::max(1, set->count / scale); ++i)
      emit(i, static_cast<std::uint16_t>(set->w), static_cast<std::uint16_t>(set->h));
  } else {
    const std::int64_t target = 200'000'000 / scale;
    std::int64_t written = 0;
    for (int i = 0; written < target; ++i) {
      const auto w = static_cast<std::uint16_t>(16 + Next() % (1024 - 16 + 1));
      const auto h = static_cast<std::uint16_t>(16 + Next() % (768 - 16 + 1));
      emit(i, w, h);
      written += std::int64_t{w} * h * 2;
    }
  }
  out.close();
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
