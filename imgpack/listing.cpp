#include "imgpack/listing.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "archive/archive_format.h"
#include "bmp/bmp_encoder.h"
#include "bmp/bmp_layout.h"
#include "bmp/bmp_reader.h"
#include "imgpack/cli.h"
#include "imgpack/names.h"
#include "imgpack/output.h"
#include "imgpack/plan.h"
#include "imgpack/png_reader.h"
#include "names/output_name.h"
#include "names/windows_names.h"
#include "platform/output_keys.h"

namespace imgunpack::pack {

TVerdict HereVerdict(const TEntry& entry, const platform::TArchivePlace* archive) {
  const std::string& name = entry.name;
  // In imgunpack's words, but for an empty name, which it leaves to the host.
  if (std::string refusal = platform::RefuseName(name, EntryNameRefusal, NameRefusalWords);
      !refusal.empty()) {
    return {TOutcome::kRefused, refusal};
  }
  if (!BmpSizeFits(entry.width, entry.height)) return {TOutcome::kRefused, kBmpTooLarge};
  std::string why;
  const std::string path = WithForwardSlashes(name);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  switch (platform::ProbeOutput(name, archive, why)) {
    case platform::TOutputState::kNew:
      if (const platform::TIoError refused = platform::WriteRefusal(folder); refused != 0) {
        return {TOutcome::kRefused, platform::DescribeIoError(refused)};
      }
      return {TOutcome::kNew, ""};
    case platform::TOutputState::kReplaces:
      switch (platform::ProbeReplacing(name, why)) {
        case platform::TReplacing::kWhole:
          return {TOutcome::kReplaces, ""};
        case platform::TReplacing::kInPlace:
          return {TOutcome::kReplaces, "in place, not whole: " + why};
        case platform::TReplacing::kRefused:
          return {TOutcome::kRefused, why};
      }
      break;
    case platform::TOutputState::kNeedsFolder:
      if (std::string folderOf;
          platform::LookWhatIsInTheWay(name, folderOf) == platform::TInTheWay::kLinkToNothing) {
        return {TOutcome::kRefused, ShowControlCharacters(folderOf) + " is a link to nothing"};
      }
      return {TOutcome::kRefused, FolderMissing("here", why), true, why};
    case platform::TOutputState::kRefused:
      break;
  }
  return {TOutcome::kRefused, RefusalWords(name, why)};
}

TVerdict WindowsVerdict(const std::string& name) {
  const TNameRefusal refusal = StoredNameRefusalOnWindows(name);
  if (refusal != TNameRefusal::kNone) return {TOutcome::kRefused, NameRefusalWords(refusal)};
  return {TOutcome::kOk, ""};
}

std::string RefusalWords(const std::string& name, const std::string& why,
                         const std::string* directory) {
  const auto leadsOut = [&] {
    return directory != nullptr ? "Names may not lead out of " + *directory
                                : std::string(platform::kLeadsOut);
  };
  if (why == platform::kIsTheArchive) return why;
  if (why == platform::kLeadsOut) return leadsOut();
  std::string folder;
  switch (platform::LookWhatIsInTheWay(name, folder)) {
    case platform::TInTheWay::kLink:
      return "a symbolic link stands at this name";
    case platform::TInTheWay::kNotRegularFile:
      return platform::kNotRegularFile;
    case platform::TInTheWay::kLeadsOut:
      return leadsOut();
    case platform::TInTheWay::kLinkToNothing:
      return ShowControlCharacters(folder) + " is a link to nothing";
    case platform::TInTheWay::kNothingKnown:
      break;
  }
  return why;
}

std::string FolderMissing(std::string_view where, const std::string& why) {
  return "its folder is missing " + std::string(where) + " (" + why + ")";
}

std::string OutcomeWords(const TVerdict& v) {
  switch (v.outcome) {
    case TOutcome::kNew:
      return "new";
    case TOutcome::kReplaces:
      return "replaces";
    case TOutcome::kRefused:
      return "refused";
    case TOutcome::kReplacedBy:
      return "replaced by #" + std::to_string(v.replacedBy);
    case TOutcome::kOk:
      return "ok";
  }
  return "";
}

std::string Shown(const TVerdict& v) {
  return v.reason.empty() ? OutcomeWords(v) : OutcomeWords(v) + ": " + v.reason;
}

std::string ShownName(const TEntry& entry) {
  return ShowControlCharacters(entry.name) + (entry.nameCut ? "[...]" : "");
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length =
        static_cast<unsigned char>(text[i]) < 0x80 ? 1 : Utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

namespace {

std::string ReadFailure(platform::TIoError code) {
  return "cannot be read: " + platform::DescribeIoError(code);
}

}  // namespace

bool OpenArchive(TEntryReader& reader, const std::string& path, std::string& why) {
  platform::TIoError code;
  if (reader.Open(path, code) == platform::TOpenResult::kOpened) return true;
  why =
      path + ": " +
      (code == platform::kIoFileNotFound ? std::string("no such archive (or not a regular file)")
                                         : "cannot be opened: " + platform::DescribeIoError(code));
  return false;
}

bool ReadArchive(TEntryReader& reader, const std::string& path, TEntries& out, std::string& why) {
  const platform::TIoError code = ReadEntries(reader, kNameKept, out);
  if (code != 0) why = path + ": " + ReadFailure(code);
  return code == 0;
}

int OpenArchiveFor(TEntryReader& reader, const std::string& path, const char* command,
                   const std::vector<std::string>& operands) {
  std::string why;
  if (!OpenArchive(reader, path, why)) return Failure(why);
  if (const char* form = command != nullptr ? ImageNotArchive(reader) : nullptr) {
    return UsageError(ImageGivenAsArchive(path, form, command, operands));
  }
  return 0;
}

const char* ImageNotArchive(TEntryReader& reader) {
  // A BMP's "BM", read as an entry's little-endian width.
  constexpr std::uint16_t kBmpMagicAsWidth = bmp::kMagic;
  constexpr std::uint16_t kPngMagicAsWidth = 0x5089;  // "\x89P"
  TEntry first;
  platform::TIoError code;
  reader.Rewind();
  const TEntryRead read = reader.Next(kNameKept, first, code);
  const char* form = nullptr;
  if (read != TEntryRead::kFailed && read != TEntryRead::kEnd &&
      (first.width == kBmpMagicAsWidth || first.width == kPngMagicAsWidth)) {
    TEntries all;
    std::string why;
    if (ReadEntries(reader, kNameKept, all) == 0 && all.cut) {
      std::array<std::byte, 8> head{};
      TBmpSource bmp;
      if (first.width == kPngMagicAsWidth) {
        if (reader.ReadBytes(0, head, code) == TFetch::kFetched && IsPngSignature(head)) {
          form = "PNG";
        }
      } else if (bmp.Open(reader.File(), reader.Size(), why)) {
        form = "BMP";
      }
    }
  }
  reader.Rewind();
  return form;
}

std::string ImageGivenAsArchive(const std::string& path, const char* form, const char* command,
                                const std::vector<std::string>& operands) {
  std::string meant = std::string("imgpack ") + command + " " + kArchiveName;
  // After the archive, the operands given where the command takes a list
  // of them (extract, replace, add, delete: the names were given, the
  // archive left out); else the usage line's words for them ("OLD NEW"),
  // which a name given first cannot be told apart from.
  const TCommand* const known = FindCommand(command);
  const std::string_view usage = known != nullptr ? known->operands : "";
  if (usage.find("...") != std::string_view::npos) {
    for (const std::string& operand : operands) meant += " " + operand;
  } else if (const auto archive = usage.find("ARCHIVE "); archive != std::string_view::npos) {
    meant.append(" ").append(usage.substr(archive + 8));
  }
  return path + " is a " + form + " image, not an archive; the archive comes first: " + meant;
}

std::string FetchFailure(TFetch fetch, platform::TIoError code) {
  switch (fetch) {
    case TFetch::kCut:
      return "the archive ends inside its pixels";
    case TFetch::kNoMemory:
      return platform::DescribeOutOfMemory();
    case TFetch::kFetched:
    case TFetch::kFailed:
      break;
  }
  return platform::DescribeIoError(code);
}

std::string CutMessage(const std::string& path, const TCut& cut) {
  return path + ": the archive ends inside entry " + std::to_string(cut.entry) + " (at offset " +
         std::to_string(cut.offset) + "), in its " + (cut.inHeader ? "header or name" : "pixels");
}

bool WalkListing(TEntryReader& reader, const std::string& path,
                 const std::function<bool(const TListedEntry&)>& onEntry, TListing& listing,
                 std::string& why, const std::function<void(const TListing&)>& onBegin) {
  listing.size = reader.Size();
  // imgunpack reads image.dat here: an entry of that name would be refused
  // if this is the file it reads.
  const platform::TOpenedFile unpacked = platform::OpenForReading(kArchiveName);
  const std::optional<platform::TArchivePlace> place =
      unpacked.result == platform::TOpenResult::kOpened
          ? std::optional(platform::PlaceOfArchive(kArchiveName, unpacked.identity))
          : std::nullopt;
  const platform::TArchivePlace* archive = place ? &*place : nullptr;

  // A first pass over the headers: the count, the sizes and the cut, and
  // which entry writes each file last (names that reach one file, however
  // spelt, are one), so an entry whose file a later one overwrites is shown
  // as such.
  platform::TOutputKeys keys;
  TFilePlan plan;
  platform::TIoError code = WalkEntries(
      reader, kNameKept,
      [&](const TEntry& entry, bool cutInPixels) {
        ++listing.count;
        // One that imgunpack refuses by its name or size, or cut
        // short, writes over no file: the one before it stays.
        if (!cutInPixels && RefuseEntryName(entry.name).empty() &&
            BmpSizeFits(entry.width, entry.height)) {
          plan.Add(static_cast<std::size_t>(listing.count - 1), keys.Reach(entry.name).key);
        }
        listing.pixelBytes += entry.pixelBytes;
        return true;
      },
      listing.cut);
  // A cut in the header leaves nothing to list; one in the pixels is
  // counted, as imgunpack counts it, and listed with its header.
  if (code != 0) {
    why = path + ": " + ReadFailure(code);
    return false;
  }
  reader.Rewind();
  listing.begun = true;
  if (onBegin) onBegin(listing);

  // The folders needed, each once (by the folder it is), in its shortest
  // spelling.
  std::unordered_map<std::string, std::string> folders;
  TListedEntry listed;
  std::int64_t number = 0;
  bool stopped = false;  // by `onEntry`
  std::optional<TCut> cut;
  code = WalkEntries(
      reader, kNameKept,
      [&](TEntry& entry, bool cutHere) {
        if (++number > listing.count) return false;
        listed.number = number;
        listed.cut = cutHere;
        listed.here = cutHere ? TVerdict{TOutcome::kRefused, FetchFailure(TFetch::kCut, 0)}
                              : HereVerdict(entry, archive);
        const platform::TOutputKeys::TReach reach = keys.Reach(entry.name);
        if (const std::size_t last = plan.Last(reach.key);
            last != TFilePlan::kNone && last + 1 != static_cast<std::size_t>(number) &&
            !listed.here.Refused()) {
          listed.here = {TOutcome::kReplacedBy, "", false, "", static_cast<std::int64_t>(last) + 1};
        }
        listed.windows = WindowsVerdict(entry.name);
        // The folders that names imgunpack would write need, so that they
        // can be made first.
        if ((!listed.here.Refused() || listed.here.needsFolder) && !reach.inWorkingDirectory &&
            !reach.folder.empty()) {
          std::string& spelt = folders[reach.folderKey];
          if (spelt.empty() || reach.folder.size() < spelt.size()) spelt = reach.folder;
        }
        listed.entry = std::move(entry);
        stopped = !onEntry(listed);
        return !stopped;
      },
      cut);
  if (stopped) return false;
  for (auto& [key, spelt] : folders) listing.folders.insert(std::move(spelt));
  if (code != 0) {
    why = path + ": " + ReadFailure(code);
    return false;
  }
  return true;
}

}  // namespace imgunpack::pack
