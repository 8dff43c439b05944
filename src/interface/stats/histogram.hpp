#pragma once
// A histogram of durations with fixed buckets, counted by one thread with relaxed
// atomics and read by another as a sparse list of the buckets in use.
//
// Buckets, in whole microseconds: 1 us wide below 4096 us (so the 2 ms cycle's
// periods are counted to the microsecond), then 32 buckets per power of two (about
// 3 % wide) up to 2^32 us (71 minutes); longer durations count in the last bucket.
//
// @par Thread Safety
// `add` may be called from any thread and never waits, locks or allocates; `read`
// may run on any thread at the same time and sees each bucket's count at some moment
// during the read (buckets are not read at one instant).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace stats {

inline constexpr std::uint64_t kLinearLimitUs = 4096;  // 1 us buckets below this
inline constexpr unsigned kSubBucketBits = 5;          // 32 buckets per power of two above it
inline constexpr unsigned kFirstOctave = 12;           // 2^12 us = kLinearLimitUs
inline constexpr unsigned kLastOctave = 31;            // up to 2^32 us
inline constexpr std::size_t kBucketCount =
    kLinearLimitUs + (kLastOctave - kFirstOctave + 1) * (std::size_t{1} << kSubBucketBits);

// The bucket of a duration of `us` whole microseconds.
std::size_t bucket_of(std::uint64_t us);
// Smallest and largest whole microseconds that fall into bucket `b`.
std::uint64_t bucket_low(std::size_t b);
std::uint64_t bucket_high(std::size_t b);
// The value a bucket stands for: exact for 1 us buckets, the middle of a wider one.
std::uint64_t bucket_value(std::size_t b);

// Counts per bucket, the buckets in use only, in bucket order.
struct HistogramCounts {
  struct Bucket {
    std::uint32_t index;
    std::uint64_t count;
    bool operator==(const Bucket&) const = default;
  };
  std::vector<Bucket> buckets;

  std::uint64_t total() const;
  // The duration (us) at or below which a share `q` (0 < q <= 1) of the counts lie, by
  // nearest rank: the value of the bucket holding count number ceil(q * total). nullopt
  // when empty.
  std::optional<std::uint64_t> percentile(double q) const;
  // The value of the highest bucket in use; nullopt when empty.
  std::optional<std::uint64_t> max() const;
  // What was counted after `earlier` (an older read of the same histogram): per
  // bucket the difference, buckets that did not change left out.
  HistogramCounts since(const HistogramCounts& earlier) const;
  // Adds the counts of `more`, bucket by bucket.
  void add(const HistogramCounts& more);

  bool operator==(const HistogramCounts&) const = default;
};

class DurationHistogram {
 public:
  DurationHistogram() = default;
  DurationHistogram(const DurationHistogram&) = delete;
  DurationHistogram& operator=(const DurationHistogram&) = delete;

  // Counts one duration (negative ones as 0).
  void add(std::chrono::nanoseconds d) noexcept {
    const std::uint64_t us = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) / 1000 : 0;
    counts_[bucket_of(us)].fetch_add(1, std::memory_order_relaxed);
  }

  HistogramCounts read() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBucketCount> counts_{};
};

}  // namespace stats
