// The workers of a run: their outcomes delivered in order, and an
// interruption while several of them hold a new file beside an existing one
// removes every one of those files. The interruption is shown in a child,
// with each worker held at the move through the seam, so that the signal
// comes exactly while all of them are there, however busy the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "imgpack/workers.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using pack::TInOrder;

TEST(Workers, OutcomesComeInOrderWhateverOrderTheyFinishIn) {
  for (const unsigned workers : {1U, 2U, 8U}) {
    SCOPED_TRACE(workers);
    constexpr std::size_t kItems = 500;
    std::vector<std::size_t> delivered;
    std::atomic<int> running{0}, most{0};
    TInOrder run;
    run.Run(
        workers, kItems, 16,
        [&](std::size_t k, unsigned worker) {
          EXPECT_LT(worker, workers);
          const int now = ++running;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          // Later items often finish first.
          if (k % 7 == 0) ::usleep(200);
          --running;
          // Item 10 is finished by item 3's work.
          if (k == 3) run.Finish(10);
          return k != 10;
        },
        [&](std::size_t k) { delivered.push_back(k); });
    std::vector<std::size_t> expected(kItems);
    for (std::size_t k = 0; k < kItems; ++k) expected[k] = k;
    EXPECT_EQ(delivered, expected);
    EXPECT_LE(most.load(), static_cast<int>(workers));
  }
}

// Worker threads seen in item work, and those of them that have ended: a
// thread ends its thread-local objects before a join of it returns.
std::atomic<int> gThreadsSeen{0}, gThreadsEnded{0};
void NoteWorkerThread() {
  struct TMark {
    bool seen = false;
    ~TMark() {
      if (seen) ++gThreadsEnded;
    }
  };
  thread_local TMark mark;
  if (!mark.seen) {
    mark.seen = true;
    ++gThreadsSeen;
  }
}

// What a run raises comes out of Run as it would from one thread: the
// items before are delivered, in order, and every worker is joined first.
// Run in a child, since a thread left running at the way out ends the
// process; the alarm only ends a run that would wait for ever.
TEST(Workers, WhatARunRaisesComesOutOfRunAfterTheItemsBefore) {
  enum class TRaise { kInWork, kInDelivery, kInTheWorkThatFinishesAnother };
  constexpr std::size_t kRaiser = 5, kItems = 40;
  const struct {
    const char* what;
    TRaise raise;
  } cases[] = {
      {"an item's work is out of memory", TRaise::kInWork},
      {"a delivery is out of memory", TRaise::kInDelivery},
      {"the work that would finish an item raises first", TRaise::kInTheWorkThatFinishesAnother},
  };
  for (const auto& c : cases) {
    for (const unsigned workers : {1U, 2U, 8U}) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(30);
        const auto main = std::this_thread::get_id();
        std::vector<std::size_t> delivered;
        bool caught = false;
        TInOrder run;
        try {
          run.Run(
              workers, kItems, 4,
              [&](std::size_t k, unsigned) {
                if (std::this_thread::get_id() != main) NoteWorkerThread();
                switch (c.raise) {
                  case TRaise::kInWork:
                    if (k == kRaiser) throw std::bad_alloc();
                    return true;
                  case TRaise::kInTheWorkThatFinishesAnother:
                    // Item kRaiser waits for the next one, which raises
                    // before it finishes it.
                    if (k == kRaiser + 1) throw std::bad_alloc();
                    return k != kRaiser;
                  case TRaise::kInDelivery:
                    return true;
                }
                return true;
              },
              [&](std::size_t k) {
                if (c.raise == TRaise::kInDelivery && k == kRaiser) throw std::bad_alloc();
                delivered.push_back(k);
              });
        } catch (const std::bad_alloc&) {
          caught = true;
        }
        std::vector<std::size_t> before(kRaiser);
        for (std::size_t k = 0; k < kRaiser; ++k) before[k] = k;
        ::_exit(!caught                                       ? 10
                : delivered != before                         ? 11
                : gThreadsEnded.load() != gThreadsSeen.load() ? 12
                                                              : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status)))
          << " (10: nothing raised, 11: other items delivered, 12: a worker not joined)";
    }
  }
}

