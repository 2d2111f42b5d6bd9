// The POSIX backend's interruptions: each thread's new file published for
// the handler of the signals that end the process, which removes them all
// (waiting for a thread busy making one) and then ends it as the signal
// would; a reader that went away ends the run the same way.
#include "platform/posix_interrupt.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "platform/posix_files.h"
#include "platform/posix_host.h"

namespace imgunpack::platform {

namespace {

// The new file that an interruption removes, one for each thread of the
// run (the first thread's, then each worker's): a new file beside an
// output, or one created under a free name and not yet closed whole: its
// folder and name, published with one store, so that publishing costs no
// system call. A file under a free name comes with its descriptor: the
// name is removed only while it still names that file, never one another
// program put there.
//
// A thread sets `busy` before the call that makes such a file (or gives it
// its name) and clears it once the file is published: only then is the
// place written, and the handler reads a place only while its slot is not
// busy. On another thread it waits for that; on the thread busy with its
// own slot, which it interrupted, it cannot, and leaves its signal in
// `pending` for that thread to take as soon as the file is published. So
// no file is ever there and not yet published when the process ends.
struct TBeside {
  int folder = AT_FDCWD;
  int file = -1;
  char name[PATH_MAX] = {};
};
struct TBesideSlot {
  TBeside place;
  std::atomic<bool> published{false};
  std::atomic<bool> busy{false};
  std::atomic<int> pending{0};
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
TBesideSlot gBeside[kMaxWorkers + 1];
thread_local unsigned tSlot = 0;
// Set once an interruption has begun to remove them: a thread that makes a
// new file after that removes its own.
std::atomic<bool> gEnding{false};

// Removes the published file: a file under a free name only where its name
// still leads to the file held open.
void RemovePublished(const TBeside& beside) {
  if (beside.file >= 0) {
    struct stat held {
    }, named{};
    if (Syscalls().fstat(beside.file, &held) != 0 ||
        Syscalls().fstatat(beside.folder, beside.name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        IdentityOf(held) != IdentityOf(named)) {
      return;
    }
  }
  (void)Syscalls().unlinkat(beside.folder, beside.name, 0);
}

// Removes every published file, each other thread's once it is no longer
// busy making or naming one, and ends the process as the signal `number`
// would have ended it. From a handler the signal is held until it returns,
// and then taken as it was before.
void RemoveAllAndEnd(int number) {
  gEnding.store(true);
  const TBesideSlot* own = &gBeside[tSlot];
  for (TBesideSlot& slot : gBeside) {
    if (&slot != own) {
      // Each load is of a lock-free atomic, as a handler may make.
      while (slot.busy.load()) {
      }
    }
    if (slot.published.load()) RemovePublished(slot.place);
  }
  (void)Syscalls().signal(number, SIG_DFL);
  (void)Syscalls().raise(number);
}

void RemoveBesideAndEnd(int number) {
  gEnding.store(true);
  TBesideSlot& own = gBeside[tSlot];
  if (own.busy.load()) {
    own.pending.store(number);  // taken once this thread has published its file
    return;
  }
  RemoveAllAndEnd(number);
}

// The signals whose default ends the process.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                           SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

// Installs the handler, once, for the signals that end the process; one
// that was ignored at the start (nohup) stays ignored, and is never given
// the handler, not even for an instant. The first thread to make a file
// installs it, often a worker, while the thread that started the run takes
// the ending signals: holding them on this thread would not keep that one
// from taking a signal ignored until then. So each is asked first, and
// only one that is not ignored is set.
void CatchInterruptions() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = RemoveBesideAndEnd;
    // One ending at a time: another ending signal waits for this handler.
    sigemptyset(&action.sa_mask);
    for (const int number : kEnding) sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (const int number : kEnding) {
      struct sigaction old {};
      if (Syscalls().signalAction(number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
        continue;
      }
      (void)Syscalls().signalAction(number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

}  // namespace

// Begins the call that makes a new file, or names one: from here the
// handler leaves this thread's slot alone until EndNaming.
void BeginNaming() {
  CatchInterruptions();
  TBesideSlot& slot = gBeside[tSlot];
  slot.busy.store(true);
  // A handler that found this slot not busy may have passed it already:
  // then the end has begun (the order of the two stores and loads is one
  // for all threads), and no file is made that nothing would remove.
  if (gEnding.load()) {
    slot.busy.store(false);
    for (;;) ::pause();
  }
}

// Ends it: `made` says a file was made (or named) at `name` in `folder`,
// with its descriptor `file` where it is under a free name (-1 for a new
// file beside), whose name has its '\' turned into '/', as its create read
// it. That file is published, or, where an interruption has begun
// meanwhile, removed, and this thread waits for the end (its signals are
// held, or taken here).
void EndNaming(bool made, int folder, std::string_view name, int file) {
  TBesideSlot& slot = gBeside[tSlot];
  if (made) {
    TBeside& beside = slot.place;
    beside.folder = folder;
    beside.file = file;
    const std::size_t length = std::min(name.size(), sizeof beside.name - 1);
    std::replace_copy(name.data(), name.data() + length, beside.name, '\\', '/');
    beside.name[length] = '\0';
  }
  const bool ending = gEnding.load();
  if (ending && made) RemovePublished(slot.place);
  if (!ending && made) slot.published.store(true);
  slot.busy.store(false);
  if (const int number = slot.pending.exchange(0); number != 0) RemoveAllAndEnd(number);
  if (ending) {
    for (;;) ::pause();
  }
}

void WithdrawBeside() { gBeside[tSlot].published.store(false); }

// Whether the new file beside of this name is the one published: it has
// that name. A new file made unnamed is published only once it is named.
bool IsPublished(const std::string& name) {
  const TBesideSlot& slot = gBeside[tSlot];
  return slot.published.load() && name == slot.place.name;
}

// ---- Threads ----------------------------------------------------------------

void host::BecomeWorker(unsigned number) {
  tSlot = std::min(number, kMaxWorkers);
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : kEnding) sigaddset(&held, signal);
  (void)::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

// ---- A reader that went away ------------------------------------------------

bool host::MeansReaderGone(TIoCode code) { return code == host::IoCode(ErrorOf(EPIPE)); }

void host::EndForReaderGone() {
  // SIGPIPE is ignored from the start, so that a failed write says so; the
  // end is the one the signal itself gives, after the new file beside goes.
  RemoveAllAndEnd(SIGPIPE);
  std::_Exit(128 + SIGPIPE);  // were the signal not to end the process
}

}  // namespace imgunpack::platform
