// Memory that the threads of a run share for pixel blocks read in: a block
// is had only once there is room for it, so what they hold at once stays
// within the budget, however many threads read and whatever sizes the
// images have.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace imgunpack {

class TMemoryBudget {
 public:
  explicit TMemoryBudget(std::size_t bytes) : total_(std::max<std::size_t>(bytes, 1)) {}
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;

  // Waits until `bytes` fit beside what the others hold and takes them, in
  // the order asked (a large block is not passed over for ever by small
  // ones). A block larger than the whole budget waits until it is alone.
  std::size_t Take(std::size_t bytes) {
    const std::size_t share = std::min(bytes, total_);
    std::unique_lock lock(mutex_);
    const std::size_t turn = asked_++;
    room_.wait(lock, [&] { return turn == served_ && used_ + share <= total_; });
    used_ += share;
    ++served_;
    lock.unlock();
    room_.notify_all();
    return share;
  }
  void Give(std::size_t share) {
    {
      const std::lock_guard lock(mutex_);
      used_ -= share;
    }
    room_.notify_all();
  }

  // The turns asked and not yet served: the holders waiting for room.
  std::size_t Waiting() {
    const std::lock_guard lock(mutex_);
    return asked_ - served_;
  }

  // What a holder holds, given back when it goes.
  class TShare {
   public:
    TShare() = default;
    TShare(TMemoryBudget& budget, std::size_t bytes)
        : budget_(&budget), share_(budget.Take(bytes)) {}
    TShare(TShare&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), share_(other.share_) {}
    TShare& operator=(TShare&& other) noexcept {
      if (this != &other) {
        TShare gone(std::move(*this));
        budget_ = std::exchange(other.budget_, nullptr);
        share_ = other.share_;
      }
      return *this;
    }
    ~TShare() {
      if (budget_ != nullptr) budget_->Give(share_);
    }

   private:
    TMemoryBudget* budget_ = nullptr;
    std::size_t share_ = 0;
  };

 private:
  const std::size_t total_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t used_ = 0;
  std::size_t asked_ = 0, served_ = 0;  // turns
};

}  // namespace imgunpack
