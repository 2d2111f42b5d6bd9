// The POSIX backend's interruptions: the new file each thread of the run is
// making, published so that a caught ending signal (or a reader that went
// away) removes it before the process ends.
#pragma once

#include <string>
#include <string_view>

namespace imgunpack::platform {

// Begins the call that makes a new file, or names one: from here the
// handler leaves this thread's slot alone until EndNaming. Where the end
// has begun already, this thread makes none and waits for it.
void BeginNaming();

// Ends it: `made` says a file was made (or named) at `name` in `folder`,
// with its descriptor `file` where it is under a free name (-1 for a new
// file beside). That file is published, or removed where the end has begun.
void EndNaming(bool made, int folder, std::string_view name, int file);

// This thread's file is no longer one an interruption removes.
void WithdrawBeside();

// Whether the new file beside of this name is the one this thread published.
bool IsPublished(const std::string& name);

}  // namespace imgunpack::platform
