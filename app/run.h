// The whole job: scan, summary line, one progress line and extraction per
// entry, final line. Failures leave it as exceptions for main to report.
#pragma once

namespace imgunpack {

void RunJob();

// The whole program: prepares the standard descriptors and signals, runs the
// job under the one handler that reports a failure and ends the process with
// status 1. Returns the exit status of a run that completes.
int Main();

}  // namespace imgunpack
