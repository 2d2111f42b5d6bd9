// The sheet's page and its cards: the page's header, each entry's card and
// thumbnail, and the blocks of cards the workers make the thumbnails of.
#include "imgpack/sheet_page.h"

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "imgpack/png.h"
#include "imgpack/thumbnail.h"
#include "names/output_name.h"

namespace imgunpack::pack {
namespace {

// The text escaped for HTML, as valid UTF-8.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : ValidUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// `bytes` in base64, appended to `out`.
void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t whole = bytes.size() / 3;
  std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + at;
  const auto byte = [&](std::size_t k) {
    return std::uint32_t{static_cast<unsigned char>(bytes[k])};
  };
  for (std::size_t i = 0; i < whole; ++i, to += 4) {
    const std::uint32_t v = byte(3 * i) << 16 | byte(3 * i + 1) << 8 | byte(3 * i + 2);
    to[0] = kDigits[v >> 18];
    to[1] = kDigits[(v >> 12) & 63];
    to[2] = kDigits[(v >> 6) & 63];
    to[3] = kDigits[v & 63];
  }
  if (const std::size_t n = bytes.size() - 3 * whole; n > 0) {
    const std::uint32_t v = byte(3 * whole) << 16 | (n == 2 ? byte(3 * whole + 1) << 8 : 0U);
    to[0] = kDigits[v >> 18];
    to[1] = kDigits[(v >> 12) & 63];
    to[2] = n == 2 ? kDigits[(v >> 6) & 63] : '=';
    to[3] = '=';
  }
}

// 1234567 -> "1,234,567"
std::string Grouped(std::int64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) out.push_back(',');
    out.push_back(digits[k]);
  }
  return out;
}

// The thumbnail of an entry as a PNG file, its rows read a megabyte at a
// time. False with `why` when a read fails or comes short.
bool Thumbnail(TEntryReader& archive, const TEntry& entry, TPngLevel level, std::string& png,
               std::vector<std::byte>& buffer, std::string& why) {
  TThumbnailer thumbnail(entry.width, entry.height);
  const std::size_t rowBytes = std::size_t{entry.width} * 2;
  const std::size_t rowsAtOnce = std::max<std::size_t>(1, (std::size_t{1} << 20) / rowBytes);
  buffer.resize(rowsAtOnce * rowBytes);
  for (std::size_t row = 0; row < entry.height;) {
    const std::size_t rows = std::min<std::size_t>(rowsAtOnce, entry.height - row);
    const std::span out(buffer.data(), rows * rowBytes);
    platform::TIoError code;
    const TFetch fetched =
        archive.ReadBytes(entry.pixelsAt + static_cast<std::int64_t>(row * rowBytes), out, code);
    if (fetched != TFetch::kFetched) {
      why = FetchFailure(fetched, code);
      return false;
    }
    for (std::size_t k = 0; k < rows; ++k) thumbnail.AddRow(out.subspan(k * rowBytes, rowBytes));
    row += rows;
  }
  png = EncodePng(thumbnail.Size().width, thumbnail.Size().height, thumbnail.Rgb(), level);
  if (png.empty()) {
    why = platform::DescribeOutOfMemory();
    return false;
  }
  return true;
}

// A card's verdict. A page is read elsewhere and later, so "here" is said
// as the folder the header names.
std::string VerdictLine(const char* who, const TVerdict& v, const std::string& folder) {
  const bool refused = v.Refused();
  const std::string words =
      v.needsFolder ? OutcomeWords(v) + ": " + FolderMissing("in " + folder, v.folderWhy)
                    : Shown(v);
  return std::string("<div") + (refused ? " class=\"refused\"" : "") + ">" + who + ": " +
         Escaped(ShowControlCharacters(words)) + "</div>\n";
}

// The card's <img>, or its `why`.
void MakeImage(TCard& card, TEntryReader& archive, TPngLevel level,
               std::vector<std::byte>& buffer) {
  std::string png;
  if (!Thumbnail(archive, card.entry, level, png, buffer, card.why)) return;
  const TThumbnailSize size = ThumbnailSize(card.entry.width, card.entry.height);
  // A small image is shown a whole number of times its size, its pixels
  // square (pixelated), to fill its box.
  const std::uint32_t scale =
      std::max<std::uint32_t>(1, kThumbnailSide / std::max(size.width, size.height));
  card.image = "<img alt=\"\" decoding=\"async\" width=\"" + std::to_string(size.width * scale) +
               "\" height=\"" + std::to_string(size.height * scale) +
               "\" src=\"data:image/png;base64,";
  card.image.reserve(card.image.size() + (png.size() + 2) / 3 * 4 + 2);
  AppendBase64(card.image, png);
  card.image += "\">";
}

}  // namespace

