#include "app/report.h"

#include "app/console.h"
#include "platform/platform.h"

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
  return FormatFailureReport(failure.ClassName(), platform::ExecutableName(), location,
                             failure.Message());
}

void ReportFailureAndExit(const Exception& failure, std::uint32_t location) {
  // Everything the console report said before the failure comes first.
  FlushConsole();
  (void)TakeIoError();
  // In the console's character set; plain ASCII is the same in every one.
  const std::string text = platform::ToConsoleCharacterSet(FormatFailureReport(failure, location));
  platform::WriteStandardError(std::as_bytes(std::span(text.data(), text.size())));
  static constexpr char kLineEnd[] = "\r\n";
  platform::WriteStandardError(std::as_bytes(std::span(kLineEnd, 2)));
  platform::EndProcess(1);
}

}  // namespace imgunpack
