// The sheet's walk ahead: the entries walked on a thread of their own, the
// cards handed over a block at a time.
#include "imgpack/sheet_walk.h"

#include <utility>

namespace imgunpack::pack {

TWalkAhead::~TWalkAhead() {
  if (!walker_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  walker_.join();
}

// Starts the walk; false where no thread could be had for it.
bool TWalkAhead::Start() {
  try {
    walker_ = std::thread([this] {
      platform::BecomeWorker(0);  // it only reads: an interruption is the main thread's
      Walk();
    });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The walk's blocks put on the page as they come: false with `why` as
// the walk here would fail.
bool TWalkAhead::Run(TCardBlocks& cards, TPage& page, TListing& listing, std::string& why) {
  bool failed = false;
  for (bool headerPut = false;;) {
    std::vector<TCard> block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !blocks_.empty() || ended_ || (begun_ && !headerPut); });
      if (begun_ && !headerPut) {
        page.text += header_;
        cards.StartProgress(count_);
        headerPut = true;
      }
      if (blocks_.empty()) {
        if (ended_) break;
        continue;
      }
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    changed_.notify_all();
    if (!cards.PutBlock(std::move(block), why)) {
      failed = true;
      break;
    }
  }
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  walker_.join();
  // A thumbnail that failed is of an entry before any the walk raised at,
  // since the walk runs ahead: its failure is the one told, as where the
  // walk is made here between blocks and never gets that far.
  if (failed) return false;
  if (raised_) std::rethrow_exception(raised_);
  listing = listing_;
  if (!walked_) why = walkWhy_;
  return walked_;
}

void TWalkAhead::Walk() {
  std::vector<TCard> filling;
  // Hands the block filled over, once the last one handed is taken: false
  // where the run has stopped.
  const auto hand = [&] {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocks_.empty() || stopped_; });
    if (stopped_) return false;
    blocks_.push_back(std::move(filling));
    filling.clear();
    lock.unlock();
    changed_.notify_all();
    return true;
  };
  try {
    walked_ = WalkListing(
        reader_, path_,
        [&](const TListedEntry& listed) {
          filling.push_back(CardOf(listed, folder_));
          if (filling.size() < kCardsAtOnce || hand()) return true;
          walkWhy_ = "stopped";  // the run's own failure is told
          return false;
        },
        listing_, walkWhy_,
        [&](const TListing& summary) {
          std::string header = PageHeader(path_, folder_, summary);
          {
            const std::lock_guard lock(mutex_);
            header_ = std::move(header);
            count_ = static_cast<std::size_t>(summary.count);
            begun_ = true;
          }
          changed_.notify_all();
        });
    if (!filling.empty()) (void)hand();
  } catch (...) {
    raised_ = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

}  // namespace imgunpack::pack
