// The console's output thread and the direct writers it stands in for.
#include "console/output.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "console/ring.hpp"

namespace console {

namespace {

using detail::Stream;

// ---- direct writing ---------------------------------------------------------

// One lock for both standard streams, so that a line is always written whole and the
// lines of different threads never interleave.
std::mutex g_output_mutex;

std::FILE* file_of(Stream stream) { return stream == Stream::Out ? stdout : stderr; }

// Writes `bytes` (one or more whole lines, each ending in a newline) and flushes.
void write_bytes(Stream stream, std::string_view bytes) {
  std::FILE* file = file_of(stream);
  std::lock_guard lock(g_output_mutex);
  flockfile(file);
  fwrite_unlocked(bytes.data(), 1, bytes.size(), file);
  fflush_unlocked(file);
  funlockfile(file);
}

std::mutex g_sink_mutex;
std::shared_ptr<const RosoutSink> g_sink;

std::shared_ptr<const RosoutSink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

// ---- queued lines -------------------------------------------------------------

struct Entry {
  enum class Kind : std::uint8_t { Out, Err, RosLog };
  Kind kind = Kind::Out;
  Level level = Level::Info;
  int line = 0;
  std::string text;    // the whole line (Out, Err) or the node log text (RosLog)
  std::string module;  // RosLog only
};

Stream stream_of(const Entry& e) {
  switch (e.kind) {
    case Entry::Kind::Out: return Stream::Out;
    case Entry::Kind::Err: return Stream::Err;
    case Entry::Kind::RosLog: return e.level == Level::Info ? Stream::Out : Stream::Err;
  }
  return Stream::Err;
}

// Appends the terminal line of `e` (with its newline) to `out`.
void append_line(const Entry& e, std::string& out) {
  if (e.kind == Entry::Kind::RosLog) {
    out += ros_log_line(e.level, e.text, e.module, e.line);
  } else {
    out += e.text;
  }
  out += '\n';
}

void publish(const Entry& e, const std::shared_ptr<const RosoutSink>& sink) {
  if (sink && e.kind == Entry::Kind::RosLog) (*sink)(e.level, e.text, e.module, e.line);
}

// The line at once, on the calling thread.
void write_now(const Entry& e) {
  std::string bytes;
  append_line(e, bytes);
  write_bytes(stream_of(e), bytes);
  publish(e, current_sink());
}

// Waits while `word` holds `expected`, at most `timeout` when one is given.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout = nullptr) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
            nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

thread_local bool t_on_output_thread = false;

class OutputThread {
 public:
  explicit OutputThread(std::size_t capacity) : ring_(capacity), batch_(kBatch) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Never waits: the entry is queued or dropped.
  void put(Entry& e) {
    if (dropped_.load(std::memory_order_relaxed) != 0 || !ring_.try_push(e)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
    }
    wake();
  }

  void flush() {
    if (t_on_output_thread) {
      // The output thread itself is ending the process (a fatal error in the rosout
      // sink, say): write what is queued here, leaving the sink alone.
      Entry e;
      while (ring_.try_pop(e)) write_now_plain(e);
      return;
    }
    const std::size_t target = ring_.claimed();
    flush_waiters_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock lock(flush_mutex_);
      kick();
      flushed_.wait(lock, [&] { return drained_.load(std::memory_order_seq_cst) >= target; });
    }
    flush_waiters_.fetch_sub(1, std::memory_order_relaxed);
  }

  void stop() {
    stopping_.store(true, std::memory_order_seq_cst);
    sleeping_.store(false);
    wake_word_.fetch_add(1, std::memory_order_release);
    futex_wake(wake_word_);
    thread_.join();
    // Anything put after the thread's last look.
    Entry e;
    while (ring_.try_pop(e)) write_now(e);
  }

  std::uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kBatch = 256;
  // How soon the output thread looks again while lines keep coming.
  static constexpr timespec kPollInterval{0, 10'000'000};

  void wake() {
    // Pairs with the fence in run(): either this thread sees the output thread asleep, or
    // the output thread sees what was just put.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_relaxed) && sleeping_.exchange(false)) {
      wake_word_.fetch_add(1, std::memory_order_release);
      futex_wake(wake_word_);
    }
  }

  // Wakes the output thread however it sleeps.
  void kick() {
    sleeping_.store(false);
    wake_word_.fetch_add(1, std::memory_order_release);
    futex_wake(wake_word_);
  }

  static void write_now_plain(const Entry& e) {
    std::string bytes;
    append_line(e, bytes);
    write_bytes(stream_of(e), bytes);
  }

  void run() {
    t_on_output_thread = true;
    ::pthread_setname_np(::pthread_self(), "qor-console");
    for (;;) {
      std::size_t n = 0;
      while (n < batch_.size() && ring_.try_pop(batch_[n])) ++n;
      if (n > 0) {
        write_batch(n);
        active_ = true;
        continue;
      }
      // Everything queued so far is written: the drop notice, if lines were lost, then
      // the queue takes lines again.
      if (const std::uint64_t lost = dropped_.load(std::memory_order_relaxed)) {
        Entry notice;
        notice.kind = Entry::Kind::RosLog;
        notice.level = Level::Warn;
        notice.text = translate("console-lines-dropped", {{"count", std::to_string(lost)}});
        notice.module = kDropNoticeModule;
        notice.line = kDropNoticeLine;
        write_now(notice);
        dropped_.fetch_sub(lost, std::memory_order_relaxed);
        continue;
      }
      drained_.store(ring_.taken(), std::memory_order_seq_cst);
      if (flush_waiters_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard lock(flush_mutex_);
        flushed_.notify_all();
      }
      if (stopping_.load()) return;
      sleep();
    }
  }

