#include "imgpack/workers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace imgunpack::pack {

unsigned WorkersFor(unsigned asked) {
  if (asked != 0) return std::min(asked, platform::kMaxWorkers);
  return std::clamp(platform::ProcessorsAvailable(), 1U, platform::kMaxWorkers);
}

unsigned WorkersFor(unsigned asked, std::uint64_t pixelBytes, std::size_t entries) {
  if (asked != 0) return WorkersFor(asked);
  if (entries == 0 || pixelBytes / entries < kSmallEntryBytes) return kSmallFilesWorkers;
  return std::clamp(platform::ProcessorsAvailable(), kSmallFilesWorkers, kLargeFilesWorkers);
}

TRuns RunsOf(const TEntries& all, const std::vector<std::size_t>& selected,
             const std::vector<std::size_t>& alone, unsigned workers) {
  const std::size_t share = selected.size() / (std::max(workers, 1U) * kRunsPerWorker);
  const std::size_t most = std::max<std::size_t>(share, 1);
  TRuns out;
  bool grows = false;  // whether the last run may take the next entry
  for (std::size_t i = 0, t = 0; i < selected.size(); ++i) {
    const TEntry& entry = all.entries[selected[i]];
    const auto end = static_cast<std::size_t>(entry.pixelsAt + entry.pixelBytes);
    if (t < alone.size() && alone[t] == i) {
      out.alone.push_back(out.runs.size());
      out.runs.push_back({i, i + 1, static_cast<std::size_t>(entry.pixelBytes)});
      ++t;
      grows = false;
      continue;
    }
    if (grows && selected[i - 1] + 1 == selected[i] &&
        out.runs.back().end - out.runs.back().first < most) {
      TRun& run = out.runs.back();
      const std::size_t span =
          end - static_cast<std::size_t>(all.entries[selected[run.first]].pixelsAt);
      if (span <= kRunBytes) {
        run.end = i + 1;
        run.span = span;
        continue;
      }
    }
    out.runs.push_back({i, i + 1, static_cast<std::size_t>(entry.pixelBytes)});
    grows = true;
  }
  return out;
}

// What the pool's threads and the thread that gives them batches share.
struct TWorkerPool::TShared {
  std::mutex mutex;
  std::condition_variable posted, left;
  const std::function<void(unsigned)>* job = nullptr;
  std::uint64_t batch = 0;  // the number of the job posted last
  unsigned live = 0;        // threads that take jobs
  unsigned gone = 0;        // of them, those that have left the job posted last
  bool ending = false;
  // What a thread raised outside any job (it then takes no more).
  std::exception_ptr lost;

  // A thread's life: each job posted, once, until the pool ends.
  void Serve(unsigned worker) {
    try {
      platform::BecomeWorker(worker + 1);
      for (std::uint64_t seen = 0;;) {
        const std::function<void(unsigned)>* given = nullptr;
        {
          std::unique_lock lock(mutex);
          posted.wait(lock, [&] { return ending || batch != seen; });
          if (ending) return;
          seen = batch;
          given = job;
        }
        (*given)(worker);
        {
          const std::lock_guard lock(mutex);
          ++gone;
        }
        left.notify_all();
      }
    } catch (...) {
      // Nothing a thread raises may end the process: it is told where the
      // batch ends.
      {
        const std::lock_guard lock(mutex);
        if (!lost) lost = std::current_exception();
        --live;
      }
      left.notify_all();
    }
  }
};

TWorkerPool::TWorkerPool(unsigned workers)
    : TWorkerPool(workers,
                  [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

TWorkerPool::TWorkerPool(unsigned workers, const TStart& start) : shared_(new TShared) {
  if (workers <= 1) return;
  try {
    threads_.reserve(workers);
  } catch (const std::bad_alloc&) {
    return;  // no room even to hold the threads: the calling thread does it all
  }
  TShared& shared = *shared_;
  for (unsigned w = 0; w < workers; ++w) {
    {
      const std::lock_guard lock(shared.mutex);
      ++shared.live;
    }
    try {
      threads_.push_back(start([&shared, w] { shared.Serve(w); }));
    } catch (const std::exception&) {
      // No thread to be had (the host's limit, or no memory for one): the
      // threads there are do it all.
      const std::lock_guard lock(shared.mutex);
      --shared.live;
      break;
    }
  }
}

TWorkerPool::~TWorkerPool() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
  }
  shared_->posted.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void TWorkerPool::Begin(const std::function<void(unsigned)>& job) {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->job = &job;
    shared_->gone = 0;
    ++shared_->batch;
  }
  shared_->posted.notify_all();
}

std::exception_ptr TWorkerPool::End() {
  std::unique_lock lock(shared_->mutex);
  shared_->left.wait(lock, [&] { return shared_->gone >= shared_->live; });
  shared_->job = nullptr;
  return std::exchange(shared_->lost, nullptr);
}

