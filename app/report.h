// The failure report: what a run that a failure ends writes on standard error.
//
//   Exception <class> in module <executable> at <8 hex digits>.\r\n
//   <message><"." unless empty or already ending in one>\r\n
//   \r\n
//
// The first two lines are formatted together and cut to 1024 characters; the
// last CR LF is written in every case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "failure/failure.h"

namespace imgunpack {

inline constexpr std::size_t kMaxReportLength = 1024;

// The report text without its final CR LF, cut to kMaxReportLength.
std::string FormatFailureReport(std::string_view className, std::string_view module,
                                std::uint32_t location, std::string_view message);
std::string FormatFailureReport(const Exception& failure, std::uint32_t location);

// Writes out the held console text, then the report, and ends the process
// with exit status 1. Failed writes are ignored: there is nowhere left to
// report them.
[[noreturn]] void ReportFailureAndExit(const Exception& failure, std::uint32_t location);

}  // namespace imgunpack
