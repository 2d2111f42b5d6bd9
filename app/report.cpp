#include "app/report.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/console.h"
#include "platform/posix.h"

namespace imgunpack {

std::string FormatFailureReport(std::string_view className, std::string_view module,
                                std::uint32_t location, std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char address[8];
  for (int i = 7; i >= 0; --i) {
    address[i] = kHex[location & 0xF];
    location >>= 4;
  }
  std::string text;
  text.reserve(64 + className.size() + module.size() + message.size());
  text.append("Exception ").append(className).append(" in module ").append(module);
  text.append(" at ").append(address, sizeof address).append(".\r\n");
  text.append(message);
  if (!message.empty() && message.back() != '.') text.push_back('.');
  text.append("\r\n");
  if (text.size() > kMaxReportLength) text.resize(kMaxReportLength);
  return text;
}

std::string FormatFailureReport(const Exception& failure, std::uint32_t location) {
  return FormatFailureReport(failure.ClassName(), ModuleName(), location, failure.Message());
}

std::string ModuleName() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "imgunpack";
  std::string_view name(path, static_cast<std::size_t>(n));
  // The kernel marks an executable that was replaced while it ran.
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

void ReportFailureAndExit(const Exception& failure, std::uint32_t location) {
  // Everything the console report said before the failure comes first.
  FlushConsole();
  (void)TakeIoError();
  // The console's character set is the program's, so the text is not converted.
  const std::string text = FormatFailureReport(failure, location);
  std::size_t put = 0;
  (void)platform::WriteFull(STDERR_FILENO, std::as_bytes(std::span(text.data(), text.size())),
                            put);
  static constexpr char kLineEnd[] = "\r\n";
  (void)platform::WriteFull(STDERR_FILENO, std::as_bytes(std::span(kLineEnd, 2)), put);
  std::_Exit(1);
}

}  // namespace imgunpack
