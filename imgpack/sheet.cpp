// imgpack sheet: one self-contained HTML page of an archive, a card for
// every entry with its thumbnail, number, name, size and verdicts.
//
// The page loads nothing and runs nothing: its Content-Security-Policy
// allows no script, no request and no image but the thumbnails inside it,
// and every byte of a name is escaped, so a hostile name can only show.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "archive/archive_format.h"
#include "imgpack/commands.h"
#include "imgpack/listing.h"
#include "imgpack/pack.h"
#include "imgpack/png.h"
#include "imgpack/progress.h"
#include "imgpack/thumbnail.h"
#include "imgpack/workers.h"
#include "names/name_parts.h"
#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

constexpr const char* kHead =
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

// Cards whose thumbnails are made at once, by however many workers.
constexpr std::size_t kCardsAtOnce = 256;

// The folder the verdicts were found in, by its name alone: a page is
// shared, and says nothing of where its maker keeps it or who they are.
std::string WorkingFolderName() {
  const char* separators = kUsersWriteFoldersWithBackslash ? "/\\" : "/";
  std::string full = platform::FullPath(".");
  while (full.size() > 1 && std::string_view(separators).find(full.back()) != std::string::npos &&
         full[full.size() - 2] != ':') {
    full.pop_back();
  }
  const std::size_t last = full.find_last_of(separators);
  if (last == std::string::npos || last + 1 == full.size()) return full;
  return full.substr(last + 1);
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

// The page's own name is the archive's with .html, beside it: only for an
// archive (a regular file, as opened) in the folder of the name given. A
// name that leads elsewhere, as /dev/stdin leads to the file standard input
// is, would put the page where no one meant one (into /dev).
int NotBeside(const std::string& path) {
  return UsageError(path +
                    ": the archive opened is not in this name's folder, so no page goes beside "
                    "it; name the page with -o FILE");
}

// The archive named (image.dat when none is), opened, and the page's name:
// 0, or the status of the failure told.
int OpenSheetArchive(const TArguments& a, TEntryReader& reader, std::string& path,
                     std::string& target) {
  if (a.operands.size() > 1) return UsageError("sheet takes one archive");
  path = a.operands.empty() ? std::string(kArchiveName) : a.operands[0];
  target = a.output ? *a.output : path + ".html";
  if (target.empty()) return UsageError("-o needs a file name");
  if (const int status = OpenArchiveFor(reader, path, "sheet", a.operands); status != 0) {
    return status;
  }
  if (!a.output && !platform::IsBesideArchive(path, reader.Place())) return NotBeside(path);
  return 0;
}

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

// Decides where the page goes: standard output (-o -); a device or a FIFO
// given to -o, written as it is; else a file replaced whole, the last of two
// sheets at once winning. Beside the archive, a link at the page's name is
// not followed: -o names a page explicitly, through a link as a shell's
// redirection goes. 0, or the status of the failure told.
int OpenPage(const TArguments& a, const std::string& path, const std::string& target,
             TEntryReader& reader, TPage& page) {
  page.toStandardOutput = a.output && *a.output == "-";
  if (page.toStandardOutput) return 0;
  std::string why;
  // A link that another user put in a shared folder is followed by no
  // page, the device or FIFO it may name included.
  std::string name;
  // Refused so, beside the archive too: -o would not write through it.
  if (!platform::FollowLinks(target, name, why)) {
    return Failure(target + ": " + why + "; nothing changed");
  }
  if (!a.output && name != target) {
    return Failure(target + ": a symbolic link stands at this name; nothing changed (-o " + target +
                   " writes through it)");
  }
  if (a.output && platform::OpenStreamForWriting(name, page.stream, why)) return 0;
  if (!why.empty()) return Failure(target + ": " + why);
  platform::TPlaceFacts facts;
  if (!platform::CreateReplacement(name, kTemporaryPrefix, page.output, facts, why, true)) {
    return Failure(target + ": " + why);
  }
  if (facts.existed && facts.identity == reader.Identity()) {
    platform::AbandonOutput(page.output);
    return Failure(target + ": it is the archive itself; nothing changed");
  }
  // Asked again of the folder the page is made in: a folder on the way
  // swapped for a link since the name was looked at would lead it into
  // another.
  if (!a.output && !platform::IsOutputBesideArchive(page.output, reader.Place())) {
    platform::AbandonOutput(page.output);
    return NotBeside(path);
  }
  return 0;
}

// The page's title and header: the archive's name, its summary (from the
// walk's first pass over the headers), the folder its verdicts were found
// in, and where it is cut.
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
  bool Put(std::string& why) {
    bool failed = false;
    if (!pool_)
      pool_.emplace(static_cast<unsigned>(std::min<std::size_t>(workers_, block_.size())));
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

// Ends the page and writes the rest of it; closes a device or FIFO, or puts
// the file in place. 0, or the status of the failure told.
int WritePage(TPage& page, const std::string& target) {
  page.text += "</main>\n</body>\n</html>\n";
  page.Flush(true);
  std::string why;
  if (page.toStandardOutput) {
    if (!page.writeFailure.empty()) return 1;
  } else if (!page.writeFailure.empty()) {
    platform::AbandonOutput(page.output);
    return Failure(target + ": " + page.writeFailure);
  } else if (page.stream.IsOpen()) {
    if (const platform::TIoError code = platform::Close(page.stream); code != 0) {
      return Failure(target + ": " + platform::DescribeIoError(code));
    }
  } else if (platform::FinishOutput(page.output, why) != platform::TFinishResult::kDone) {
    return Failure(target + ": " + why);
  }
  return 0;
}

}  // namespace

// The walk of the entries on a thread of its own, handing over a block of
// cards at a time, while this thread has the workers make the thumbnails
// of the block before and puts its cards on the page: the walk's reads and
// verdicts are then done beside the thumbnails, not between blocks of
// them. The walk is at most a block ahead of the one being made, and
// stops when a thumbnail cannot be made; what the walk or its thread
// raises is raised here once its blocks before it are on the page. It is
// only for workers of their own: the walk reads the archive through
// `reader`, which a single worker reads the pixels with. The page is the
// same bytes as the walk's here makes, and the failure told the same.
class TWalkAhead {
 public:
  TWalkAhead(TEntryReader& reader, const std::string& path, const std::string& folder)
      : reader_(reader), path_(path), folder_(folder) {}
  ~TWalkAhead() {
    if (!walker_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    walker_.join();
  }
  TWalkAhead(const TWalkAhead&) = delete;
  TWalkAhead& operator=(const TWalkAhead&) = delete;

  // Starts the walk; false where no thread could be had for it.
  bool Start() {
    try {
      walker_ = std::thread([this] {
        platform::BecomeWorker(0);  // it only reads: an interruption is the main thread's
        Walk();
      });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // The walk's blocks put on the page as they come: false with `why` as
  // the walk here would fail.
  bool Run(TCardBlocks& cards, TPage& page, TListing& listing, std::string& why) {
    bool failed = false;
    for (bool headerPut = false;;) {
      std::vector<TCard> block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !blocks_.empty() || ended_ || (begun_ && !headerPut); });
        if (begun_ && !headerPut) {
          page.text += header_;
          cards.StartProgress(count_);
          headerPut = true;
        }
        if (blocks_.empty()) {
          if (ended_) break;
          continue;
        }
        block = std::move(blocks_.front());
        blocks_.pop_front();
      }
      changed_.notify_all();
      if (!cards.PutBlock(std::move(block), why)) {
        failed = true;
        break;
      }
    }
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    walker_.join();
    // A thumbnail that failed is of an entry before any the walk raised at,
    // since the walk runs ahead: its failure is the one told, as where the
    // walk is made here between blocks and never gets that far.
    if (failed) return false;
    if (raised_) std::rethrow_exception(raised_);
    listing = listing_;
    if (!walked_) why = walkWhy_;
    return walked_;
  }

 private:
  void Walk() {
    std::vector<TCard> filling;
    // Hands the block filled over, once the last one handed is taken: false
    // where the run has stopped.
    const auto hand = [&] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return blocks_.empty() || stopped_; });
      if (stopped_) return false;
      blocks_.push_back(std::move(filling));
      filling.clear();
      lock.unlock();
      changed_.notify_all();
      return true;
    };
    try {
      walked_ = WalkListing(
          reader_, path_,
          [&](const TListedEntry& listed) {
            filling.push_back(CardOf(listed, folder_));
            if (filling.size() < kCardsAtOnce || hand()) return true;
            walkWhy_ = "stopped";  // the run's own failure is told
            return false;
          },
          listing_, walkWhy_,
          [&](const TListing& summary) {
            std::string header = PageHeader(path_, folder_, summary);
            {
              const std::lock_guard lock(mutex_);
              header_ = std::move(header);
              count_ = static_cast<std::size_t>(summary.count);
              begun_ = true;
            }
            changed_.notify_all();
          });
      if (!filling.empty()) (void)hand();
    } catch (...) {
      raised_ = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  TEntryReader& reader_;
  const std::string& path_;
  const std::string& folder_;
  std::thread walker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Shared, under the mutex:
  std::deque<std::vector<TCard>> blocks_;  // handed over, not yet taken
  std::string header_;
  std::size_t count_ = 0;
  bool begun_ = false;    // the header is there
  bool ended_ = false;    // the walk is over
  bool stopped_ = false;  // the run takes no more blocks
  // The walk's alone until it is over:
  bool walked_ = false;
  std::string walkWhy_;
  TListing listing_;
  std::exception_ptr raised_;
};

