// The sheet's page and its cards: the page's text until it is written, a
// card for every entry, and the blocks of cards whose thumbnails the
// workers make, put on the page in entry order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "imgpack/listing.h"
#include "imgpack/output.h"
#include "imgpack/png_level.h"
#include "imgpack/progress.h"
#include "imgpack/workers.h"
#include "platform/platform.h"

namespace imgunpack::pack {

// The page's head, up to its title: what it may load (nothing) and its
// style.
inline constexpr const char* kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
    "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<meta name=\"generator\" content=\"imgpack " IMGUNPACK_VERSION
    "\">\n"
    "<style>\n"
    "body{font:14px/1.4 sans-serif;margin:16px;background:#f4f4f4;color:#111}\n"
    "h1{font-size:20px;margin:0 0 4px}\n"
    ".summary,.where{margin:0 0 12px}.cut{color:#a00;font-weight:bold}\n"
    "main{display:flex;flex-wrap:wrap;gap:12px}\n"
    // Cards off the screen are not laid out or drawn until they come near
    // it, so the first screen of a page of any length shows at once.
    ".card{margin:0;width:180px;background:#fff;border:1px solid #ccc;padding:8px;"
    "content-visibility:auto;contain-intrinsic-size:auto 198px auto 260px}\n"
    ".thumb{width:160px;height:160px;margin:0 auto 6px;display:flex;align-items:center;"
    "justify-content:center;background:#ddd}\n"
    ".thumb img{image-rendering:pixelated;display:block}\n"
    ".empty{color:#555;font-style:italic;text-align:center}\n"
    ".name{word-break:break-all;font-family:monospace}\n"
    ".refused{color:#a00}\n"
    "</style>\n";

// Cards whose thumbnails are made at once, by however many workers.
inline constexpr std::size_t kCardsAtOnce = 256;

// Where the page goes, and its text until it is written there a megabyte
// at a time.
struct TPage {
  bool toStandardOutput = false;
  platform::TFile stream;
  platform::TOutputFile output;
  std::string text = kHead;
  std::string writeFailure;  // the first write's that failed; nothing is written after it

  // Writes the text held, when it is a megabyte or `always`.
  void Flush(bool always) {
    if (!writeFailure.empty() || (!always && text.size() < (std::size_t{1} << 20))) return;
    const std::span<const std::byte> bytes = std::as_bytes(std::span(text));
    if (toStandardOutput) {
      // Its failure is told at the end of the run, as list's is.
      if (!OutBytes(bytes)) writeFailure = "standard output";
    } else {
      std::size_t put = 0;
      const platform::TIoError code =
          platform::WriteAll(stream.IsOpen() ? stream : output.File(), bytes, put);
      if (code != 0) writeFailure = platform::DescribeIoError(code);
    }
    text.clear();
  }
};

// The page's title and header: the archive's name, its summary (from the
// walk's first pass over the headers), the folder its verdicts were found
// in, and where it is cut.
std::string PageHeader(const std::string& path, const std::string& folder, const TListing& summary);

// An entry's card: its text around its image, and whether a thumbnail is
// made for it.
struct TCard {
  TEntry entry;
  std::int64_t number = 0;
  bool thumbnail = false;
  std::string before, after;  // the card's text around its image
  std::string image;          // the <img> of its thumbnail
  std::string why;            // why there is none
};

// The card of a listed entry, all but its image.
TCard CardOf(const TListedEntry& listed, const std::string& folder);

// Cards are made a block at a time: this thread walks the entries and
// writes each card's text, the workers make the thumbnails, and the block
// goes to the page in entry order. The page is the same bytes whatever the
// number of workers.
class TCardBlocks {
 public:
  // Each worker its own reader of the archive; a thumbnail's rows are read
  // a megabyte at a time into the worker's buffer.
  TCardBlocks(TEntryReader& reader, unsigned workers, TPngLevel level, const std::string& path,
              TPage& page)
      : reader_(reader),
        workers_(workers),
        level_(level),
        path_(path),
        page_(page),
        buffers_(workers) {
    for (unsigned w = 0; w < workers && workers > 1; ++w) {
      readers_.push_back(std::make_unique<TEntryReader>(reader, 1, nullptr));
    }
  }

  // The progress told as the cards go to the page, of `count` entries.
  void StartProgress(std::size_t count) {
    progress_.emplace(count, platform::StandardErrorIsTerminal(), [](std::string_view line) {
      platform::WriteStandardError(std::as_bytes(std::span(line)));
    });
  }
  void EraseProgress() {
    if (progress_) progress_->Erase();
  }

  // Whether the thumbnails are made by workers of their own, each reading
  // the archive through a reader of its own.
  bool HasWorkers() const { return workers_ > 1; }

  // Adds a card to the block, and puts a full block on the page: false
  // as Put.
  bool Add(TCard card, std::string& why) {
    block_.push_back(std::move(card));
    return block_.size() < kCardsAtOnce || Put(why);
  }

  // Puts a whole block on the page at once: false as Put.
  bool PutBlock(std::vector<TCard> block, std::string& why) {
    block_ = std::move(block);
    return Put(why);
  }

  // Makes the block's thumbnails and puts its cards on the page; false
  // with `why` at the first card whose thumbnail could not be made.
  bool Put(std::string& why);

 private:
  TEntryReader& reader_;
  const unsigned workers_;
  const TPngLevel level_;
  const std::string& path_;
  TPage& page_;
  std::optional<TProgress> progress_;
  std::vector<std::unique_ptr<TEntryReader>> readers_;
  std::vector<std::vector<std::byte>> buffers_;
  std::vector<TCard> block_;
  // The workers of the whole run, started at its first block (as many as
  // it has cards, where that is fewer) and given every block after it.
  std::optional<TWorkerPool> pool_;
  std::uint64_t bytes_ = 0;
  std::int64_t done_ = 0;
};

}  // namespace imgunpack::pack
