#include "imgpack/pack.h"

#include <algorithm>
#include <memory>

#include "archive/archive_format.h"
#include "bmp/bmp_encoder.h"
#include "bmp/bmp_reader.h"
#include "imgpack/names.h"
#include "imgpack/png_reader.h"
#include "imgpack/progress.h"

namespace imgunpack::pack {
namespace {

// Pixels go to the archive in pieces of about this much, so memory does not
// grow with the image.
constexpr std::size_t kChunk = 1 << 20;
// The old archive's bytes that are kept go across in pieces of this much.
constexpr std::uint64_t kCopyPiece = std::uint64_t{64} << 20;

// The new archive's bytes, gathered into large writes.
class TWriter {
 public:
  TWriter(platform::TFile& file, std::string& why, TProgress& progress)
      : file_(file), why_(why), progress_(progress) {
    buffer_.reserve(kChunk);
  }
  void EntryDone() { progress_.Update(++entries_, written_ + buffer_.size()); }
  bool Put(std::span<const std::byte> data) {
    if (buffer_.size() + data.size() > kChunk && !Flush()) return false;
    if (data.size() >= kChunk) return Write(data);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return true;
  }
  bool Flush() {
    const bool ok = buffer_.empty() || Write(buffer_);
    buffer_.clear();
    return ok;
  }
  // `length` bytes of `from` at `offset`, after what was put before them, by
  // the kernel where it copies between the files (through `scratch` where it
  // does not). False with `why` set, or, where `from` ended first, with
  // `shrank` set and `why` left to the caller.
  bool Copy(platform::TFile& from, std::int64_t offset, std::uint64_t length,
            std::vector<std::byte>& scratch, bool& shrank) {
    shrank = false;
    if (!Flush()) return false;
    scratch.resize(std::max(scratch.size(), kChunk));
    // In pieces, so that the progress line moves as a large archive goes
    // across.
    for (std::uint64_t done = 0; done < length;) {
      const std::uint64_t piece = std::min<std::uint64_t>(kCopyPiece, length - done);
      std::uint64_t copied = 0;
      const platform::TIoError code = platform::CopyRange(
          from, offset + static_cast<std::int64_t>(done), piece, file_, scratch, copied);
      written_ += copied;
      done += copied;
      progress_.Update(entries_, written_);
      if (code != 0) {
        why_ = platform::DescribeIoError(code);
        return false;
      }
      if (copied < piece) {
        shrank = true;
        return false;
      }
    }
    return true;
  }

 private:
  bool Write(std::span<const std::byte> data) {
    std::size_t put = 0;
    const platform::TIoError code = platform::WriteAll(file_, data, put);
    written_ += put;
    progress_.Update(entries_, written_);
    if (code != 0) why_ = platform::DescribeIoError(code);
    return code == 0;
  }

