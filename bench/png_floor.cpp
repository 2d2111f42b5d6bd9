// The PNG floor: the least work that writes the PNG files `imgpack extract
// --png` writes, as the yardstick is for BMP; and the least that makes the
// archive of them again, as `imgpack create --like` does.
//   png_floor [-l LEVEL] [-L] [THREADS]
//     In a folder holding image.dat: each entry's PNG beside it, named as
//     imgpack names it (a .bmp ending, in any case, becomes .png). The
//     archive is mapped once; per entry the same conversion (channels
//     widened by (v << 3) | (v >> 2), alpha kAlphaOfBit15 where bit 15 is
//     set, RGB where no pixel has it; with -L, the layout imgpack's own
//     code chooses), each row filtered None, Sub or Up by the least sum of
//     its bytes read as signed (where the layout filters at all), the whole
//     image deflated by libdeflate at LEVEL (default 7, extract's at
//     --png-level balanced) in one call, and the file written with one
//     open, one write and one close. With THREADS, that many threads each
//     take the next entry.
//   png_floor --create NEW
//     In a folder holding image.dat and those PNG files: the archive of the
//     PNG files in image.dat's order and names, each decoded by libpng's
//     simplified reader to 8-bit RGBA and rounded to 5-5-5 (bit 15 where
//     alpha is not 255), written to NEW an entry a write and flushed to the
//     disk, as imgpack flushes its own.
// No checks beyond what the benchmark's own archives need: this is a floor
// to measure against, not a tool.
#include <fcntl.h>
#include <libdeflate.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "imgpack/png_layout.h"