struct TInOrder::TState {
  std::mutex mutex;
  std::condition_variable itemDone, roomMade;
  std::size_t count = 0, ahead = 0;
  std::size_t next = 0;       // the next item to take
  std::size_t delivered = 0;  // items delivered
  std::vector<bool> done;
  // What an item's work raised, raised again where it is delivered.
  std::vector<std::exception_ptr> raised;
  // Set once an item's work raised, or a worker failed outside an item: no
  // item is taken after that.
  bool stopped = false;
  // What a worker raised outside any item's work.
  std::exception_ptr lost;

  void MarkDone(std::size_t k) {
    {
      const std::lock_guard lock(mutex);
      done[k] = true;
    }
    itemDone.notify_one();
  }
  void Stop() {
    {
      const std::lock_guard lock(mutex);
      stopped = true;
    }
    roomMade.notify_all();
    itemDone.notify_all();
  }
};

void TInOrder::Finish(std::size_t k) {
  if (state_ != nullptr) state_->MarkDone(k);
}

void TInOrder::Run(unsigned workers, std::size_t count, std::size_t ahead, const TWork& work,
                   const TDeliver& deliver) {
  TWorkerPool pool(static_cast<unsigned>(std::min<std::size_t>(workers, count)));
  Run(pool, count, ahead, work, deliver);
}

void TInOrder::Run(TWorkerPool& pool, std::size_t count, std::size_t ahead, const TWork& work,
                   const TDeliver& deliver) {
  const unsigned workers = pool.Threads();
  TState state;
  state.count = count;
  state.ahead = std::max<std::size_t>(ahead, workers);
  state.done.assign(count, false);
  state_ = &state;
  struct TForget {
    TInOrder& run;
    ~TForget() { run.state_ = nullptr; }
  } forget{*this};
  if (workers == 0 || count == 0) {
    // One thread: each item's work, then what it says, as a run always did.
    // An item another one finishes is delivered after that one.
    std::size_t delivered = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (work(k, 0)) state.done[k] = true;
      while (delivered < count && state.done[delivered]) deliver(delivered++);
    }
    return;
  }
  state.raised.resize(count);
  const auto take = [&state]() -> std::size_t {
    std::unique_lock lock(state.mutex);
    state.roomMade.wait(lock, [&] {
      return state.stopped || state.next >= state.count ||
             state.next < state.delivered + state.ahead;
    });
    return !state.stopped && state.next < state.count ? state.next++ : state.count;
  };
  // A worker's part of the batch. Nothing it raises may end the process:
  // an item's exception is told where the item is delivered, any other
  // where the next item is awaited.
  const std::function<void(unsigned)> job = [&](unsigned w) {
    try {
      for (std::size_t k; (k = take()) < state.count;) {
        bool finished = true;
        try {
          finished = work(k, w);
        } catch (...) {
          state.raised[k] = std::current_exception();
          state.Stop();
        }
        if (finished) state.MarkDone(k);
      }
    } catch (...) {
      {
        const std::lock_guard lock(state.mutex);
        if (!state.lost) state.lost = std::current_exception();
      }
      state.Stop();
    }
  };
  // The way out of the batch, however it is left (a delivery that raises,
  // what a worker raised told again): no item is taken any more, the
  // workers end the items they hold, and every one has left the batch
  // before the state they share goes.
  struct TLeaveOnExit {
    TWorkerPool& pool;
    TState& state;
    bool left = false;
    ~TLeaveOnExit() { LeaveNow(); }
    void LeaveNow() {
      if (left) return;
      left = true;
      state.Stop();
      std::exception_ptr lost = pool.End();
      if (lost && !state.lost) state.lost = std::move(lost);
    }
  };
  pool.Begin(job);
  TLeaveOnExit leave{pool, state};
  std::size_t k = 0;
  for (; k < count; ++k) {
    {
      std::unique_lock lock(state.mutex);
      state.itemDone.wait(lock, [&] { return state.done[k] || state.stopped; });
      if (!state.done[k]) break;
      state.delivered = k + 1;
    }
    state.roomMade.notify_all();
    if (state.raised[k]) std::rethrow_exception(state.raised[k]);
    deliver(k);
  }
  leave.LeaveNow();
  if (k == count) {
    if (state.lost) std::rethrow_exception(state.lost);
    return;
  }
  // A worker raised: the items taken before are ended and delivered in
  // order, as one thread would, up to the first that raised (or one that
  // waits on another's work that never came); then that is raised here.
  for (; k < count && state.done[k] && !state.raised[k]; ++k) deliver(k);
  for (std::size_t j = k; j < count; ++j) {
    if (state.raised[j]) std::rethrow_exception(state.raised[j]);
  }
  if (state.lost) std::rethrow_exception(state.lost);
}

}  // namespace imgunpack::pack
