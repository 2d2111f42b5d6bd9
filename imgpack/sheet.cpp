// imgpack sheet: one self-contained HTML page of an archive, a card for
// every entry with its thumbnail, number, name, size and verdicts.
//
// The page loads nothing and runs nothing: its Content-Security-Policy
// allows no script, no request and no image but the thumbnails inside it,
// and every byte of a name is escaped, so a hostile name can only show.
#include <string>
#include <string_view>

#include "archive/archive_format.h"
#include "imgpack/commands.h"
#include "imgpack/listing.h"
#include "imgpack/pack.h"
#include "imgpack/sheet_page.h"
#include "imgpack/sheet_walk.h"
#include "imgpack/workers.h"
#include "names/name_parts.h"
#include "platform/platform.h"

namespace imgunpack::pack {
namespace {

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