  platform::TFile& file_;
  std::string& why_;
  TProgress& progress_;
  std::vector<std::byte> buffer_;
  std::size_t entries_ = 0;
  std::uint64_t written_ = 0;
};

bool PutHeader(TWriter& out, std::uint16_t width, std::uint16_t height, const std::string& name) {
  const std::string header = EncodeEntryHeader(width, height, name);
  return out.Put(std::as_bytes(std::span(header)));
}

// The entry's header and its rows from an opened image, a block at a time.
template <typename TSource>
bool PutRows(TWriter& out, TSource& image, platform::TFile& file, const TNewEntry& entry,
             const std::string& path, std::vector<std::byte>& scratch, std::string& failure) {
  if (!PutHeader(out, image.Width(), image.Height(), entry.name)) return false;
  const std::size_t rowBytes = std::size_t{image.Width()} * 2;
  if (rowBytes == 0) return true;
  const auto rowsAtOnce = static_cast<std::uint32_t>(std::max<std::size_t>(1, kChunk / rowBytes));
  scratch.resize(std::max(scratch.size(), rowBytes * rowsAtOnce));
  for (std::uint32_t row = 0; row < image.Height();) {
    const std::uint32_t count = std::min<std::uint32_t>(rowsAtOnce, image.Height() - row);
    const std::span<std::byte> some(scratch.data(), rowBytes * count);
    std::string why;
    if (!image.ReadRows(file, row, count, some, why)) {
      failure = path + ": " + why;
      return false;
    }
    if (!out.Put(some)) return false;
    row += count;
  }
  return true;
}

// An entry of pixels from a BMP or PNG file, through `scratch` (one buffer for the
// whole archive). `failure` names the file at fault.
bool PutFromBmp(TWriter& out, const TNewEntry& entry, std::vector<std::byte>& scratch,
                const platform::TFileIdentity* mustNotBe, const std::string& target,
                std::string& failure) {
  platform::TOpenedFile opened;
  std::string why;
  const std::string* shown = &entry.bmpPath;
  bool there = platform::OpenForReadingBeneath(
      entry.folder, entry.file.empty() ? entry.name : entry.file, opened, why);
  if (!entry.pngPath.empty()) {
    // The entry's PNG file, where its own is not there; one call more an
    // entry where it is, to know that the other is not.
    platform::TOpenedFile png;
    std::string pngWhy;
    if (platform::OpenForReadingBeneath(entry.folder, PngName(entry.name), png, pngWhy)) {
      if (there) {
        failure = ShowControlCharacters(entry.bmpPath) + " and " +
                  ShowControlCharacters(entry.pngPath) +
                  " are both there for one entry; nothing changed (move one away)";
        return false;
      }
      opened = std::move(png);
      shown = &entry.pngPath;
      there = true;
    }
  }
  if (!there) {
    // Beneath -C DIR, the folder a link may not lead out of is DIR.
    if (why == platform::kLeadsOut && !entry.folder.empty()) {
      why = "Names may not lead out of " + entry.folder;
    }
    failure = entry.bmpPath + ": " + why;
    if (!entry.pngOfAnother.empty()) failure += " (" + entry.pngOfAnother + ")";
    return false;
  }
  const std::string& path = *shown;
  if (mustNotBe != nullptr && opened.identity == *mustNotBe) {
    failure = path + ": it is " + target +
              ", the archive being written; nothing changed (--force writes it all the same)";
    return false;
  }
  // A file of 0 bytes is what imgunpack writes for an empty image: it stands
  // for the entry's own width and height, one of them 0.
  if (opened.size == 0 && (entry.old.width == 0 || entry.old.height == 0) &&
      (entry.old.width != 0 || entry.old.height != 0)) {
    return PutHeader(out, entry.old.width, entry.old.height, entry.name);
  }
  // The form is the file's signature's, never its name's: a BMP's "BM",
  // else PNG's. The name only says which is looked for first, so that a
  // BMP is read with no more calls than before PNG was taken, and a PNG's
  // first block, its signature among it, is the first read (a small file
  // whole, read once); a file under the other's name costs a read more.
  TPngSource png;
  const auto fromPng = [&] {
    std::string refusal;
    if (png.Open(opened.file, opened.size, refusal)) {
      return PutRows(out, png, opened.file, entry, path, scratch, failure);
    }
    failure = path + ": " + refusal;
    return false;
  };
  const bool pngFirst = EndsWithAnyCase(path, ".png");
  if (pngFirst && png.IsPng(opened.file, opened.size)) return fromPng();
  TBmpSource bmp;
  std::string refusal;
  if (bmp.Open(opened.file, opened.size, refusal)) {
    return PutRows(out, bmp, opened.file, entry, path, scratch, failure);
  }
  if (!pngFirst && png.IsPng(opened.file, opened.size)) return fromPng();
  if (refusal.find("compression") != std::string::npos ||
      refusal.find("bit fields is not") != std::string::npos) {
    refusal += " (save it as an uncompressed BMP, 16, 24 or 32 bits a pixel)";
  }
  failure = path + ": " + refusal;
  return false;
}

// Where an entry of the old archive ends: its last pixel's byte, and one.
std::int64_t End(const TEntry& entry) { return entry.pixelsAt + entry.pixelBytes; }

// A run of entries of the old archive, from the header of the first to the
// last pixel of the last, every byte as it was: copied by the kernel where it
// can, else through `buffer`.
bool PutKept(TWriter& out, TEntryReader& old, std::int64_t from, std::int64_t end,
             std::vector<std::byte>& buffer, std::string& failure, const std::string& oldName) {
  bool shrank = false;
  if (out.Copy(old.File(), from, static_cast<std::uint64_t>(end - from), buffer, shrank)) {
    return true;
  }
  if (shrank) failure = oldName + ": it changed while it was read";
  return false;
}

// Whether every kept entry's header still reads, from the old archive, as
// the scan read it. The kernel's copy moves the bytes that are there when it
// runs, as a read does, and none of them passes through here: a file that
// another program rewrote in place meanwhile (`cp` over it keeps the file)
// would give the new archive a mix of two versions. Read once every copy is
// done, so a rewrite begun at any time before then is seen where it changed
// a header; `failure` names the archive.
bool KeptAsScanned(TEntryReader& old, const std::vector<TNewEntry>& entries,
                   const std::string& oldName, std::string& failure) {
  old.ForgetReadAhead();  // what the scan read ahead is no proof of what is there now
  for (const TNewEntry& kept : entries) {
    if (!kept.bmpPath.empty()) continue;
    TEntry now;
    platform::TIoError code;
    const TEntryRead read = old.ReadEntry(kept.old.offset, 0, now, code);
    if (read == TEntryRead::kFailed) {
      failure = oldName + ": " + platform::DescribeIoError(code);
      return false;
    }
    if (read != TEntryRead::kEntry || now.width != kept.old.width ||
        now.height != kept.old.height || now.sum != kept.old.sum || End(now) != End(kept.old)) {
      failure = oldName + ": it changed while it was read";
      return false;
    }
  }
  return true;
}

}  // namespace

bool WriteArchive(const std::string& target, const std::vector<TNewEntry>& entries,
                  TEntryReader* old, bool force, const platform::TFileIdentity* mustNotBe,
                  bool mustBeNew, std::string& failure) {
  // The new archive goes to a file of its own beside the target and takes
  // its place, flushed, only when it is whole; any way out before that
  // removes it (an interruption too) and leaves the old archive as it was.
  platform::TOutputFile output;
  platform::TPlaceFacts facts;
  std::string why;
  if (!platform::CreateReplacement(target, kTemporaryPrefix, output, facts, why)) {
    failure = target + ": " + why;
    return false;
  }
  const auto abandon = [&](std::string message) {
    platform::AbandonOutput(output);
    failure = std::move(message);
    return false;
  };
  if (facts.existed && mustBeNew) return abandon(target + ": " + kMadeMeanwhile);
  // The old archive's entries go only in the place of the file they were
  // read from: the new file takes the owner and mode of the file that
  // stands at the name now, which another user may have put there since
  // (their own, once a link of theirs led the read to a file of this
  // user's). Its identity is known already, so this costs no call.
  if (old != nullptr && (!facts.existed || facts.identity != old->Identity())) {
    return abandon(target + ": the file read is no longer at this name; nothing changed");
  }
  // What a replacement would do to the user's other names of the file, or to
  // a file they marked read-only, is done only when asked for.
  if (facts.existed && !force) {
    if (facts.links > 1) {
      return abandon(target + ": it has " + std::to_string(facts.links) +
                     " names (hard links), and only this one would get the new archive; "
                     "nothing changed (--force replaces it all the same)");
    }
    if (facts.readOnly || !platform::MayWrite(target)) {
      return abandon(target +
                     ": it is read-only; nothing changed (--force replaces it all the same)");
    }
  }
  TProgress progress(
      entries.size(), platform::StandardErrorIsTerminal(),
      [](std::string_view text) { platform::WriteStandardError(std::as_bytes(std::span(text))); });
  TWriter out(output.File(), why, progress);
  std::vector<std::byte> scratch;  // pixels on their way, for every entry
  for (std::size_t k = 0; k < entries.size();) {
    const TNewEntry& entry = entries[k];
    std::string at;
    if (!entry.bmpPath.empty()) {
      if (!PutFromBmp(out, entry, scratch, force ? nullptr : mustNotBe, target, at)) {
        return abandon(at.empty() ? target + ": " + why : at);
      }
      out.EntryDone();
      ++k;
      continue;
    }
    // Kept entries that lie one after the other in the old archive go across
    // as one run: a whole archive but for one entry is two copies, or one.
    // One kept under another name (rename) has a header of that name, then
    // its pixels as they were, and starts a run.
    std::int64_t from = entry.old.offset;
    if (entry.name != entry.old.name) {
      if (!PutHeader(out, entry.old.width, entry.old.height, entry.name)) {
        return abandon(target + ": " + why);
      }
      from = entry.old.pixelsAt;
    }
    std::size_t last = k;
    while (last + 1 < entries.size() && entries[last + 1].bmpPath.empty() &&
           entries[last + 1].name == entries[last + 1].old.name &&
           entries[last + 1].old.offset == End(entries[last].old)) {
      ++last;
    }
    if (!PutKept(out, *old, from, End(entries[last].old), scratch, at, target)) {
      return abandon(at.empty() ? target + ": " + why : at);
    }
    for (; k <= last; ++k) out.EntryDone();
  }
  if (old != nullptr) {
    std::string changed;
    if (!KeptAsScanned(*old, entries, target, changed)) return abandon(changed);
  }
  progress.Erase();
  if (!out.Flush()) return abandon(target + ": " + why);
  // Every handle of the old archive is closed before the new one takes its
  // place: Windows moves nothing over a file that is open.
  if (old != nullptr) (void)old->Close();
  switch (platform::FinishOutput(output, why)) {
    case platform::TFinishResult::kDone:
      break;
    case platform::TFinishResult::kNameTaken:
      failure = target + ": " + kMadeMeanwhile;
      return false;
    case platform::TFinishResult::kCloseFailed:
    case platform::TFinishResult::kMoveFailed:
      failure = target + ": " + why;
      return false;
  }
  return true;
}

}  // namespace imgunpack::pack
