// Writes a benchmark archive: bench_gen DATASET PATH [SCALE]
//   tiny32   20,000 images of 32 x 32
//   big2048  16 of 2048 x 2048
//   odd333   2,000 of 333 x 201 (odd width: padded rows)
//   px1      200,000 of 1 x 1
//   mix      16 x 16 to 1024 x 768, about 200 MB
// SCALE (default 1) divides the counts, for quicker instruction counts.
// Pixels are pseudo-random, never all zeros; names are unique.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/archive_writer.h"

namespace {

struct TDataset {
  const char* name;
  int count;
  int w, h;  // 0: the mix
};

constexpr TDataset kDatasets[] = {
    {"tiny32", 20000, 32, 32},  {"big2048", 16, 2048, 2048},
    {"odd333", 2000, 333, 201}, {"px1", 200000, 1, 1},
    {"mix", 0, 0, 0},
};

std::uint32_t gState = 12345;
std::uint32_t Next() {
  gState = gState * 1664525U + 1013904223U;
  return gState >> 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_gen tiny32|big2048|odd333|px1|mix PATH [SCALE]\n";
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
  if (set->count > 0) {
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
