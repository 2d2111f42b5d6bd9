#include "bmp/bmp_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bmp/bmp_layout.h"

namespace imgunpack {
namespace {

// A channel of `bits` bits scaled to 5, rounded to the nearest.
std::uint16_t ToFive(std::uint32_t value, int bits) {
  if (bits == 5) return static_cast<std::uint16_t>(value);
  const std::uint64_t max = (std::uint64_t{1} << bits) - 1;
  return static_cast<std::uint16_t>((value * 31 + max / 2) / max);
}

std::uint16_t FromRgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint16_t>(ToFive(r, 8) << 10 | ToFive(g, 8) << 5 | ToFive(b, 8));
}

bool Read(platform::TFile& file, std::int64_t at, std::span<std::byte> out, std::string& why) {
  std::size_t got = 0;
  const platform::TIoError code = platform::ReadAt(file, out, at, got);
  if (code != 0) {
    why = "the file cannot be read: " + platform::DescribeIoError(code);
    return false;
  }
  if (got < out.size()) {
    why = "the file ends inside its pixels";
    return false;
  }
  return true;
}

}  // namespace

bool TBmpSource::Open(platform::TFile& file, std::int64_t fileSize, std::string& why) {
  if (fileSize == 0) return true;  // what imgunpack writes for an empty image
  using namespace bmp;
  constexpr std::size_t kFileHeader = kFileHeaderSize;
  std::byte head[kFileHeader + 124 + 12] = {};
  std::size_t got = 0;
  if (const platform::TIoError code = platform::ReadAt(file, head, 0, got); code != 0) {
    why = "the file cannot be read: " + platform::DescribeIoError(code);
    return false;
  }
  if (got < kFileHeader + 12 || GetU16(head) != kMagic) {
    why = "not a BMP file";
    return false;
  }
  pixelsAt_ = GetU32(head + kPixelsOffsetAt);
  const std::uint32_t infoSize = GetU32(head + kInfoSizeAt);
  const std::byte* info = head + kFileHeader;
  std::int64_t width = 0, height = 0;
  std::uint32_t planes = 0, compression = 0, colours = 0;
  std::size_t paletteEntry = 4;
  if (infoSize == 12) {  // the OS/2 header: 16-bit sizes, 3-byte colours
    width = GetU16(info + kCoreWidthAt);
    height = GetU16(info + kCoreHeightAt);
    planes = GetU16(info + kCorePlanesAt);
    bitsPerPixel_ = static_cast<int>(GetU16(info + kCoreBitsAt));
    paletteEntry = 3;
  } else if (infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 108 ||
             infoSize == 124) {
    width = GetS32(info + kWidthAt);
    height = GetS32(info + kHeightAt);
    planes = GetU16(info + kPlanesAt);
    bitsPerPixel_ = static_cast<int>(GetU16(info + kBitsAt));
    compression = GetU32(info + kCompressionAt);
    colours = GetU32(info + kColoursUsedAt);
  } else {
    why = "a BMP info header of " + std::to_string(infoSize) + " bytes is not supported";
    return false;
  }
  if (got < kFileHeader + infoSize) {
    why = "the file ends inside its headers";
    return false;
  }
  const std::string form =
      bitsPerPixel_ == 0 ? std::string("BMP") : std::to_string(bitsPerPixel_) + "-bit BMP";
  switch (compression) {
    case 0:
    case 3:
      break;
    case 1:
    case 2:
      why = form + " with RLE compression is not supported";
      return false;
    case 4:
      why = form + " with JPEG compression is not supported";
      return false;
    case 5:
      why = form + " with PNG compression is not supported";
      return false;
    default:
      why = form + " with compression " + std::to_string(compression) + " is not supported";
      return false;
  }
  if (planes != 1) {
    why = "a BMP of " + std::to_string(planes) + " planes is not supported";
    return false;
  }
  topDown_ = height < 0;
  if (topDown_) height = -height;
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
    why = "a size of " + std::to_string(width) + " x " + std::to_string(height) +
          " is not supported (at most 65535 x 65535)";
    return false;
  }
  width_ = static_cast<std::uint16_t>(width);
  height_ = static_cast<std::uint16_t>(height);

  const auto channel = [](std::uint32_t mask) {
    TChannel c;
    c.mask = mask;
    c.shift = mask == 0 ? 0 : std::countr_zero(mask);
    c.bits = std::popcount(mask);
    return c;
  };
  std::int64_t paletteAt = kFileHeader + infoSize;
  switch (bitsPerPixel_) {
    case 1:
    case 4:
    case 8: {
      if (compression != 0) {
        why = form + " with bit fields is not supported";
        return false;
      }
      const std::uint32_t most = 1U << bitsPerPixel_;
      if (colours == 0) colours = most;
      if (std::int64_t{colours} * static_cast<std::int64_t>(paletteEntry) > pixelsAt_ - paletteAt) {
        why =
            "its palette of " + std::to_string(colours) + " colours does not fit before its pixels";
        return false;
      }
      if (colours > most) colours = most;  // a larger palette's extra colours are never used
      std::vector<std::byte> table(colours * paletteEntry);
      if (!Read(file, paletteAt, table, why)) {
        why = "the file ends inside its palette";
        return false;
      }
      palette_.resize(colours);
      for (std::uint32_t k = 0; k < colours; ++k) {
        const std::byte* c = table.data() + k * paletteEntry;  // blue, green, red
        palette_[k] =
            FromRgb(std::to_integer<std::uint32_t>(c[2]), std::to_integer<std::uint32_t>(c[1]),
                    std::to_integer<std::uint32_t>(c[0]));
      }
      break;
    }
    case 16:
    case 32: {
      std::uint32_t masks[3];
      if (compression == 3) {
        // In the header from 52 bytes on, after it in a 40-byte one.
        const std::byte* at = info + kInfoHeaderSize;
        if (infoSize == 40 && got < kFileHeader + 40 + 12) {
          why = "the file ends inside its bit fields";
          return false;
        }
        for (int k = 0; k < 3; ++k) masks[k] = GetU32(at + 4 * k);
      } else if (bitsPerPixel_ == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
      } else {
        masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
      }
      for (int k = 0; k < 3; ++k) {
        channels_[static_cast<std::size_t>(k)] = channel(masks[k]);
        const TChannel& c = channels_[static_cast<std::size_t>(k)];
        // A mask must be one run of bits, of a size that scales.
        if (c.bits == 0 || c.bits > 16 || (c.mask >> c.shift) != (1U << c.bits) - 1) {
          why = form + " with bit fields of these masks is not supported";
          return false;
        }
      }
      passThrough_ =
          bitsPerPixel_ == 16 && masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F;
      break;
    }
    case 24:
      if (compression != 0) {
        why = form + " with bit fields is not supported";
        return false;
      }
      break;
    default:
      why = "a BMP of " + std::to_string(bitsPerPixel_) + " bits per pixel is not supported";
      return false;
  }
  stride_ = bmp::RowStride(width_, bitsPerPixel_);
  if (pixelsAt_ < paletteAt || pixelsAt_ + stride_ * height_ > fileSize) {
    why = pixelsAt_ < paletteAt ? "its pixels would lie inside its headers"
                                : "the file ends inside its pixels";
    return false;
  }
  return true;
}

