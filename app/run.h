// The whole job: scan, summary line, one progress line and extraction per
// entry, final line. Failures leave it as exceptions for main to report.
#pragma once

namespace imgunpack {

void RunJob();

}  // namespace imgunpack