namespace {

constexpr std::uint8_t kAlphaOfBit15 = 254;

struct TEntry {
  unsigned w, h;
  const char* name;
  const unsigned char* pixels;
};

std::uint16_t PixelAt(const unsigned char* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// How an image's rows are laid out in its file. By default RGB where no
// pixel has bit 15, else RGBA; with -L the layout imgpack chooses by the
// pixels (imgpack/png_layout.h: palette, grey...), packed by its packer.
bool gChooseLayout = false;

struct TLayout {
  std::uint8_t colourType = 2, bitDepth = 8;
  std::size_t step = 3, rowBytes = 0;  // the filters' step; a packed row's bytes
  bool filterRows = true;
  std::vector<std::uint8_t> palette, alphas, significant;  // PLTE, tRNS, sBIT
  std::optional<imgunpack::pack::TPngRowPacker> packer;    // imgpack's, with -L
};

TLayout ChooseLayout(const TEntry& e) {
  TLayout l;
  const std::size_t count = std::size_t{e.w} * e.h;
  if (gChooseLayout) {
    imgunpack::pack::TPngLayoutChooser chooser(e.w);
    chooser.AddRows(std::as_bytes(std::span(e.pixels, count * 2)));
    const imgunpack::pack::TPngLayout chosen = chooser.Choose();
    l.colourType = chosen.colourType, l.bitDepth = chosen.bitDepth;
    l.step = chosen.FilterStep(), l.rowBytes = chosen.RowBytes(e.w);
    l.filterRows = chosen.filterRows;
    l.palette = chosen.palette, l.alphas = chosen.alphas, l.significant = chosen.significant;
    l.packer.emplace(chosen, e.w);
    return l;
  }
  bool alpha = false;
  for (std::size_t k = 0; k < count && !alpha; ++k) alpha = PixelAt(e.pixels + 2 * k) & 0x8000;
  l.colourType = alpha ? 6 : 2, l.step = alpha ? 4 : 3, l.rowBytes = e.w * l.step;
  l.significant = {5, 5, 5};
  if (alpha) l.significant.push_back(8);
  return l;
}

void PackRow(const TLayout& l, const unsigned char* from, unsigned w, std::uint8_t* to) {
  if (l.packer) {
    l.packer->Pack(std::as_bytes(std::span(from, std::size_t{w} * 2)), std::span(to, l.rowBytes));
    return;
  }
  const auto widen = [](unsigned c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); };
  for (unsigned x = 0; x < w; ++x, to += l.step) {
    const std::uint16_t v = PixelAt(from + 2 * x);
    to[0] = widen((v >> 10) & 31);
    to[1] = widen((v >> 5) & 31);
    to[2] = widen(v & 31);
    if (l.step == 4) to[3] = (v & 0x8000) ? kAlphaOfBit15 : 255;
  }
}

unsigned long Cost(const std::uint8_t* bytes, std::size_t n) {
  unsigned long cost = 0;
  for (std::size_t k = 0; k < n; ++k) cost += bytes[k] < 128 ? bytes[k] : 256 - bytes[k];
  return cost;
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A chunk of `length` bytes of data whose type and data are already at
// `at + 4`: its length in front and its CRC behind. Returns its end.
std::uint8_t* CloseChunk(std::uint8_t* at, std::size_t length) {
  Put32(at, static_cast<std::uint32_t>(length));
  Put32(at + 8 + length, libdeflate_crc32(0, at + 4, 4 + length));
  return at + 12 + length;
}

std::string PngName(const char* name) {
  std::string s = name;
  if (s.size() >= 4 && s[s.size() - 4] == '.' && (s[s.size() - 3] | 0x20) == 'b' &&
      (s[s.size() - 2] | 0x20) == 'm' && (s[s.size() - 1] | 0x20) == 'p') {
    s.resize(s.size() - 4);
  }
  return s + ".png";
}

// What one thread reuses from entry to entry.
struct TWorker {
  libdeflate_compressor* compressor;
  std::vector<std::uint8_t> filtered, file, row;
};

// A chunk of `type` holding `data`, at `at`. Returns its end.
std::uint8_t* PutChunk(std::uint8_t* at, const char* type, const std::vector<std::uint8_t>& data) {
  std::memcpy(at + 4, type, 4);
  if (!data.empty()) std::memcpy(at + 8, data.data(), data.size());
  return CloseChunk(at, data.size());
}

bool WriteOne(const TEntry& e, TWorker& t) {
  const int out = ::open(PngName(e.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return false;
  if (e.w == 0 || e.h == 0) return ::close(out) == 0;
  const TLayout layout = ChooseLayout(e);
  const std::size_t rowBytes = layout.rowBytes, step = layout.step;
  t.filtered.resize((rowBytes + 1) * e.h);
  t.row.resize(rowBytes * 3);  // this row, the one above, and a filtered one
  std::uint8_t *line = t.row.data(), *above = line + rowBytes, *trial = above + rowBytes;
  for (unsigned y = 0; y < e.h; ++y) {
    PackRow(layout, e.pixels + std::size_t{y} * e.w * 2, e.w, line);
    std::uint8_t* to = t.filtered.data() + y * (rowBytes + 1);
    // None, then Sub and Up each tried in `trial`, the least kept in `to`.
    to[0] = 0;
    std::memcpy(to + 1, line, rowBytes);
    unsigned long best = layout.filterRows ? Cost(line, rowBytes) : 0;
    for (std::uint8_t filter = 1; filter <= 2 && layout.filterRows; ++filter) {
      for (std::size_t k = 0; k < rowBytes; ++k) {
        const std::uint8_t before =
            filter == 1 ? (k >= step ? line[k - step] : 0) : (y > 0 ? above[k] : 0);
        trial[k] = static_cast<std::uint8_t>(line[k] - before);
      }
      const unsigned long cost = Cost(trial, rowBytes);
      if (cost < best) {
        best = cost;
        to[0] = filter;
        std::memcpy(to + 1, trial, rowBytes);
      }
    }
    std::swap(line, above);
  }
  const std::size_t bound = libdeflate_zlib_compress_bound(t.compressor, t.filtered.size());
  // The signature and every chunk: IHDR, sBIT, PLTE, tRNS, IDAT and IEND.
  t.file.resize(8 + 25 + 12 * 5 + layout.significant.size() + layout.palette.size() +
                layout.alphas.size() + bound);
  std::uint8_t* f = t.file.data();
  std::memcpy(f, "\x89PNG\r\n\x1a\n", 8);
  std::vector<std::uint8_t> header(13);
  Put32(header.data(), e.w), Put32(header.data() + 4, e.h);
  header[8] = layout.bitDepth, header[9] = layout.colourType;
  std::uint8_t* at = PutChunk(f + 8, "IHDR", header);
  at = PutChunk(at, "sBIT", layout.significant);
  if (!layout.palette.empty()) at = PutChunk(at, "PLTE", layout.palette);
  if (!layout.alphas.empty()) at = PutChunk(at, "tRNS", layout.alphas);
  std::memcpy(at + 4, "IDAT", 4);
  const std::size_t packed =
      libdeflate_zlib_compress(t.compressor, t.filtered.data(), t.filtered.size(), at + 8, bound);
  if (packed == 0) return false;
  at = CloseChunk(at, packed);
  at = PutChunk(at, "IEND", {});
  const auto total = static_cast<std::size_t>(at - f);
  if (::write(out, f, total) != static_cast<ssize_t>(total)) return false;
  return ::close(out) == 0;
}

// The archive's entries, from its mapping.
std::vector<TEntry> Entries(const unsigned char* base, std::size_t size) {
  std::vector<TEntry> entries;
  for (std::size_t at = 0; at < size;) {
    TEntry e{};
    e.w = base[at] | (base[at + 1] << 8);
    e.h = base[at + 2] | (base[at + 3] << 8);
    e.name = reinterpret_cast<const char*>(base + at + 4);
    const std::size_t nameLength = std::strlen(e.name);
    e.pixels = base + at + 5 + nameLength;
    at += 5 + nameLength + std::size_t{e.w} * e.h * 2;
    entries.push_back(e);
  }
  return entries;
}

int Extract(const std::vector<TEntry>& entries, int level, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    TWorker t{libdeflate_alloc_compressor(level), {}, {}, {}};
    if (t.compressor == nullptr) {
      failed = true;
      return;
    }
    for (std::size_t k; (k = next++) < entries.size();) {
      if (!WriteOne(entries[k], t)) failed = true;
    }
    libdeflate_free_compressor(t.compressor);
  };
  if (threads == 0) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads; ++k) pool.emplace_back(work);
    for (std::thread& thread : pool) thread.join();
  }
  return failed ? 1 : 0;
}

int Create(const std::vector<TEntry>& entries, const char* path) {
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return 1;
  std::vector<std::uint8_t> rgba;
  std::vector<unsigned char> entry;  // one entry's bytes, written at once
  for (const TEntry& e : entries) {
    const std::string name = PngName(e.name);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    unsigned w = 0, h = 0;
    // An empty image's file has no bytes, and its entry keeps the archive's
    // width and height, as create --like keeps them.
    if (e.w == 0 || e.h == 0) {
      w = e.w, h = e.h;
    } else {
      if (png_image_begin_read_from_file(&image, name.c_str()) == 0) return 1;
      image.format = PNG_FORMAT_RGBA;
      w = image.width, h = image.height;
      rgba.resize(PNG_IMAGE_SIZE(image));
      if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) return 1;
    }
    const std::size_t nameLength = std::strlen(e.name);
    entry.resize(5 + nameLength + std::size_t{w} * h * 2);
    unsigned char* to = entry.data();
    to[0] = static_cast<unsigned char>(w), to[1] = static_cast<unsigned char>(w >> 8);
    to[2] = static_cast<unsigned char>(h), to[3] = static_cast<unsigned char>(h >> 8);
    std::memcpy(to + 4, e.name, nameLength + 1);
    to += 5 + nameLength;
    const auto five = [](unsigned v) { return (v * 31 + 127) / 255; };
    for (std::size_t k = 0; k < std::size_t{w} * h; ++k) {
      const std::uint8_t* p = rgba.data() + 4 * k;
      const unsigned v =
          (p[3] != 255 ? 0x8000U : 0) | five(p[0]) << 10 | five(p[1]) << 5 | five(p[2]);
      *to++ = static_cast<unsigned char>(v);
      *to++ = static_cast<unsigned char>(v >> 8);
    }
    if (::write(out, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) return 1;
  }
  if (::fsync(out) != 0) return 1;
  return ::close(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 7;
  const char* create = nullptr;
  unsigned threads = 0;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "-L") == 0) {
      gChooseLayout = true;
    } else if (std::strcmp(argv[k], "-l") == 0 && k + 1 < argc) {
      level = std::atoi(argv[++k]);
    } else if (std::strcmp(argv[k], "--create") == 0 && k + 1 < argc) {
      create = argv[++k];
    } else {
      threads = static_cast<unsigned>(std::atoi(argv[k]));
    }
  }
  const int fd = ::open("image.dat", O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  const auto size = static_cast<std::size_t>(st.st_size);
  // Extracting reads every pixel; creating, only the names.
  const int populate = create == nullptr ? MAP_POPULATE : 0;
  const auto* base = static_cast<const unsigned char*>(
      size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | populate, fd, 0) : nullptr);
  if (size > 0 && base == MAP_FAILED) return 1;
  const std::vector<TEntry> entries = Entries(base, size);
  return create != nullptr ? Create(entries, create) : Extract(entries, level, threads);
}
