// A bounded multi-producer, single-consumer ring of values. A put never waits: when every
// slot is taken it fails at once and the caller keeps its value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace console {

/// Each slot carries a sequence number that says whose turn it is: a producer claims the
/// next position with one compare-and-swap and publishes the slot with a release store;
/// the consumer takes the slot when its sequence says it is published, then hands the
/// slot back to the producers one lap later. Values are handed out in the order their
/// positions were claimed.
///
/// @par Thread Safety
/// `try_push` from any number of threads at once; `try_pop` from one thread at a time.
/// `try_push` is lock-free and makes no system call; it allocates nothing as long as
/// moving a T allocates nothing.
template <class T>
class BoundedRing {
 public:
  /// `capacity` is rounded up to a power of two (at least 2).
  explicit BoundedRing(std::size_t capacity) : mask_(round_up(capacity) - 1), slots_(new Slot[mask_ + 1]) {
    for (std::size_t i = 0; i <= mask_; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedRing(const BoundedRing&) = delete;
  BoundedRing& operator=(const BoundedRing&) = delete;

  std::size_t capacity() const { return mask_ + 1; }

  /// Moves `value` into the ring and returns true, or returns false (leaving `value`
  /// alone) when the ring is full.
  bool try_push(T& value) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (;;) {
      slot = &slots_[pos & mask_];
      const std::size_t seq = slot->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // the slot of this position still holds a value of the last lap
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    slot->value = std::move(value);
    slot->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  /// Moves the oldest published value into `out` and returns true, or returns false when
  /// there is none (the ring is empty, or the next value is claimed but not yet written).
  bool try_pop(T& out) {
    Slot& slot = slots_[tail_ & mask_];
    if (slot.seq.load(std::memory_order_acquire) != tail_ + 1) return false;
    out = std::move(slot.value);
    slot.seq.store(tail_ + mask_ + 1, std::memory_order_release);
    ++tail_;
    return true;
  }

  /// Whether the oldest value is published (consumer thread only).
  bool ready() const { return slots_[tail_ & mask_].seq.load(std::memory_order_acquire) == tail_ + 1; }

  /// Positions claimed by producers so far (pushes that succeeded or are under way).
  std::size_t claimed() const { return head_.load(std::memory_order_acquire); }
  /// Values taken by the consumer so far (consumer thread only).
  std::size_t taken() const { return tail_; }

 private:
  struct Slot {
    std::atomic<std::size_t> seq{0};
    T value{};
  };

  static std::size_t round_up(std::size_t n) {
    std::size_t c = 2;
    while (c < n) c <<= 1;
    return c;
  }

  const std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};  // next position a producer claims
  alignas(64) std::size_t tail_ = 0;              // next position the consumer takes
};

}  // namespace console