std::uint16_t TBmpSource::Convert(std::uint32_t value) const {
  if (passThrough_) return static_cast<std::uint16_t>(value);
  const auto part = [&](std::size_t k) {
    const TChannel& c = channels_[k];
    return ToFive((value & c.mask) >> c.shift, c.bits);
  };
  return static_cast<std::uint16_t>(part(0) << 10 | part(1) << 5 | part(2));
}

bool TBmpSource::ReadRows(platform::TFile& file, std::uint32_t first, std::uint32_t count,
                          std::span<std::byte> out, std::string& why) const {
  if (count == 0) return true;
  // The rows lie one after the other in the file, in one read, bottom row
  // first unless the image is stored top-down.
  const std::uint32_t lowest = topDown_ ? first : height_ - first - count;
  rows_.resize(static_cast<std::size_t>(stride_) * count);
  const std::span<std::byte> rows(rows_);
  if (!Read(file, pixelsAt_ + std::int64_t{lowest} * stride_, rows, why)) return false;
  std::byte* to = out.data();
  for (std::uint32_t r = first; r < first + count; ++r) {
    const std::uint32_t stored = topDown_ ? r : height_ - 1U - r;
    const std::span<const std::byte> row(
        rows.data() + static_cast<std::size_t>(stored - lowest) * static_cast<std::size_t>(stride_),
        static_cast<std::size_t>(stride_));
    if (passThrough_) {
      // 16-bit 5-5-5 values, little-endian in the file as in the archive.
      std::memcpy(to, row.data(), std::size_t{width_} * 2);
      to += std::size_t{width_} * 2;
      continue;
    }
    for (std::uint32_t x = 0; x < width_; ++x) {
      std::uint16_t v = 0;
      switch (bitsPerPixel_) {
        case 1:
        case 4:
        case 8: {
          const std::uint32_t bit = x * static_cast<std::uint32_t>(bitsPerPixel_);
          const auto byte = std::to_integer<std::uint32_t>(row[bit / 8]);
          const std::uint32_t index =
              (byte >> (8 - bitsPerPixel_ - bit % 8)) & ((1U << bitsPerPixel_) - 1);
          if (index >= palette_.size()) {
            why = "a pixel's colour index is outside the palette";
            return false;
          }
          v = palette_[index];
          break;
        }
        case 16:
          v = Convert(bmp::GetU16(row.data() + x * 2));
          break;
        case 24:
          v = FromRgb(std::to_integer<std::uint32_t>(row[x * 3 + 2]),
                      std::to_integer<std::uint32_t>(row[x * 3 + 1]),
                      std::to_integer<std::uint32_t>(row[x * 3]));
          break;
        default:
          v = Convert(bmp::GetU32(row.data() + x * 4));
          break;
      }
      to[0] = static_cast<std::byte>(v & 0xFF);
      to[1] = static_cast<std::byte>(v >> 8);
      to += 2;
    }
  }
  return true;
}

