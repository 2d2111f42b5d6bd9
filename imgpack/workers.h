// Work shared by threads, its outcome told in order: items taken by the
// next free worker, each delivered on the calling thread once it and every
// item before it are done, so what a run says is in item order whatever
// order the work finishes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "archive/entry_reader.h"

namespace imgunpack::pack {

// The number of workers a run uses: `asked` (-j), or when none was asked
// every processor the process may run on, at most platform::kMaxWorkers.
unsigned WorkersFor(unsigned asked);
// extract's: `asked`, or when none was asked, by the pixels of the
// `entries` to write (`pixelBytes` in all). Its work is mostly the
// kernel's, whose threads wait on one another beyond a few: where the
// entries average under kSmallEntryBytes, making the files (which one
// folder's lock takes in turn) is the work, and kSmallFilesWorkers do it
// as fast as more; else every processor, at least kSmallFilesWorkers
// (their threads wait on the disk as much as they copy) and at most
// kLargeFilesWorkers (beyond that the copies only contend).
inline constexpr std::uint64_t kSmallEntryBytes = 64 * 1024;
inline constexpr unsigned kSmallFilesWorkers = 4;
inline constexpr unsigned kLargeFilesWorkers = 8;
unsigned WorkersFor(unsigned asked, std::uint64_t pixelBytes, std::size_t entries);

// A worker of extract takes entries that lie next to one another a run at
// a time, so one read brings the pixels of many small images and one
// hand-over carries them all: a run spans at most kRunBytes of the archive.
constexpr std::size_t kRunBytes = TEntryReader::kDefaultReadAhead;
// And a run holds at most its share of the entries, so that many tiny
// entries (thousands fit in kRunBytes) still give every worker runs: at
// least kRunsPerWorker of them for each, and a worker left with the last
// run waits no longer than that share of the work.
constexpr std::size_t kRunsPerWorker = 16;

struct TRun {
  std::size_t first = 0, end = 0;  // positions in `selected`
  std::size_t span = 0;            // bytes from the first pixel to the last
};

struct TRuns {
  std::vector<TRun> runs;
  std::vector<std::size_t> alone;  // the run of each entry of `alone`, in order
};

// The runs of `selected` (entries of `all`) for `workers` workers: each
// entry of `alone` (positions, in order) in a run of its own, and each
// other one with those before it that lie next to it in the archive while
// the run spans at most kRunBytes and holds at most
// selected.size() / (workers * kRunsPerWorker) entries (one, at least).
TRuns RunsOf(const TEntries& all, const std::vector<std::size_t>& selected,
             const std::vector<std::size_t>& alone, unsigned workers);

// The worker threads of one command run: started once (confined as the
// process is: make the pool after that) and given every batch of items the
// run has, so a run of many batches starts its threads once. Joined when
// the pool goes, which is never while a batch runs: TInOrder::Run returns,
// or raises, only once every worker has left its batch.
class TWorkerPool {
 public:
  // How a thread is started: std::thread's way, raising what it raises
  // when the host will not start one.
  using TStart = std::function<std::thread(std::function<void()> body)>;

  // Starts `workers` threads where that is more than one, fewer when the
  // host gives no more (none: the calling thread does the work alone).
  explicit TWorkerPool(unsigned workers);
  TWorkerPool(unsigned workers, const TStart& start);
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // The threads started: 0 where the calling thread works alone.
  unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  friend class TInOrder;
  struct TShared;
  // Gives every thread `job` (with its number, 0 to Threads() - 1) once.
  void Begin(const std::function<void(unsigned)>& job);
  // Waits until every thread has left the job given last; then what a
  // thread raised outside any job, if one did, comes back.
  std::exception_ptr End();

  std::unique_ptr<TShared> shared_;
  std::vector<std::thread> threads_;
};

class TInOrder {
 public:
  // Item k's work on worker `worker` (0 to workers - 1). Returns whether the
  // item is done; false when the work of another item finishes it (Finish).
  using TWork = std::function<bool(std::size_t k, unsigned worker)>;
  using TDeliver = std::function<void(std::size_t k)>;

  // Runs every item of `count` on the pool's threads, at most `ahead` of
  // them (or one per thread, if that is more) taken beyond the last one
  // delivered. Each item is delivered on the calling thread, in order, as
  // one thread would; with no thread in the pool this one does the work.
  // What an item's work raises stops the taking of items, and is raised
  // here after the items before it are delivered and every worker has left
  // the batch; the pool serves another batch after that.
  void Run(TWorkerPool& pool, std::size_t count, std::size_t ahead, const TWork& work,
           const TDeliver& deliver);

  // The same, on a pool of `workers` (at most one an item) for this run alone.
  void Run(unsigned workers, std::size_t count, std::size_t ahead, const TWork& work,
           const TDeliver& deliver);

  // Marks item k done, from the work of another item.
  void Finish(std::size_t k);

 private:
  struct TState;
  TState* state_ = nullptr;
};

}  // namespace imgunpack::pack
