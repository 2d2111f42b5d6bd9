// The sheet's walk of the entries on a thread of its own, a block of cards
// ahead of the thumbnails the workers make.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/entry_reader.h"
#include "imgpack/listing.h"
#include "imgpack/sheet_page.h"

namespace imgunpack::pack {

// The walk of the entries on a thread of its own, handing over a block of
// cards at a time, while this thread has the workers make the thumbnails
// of the block before and puts its cards on the page: the walk's reads and
// verdicts are then done beside the thumbnails, not between blocks of
// them. The walk is at most a block ahead of the one being made, and
// stops when a thumbnail cannot be made; what the walk or its thread
// raises is raised here once its blocks before it are on the page. It is
// only for workers of their own: the walk reads the archive through
// `reader`, which a single worker reads the pixels with. The page is the
// same bytes as the walk's here makes, and the failure told the same.
class TWalkAhead {
 public:
  TWalkAhead(TEntryReader& reader, const std::string& path, const std::string& folder)
      : reader_(reader), path_(path), folder_(folder) {}
  ~TWalkAhead();
  TWalkAhead(const TWalkAhead&) = delete;
  TWalkAhead& operator=(const TWalkAhead&) = delete;

  // Starts the walk; false where no thread could be had for it.
  bool Start();

  // The walk's blocks put on the page as they come: false with `why` as
  // the walk here would fail.
  bool Run(TCardBlocks& cards, TPage& page, TListing& listing, std::string& why);

 private:
  void Walk();

  TEntryReader& reader_;
  const std::string& path_;
  const std::string& folder_;
  std::thread walker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Shared, under the mutex:
  std::deque<std::vector<TCard>> blocks_;  // handed over, not yet taken
  std::string header_;
  std::size_t count_ = 0;
  bool begun_ = false;    // the header is there
  bool ended_ = false;    // the walk is over
  bool stopped_ = false;  // the run takes no more blocks
  // The walk's alone until it is over:
  bool walked_ = false;
  std::string walkWhy_;
  TListing listing_;
  std::exception_ptr raised_;
};

}  // namespace imgunpack::pack