std::string PageHeader(const std::string& path, const std::string& folder,
                       const TListing& summary) {
  std::string text = "<title>" + Escaped(ShowControlCharacters(path)) +
                     "</title>\n</head>\n<body>\n<header>\n<h1>" +
                     Escaped(ShowControlCharacters(path)) + "</h1>\n<p class=\"summary\">" +
                     Grouped(summary.count) + (summary.count == 1 ? " entry" : " entries") + ", " +
                     Grouped(summary.size) + " bytes, " + Grouped(summary.pixelBytes) +
                     " pixel bytes</p>\n" +
                     "<p class=\"where\">The imgunpack verdicts are what imgunpack would do in the "
                     "folder " +
                     "<b>" + Escaped(ShowControlCharacters(folder)) +
                     "</b>, where this page was made, for the user who made it; elsewhere, "
                     "imgpack list says what it would do there.</p>\n";
  if (summary.cut) {
    text += "<p class=\"cut\">" + Escaped(ShowControlCharacters(CutMessage(path, *summary.cut))) +
            "</p>\n";
  }
  return text + "</header>\n<main>\n";
}

TCard CardOf(const TListedEntry& listed, const std::string& folder) {
  const TEntry& entry = listed.entry;
  const bool refused = listed.here.Refused() || listed.windows.Refused();
  TCard card;
  card.entry = entry;
  card.number = listed.number;
  card.before = "<figure class=\"card" + std::string(refused ? " refused-entry" : "") +
                "\" id=\"e" + std::to_string(listed.number) + "\">\n<div class=\"thumb\">";
  if (listed.cut) {
    card.before += "<span class=\"empty\">pixels cut off</span>";
  } else if (entry.width == 0 || entry.height == 0) {
    card.before += "<span class=\"empty\">empty image</span>";
  } else {
    card.thumbnail = true;
  }
  card.after = "</div>\n<figcaption>\n<div><b>#" + std::to_string(listed.number) +
               "</b> <span class=\"name\">" + Escaped(ShownName(entry)) + "</span></div>\n<div>" +
               std::to_string(entry.width) + " &times; " + std::to_string(entry.height) + ", " +
               Grouped(entry.pixelBytes) + " pixel bytes</div>\n" +
               VerdictLine("imgunpack", listed.here, folder) +
               VerdictLine("Windows", listed.windows, folder) + "</figcaption>\n</figure>\n";
  return card;
}

// Makes the block's thumbnails and puts its cards on the page; false
// with `why` at the first card whose thumbnail could not be made.
bool TCardBlocks::Put(std::string& why) {
  bool failed = false;
  if (!pool_) pool_.emplace(static_cast<unsigned>(std::min<std::size_t>(workers_, block_.size())));
  TInOrder run;
  run.Run(
      *pool_, block_.size(), block_.size(),
      [&](std::size_t k, unsigned w) {
        TCard& card = block_[k];
        if (!card.thumbnail) return true;
        // No memory for a thumbnail is that card's failure, told in card
        // order whatever the number of workers.
        try {
          MakeImage(card, workers_ > 1 ? *readers_[w] : reader_, level_, buffers_[w]);
        } catch (const std::bad_alloc&) {
          card.image.clear();
          card.why = platform::DescribeOutOfMemory();
        }
        return true;
      },
      [&](std::size_t k) {
        TCard& card = block_[k];
        if (failed) return;
        if (!card.why.empty()) {
          why = path_ + ": entry " + std::to_string(card.number) + ": " + card.why;
          failed = true;
          return;
        }
        progress_->Update(static_cast<std::size_t>(done_++), bytes_);
        bytes_ += static_cast<std::uint64_t>(card.entry.pixelBytes);
        page_.text += card.before;
        page_.text += card.image;
        page_.text += card.after;
        page_.Flush(false);
      });
  block_.clear();
  return !failed;
}

}  // namespace imgunpack::pack
