// The Windows backend's interruptions: the new file each thread of the run
// is making, published so that a console event (or a reader that went away)
// removes it before the process ends.
#pragma once

#include "platform/windows_calls.h"

namespace imgunpack::platform {

// Marks the file to be removed when its last handle goes.
bool MarkForRemoval(HANDLE file);

// Begins the call that makes a new file or moves it into place: the
// handler waits for EndNaming.
void BeginNaming();

// Ends it: `beside` is the file now to remove on a console event (nullptr:
// none). Where an event has begun meanwhile, it is marked here, and this
// thread waits for the end the handler began.
void EndNaming(HANDLE beside);

// This thread's file is no longer one a console event removes.
void WithdrawBeside();

}  // namespace imgunpack::platform
