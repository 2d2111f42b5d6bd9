// The workers of a run: their outcomes delivered in order, and an
// interruption while several of them hold a new file beside an existing one
// removes every one of those files. The interruption is shown in a child,
// with each worker held at the move through the seam, so that the signal
// comes exactly while all of them are there, however busy the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/memory_budget.h"
#include "imgpack/workers.h"
#include "platform/platform.h"
#include "platform/posix_calls.h"
#include "tests/support/e2e_support.h"

namespace imgunpack::testing {
namespace {

using pack::TInOrder;
using pack::TWorkerPool;

// An archive of `count` entries of `width` x `height`, as the scan finds
// them, one after another.
TEntries EntriesOf(std::size_t count, std::uint16_t width, std::uint16_t height) {
  TEntries all;
  std::int64_t at = 0;
  for (std::size_t k = 0; k < count; ++k) {
    TEntry entry;
    entry.offset = at;
    entry.width = width;
    entry.height = height;
    entry.name = std::to_string(k) + ".bmp";
    entry.pixelsAt = at + 4 + static_cast<std::int64_t>(entry.name.size()) + 1;
    entry.pixelBytes = std::int64_t{width} * height * 2;
    at = entry.pixelsAt + entry.pixelBytes;
    all.entries.push_back(std::move(entry));
  }
  return all;
}

// Thousands of 1 x 1 entries fit in the bytes of one run: the runs hold at
// most their share of the entries, so every worker gets some. Each worker
// holds the first run it takes until every worker has taken one (or every
// run is taken), so which worker takes what does not hang on how fast the
// threads start: one taking them all would be shown, never hidden.
TEST(Workers, ManyTinyEntriesGiveEveryWorkerRuns) {
  for (const std::size_t count : {1000U, 10000U}) {
    for (const unsigned workers : {2U, 4U, 15U}) {
      SCOPED_TRACE(std::to_string(count) + " entries, " + std::to_string(workers) + " workers");
      const TEntries all = EntriesOf(count, 1, 1);
      std::vector<std::size_t> selected(count);
      for (std::size_t i = 0; i < count; ++i) selected[i] = i;
      const pack::TRuns split = pack::RunsOf(all, selected, {}, workers);
      const std::vector<pack::TRun>& runs = split.runs;
      TWorkerPool pool(workers);
      ASSERT_EQ(pool.Threads(), workers);
      std::mutex mutex;
      std::condition_variable arrived;
      std::vector<std::size_t> took(workers, 0);
      std::size_t working = 0, taken = 0;
      std::vector<std::size_t> told;
      TInOrder order;
      order.Run(
          pool, runs.size(), 1024,
          [&](std::size_t r, unsigned w) {
            std::unique_lock lock(mutex);
            ++taken;
            if (took[w]++ == 0) {
              ++working;
              arrived.notify_all();
              arrived.wait(lock, [&] { return working == workers || taken == runs.size(); });
            }
            (void)r;
            return true;
          },
          [&](std::size_t r) {
            for (std::size_t i = runs[r].first; i < runs[r].end; ++i) told.push_back(i);
          });
      for (unsigned w = 0; w < workers; ++w) EXPECT_GT(took[w], 0U) << "worker " << w;
      // Every entry once, in order; and still few hand-overs.
      EXPECT_EQ(told, selected);
      EXPECT_LE(runs.size(), workers * pack::kRunsPerWorker * 2);
    }
  }
}

// Entries of a few KiB still go a run of kRunBytes at a time, however many
// workers: one read and one hand-over carry dozens of them.
TEST(Workers, SmallEntriesGoInRunsOfTheReadAhead) {
  const TEntries all = EntriesOf(20000, 32, 32);
  std::vector<std::size_t> selected(all.entries.size());
  for (std::size_t i = 0; i < selected.size(); ++i) selected[i] = i;
  for (const unsigned workers : {4U, 15U}) {
    const pack::TRuns split = pack::RunsOf(all, selected, {}, workers);
    ASSERT_FALSE(split.runs.empty());
    for (std::size_t r = 0; r + 1 < split.runs.size(); ++r) {
      EXPECT_GT(split.runs[r].span + 2 * 32 * 32 + 32, pack::kRunBytes) << r;
    }
  }
}

// extract's workers where no -j is given: a few for small files, whose
// making one folder's lock takes in turn; for larger images every
// processor within a few and eight. A -j given is taken as it is, within
// the most there are.
TEST(Workers, ExtractsDefaultCountHangsOnTheSizeOfItsEntries) {
  const unsigned processors = platform::ProcessorsAvailable();
  const unsigned large = std::clamp(processors, 4U, 8U);
  const struct {
    unsigned asked;
    std::uint64_t pixelBytes;
    std::size_t entries;
    unsigned workers;
  } cases[] = {
      {0, 20000 * 2048, 20000, 4},             // 32 x 32
      {0, 200000 * 2, 200000, 4},              // 1 x 1
      {0, 2000 * 333 * 333 * 2, 2000, large},  // 333 x 333
      {0, 64 * 1024 * 10 - 1, 10, 4},          // just under the bound
      {0, 64 * 1024 * 10, 10, large},          // on it
      {3, 20000 * 2048, 20000, 3},             // asked
      {15, 2000 * 333 * 333 * 2, 2000, 15},    // asked
      {40, 20000 * 2048, 20000, platform::kMaxWorkers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked) + " asked, " + std::to_string(c.entries) + " entries");
    EXPECT_EQ(pack::WorkersFor(c.asked, c.pixelBytes, c.entries), c.workers);
  }
}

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

// A gate a test's thread waits at until the test opens it.
class TGate {
 public:
  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Until `turns` holders wait in the budget, or `got` says one that should
// have waited did not: the budget's own count, not a time.
void AwaitTurns(TMemoryBudget& budget, std::size_t turns, const std::atomic<bool>& got) {
  while (budget.Waiting() < turns && !got.load()) std::this_thread::yield();
}

TEST(MemoryBudget, ABlockLargerThanTheWholeBudgetWaitsUntilItIsAloneThenRuns) {
  TMemoryBudget budget(100);
  const std::size_t small = budget.Take(10);
  std::atomic<bool> got{false};
  std::size_t share = 0;
  std::thread large([&] {
    share = budget.Take(1000);
    got = true;
  });
  AwaitTurns(budget, 1, got);
  EXPECT_FALSE(got.load()) << "taken beside another holder";
  budget.Give(small);
  large.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(share, 100U) << "the whole budget, no more";
  budget.Give(share);
  // All of it is back: the whole budget is had at once.
  EXPECT_EQ(budget.Take(100), 100U);
  EXPECT_EQ(budget.Waiting(), 0U);
}

// A small block that would fit now waits behind a large one asked first, so
// a large block is not passed over for ever by small ones.
TEST(MemoryBudget, TurnsAreServedInTheOrderAsked) {
  TMemoryBudget budget(100);
  const std::size_t first = budget.Take(10);
  std::atomic<bool> largeGot{false}, smallGot{false};
  TGate giveLarge;
  std::thread large([&] {
    const std::size_t share = budget.Take(1000);
    largeGot = true;
    giveLarge.Wait();
    budget.Give(share);
  });
  AwaitTurns(budget, 1, largeGot);
  if (largeGot.load()) {
    ADD_FAILURE() << "taken beside another holder";
    giveLarge.Open();
    large.join();
    return;
  }
  std::thread small([&] {
    const std::size_t share = budget.Take(10);
    smallGot = true;
    budget.Give(share);
  });
  AwaitTurns(budget, 2, smallGot);
  EXPECT_FALSE(smallGot.load()) << "served before the turn asked first";
  EXPECT_FALSE(largeGot.load());
  budget.Give(first);
  // The large block has the whole budget: the small one still waits.
  while (!largeGot.load()) std::this_thread::yield();
  EXPECT_FALSE(smallGot.load());
  giveLarge.Open();
  large.join();
  small.join();
  EXPECT_TRUE(smallGot.load());
  EXPECT_EQ(budget.Waiting(), 0U);
}

// Worker threads of one test, and those of them that have ended: a thread
// ends its thread-local objects before a join of it returns.
struct TThreadsSeen {
  std::atomic<int> seen{0}, ended{0};
  void Note() {
    struct TMark {
      TThreadsSeen* of = nullptr;
      ~TMark() {
        if (of != nullptr) ++of->ended;
      }
    };
    thread_local TMark mark;
    if (mark.of == nullptr) {
      mark.of = this;
      ++seen;
    }
  }
};

// A raised item stops the batch: no item is delivered after the one before
// it, the raise comes out of Run once no worker is in any item's work, and
// the pool's threads serve the next batch, then are joined when it goes.
TEST(Workers, ARaisedItemStopsLaterDeliveriesAndTheNextBatchRunsOnTheSameThreads) {
  constexpr std::size_t kRaiser = 5, kItems = 60;
  for (const bool inDelivery : {false, true}) {
    SCOPED_TRACE(inDelivery ? "a delivery raises" : "an item's work raises");
    TThreadsSeen threads;
    int starts = 0;
    {
      TWorkerPool pool(4, [&](std::function<void()> body) {
        ++starts;
        return std::thread(std::move(body));
      });
      ASSERT_EQ(pool.Threads(), 4U);
      std::atomic<int> working{0}, worked{0};
      std::vector<std::size_t> delivered;
      bool caught = false;
      TInOrder run;
      try {
        run.Run(
            pool, kItems, 4,
            [&](std::size_t k, unsigned) {
              threads.Note();
              ++working;
              ++worked;
              const bool raise = !inDelivery && k == kRaiser;
              --working;
              if (raise) throw std::bad_alloc();
              return true;
            },
            [&](std::size_t k) {
              if (inDelivery && k == kRaiser) throw std::bad_alloc();
              delivered.push_back(k);
            });
      } catch (const std::bad_alloc&) {
        caught = true;
      }
      const int workedAtRaise = worked.load();
      EXPECT_TRUE(caught);
      EXPECT_EQ(working.load(), 0) << "an item still worked on";
      EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
      // The next batch, on the same threads.
      delivered.clear();
      run.Run(
          pool, kItems, 4,
          [&](std::size_t, unsigned) {
            threads.Note();
            return true;
          },
          [&](std::size_t k) { delivered.push_back(k); });
      EXPECT_EQ(delivered.size(), kItems);
      EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
      EXPECT_EQ(worked.load(), workedAtRaise) << "the stopped batch's work ran on";
      EXPECT_LE(threads.seen.load(), 4);
    }
    EXPECT_EQ(starts, 4);
    EXPECT_EQ(threads.ended.load(), threads.seen.load()) << "a worker not joined";
  }
}

// However the workers are ahead, an item is taken only while it is at
// most `ahead` items beyond the last delivery done; each delivery here
// waits until the workers have done every item they may, so the bound is
// reached at each.
TEST(Workers, NoMoreThanAheadItemsRunAheadOfDelivery) {
  constexpr std::size_t kItems = 200, kAhead = 5;
  TWorkerPool pool(3);
  ASSERT_EQ(pool.Threads(), 3U);
  std::mutex mutex;
  std::condition_variable finishedMore;
  std::size_t finished = 0, deliveredDone = 0, furthest = 0;
  TInOrder run;
  run.Run(
      pool, kItems, kAhead,
      [&](std::size_t k, unsigned) {
        {
          const std::lock_guard lock(mutex);
          EXPECT_LE(k, deliveredDone + kAhead) << "taken too far ahead";
          furthest = std::max(furthest, k - std::min(k, deliveredDone));
          ++finished;
        }
        finishedMore.notify_all();
        return true;
      },
      [&](std::size_t k) {
        std::unique_lock lock(mutex);
        finishedMore.wait(lock, [&] { return finished >= std::min(kItems, k + 1 + kAhead); });
        deliveredDone = k + 1;
      });
  EXPECT_EQ(finished, kItems);
  EXPECT_EQ(furthest, kAhead) << "the bound was never reached";
}

// A host that will not start a worker leaves the pool fewer (none: the
// calling thread does the work) and the run's outcome as it was.
TEST(Workers, AWorkerTheHostWillNotStartLeavesFewerAndTheSameOutcome) {
  const struct {
    int refusedStart;  // the start that fails, counting from 1; 0 for none
    unsigned threads;
  } cases[] = {{0, 4}, {3, 2}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.refusedStart) + " refused");
    int starts = 0;
    TWorkerPool pool(4, [&](std::function<void()> body) {
      if (++starts == c.refusedStart) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    EXPECT_EQ(pool.Threads(), c.threads);
    EXPECT_EQ(starts, c.refusedStart == 0 ? 4 : c.refusedStart) << "tried again after a refusal";
    const auto caller = std::this_thread::get_id();
    for (int batch = 0; batch < 2; ++batch) {
      constexpr std::size_t kItems = 100;
      std::vector<std::size_t> delivered;
      std::mutex mutex;
      std::set<unsigned> workers;
      std::atomic<int> onCaller{0};
      TInOrder run;
      run.Run(
          pool, kItems, 8,
          [&](std::size_t k, unsigned worker) {
            {
              const std::lock_guard lock(mutex);
              workers.insert(worker);
            }
            if (std::this_thread::get_id() == caller) ++onCaller;
            // Item 10 is finished by item 3's work.
            if (k == 3) run.Finish(10);
            return k != 10;
          },
          [&](std::size_t k) { delivered.push_back(k); });
      std::vector<std::size_t> expected(kItems);
      for (std::size_t k = 0; k < kItems; ++k) expected[k] = k;
      EXPECT_EQ(delivered, expected);
      EXPECT_LT(*workers.rbegin(), std::max(c.threads, 1U));
      EXPECT_EQ(onCaller.load(), c.threads == 0 ? static_cast<int>(kItems) : 0)
          << "worked on the calling thread";
    }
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
