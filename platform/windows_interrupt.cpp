// The Windows backend's interruptions: the slots that publish each thread's
// new file, the console event's handler that removes them, a worker's slot
// and the end of a run whose reader went away.
#include "platform/windows_interrupt.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/windows_calls.h"
#include "platform/windows_files.h"

namespace imgunpack::platform {

namespace {

// The new file beside an output that a console event (Ctrl-C, Ctrl-Break,
// the window closed) removes, one for each thread of the run (the first
// thread's, then each worker's), and a file created under a free name and
// not yet closed whole: the handler runs on a thread of its own and marks
// each file to be deleted through its handle, which has the right to, and
// the system removes it when the process ends. Published with one store.
//
// A thread sets `busy` before the call that makes such a file, or moves it
// into place, and clears it once the slot says what is there: the handler
// waits for every busy slot before it looks, so that it never misses a
// file just made nor marks one that has just taken the old one's place.
struct TBesideSlot {
  std::atomic<HANDLE> file{nullptr};
  std::atomic<bool> busy{false};
};
TBesideSlot gBeside[kMaxWorkers + 1];
thread_local unsigned tSlot = 0;
// Set once a console event has begun to remove them: a thread that
// makes a new file after that marks its own.
std::atomic<bool> gEnding{false};

BOOL WINAPI RemoveBesideAndEnd(DWORD) {
  gEnding.store(true);
  for (TBesideSlot& slot : gBeside) {
    while (slot.busy.load()) {
    }
    if (const HANDLE beside = slot.file.load(); beside != nullptr) (void)MarkForRemoval(beside);
  }
  return FALSE;  // the next handler, the system's own, ends the process
}

}  // namespace

bool MarkForRemoval(HANDLE file) {
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  return Win32Calls().setFileInformation(file, FileDispositionInfo, &remove, sizeof remove) != 0;
}

void BeginNaming() {
  static const bool installed = ::SetConsoleCtrlHandler(RemoveBesideAndEnd, TRUE) != 0;
  (void)installed;
  gBeside[tSlot].busy.store(true);
}

void EndNaming(HANDLE beside) {
  TBesideSlot& slot = gBeside[tSlot];
  const bool ending = gEnding.load();
  if (ending && beside != nullptr) (void)MarkForRemoval(beside);
  slot.file.store(ending ? nullptr : beside);
  slot.busy.store(false);
  if (ending) {
    for (;;) ::Sleep(INFINITE);
  }
}

void WithdrawBeside() { gBeside[tSlot].file.store(nullptr); }

void BeginCreating() { BeginNaming(); }
void EndCreating(HANDLE created) { EndNaming(created); }
// ---- Threads ----------------------------------------------------------------

// A console event is handled on a thread of the system's own: a worker
// needs only its slot.
void host::BecomeWorker(unsigned number) { tSlot = std::min(number, kMaxWorkers); }

// ---- A reader that went away ------------------------------------------------

// The pipe is closed (ERROR_NO_DATA when the reader went before the write,
// ERROR_BROKEN_PIPE or ERROR_PIPE_NOT_CONNECTED as wine reports it).
bool host::MeansReaderGone(TIoCode code) {
  return code == host::IoCode(ERROR_NO_DATA) || code == host::IoCode(ERROR_BROKEN_PIPE) ||
         code == host::IoCode(ERROR_PIPE_NOT_CONNECTED);
}

void host::EndForReaderGone() {
  (void)RemoveBesideAndEnd(0);  // marked for removal: gone when the process is
  std::_Exit(1);
}

}  // namespace imgunpack::platform
