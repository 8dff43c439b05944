// cycle_probe: the floor of a 2 ms cycle on this machine. A bare loop that sleeps to
// absolute deadlines (start + k * period on CLOCK_MONOTONIC, a late wake-up skips to
// the next multiple of the period) and writes the CLOCK_MONOTONIC time of every
// wake-up, in nanoseconds, one per line. The live loop benchmark runs it beside the
// node and compares its wake-ups with the node's command cycle as the device sees it.
//
// Usage: cycle_probe OUTPUT_FILE [SECONDS] [PERIOD_US]
//   Runs for SECONDS (default: until SIGINT or SIGTERM), period PERIOD_US (default 2000).
//   Runs with the scheduling it inherits; nothing is raised.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

std::int64_t to_ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

timespec from_ns(std::int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return to_ns(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s OUTPUT_FILE [SECONDS] [PERIOD_US]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
  const std::int64_t period = (argc > 3 ? std::atoll(argv[3]) : 2000) * 1000;
  if (period <= 0 || seconds < 0) {
    std::fprintf(stderr, "cycle_probe: bad period or duration\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const std::int64_t start = now_ns();
  const std::int64_t end = seconds > 0 ? start + static_cast<std::int64_t>(seconds * 1e9) : INT64_MAX;
  std::vector<std::int64_t> wakeups;
  wakeups.reserve(seconds > 0 ? static_cast<std::size_t>(seconds * 1e9 / static_cast<double>(period)) + 16
                              : 1 << 20);
  std::int64_t next = start;
  while (!g_stop) {
    const timespec deadline = from_ns(next);
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    if (rc == EINTR) continue;
    const std::int64_t now = now_ns();
    wakeups.push_back(now);
    if (now >= end) break;
    // Skip missed deadlines: the next one is the first multiple of the period after now.
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }

  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror("cycle_probe: open output");
    return 1;
  }
  for (std::int64_t t : wakeups) std::fprintf(out, "%lld\n", static_cast<long long>(t));
  if (std::fclose(out) != 0) {
    std::perror("cycle_probe: write output");
    return 1;
  }
  return 0;
}
