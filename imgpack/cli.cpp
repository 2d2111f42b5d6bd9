#include "imgpack/cli.h"

#include <fstream>
#include <iostream>
#include <map>
#include <span>

#include "names/output_name.h"
#include "platform/platform.h"

namespace imgunpack::pack {

const char* const kUsage =
    "usage: imgpack list [--json | --folders [--null]] [ARCHIVE]\n"
    "       imgpack extract [-C DIR] [--mkdir] [--keep-old] [-O] [-T FILE [--null]] [ARCHIVE "
    "[NAME...]]\n"
    "       imgpack sheet [-o FILE] [ARCHIVE]\n"
    "       imgpack create [-C DIR] [--like OLD] [--force] [-T FILE [--null]] ARCHIVE [NAME...]\n"
    "       imgpack replace [-C DIR] [--force] [-T FILE [--null]] ARCHIVE [NAME...]\n"
    "       imgpack --help | --version\n";

namespace {

// Standard output was closed when the run started, and the reason the first
// write to it failed.
bool gStandardOutputClosed = false;
std::string gOutFailure;

}  // namespace

std::optional<TArguments> Parse(const std::vector<std::string>& args,
                                const std::set<std::string>& allowed) {
  TArguments parsed;
  const std::map<std::string, bool*> flags = {
      {"json", &parsed.json},         {"folders", &parsed.folders}, {"null", &parsed.null},
      {"force", &parsed.force},       {"mkdir", &parsed.mkdir},     {"keep-old", &parsed.keepOld},
      {"O", &parsed.toStandardOutput}};
  const std::map<std::string, std::optional<std::string>*> values = {
      {"C", &parsed.directory},
      {"like", &parsed.like},
      {"files-from", &parsed.filesFrom},
      {"o", &parsed.output}};
  std::size_t k = 0;
  for (; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (arg == "--") {
      ++k;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {  // an operand; options may follow it
      parsed.operands.push_back(arg);
      continue;
    }
    std::string option, value;
    bool hasValue = false;
    if (arg.starts_with("--")) {
      option = arg.substr(2);
      if (const auto equals = option.find('='); equals != std::string::npos) {
        value = option.substr(equals + 1);
        option.resize(equals);
        hasValue = true;
      }
    } else {
      option = arg.substr(1, 1);
      if (option == "T") option = "files-from";
      if (arg.size() > 2) {
        value = arg.substr(2);
        hasValue = true;
      }
    }
    // A one-letter option is given with one dash only.
    if (!allowed.contains(option) || (arg.starts_with("--") && option.size() == 1)) {
      UsageError("unknown option '" + arg + "'");
      return std::nullopt;
    }
    if (const auto flag = flags.find(option); flag != flags.end()) {
      if (hasValue) {
        UsageError((arg.starts_with("--") ? "--" : "-") + option + " takes no value");
        return std::nullopt;
      }
      *flag->second = true;
      continue;
    }
    if (!hasValue) {
      if (k + 1 == args.size()) {
        UsageError("option '" + arg + "' needs a value");
        return std::nullopt;
      }
      value = args[++k];
    }
    *values.at(option) = value;
  }
  parsed.operands.insert(parsed.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(k),
                         args.end());
  return parsed;
}

bool NamesFrom(const TArguments& a, std::vector<std::string>& names, int& status) {
  if (!a.filesFrom) return true;
  std::ifstream file;
  std::istream* in = &std::cin;
  if (*a.filesFrom != "-") {
    file.open(*a.filesFrom, std::ios::binary);
    if (!file) {
      // The host's reason, from an open of its own.
      const platform::TOpenedFile opened = platform::OpenForReading(*a.filesFrom);
      status = Failure(*a.filesFrom + ": " +
                       (opened.code != 0 ? platform::DescribeIoCode(opened.code)
                                         : std::string("cannot be read")));
      return false;
    }
    in = &file;
  }
  const char end = a.null ? '\0' : '\n';
  for (std::string name; std::getline(*in, name, end);) {
    if (!a.null && name.ends_with('\r')) name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (in->bad()) {
    status = Failure(*a.filesFrom + ": cannot be read");
    return false;
  }
  return true;
}

void NoteStandardOutputClosed(bool closed) { gStandardOutputClosed = closed; }

bool OutBytes(std::span<const std::byte> bytes) {
  if (!gOutFailure.empty()) return false;
  if (bytes.empty()) return true;
  if (gStandardOutputClosed) {
    gOutFailure = "it is closed";
    return false;
  }
  const platform::TIoCode code = platform::WriteStandardOutput(bytes);
  // A reader that went away (`imgpack list | head -1`) ends the run quietly,
  // as it ends ls or tar: it has all it wanted.
  if (platform::MeansReaderGone(code)) platform::EndForReaderGone();
  if (code != 0) gOutFailure = platform::DescribeIoCode(code);
  return code == 0;
}

void Out(std::string_view text) {
  (void)OutBytes(std::as_bytes(std::span(text.data(), text.size())));
}

void Err(std::string_view text) {
  platform::WriteStandardError(std::as_bytes(std::span(text.data(), text.size())));
}

int UsageError(const std::string& what) {
  Err("imgpack: " + what + "\n" + kUsage);
  return 2;
}

void Complain(const std::string& what) {
  // The host's words may end in a line break or a full stop.
  Err("imgpack: " + ShowControlCharacters(what) + "\n");
}

int Failure(const std::string& what) {
  Complain(what);
  return 1;
}

int Finished(int status) {
  const platform::TIoCode code = platform::CloseStandardOutput();
  if (gOutFailure.empty() && code != 0) {
    gOutFailure = platform::DescribeIoCode(code);
  }
  if (gOutFailure.empty()) return status;
  Err("imgpack: standard output: " + gOutFailure + "\n");
  return status == 0 ? 1 : status;
}

}  // namespace imgunpack::pack