  void sleep() {
    const std::uint32_t word = wake_word_.load(std::memory_order_acquire);
    if (active_) {
      // Lines came in lately, and more are likely (a report every 2 ms, say): look again
      // a little later instead of having every writer wake this thread, which would cost
      // the writer a system call per line. Writers see no sleeper and go on.
      active_ = false;
      futex_wait(wake_word_, word, &kPollInterval);
      return;
    }
    // Quiet: sleep until a writer wakes this thread.
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ring_.ready() || dropped_.load(std::memory_order_relaxed) != 0 || stopping_.load()) {
      sleeping_.store(false, std::memory_order_relaxed);
      return;
    }
    futex_wait(wake_word_, word);
    sleeping_.store(false, std::memory_order_relaxed);
  }

  // Consecutive lines for the same stream go out in one write; then the node log entries
  // go to the rosout sink, in the same order.
  void write_batch(std::size_t n) {
    buffer_.clear();
    Stream stream = stream_of(batch_[0]);
    for (std::size_t i = 0; i < n; ++i) {
      const Stream s = stream_of(batch_[i]);
      if (s != stream && !buffer_.empty()) {
        write_bytes(stream, buffer_);
        buffer_.clear();
      }
      stream = s;
      append_line(batch_[i], buffer_);
    }
    if (!buffer_.empty()) write_bytes(stream, buffer_);
    const auto sink = current_sink();
    for (std::size_t i = 0; i < n; ++i) publish(batch_[i], sink);
  }

  BoundedRing<Entry> ring_;
  std::vector<Entry> batch_;  // output thread only
  std::string buffer_;        // output thread only
  bool active_ = false;       // output thread only: lines were written since it last slept
  std::thread thread_;

  // Lines dropped since the last notice; while not 0 every put drops.
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> dropped_total_{0};

  std::atomic<std::uint32_t> wake_word_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};

  // Everything before this position is written and was followed by an empty queue.
  std::atomic<std::size_t> drained_{0};
  std::atomic<int> flush_waiters_{0};
  std::mutex flush_mutex_;
  std::condition_variable flushed_;
};

std::mutex g_thread_mutex;  // start and stop only
std::atomic<OutputThread*> g_thread{nullptr};
std::uint64_t g_dropped_before = 0;  // by threads stopped since
// Threads stopped since: never freed, since a writer that loaded the pointer just before
// the stop may still put a line into one. Held from a pointer that is never destroyed, so
// that they stay reachable for as long as the process lives.
auto* g_stopped = new std::vector<std::unique_ptr<OutputThread>>();

}  // namespace

bool start_output_thread(std::size_t capacity) {
  std::lock_guard lock(g_thread_mutex);
  if (g_thread.load() != nullptr) return true;
  auto t = std::make_unique<OutputThread>(capacity);
  try {
    t->start();
  } catch (const std::system_error&) {
    return false;  // no thread to be had: lines go on being written at once
  }
  g_thread.store(t.release(), std::memory_order_release);
  return true;
}

void stop_output_thread() {
  std::lock_guard lock(g_thread_mutex);
  OutputThread* t = g_thread.exchange(nullptr);
  if (t == nullptr) return;
  t->stop();
  g_dropped_before += t->dropped_total();
  g_stopped->emplace_back(t);
}

bool output_thread_running() { return g_thread.load(std::memory_order_acquire) != nullptr; }

void flush_output() {
  if (OutputThread* t = g_thread.load(std::memory_order_acquire)) t->flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

std::uint64_t dropped_line_count() {
  std::lock_guard lock(g_thread_mutex);
  const OutputThread* t = g_thread.load();
  return g_dropped_before + (t ? t->dropped_total() : 0);
}

void ros_log_now(Level level, std::string_view text, std::string_view module, int line) {
  flush_output();
  Entry e;
  e.kind = Entry::Kind::RosLog;
  e.level = level;
  e.text = text;
  e.module = module;
  e.line = line;
  write_now(e);
}

void set_rosout_sink(RosoutSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = sink ? std::make_shared<const RosoutSink>(std::move(sink)) : nullptr;
}

namespace detail {

void emit_line(Stream stream, std::string text) {
  Entry e;
  e.kind = stream == Stream::Out ? Entry::Kind::Out : Entry::Kind::Err;
  e.text = std::move(text);
  if (OutputThread* t = g_thread.load(std::memory_order_acquire)) {
    t->put(e);
  } else {
    write_now(e);
  }
}

void emit_ros_log(Level level, std::string text, std::string_view module, int line) {
  Entry e;
  e.kind = Entry::Kind::RosLog;
  e.level = level;
  e.text = std::move(text);
  e.module = module;
  e.line = line;
  if (OutputThread* t = g_thread.load(std::memory_order_acquire)) {
    t->put(e);
  } else {
    write_now(e);
  }
}

}  // namespace detail

}  // namespace console
