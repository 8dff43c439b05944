/*
 * Maps a duration in whole microseconds to one of kBucketCount fixed buckets and back to a
 * representative value. It also does the arithmetic on sparse snapshots: percentile, max, the
 * difference of two reads and their sum. The snapshot lists are kept in ascending bucket index
 * with no repeated index, and every list operation here depends on that order.
 */
#include "src/interface/stats/histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace stats {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counters must never take a lock");

namespace {
constexpr std::uint64_t kSubBuckets = std::uint64_t{1} << kSubBucketBits;
// 2^32 us. Durations at or above this all fall into the last bucket.
constexpr std::uint64_t kLimitUs = std::uint64_t{1} << (kLastOctave + 1);
}  // namespace

std::size_t bucket_of(std::uint64_t us) {
  if (us < kLinearLimitUs) return static_cast<std::size_t>(us);
  if (us >= kLimitUs) return kBucketCount - 1;
  // For example, 5000 us has bit_width 13, so octave 12. The sub-bucket is (5000 >> 7) & 31 = 7,
  // and the bucket is 4096 + 0 * 32 + 7 = 4103.
  const unsigned octave = static_cast<unsigned>(std::bit_width(us)) - 1;  // kFirstOctave..kLastOctave
  const std::uint64_t sub = (us >> (octave - kSubBucketBits)) & (kSubBuckets - 1);
  return static_cast<std::size_t>(kLinearLimitUs + (octave - kFirstOctave) * kSubBuckets + sub);
}

std::uint64_t bucket_low(std::size_t b) {
  if (b < kLinearLimitUs) return b;
  const std::uint64_t rest = b - kLinearLimitUs;
  const unsigned octave = kFirstOctave + static_cast<unsigned>(rest / kSubBuckets);
  const std::uint64_t sub = rest % kSubBuckets;
  // For bucket 4103 this gives 4096 + (7 << 7) = 4992. Each sub-bucket of octave 12 is 128 us
  // wide.
  return (std::uint64_t{1} << octave) + (sub << (octave - kSubBucketBits));
}

std::uint64_t bucket_high(std::size_t b) {
  if (b < kLinearLimitUs) return b;
  const unsigned octave = kFirstOctave + static_cast<unsigned>((b - kLinearLimitUs) / kSubBuckets);
  // For bucket 4103 this gives 4992 + 128 - 1 = 5119. For the last bucket it gives 2^32 - 1, even
  // though longer durations are counted there too.
  return bucket_low(b) + (std::uint64_t{1} << (octave - kSubBucketBits)) - 1;
}

// For bucket 4103 this gives 4992 + 127 / 2 = 5055.
std::uint64_t bucket_value(std::size_t b) { return bucket_low(b) + (bucket_high(b) - bucket_low(b)) / 2; }

std::uint64_t HistogramCounts::total() const {
  std::uint64_t sum = 0;
  for (const auto& b : buckets) sum += b.count;
  return sum;
}

std::optional<std::uint64_t> HistogramCounts::percentile(double q) const {
  const std::uint64_t n = total();
  if (n == 0) return std::nullopt;
  // Nearest rank. With counts {bucket 100: 3, bucket 200: 1} and q = 0.5, the rank is ceil(2) = 2,
  // which the first bucket already reaches, so the result is 100. q = 0 is raised to rank 1, which
  // gives the lowest bucket in use.
  const double wanted = std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(n));
  const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  std::uint64_t seen = 0;
  for (const auto& b : buckets) {
    seen += b.count;
    if (seen >= rank) return bucket_value(b.index);
  }
  return bucket_value(buckets.back().index);
}

std::optional<std::uint64_t> HistogramCounts::max() const {
  // The list is sorted, so the first bucket from the back with a count is the highest one in use.
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
    if (it->count > 0) return bucket_value(it->index);
  }
  return std::nullopt;
}

HistogramCounts HistogramCounts::since(const HistogramCounts& earlier) const {
  // Both lists are in bucket order; a bucket's count only grows, so a bucket of
  // `earlier` is always in this one too.
  HistogramCounts out;
  auto old = earlier.buckets.begin();
  for (const auto& b : buckets) {
    while (old != earlier.buckets.end() && old->index < b.index) ++old;
    const std::uint64_t before = (old != earlier.buckets.end() && old->index == b.index) ? old->count : 0;
    // Buckets whose count did not grow are left out, which keeps the result sparse and sorted.
    if (b.count > before) out.buckets.push_back({b.index, b.count - before});
  }
  return out;
}

void HistogramCounts::add(const HistogramCounts& more) {
  std::vector<Bucket> sum;
  sum.reserve(buckets.size() + more.buckets.size());
  auto a = buckets.begin();
  auto b = more.buckets.begin();
  // Merges two sorted lists. A matching index is summed into one entry, so the result stays sorted
  // with no repeated index.
  while (a != buckets.end() || b != more.buckets.end()) {
    if (b == more.buckets.end() || (a != buckets.end() && a->index < b->index)) {
      sum.push_back(*a++);
    } else if (a == buckets.end() || b->index < a->index) {
      sum.push_back(*b++);
    } else {
      sum.push_back({a->index, a->count + b->count});
      ++a;
      ++b;
    }
  }
  buckets = std::move(sum);
}

HistogramCounts DurationHistogram::read() const {
  // The buckets in use are counted first, so that the list is allocated once.
  std::size_t used = 0;
  for (const auto& c : counts_) used += c.load(std::memory_order_relaxed) > 0 ? 1 : 0;
  HistogramCounts out;
  // The slack leaves room for buckets that an add on another thread fills between the two passes,
  // so a few of them do not force a second allocation.
  out.buckets.reserve(used + 16);
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    const std::uint64_t n = counts_[i].load(std::memory_order_relaxed);
    if (n > 0) out.buckets.push_back({static_cast<std::uint32_t>(i), n});
  }
  return out;
}

}  // namespace stats
