// Work shared by threads, its outcome told in order: items taken by the
// next free worker, each delivered on the calling thread once it and every
// item before it are done, so what a run says is in item order whatever
// order the work finishes in.
#pragma once

#include <cstddef>
#include <functional>

namespace imgunpack::pack {

// The number of workers a run uses: `asked` (-j), or when none was asked
// every processor the process may run on, at most platform::kMaxWorkers.
unsigned WorkersFor(unsigned asked);

class TInOrder {
 public:
  // Item k's work on worker `worker` (0 to workers - 1). Returns whether the
  // item is done; false when the work of another item finishes it (Finish).
  using TWork = std::function<bool(std::size_t k, unsigned worker)>;
  using TDeliver = std::function<void(std::size_t k)>;

  // Runs every item of `count`, at most `ahead` of them done and not yet
  // delivered. One worker runs each item and then delivers it on the
  // calling thread, in order, as one thread would; more start threads of
  // their own (confined as the process is: start them after that), and
  // fewer when the host gives no more.
  void Run(unsigned workers, std::size_t count, std::size_t ahead, const TWork& work,
           const TDeliver& deliver);

  // Marks item k done, from the work of another item.
  void Finish(std::size_t k);

 private:
  struct TState;
  TState* state_ = nullptr;
};

}  // namespace imgunpack::pack