int Sheet(const TArguments& a) {
  TEntryReader reader;
  std::string path, target;
  if (const int status = OpenSheetArchive(a, reader, path, target); status != 0) return status;
  TPage page;
  if (const int status = OpenPage(a, path, target, reader, page); status != 0) return status;
  const std::string folder = WorkingFolderName();
  // The thumbnails are small, and many: compressed fast unless told.
  TCardBlocks cards(reader, WorkersFor(a.workers), a.pngLevel.value_or(TPngLevel::kFast), path,
                    page);
  TListing listing;
  std::string why;
  bool walked = false;
  if (TWalkAhead ahead(reader, path, folder); cards.HasWorkers() && ahead.Start()) {
    walked = ahead.Run(cards, page, listing, why);
  } else {
    walked = WalkListing(
        reader, path,
        [&](const TListedEntry& listed) { return cards.Add(CardOf(listed, folder), why); }, listing,
        why,
        [&](const TListing& summary) {
          page.text += PageHeader(path, folder, summary);
          cards.StartProgress(static_cast<std::size_t>(summary.count));
        });
    // The cards before a failure of the walk are made first: a thumbnail
    // that cannot be made comes before it, and is the failure told.
    if (!cards.Put(why)) walked = false;
  }
  cards.EraseProgress();
  if (!walked) {
    platform::AbandonOutput(page.output);
    return Failure(why);
  }
  if (const int status = WritePage(page, target); status != 0) return status;
  // Where the page is, the one line a script needs (unless it is the page
  // itself that went to standard output).
  if (!page.toStandardOutput) Out(target + "\n");
  // A cut archive is drawn as far as it goes, then told as list tells it.
  if (listing.cut) return Failure(CutMessage(path, *listing.cut));
  return 0;
}

}  // namespace imgunpack::pack
