#include "app/command_line.h"

#include <string_view>

#include "platform/platform.h"

namespace imgunpack {
namespace {

constexpr std::string_view kUsage = "usage: imgunpack\r\n";

constexpr std::string_view kHelp =
    "usage: imgunpack\r\n"
    "Writes every image of image.dat, in the current folder, as a BMP file\r\n"
    "under the name stored with it, and reports each one on standard output.\r\n"
    "It takes no options and no arguments. See imgunpack(1); to list an\r\n"
    "archive, take out single images or put edited ones back, see imgpack(1).\r\n"
    "Before a first run, imgpack list shows what image.dat holds and where\r\n"
    "each image would be written here.\r\n"
    "Examples:\r\n"
    "  imgpack list\r\n"
    "  imgpack list --folders --null | xargs -0r mkdir -p --\r\n"
    "  imgunpack\r\n";

constexpr std::string_view kVersion = "imgunpack " IMGUNPACK_VERSION "\r\n";

std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

int AnswerArguments(std::span<const char* const> args) {
  // Standard output missing at the start is a failed write of the answer,
  // not an answer written to the null device that fills its place.
  const bool standardOutputWasClosed = platform::PrepareStandardStreams();
  const std::string_view first = args.empty() ? std::string_view() : args.front();
  if (args.size() == 1 && (first == "--help" || first == "-h" || first == "--version")) {
    const std::string_view answer = first == "--version" ? kVersion : kHelp;
    if (standardOutputWasClosed || platform::WriteStandardOutput(Bytes(answer)) != 0) return 1;
    return platform::CloseStandardOutput() == 0 ? 0 : 1;
  }
  platform::WriteStandardError(Bytes("imgunpack: takes no arguments\r\n"));
  platform::WriteStandardError(Bytes(kUsage));
  return 2;
}

}  // namespace imgunpack