bool BmpFileIsCut(std::span<const std::byte> head, std::int64_t fileSize) {
  using namespace bmp;
  constexpr std::int64_t kInfoSizeEnd = kInfoSizeAt + 4;
  // A file that does not start as a BMP does says nothing of its length:
  // another program's, or an edit saved in another form.
  const char magic[] = {'B', 'M'};
  for (std::size_t k = 0; k < std::min(head.size(), sizeof magic); ++k) {
    if (head[k] != static_cast<std::byte>(magic[k])) return false;
  }
  if (fileSize < kInfoSizeEnd || head.size() < static_cast<std::size_t>(kInfoSizeEnd)) return true;
  const std::int64_t infoSize = GetU32(head.data() + kInfoSizeAt);
  if (fileSize < static_cast<std::int64_t>(kFileHeaderSize) + infoSize) return true;
  if (fileSize < static_cast<std::int64_t>(GetU32(head.data() + kFileSizeAt))) return true;
  // The pixels' bytes, from the form of info header that holds them.
  const std::byte* const info = head.data() + kFileHeaderSize;
  std::int64_t width = 0, height = 0, bits = 0, compression = 0, stated = 0;
  if (infoSize == 64) {
    // OS/2 2.x: its compressions mean other things (3 is Huffman there),
    // so only the file size above judges it.
    return false;
  }
  if (infoSize == 12 && head.size() >= static_cast<std::size_t>(kFileHeaderSize + 12)) {
    width = GetU16(info + kCoreWidthAt);
    height = GetU16(info + kCoreHeightAt);
    bits = GetU16(info + kCoreBitsAt);
  } else if (infoSize >= static_cast<std::int64_t>(kInfoHeaderSize) &&
             head.size() >= static_cast<std::size_t>(kHeadersSize)) {
    width = GetS32(info + kWidthAt);
    height = GetS32(info + kHeightAt);
    bits = GetU16(info + kBitsAt);
    compression = GetU32(info + kCompressionAt);
    stated = GetU32(info + kImageSizeAt);
  } else {
    return false;
  }
  if (height < 0) height = -height;
  // Plain rows and rows under bit fields (3; 6 with alpha) have the size of
  // their width; compressed ones (RLE, JPEG, PNG inside) the stated size.
  std::int64_t pixels = stated;
  if (compression == 0 || compression == 3 || compression == 6) {
    if (width <= 0 || bits <= 0) return false;
    const std::int64_t stride = RowStride(width, static_cast<int>(bits));
    pixels = height > 0 && stride > (INT64_MAX - 0xFFFFFFFFLL) / height ? INT64_MAX - 0xFFFFFFFFLL
                                                                        : stride * height;
  }
  return fileSize < static_cast<std::int64_t>(GetU32(head.data() + kPixelsOffsetAt)) + pixels;
}

}  // namespace imgunpack
