// The yardstick: the least work that writes the same files as imgunpack.
// The archive is mapped once. A file over 4 MiB of wide rows (1 KiB and more)
// goes out straight from the mapping with gathered writes, no copy in user
// space; any other file is built in one reused buffer and costs one write,
// which measures faster for those.
// Either way one open and one close. No checks beyond what the benchmark's
// own archives need: this is a floor to measure against, not a tool.
//   yardstick [THREADS]
// With THREADS (the parallel floor), the entries are found first and that
// many threads each take the next one and do the same work for it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

void Put32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

struct TEntry {
  unsigned w, h;
  const char* name;
  const unsigned char* pixels;
};

// One entry's file; `file` is the thread's reused buffer.
bool WriteOne(const TEntry& e, std::vector<unsigned char>& file) {
  const unsigned w = e.w, h = e.h;
  const char* name = e.name;
  const unsigned char* pixels = e.pixels;
  const int out = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) return false;
  if (w > 0 && h > 0) {
    const std::size_t stride = (w * 2 + 3) & ~std::size_t{3};
    const std::size_t total = 54 + stride * h;
    unsigned char headers[54] = {};
    unsigned char* f = headers;
    f[0] = 'B', f[1] = 'M';
    Put32(f + 2, static_cast<std::uint32_t>(total));
    Put32(f + 10, 54), Put32(f + 14, 40), Put32(f + 18, w), Put32(f + 22, h);
    f[26] = 1, f[28] = 16;
    Put32(f + 34, static_cast<std::uint32_t>(stride * h));
    if (w * 2U >= 1024 && total > 4 * 1024 * 1024) {
      static unsigned char padding[2];
      std::vector<iovec> pieces{{headers, 54}};
      for (unsigned r = h; r-- > 0;) {
        pieces.push_back(
            {const_cast<unsigned char*>(pixels) + std::size_t{r} * w * 2, std::size_t{w} * 2});
        if (stride != w * 2U) pieces.push_back({padding, 2});
      }
      for (std::size_t at = 0; at < pieces.size(); at += IOV_MAX) {
        const int n = static_cast<int>(std::min<std::size_t>(IOV_MAX, pieces.size() - at));
        if (::writev(out, pieces.data() + at, n) < 0) return false;
      }
      ::close(out);
      return true;
    }
    if (file.size() < total) file.resize(total);
    f = file.data();
    std::memcpy(f, headers, 54);
    for (unsigned r = 0; r < h; ++r) {
      unsigned char* row = f + 54 + (h - 1 - r) * stride;
      std::memcpy(row, pixels + std::size_t{r} * w * 2, std::size_t{w} * 2);
      if (stride != w * 2U) row[w * 2] = row[w * 2 + 1] = 0;
    }
    if (::write(out, f, total) != static_cast<ssize_t>(total)) return false;
  }
  ::close(out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  const int fd = ::open("image.dat", O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  const auto size = static_cast<std::size_t>(st.st_size);
  const auto* base = static_cast<const unsigned char*>(
      size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr);
  if (size > 0 && base == MAP_FAILED) return 1;
  std::vector<unsigned char> file;
  std::vector<TEntry> entries;
  std::size_t at = 0;
  while (at < size) {
    TEntry e{};
    e.w = base[at] | (base[at + 1] << 8);
    e.h = base[at + 2] | (base[at + 3] << 8);
    e.name = reinterpret_cast<const char*>(base + at + 4);
    const std::size_t nameLength = std::strlen(e.name);
    e.pixels = base + at + 5 + nameLength;
    at += 5 + nameLength + std::size_t{e.w} * e.h * 2;
    if (threads == 0) {
      if (!WriteOne(e, file)) return 1;
    } else {
      entries.push_back(e);
    }
  }
  if (threads == 0) return 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<unsigned char> own;
      for (std::size_t k; (k = next++) < entries.size();) {
        if (!WriteOne(entries[k], own)) failed = true;
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  return failed ? 1 : 0;
}
