// A progress line on standard error for a person at a terminal: entries and
// bytes done, shown once the run has lasted a second, redrawn at most ten
// times a second, and erased at the end. Scripts, whose standard error is no
// terminal, see nothing of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace imgunpack::pack {

class TProgress {
 public:
  using TClock = std::chrono::steady_clock;
  using TWrite = std::function<void(std::string_view)>;

  using TAsk = std::function<bool()>;

  // `show` false: the progress is never drawn (standard error is no
  // terminal). `now` and `write` stand for the clock and standard error.
  TProgress(std::size_t entries, bool show, TWrite write,
            std::function<TClock::time_point()> now = TClock::now)
      : TProgress(entries, TAsk(), std::move(write), std::move(now)) {
    show_ = show ? kShown : kHidden;
  }
  // The same, `show` asked only once the run has lasted a second: a run
  // over sooner asks nothing of standard error.
  TProgress(std::size_t entries, TAsk show, TWrite write,
            std::function<TClock::time_point()> now = TClock::now)
      : entries_(entries),
        ask_(std::move(show)),
        write_(std::move(write)),
        now_(std::move(now)),
        start_(now_()) {}
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;
  ~TProgress() { Erase(); }

  void Update(std::size_t entriesDone, std::uint64_t bytes) {
    if (show_ == kHidden) return;
    const TClock::time_point at = now_();
    if (at - start_ < std::chrono::seconds(1)) return;
    if (show_ == kNotAsked) show_ = ask_() ? kShown : kHidden;
    if (show_ == kHidden) return;
    if (drawn_ && at - last_ < std::chrono::milliseconds(100)) return;
    last_ = at;
    char line[96];
    std::snprintf(line, sizeof line, "\rimgpack: %zu of %zu entries, %.1f MB", entriesDone,
                  entries_, static_cast<double>(bytes) / 1e6);
    std::string text(line);
    // Spaces over what a longer line before left (the width leaves out the
    // carriage return).
    const std::size_t width = text.size() - 1;
    if (width < width_) text.append(width_ - width, ' ');
    width_ = width;
    write_(text);
    drawn_ = true;
  }

  // Takes the line away, so what follows starts on a clean line.
  void Erase() {
    if (!drawn_) return;
    // Filled in place: g++ 12 warns falsely of an overlap for "\r" + text.
    std::string blank(width_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    write_(blank);
    drawn_ = false;
  }

 private:
  std::size_t entries_;
  enum { kNotAsked, kShown, kHidden } show_ = kNotAsked;
  TAsk ask_;
  TWrite write_;
  std::function<TClock::time_point()> now_;
  TClock::time_point start_, last_;
  bool drawn_ = false;
  std::size_t width_ = 0;
};

}  // namespace imgunpack::pack
