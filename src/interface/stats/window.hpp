#pragma once
// A window over the last few reads of a set of counters (taken at a steady pace, e.g.
// once a second): what was counted over the window is the sum of what was counted
// between consecutive reads. Only the newest read is kept whole, so a read that holds
// histograms since start (large) is not kept once per interval.
#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace stats {

// Counts: a record with `Counts since(const Counts& earlier) const` (what was counted
// after `earlier`) and `void add(const Counts& next)` (appends the counts of the interval
// that follows).
template <class Counts>
class Window {
 public:
  using Clock = std::chrono::steady_clock;

  // The window spans the last `intervals` intervals between reads.
  explicit Window(std::size_t intervals) : intervals_(intervals) {}

  void push(Clock::time_point at, Counts counts) {
    if (newest_) {
      changes_.emplace_back(at, counts.since(*newest_));
      while (changes_.size() > intervals_) {
        start_ = changes_.front().first;
        changes_.pop_front();
      }
    } else {
      start_ = at;
    }
    newest_ = std::move(counts);
    newest_at_ = at;
  }

  bool empty() const { return !newest_; }
  // The newest read (there must be one).
  const Counts& newest() const {
    assert(newest_);
    return *newest_;
  }
  // What was counted over the window (nothing while only one read was taken).
  Counts change() const {
    assert(newest_);
    if (changes_.empty()) return newest_->since(*newest_);
    Counts sum = changes_.front().second;
    for (auto it = std::next(changes_.begin()); it != changes_.end(); ++it) sum.add(it->second);
    return sum;
  }
  // The time the window spans.
  Clock::duration length() const { return newest_ ? newest_at_ - start_ : Clock::duration::zero(); }

 private:
  std::size_t intervals_;
  std::optional<Counts> newest_;
  Clock::time_point newest_at_{};
  Clock::time_point start_{};                                 // when the window begins
  std::deque<std::pair<Clock::time_point, Counts>> changes_;  // (end of the interval, its counts)
};

}  // namespace stats
