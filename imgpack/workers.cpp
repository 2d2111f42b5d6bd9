#include "imgpack/workers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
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

  void MarkDone(std::size_t k) {
    {
      const std::lock_guard lock(mutex);
      done[k] = true;
    }
    itemDone.notify_one();
  }
};

void TInOrder::Finish(std::size_t k) {
  if (state_ != nullptr) state_->MarkDone(k);
}

void TInOrder::Run(unsigned workers, std::size_t count, std::size_t ahead, const TWork& work,
                   const TDeliver& deliver) {
  workers = static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1U), count));
  if (workers <= 1) {
    // One thread: each item's work, then what it says, as a run always did.
    // An item another one finishes is delivered after that one.
    TState state;
    state.done.assign(count, false);
    state_ = &state;
    std::size_t delivered = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (work(k, 0)) state.done[k] = true;
      while (delivered < count && state.done[delivered]) deliver(delivered++);
    }
    state_ = nullptr;
    return;
  }
  TState state;
  state.count = count;
  state.ahead = std::max<std::size_t>(ahead, workers);
  state.done.assign(count, false);
  state.raised.resize(count);
  state_ = &state;
  const auto take = [&state]() -> std::size_t {
    std::unique_lock lock(state.mutex);
    state.roomMade.wait(lock, [&] {
      return state.next >= state.count || state.next < state.delivered + state.ahead;
    });
    return state.next < state.count ? state.next++ : state.count;
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    try {
      threads.emplace_back([&, w] {
        platform::BecomeWorker(w + 1);
        for (std::size_t k; (k = take()) < state.count;) {
          bool finished = true;
          try {
            finished = work(k, w);
          } catch (...) {
            state.raised[k] = std::current_exception();
          }
          if (finished) state.MarkDone(k);
        }
      });
    } catch (const std::system_error&) {
      if (threads.empty()) {
        state_ = nullptr;
        return Run(1, count, ahead, work, deliver);
      }
      break;  // the threads there are do it all
    }
  }
  std::exception_ptr first;
  for (std::size_t k = 0; k < count; ++k) {
    {
      std::unique_lock lock(state.mutex);
      state.itemDone.wait(lock, [&] { return state.done[k]; });
      state.delivered = k + 1;
    }
    state.roomMade.notify_all();
    if (state.raised[k] && !first) first = state.raised[k];
    if (!first) deliver(k);
  }
  for (std::thread& thread : threads) thread.join();
  state_ = nullptr;
  if (first) std::rethrow_exception(first);
}

}  // namespace imgunpack::pack