std::atomic<int> gHeld{0};
int HoldAtTheMove(int, const char*, int, const char*) {
  ++gHeld;
  for (;;) ::pause();  // its signals are held: only the end comes
}
int NoUnnamedFiles(int dir, const char* path, int flags, mode_t mode) {
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
#endif
  return platform::RealSyscalls().openat(dir, path, flags, mode);
}

TEST(Workers, AnInterruptionRemovesEveryWorkersNewFile) {
  constexpr unsigned kWorkers = 4;
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "made unnamed where the host can" : "made named");
    TTempDir dir;
    for (unsigned k = 0; k < kWorkers; ++k) WriteFile(dir / ("f" + std::to_string(k)), "old");
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.Path().c_str()) != 0) ::_exit(126);
      platform::Syscalls().renameat = HoldAtTheMove;
      platform::Syscalls().renameNoReplace = HoldAtTheMove;
      if (!unnamed) platform::Syscalls().openat = NoUnnamedFiles;
      TInOrder run;
      run.Run(
          kWorkers, kWorkers, kWorkers,
          [](std::size_t k, unsigned) {
            platform::TOutputFile output;
            std::string why;
            const std::string name = "f" + std::to_string(k);
            if (!platform::CreateOutput(name, nullptr, output, why)) ::_exit(120);
            std::size_t put = 0;
            const std::string bytes = "new";
            (void)platform::WriteAll(output.File(), std::as_bytes(std::span(bytes)), put);
            (void)platform::FinishOutput(output, why);
            ::_exit(121);  // the move is never let through
            return true;
          },
          [](std::size_t) {});
      ::_exit(122);
    }
    // The workers each come to wait at their move, their new files named
    // (or the child ends first, which fails the test at once).
    bool allHeld = false, ended = false;
    int status = 0;
    for (int tries = 0; tries < 6000 && !allHeld && !ended; ++tries) {
      allHeld = NamesStartingWith(dir.Path(), platform::kOutputTemporaryPrefix).size() == kWorkers;
      ended = !allHeld && ::waitpid(pid, &status, WNOHANG) == pid;
      if (!allHeld && !ended) ::usleep(10000);
    }
    EXPECT_TRUE(allHeld) << "the workers never all reached the move";
    if (!ended) {
      ::kill(pid, SIGTERM);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(NamesStartingWith(dir.Path(), platform::kOutputTemporaryPrefix),
              std::vector<std::string>{});
    for (unsigned k = 0; k < kWorkers; ++k) {
      EXPECT_EQ(ReadFile(dir / ("f" + std::to_string(k))), "old");
    }
  }
}

// Reading the umask means setting it for a moment, which a file another
// worker creates in that moment would take (mode 0600 files from a run of
// many): it is read before main, and no run sets it.
std::atomic<int> gUmaskSet{0};
mode_t CountedUmask(mode_t mask) {
  ++gUmaskSet;
  return platform::RealSyscalls().umask(mask);
}

TEST(Workers, NoWorkerSetsTheUmask) {
  TTempDir dir;
  for (unsigned k = 0; k < 4; ++k) WriteFile(dir / ("f" + std::to_string(k)), "old");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.Path().c_str()) != 0) ::_exit(126);
    platform::Syscalls().umask = CountedUmask;
    std::atomic<int> written{0};
    TInOrder run;
    run.Run(
        4, 4, 4,
        [&](std::size_t k, unsigned) {
          platform::TOutputFile output;
          std::string why;
          if (platform::CreateOutput("f" + std::to_string(k), nullptr, output, why) &&
              platform::FinishOutput(output, why) == platform::TFinishResult::kDone) {
            ++written;
          }
          return true;
        },
        [](std::size_t) {});
    ::_exit(written != 4 ? 10 : gUmaskSet.load() != 0 ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "exit " << WEXITSTATUS(status) << " (10: not written, 11: the umask was set)";
}

}  // namespace
}  // namespace imgunpack::testing
