#include "imgpack/cli.h"

#include <algorithm>
#include <span>
#include <vector>

#include "imgpack/commands.h"
#include "imgpack/output.h"

namespace imgunpack::pack {

// Listed in the order the usage lines and --help show them.
const TOption kOptions[23] = {
    {"json",
     0,
     nullptr,
     &TArguments::json,
     nullptr,
     kList,
     {},
     nullptr,
     "list: the same facts as JSON"},
    {"folders",
     0,
     nullptr,
     &TArguments::folders,
     nullptr,
     kList,
     {},
     "json",
     "list: only the folders imgunpack needs, one a line"},
    {"names",
     0,
     nullptr,
     &TArguments::names,
     nullptr,
     kList,
     {},
     "json",
     "list: only the entries' names, one a line, as stored"},
    {nullptr,
     'C',
     "DIR",
     nullptr,
     &TArguments::directory,
     kExtract | kCreate | kReplace | kAdd,
     {},
     nullptr,
     "read the BMP files from DIR; extract: write beneath DIR"},
    {"mkdir",
     0,
     nullptr,
     &TArguments::mkdir,
     nullptr,
     kExtract,
     {},
     nullptr,
     "extract: make the folders the names need"},
    {"keep-old",
     0,
     nullptr,
     &TArguments::keepOld,
     nullptr,
     kExtract,
     {},
     nullptr,
     "extract: leave existing files alone (and name them), but\n"
     "              write again one cut short"},
    {"png",
     0,
     nullptr,
     &TArguments::png,
     nullptr,
     kExtract,
     {},
     nullptr,
     "extract: PNG files, each named as its entry with .bmp made .png"},
    {"png-level",
     0,
     "LEVEL",
     nullptr,
     &TArguments::pngLevelWord,
     kExtract | kSheet,
     {"png"},
     nullptr,
     "extract --png, sheet: fast, balanced or small, how hard\n"
     "              the PNG files are compressed (default: extract\n"
     "              balanced, sheet fast)"},
    {nullptr,
     'O',
     nullptr,
     &TArguments::toStandardOutput,
     nullptr,
     kExtract,
     {},
     nullptr,
     "extract: the one entry NAME to standard output"},
    {nullptr,
     'o',
     "FILE",
     nullptr,
     &TArguments::output,
     kSheet,
     {},
     nullptr,
     "sheet: write the page to FILE (- for standard output)"},
    {"like",
     0,
     "OLD",
     nullptr,
     &TArguments::like,
     kCreate,
     {},
     nullptr,
     "create: the names and their order from the archive OLD"},
    {"at",
     0,
     "N",
     nullptr,
     &TArguments::at,
     kAdd,
     {},
     nullptr,
     "add: the first new entry is number N, as list counts them\n"
     "              (default: after the last)"},
    {"to",
     0,
     "N",
     nullptr,
     &TArguments::to,
     kMove,
     {},
     "at",
     "move: the entry is number N after the move"},
    {"before",
     0,
     "NAME",
     nullptr,
     &TArguments::before,
     kAdd | kMove,
     {},
     "at",
     "add, move: just before the entry NAME"},
    {"after",
     0,
     "NAME",
     nullptr,
     &TArguments::after,
     kAdd | kMove,
     {},
     "at",
     "add, move: just after the entry NAME"},
    {"entry",
     0,
     "N",
     nullptr,
     &TArguments::entry,
     kReplace | kDelete | kRename | kMove,
     {},
     nullptr,
     "only entry number N (as list counts them) of the NAME given,\n"
     "              where several have it"},
    {"duplicate",
     0,
     nullptr,
     &TArguments::duplicate,
     nullptr,
     kAdd | kRename,
     {},
     nullptr,
     "add, rename: a name another entry has is stored all the same\n"
     "              (imgunpack writes the last entry of a name)"},
    {"force",
     0,
     nullptr,
     &TArguments::force,
     nullptr,
     kCreate | kRewrites,
     {},
     nullptr,
     "replace what imgpack would refuse to: a file that is not an\n"
     "              archive, an archive with other names or marked read-only"},
    {"jobs",
     'j',
     "N",
     nullptr,
     &TArguments::jobs,
     kExtract | kSheet,
     {},
     nullptr,
     "extract, sheet: N workers at once, at most 16 (default: sheet,\n"
     "              one for each processor; extract, 4 where the images\n"
     "              average under 64 KiB, else one for each processor, 4\n"
     "              to 8; one for one entry or -O); the outcome of -j 1\n"
     "              but where memory or the disk runs out"},
    {"verbose",
     'v',
     nullptr,
     &TArguments::verbose,
     nullptr,
     kExtract | kRewrites,
     {},
     nullptr,
     "extract, replace: name each file written, or read; add,\n"
     "              delete, rename, move: say each change"},
    {"dry-run",
     'n',
     nullptr,
     &TArguments::dryRun,
     nullptr,
     kAdd | kDelete | kRename | kMove,
     {},
     nullptr,
     "say each change an edit would make, and write nothing"},
    {"files-from",
     'T',
     "FILE",
     nullptr,
     &TArguments::filesFrom,
     kExtract | kCreate | kReplace | kAdd | kDelete,
     {},
     nullptr,
     "more names, one a line (- for standard input)"},
    {"null",
     0,
     nullptr,
     &TArguments::null,
     nullptr,
     kList | kExtract | kCreate | kReplace | kAdd | kDelete,
     {"files-from", "folders"},
     nullptr,
     "names in FILE, and folders or names listed, end in a 0 byte"},
};

const TCommand kCommands[9] = {
    {"list", kList, "[ARCHIVE]",
     "one line per entry: number, offset, size, pixel bytes, name,\n"
     "            what imgunpack would do with it here, and whether Windows\n"
     "            would refuse the name; then the count, the folders needed\n"
     "            and where the archive is cut, if it is (ARCHIVE: image.dat)",
     List},
    {"extract", kExtract, "[ARCHIVE [NAME...]]",
     "the entries of ARCHIVE, or those of the names NAME..., as the\n"
     "            BMP files imgunpack writes; it goes on past one it cannot\n"
     "            write and fails at the end",
     Extract},
    {"sheet", kSheet, "[ARCHIVE]",
     "one HTML page of ARCHIVE: a thumbnail of every entry, its\n"
     "            name, size and verdicts (default ARCHIVE.html)",
     Sheet},
    {"create", kCreate, "ARCHIVE [NAME...]",
     "a new ARCHIVE of the BMP or PNG files NAME... (stored under NAME)", Create},
    {"replace", kReplace, "ARCHIVE [NAME...]",
     "ARCHIVE with the entries of each NAME replaced from its file", Replace},
    {"add", kAdd, "ARCHIVE [FILE...]",
     "ARCHIVE with new entries from the BMP or PNG files FILE...\n"
     "            (stored under FILE), at the end or where asked",
     Add},
    {"delete", kDelete, "ARCHIVE [NAME...]", "ARCHIVE without the entries of each NAME", Delete},
    {"rename", kRename, "ARCHIVE OLD NEW", "ARCHIVE with the entry OLD stored as NEW", Rename},
    {"move", kMove, "ARCHIVE NAME",
     "ARCHIVE with the entry NAME in another place of the order\n"
     "            (--to N, --before NAME or --after NAME)",
     Move},
};

bool Takes(const TOption& option, unsigned command) { return (option.commands & command) != 0; }

namespace {

bool Named(const TOption& option, std::string_view name) {
  return option.name != nullptr ? name == option.name
                                : name.size() == 1 && name[0] == option.letter;
}

}  // namespace

const TOption* Find(std::string_view name) {
  for (const TOption& option : kOptions) {
    if (Named(option, name)) return &option;
  }
  return nullptr;
}

namespace {

// "-C DIR", "--like OLD", "--mkdir": the option as a usage line shows it.
std::string Spelt(const TOption& option) {
  std::string spelt =
      option.letter != 0 ? std::string("-") + option.letter : std::string("--") + option.name;
  if (option.value != nullptr) spelt.append(" ").append(option.value);
  return spelt;
}

// The option a usage line of `command` shows first of the choices `option`
// is one of: the one they are the other choices of where the command takes
// it, else the first of them the command takes ("--to N | --before NAME").
const TOption* ChoiceHead(const TOption& option, unsigned command) {
  const TOption* head = option.orElseOf != nullptr ? Find(option.orElseOf) : &option;
  if (head == nullptr || Takes(*head, command)) return head;
  for (const TOption& other : kOptions) {
    if (Takes(other, command) && other.orElseOf != nullptr && Named(*head, other.orElseOf)) {
      return &other;
    }
  }
  return nullptr;
}

// The option where `command` takes it, given inside the brackets of another.
const TOption* ShownWithin(const TOption& option, unsigned command) {
  for (const char* within : option.within) {
    if (within == nullptr) continue;
    if (const TOption* other = Find(within); other != nullptr && Takes(*other, command)) {
      return other;
    }
  }
  if (option.orElseOf != nullptr) {
    if (const TOption* head = ChoiceHead(option, command); head != &option) return head;
  }
  return nullptr;
}

// The option and what is shown within its brackets, without the brackets.
std::string UsageOf(const TOption& option, unsigned command) {
  std::string text = Spelt(option);
  std::string choices;
  for (const TOption& other : kOptions) {
    if (!Takes(other, command) || ShownWithin(other, command) != &option) continue;
    if (other.orElseOf != nullptr) {
      choices += " | " + UsageOf(other, command);
    } else {
      text += " [" + UsageOf(other, command) + "]";
    }
  }
  return text + choices;
}

// "-C DIR", "-T FILE, --files-from=FILE", "-v, --verbose": the option as
// --help names it.
std::string HelpName(const TOption& option) {
  std::string name = Spelt(option);
  if (option.letter != 0 && option.name != nullptr) {
    name.append(", --").append(option.name);
    if (option.value != nullptr) name.append("=").append(option.value);
  }
  return name;
}

// "  NAME" and its text from `column` on, or two spaces after a longer name.
std::string HelpLine(std::string_view name, std::string_view text, std::size_t column) {
  std::string line = "  " + std::string(name);
  line.append(line.size() + 2 <= column ? column - line.size() : 2, ' ');
  return line.append(text).append("\n");
}

}  // namespace

// The edits (a byte put in, left out, changed, or two swapped) that make
// `a` of `b`, counted up to 3.
std::size_t EditsBetween(std::string_view a, std::string_view b) {
  if (a.size() > b.size() + 3 || b.size() > a.size() + 3) return 3;
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return std::min<std::size_t>(d[a.size()][b.size()], 3);
}

namespace {

// "imgpack COMMAND [OPTION]... OPERANDS": one command's usage line.
std::string UsageLine(const TCommand& command) {
  std::string line = "imgpack " + std::string(command.name);
  for (const TOption& option : kOptions) {
    if (Takes(option, command.bit) && ShownWithin(option, command.bit) == nullptr) {
      line += " [" + UsageOf(option, command.bit) + "]";
    }
  }
  return line + " " + command.operands + "\n";
}

}  // namespace

std::string Usage() {
  std::string usage;
  for (const TCommand& command : kCommands) {
    usage += (usage.empty() ? "usage: " : "       ") + UsageLine(command);
  }
  return usage + "       imgpack --help | --version\n";
}

std::string CommandNames() {
  std::string names;
  for (std::size_t k = 0; k < std::size(kCommands); ++k) {
    names += k == 0 ? "" : k + 1 == std::size(kCommands) ? " or " : ", ";
    names += kCommands[k].name;
  }
  return names;
}

std::string Help() {
  std::string help =
      "Lists what an image archive holds, takes its images out as BMP or PNG files,\n"
      "shows them on one page, makes archives from BMP or PNG files and edits them.\n"
      "\n";
  for (const TCommand& command : kCommands) help += HelpLine(command.name, command.help, 12);
  help += HelpLine("help", kHelpCommandHelp, 12);
  help += "\n";
  for (const TOption& option : kOptions) help += HelpLine(HelpName(option), option.help, 14);
  return help +
         "\n"
         "A file is read from where imgunpack would write its name. The archive is\n"
         "written to a new file beside it and takes its place only when whole; one\n"
         "update of an archive at a time, a second one waits.\n"
         "\n"
         "Examples:\n"
         "  imgpack list\n"
         "  imgpack extract --mkdir -C out\n"
         "  imgpack replace -C out image.dat frames/checker.bmp\n"
         "  imgpack help extract\n";
}

std::string CommandHelp(const TCommand& command) {
  std::string help =
      "usage: " + UsageLine(command) + "\n" + HelpLine(command.name, command.help, 12) + "\n";
  for (const TOption& option : kOptions) {
    if (Takes(option, command.bit)) help += HelpLine(HelpName(option), option.help, 14);
  }
  return help;
}

const TCommand* FindCommand(std::string_view name) {
  for (const TCommand& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

std::string DidYouMean(std::string_view given, std::span<const std::string> candidates) {
  const std::string* best = nullptr;
  std::size_t fewest = 3;
  for (const std::string& c : candidates) {
    if (const std::size_t edits = EditsBetween(given, c); edits < fewest) {
      fewest = edits;
      best = &c;
    }
  }
  return best != nullptr ? "; did you mean '" + *best + "'?" : std::string();
}

std::optional<TArguments> Parse(const std::vector<std::string>& args, unsigned command) {
  TArguments parsed;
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
    // Every command takes these, so they stand in no usage line.
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    const bool isLong = arg.starts_with("--");
    std::string spelt, value;
    bool hasValue = false;
    const TOption* option = nullptr;
    if (isLong) {
      spelt = arg.substr(2);
      if (const auto equals = spelt.find('='); equals != std::string::npos) {
        value = spelt.substr(equals + 1);
        spelt.resize(equals);
        hasValue = true;
      }
      for (const TOption& o : kOptions) {
        if (o.name != nullptr && spelt == o.name) option = &o;
      }
    } else {
      spelt = arg.substr(1, 1);
      for (const TOption& o : kOptions) {
        if (o.letter == arg[1]) option = &o;
      }
      if (arg.size() > 2) {
        value = arg.substr(2);
        hasValue = true;
      }
    }
    if (option == nullptr || !Takes(*option, command)) {
      std::vector<std::string> spellings;
      for (const TOption& o : kOptions) {
        if (Takes(o, command) && o.name != nullptr) spellings.push_back(std::string("--") + o.name);
      }
      const std::string given = isLong ? arg.substr(0, arg.find('=')) : arg;
      UsageError("unknown option '" + arg + "'" + (isLong ? DidYouMean(given, spellings) : ""));
      return std::nullopt;
    }
    if (option->flag != nullptr) {
      if (hasValue) {
        UsageError((isLong ? "--" : "-") + spelt + " takes no value");
        return std::nullopt;
      }
      parsed.*(option->flag) = true;
      continue;
    }
    if (!hasValue) {
      if (k + 1 == args.size()) {
        UsageError("option '" + arg + "' needs a value");
        return std::nullopt;
      }
      value = args[++k];
    }
    parsed.*(option->text) = value;
  }
  if (parsed.jobs) {
    const std::string& n = *parsed.jobs;
    const bool digits = !n.empty() && n.size() <= 4 && std::all_of(n.begin(), n.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!digits || std::stoul(n) == 0) {
      UsageError("-j takes a number of workers, 1 or more (" + n + " given)");
      return std::nullopt;
    }
    parsed.workers = static_cast<unsigned>(std::stoul(n));
  }
  if (parsed.pngLevelWord) {
    const std::string& word = *parsed.pngLevelWord;
    parsed.pngLevel = PngLevelNamed(word);
    if (!parsed.pngLevel) {
      const std::vector<std::string> words(std::begin(kPngLevelWords), std::end(kPngLevelWords));
      UsageError("--png-level takes fast, balanced or small ('" + word + "' given)" +
                 DidYouMean(word, words));
      return std::nullopt;
    }
  }
  parsed.operands.insert(parsed.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(k),
                         args.end());
  return parsed;
}

}  // namespace imgunpack::pack
