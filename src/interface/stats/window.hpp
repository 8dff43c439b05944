#pragma once
// The last few reads of a set of counters (taken at a steady pace, e.g. once a second),
// so that what was counted over a recent window is the difference between the newest
// read and the oldest one kept.
#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <utility>

namespace stats {

// Counts: a record with `Counts since(const Counts& earlier) const`.
template <class Counts>
class Window {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps `intervals` + 1 reads: the window spans the last `intervals` intervals.
  explicit Window(std::size_t intervals) : intervals_(intervals) {}

  void push(Clock::time_point at, Counts counts) {
    reads_.emplace_back(at, std::move(counts));
    while (reads_.size() > intervals_ + 1) reads_.pop_front();
  }

  bool empty() const { return reads_.empty(); }
  // The newest read (there must be one).
  const Counts& newest() const {
    assert(!reads_.empty());
    return reads_.back().second;
  }
  // What was counted between the oldest read kept and the newest (nothing while only
  // one read is kept).
  Counts change() const {
    assert(!reads_.empty());
    return reads_.back().second.since(reads_.front().second);
  }
  // The time the window spans: from the oldest read kept to the newest.
  Clock::duration length() const {
    return reads_.empty() ? Clock::duration::zero() : reads_.back().first - reads_.front().first;
  }

 private:
  std::size_t intervals_;
  std::deque<std::pair<Clock::time_point, Counts>> reads_;
};

}  // namespace stats
