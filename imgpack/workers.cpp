#include "imgpack/workers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace imgunpack::pack {

unsigned WorkersFor(unsigned asked) {
  if (asked != 0) return std::min(asked, platform::kMaxWorkers);
  return std::clamp(platform::ProcessorsAvailable(), 1U, platform::kMaxWorkers);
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

namespace {

// The way out of a run, however it is left (a delivery that raises, what a
// worker raised told again): no item is taken any more, the workers end
// the items they hold, and every thread is joined before the state they
// share goes.
class TJoinOnExit {
 public:
  TJoinOnExit(std::vector<std::thread>& threads, const std::function<void()>& stop)
      : threads_(threads), stop_(stop) {}
  ~TJoinOnExit() { JoinNow(); }
  TJoinOnExit(const TJoinOnExit&) = delete;
  TJoinOnExit& operator=(const TJoinOnExit&) = delete;
  void JoinNow() {
    stop_();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread>& threads_;
  const std::function<void()>& stop_;
};

}  // namespace

void TInOrder::Run(unsigned workers, std::size_t count, std::size_t ahead, const TWork& work,
                   const TDeliver& deliver) {
  workers = static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1U), count));
  std::vector<std::thread> threads;
  try {
    if (workers > 1) threads.reserve(workers);
  } catch (const std::bad_alloc&) {
    workers = 1;  // no room even to hold the threads: this one does it all
  }
  TState state;
  state.count = count;
  state.ahead = std::max<std::size_t>(ahead, workers);
  state.done.assign(count, false);
  state_ = &state;
  struct TForget {
    TInOrder& run;
    ~TForget() { run.state_ = nullptr; }
  } forget{*this};
  if (workers <= 1) {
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
  const std::function<void()> stop = [&state] { state.Stop(); };
  TJoinOnExit joined(threads, stop);
  for (unsigned w = 0; w < workers; ++w) {
    try {
      threads.emplace_back([&, w] {
        // Nothing a worker raises may end the process: an item's exception
        // is told where the item is delivered, any other where the next
        // item is awaited.
        try {
          platform::BecomeWorker(w + 1);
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
      });
    } catch (const std::exception&) {
      // No thread to be had (the host's limit, or no memory for one).
      if (threads.empty()) {
        // Nothing was taken yet: this thread does it all.
        state_ = nullptr;
        return Run(1, count, ahead, work, deliver);
      }
      break;  // the threads there are do it all
    }
  }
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
  if (k == count) return;
  // A worker raised: the items taken before are ended and delivered in
  // order, as one thread would, up to the first that raised (or one that
  // waits on another's work that never came); then that is raised here.
  joined.JoinNow();
  for (; k < count && state.done[k] && !state.raised[k]; ++k) deliver(k);
  for (std::size_t j = k; j < count; ++j) {
    if (state.raised[j]) std::rethrow_exception(state.raised[j]);
  }
  if (state.lost) std::rethrow_exception(state.lost);
}

}  // namespace imgunpack::pack
