// The console's output thread: its queue, order, drops and the drop notice, and the
// ring under it.
#include "console/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/catalogue.hpp"
#include "console/console.hpp"
#include "console/ring.hpp"

namespace {

using namespace std::chrono_literals;

// ---- ring -------------------------------------------------------------------

TEST(BoundedRing, FullRingRefusesAndKeepsTheValue) {
  // A requested size of 3 is expected to report a capacity of 4, so four pushes fit.
  console::BoundedRing<std::string> ring(3);
  EXPECT_EQ(ring.capacity(), 4U);
  for (int i = 0; i < 4; ++i) {
    std::string v = "v" + std::to_string(i);
    ASSERT_TRUE(ring.try_push(v));
  }
  std::string extra = "extra";
  // A refused push must leave its argument untouched, so the caller still holds the value and can
  // retry.
  EXPECT_FALSE(ring.try_push(extra));
  EXPECT_EQ(extra, "extra");
  std::string out;
  ASSERT_TRUE(ring.try_pop(out));
  EXPECT_EQ(out, "v0");
  EXPECT_TRUE(ring.try_push(extra));  // one slot is free again, one lap later
  for (const char* want : {"v1", "v2", "v3", "extra"}) {
    ASSERT_TRUE(ring.try_pop(out));
    EXPECT_EQ(out, want);
  }
  EXPECT_FALSE(ring.try_pop(out));
  // Once the last value is taken, the ring must report nothing ready.
  EXPECT_FALSE(ring.ready());
}

// Four producers push 50000 pairs each through 64 slots, spinning with yield while the ring is
// full. The single consumer checks that nothing is lost and that each producer's indices arrive in
// order.
TEST(BoundedRing, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 50000;
  console::BoundedRing<std::pair<int, int>> ring(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ring, p] {
      for (int i = 0; i < kEach; ++i) {
        std::pair<int, int> v{p, i};
        while (!ring.try_push(v)) std::this_thread::yield();
      }
    });
  }
  // next[p] is the index expected from producer p. Any gap or reordering flips in_order, and it
  // stays false.
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  bool in_order = true;
  std::pair<int, int> v;
  while (taken < kProducers * kEach) {
    if (!ring.try_pop(v)) {
      std::this_thread::yield();
      continue;
    }
    in_order = in_order && v.second == next[v.first];
    next[v.first] = v.second + 1;
    ++taken;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
  // claimed() must equal the number of accepted pushes, 4 × 50000 = 200000.
  EXPECT_EQ(ring.claimed(), static_cast<std::size_t>(kProducers * kEach));
}

// ---- output thread ------------------------------------------------------------

// Points standard output and standard error at other files for the life of the scope
// (the originals come back when it ends), and keeps the output thread's life inside it.
class Redirect {
 public:
  // The originals are dup'd before dup2 so restore can reinstate them. stdio buffers are flushed
  // first so text buffered earlier reaches the old targets, not the new ones.
  Redirect(int out_fd, int err_fd) : saved_out_(::dup(STDOUT_FILENO)), saved_err_(::dup(STDERR_FILENO)) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  ~Redirect() { restore(); }

  // Idempotent through the -1 guard, so the destructor after an explicit restore does nothing.
  void restore() {
    if (saved_out_ < 0) return;
    // The output thread is stopped before the descriptors go back, so it cannot write into the
    // test's pipe or file after the swap.
    console::stop_output_thread();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }

 private:
  int saved_out_;
  int saved_err_;
};

// Both ends stay -1 if pipe2 fails; tests check r before use.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // A reader sees end of file only when every write end is closed, including the copies dup'd onto
  // standard output and error. Those are released by Redirect::restore.
  void close_write() {
    ::close(w);
    w = -1;
  }
};

// Everything from `fd` up to end of file, split into lines.
std::vector<std::string> read_lines(int fd) {
  std::string all;
  char buf[65536];
  // Blocks until end of file or an error, so it returns only after all write ends are closed.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An unnamed temporary file: the output thread writes into it, the test reads it
// back from the start while the thread may still be running.
struct TempFile {
  int fd = -1;
  TempFile() {
    // The file is unlinked at once, so it lives only as long as fd is open.
    char path[] = "/tmp/qor-output-test-XXXXXX";
    fd = ::mkstemp(path);
    if (fd >= 0) ::unlink(path);
  }
  ~TempFile() {
    if (fd >= 0) ::close(fd);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // pread from offset 0 leaves the file offset alone. That offset is shared with the dup'd
  // standard descriptors the output thread writes through.
  std::string written() const {
    std::string content;
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return content;
  }
};

// Installs a sink that records each text under the mutex, guarding against the thread that calls
// it. The destructor removes the sink by passing nullptr.
struct Rosout {
  std::mutex m;
  std::vector<std::string> texts;
  Rosout() {
    console::set_rosout_sink([this](console::Level, const std::string& text, const std::string&, int) {
      std::lock_guard lock(m);
      texts.push_back(text);
    });
  }
  ~Rosout() { console::set_rosout_sink(nullptr); }
};

TEST(OutputThread, StalledOutputNeverBlocksAWriterAndTheLinesStayWholeAndInOrderUpToTheDropNotice) {
  if (console::colour_enabled()) GTEST_SKIP() << "the lines are compared without colour";
  // Pipes shrunk to 4096 bytes and left unread stall the output thread almost at once. With a
  // 256-entry queue, most lines must then be dropped rather than waited on.
  constexpr int kLines = 20000;
  Pipe out, err;
  ASSERT_GE(out.r, 0);
  ASSERT_GE(err.r, 0);
  // Small pipes fill at once; nobody reads them until the writer is done.
  ::fcntl(out.w, F_SETPIPE_SZ, 4096);
  ::fcntl(err.w, F_SETPIPE_SZ, 4096);
  Rosout rosout;
  // The drop count is cumulative across tests, so only the difference from this baseline counts.
  const std::uint64_t dropped_before = console::dropped_line_count();
  Redirect redirect(out.w, err.w);
  console::start_output_thread(256);

  // If a put waited for the stalled output this would never finish.
  auto writer = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) {
      // Each of the 20000 iterations logs an error. Every tenth also prints a plain line, adding
      // 2000, for 22000 entries in all.
      console::ros_log(console::Level::Error, "line " + std::to_string(i), "cycle", 184);
      if (i % 10 == 0) console::print_line("out " + std::to_string(i));
    }
  });
  const bool finished = writer.wait_for(60s) == std::future_status::ready;

  // Now the pipes are read: the output thread catches up and leaves.
  auto out_lines = std::async(std::launch::async, read_lines, out.r);
  auto err_lines = std::async(std::launch::async, read_lines, err.r);
  // Waits regardless, so the writer is not still running while the output is torn down. The
  // assertion below reports a stall.
  if (!finished) writer.wait();
  console::flush_output();
  const std::uint64_t dropped = console::dropped_line_count() - dropped_before;
  // Stops the thread and drops the dup'd write ends. Closing the Pipe ends next lets both readers
  // reach end of file.
  redirect.restore();
  out.close_write();
  err.close_write();
  const std::vector<std::string> e = err_lines.get();
  const std::vector<std::string> o = out_lines.get();

  ASSERT_TRUE(finished) << "a writer waited on the stalled output";
  ASSERT_GT(dropped, 0U);
  // Standard error: "line 0" .. "line k-1" with nothing missing, then the notice, last.
  ASSERT_GE(e.size(), 2U);
  // Every standard error line except the last must be a consecutive error line, and the last must
  // be the drop notice.
  const std::size_t k = e.size() - 1;
  for (std::size_t i = 0; i < k; ++i) {
    ASSERT_EQ(e[i], "[ERROR @ cycle:184]: line " + std::to_string(i)) << "line " << i;
  }
  EXPECT_EQ(e[k], "[WARN @ console:1]: Console output fell behind: " + std::to_string(dropped) +
                      " lines were dropped.");
  // Every entry either came out or was counted: the ros_log lines and the print_line ones.
  EXPECT_EQ(k + o.size() + dropped, static_cast<std::size_t>(kLines + kLines / 10));
  // Standard output: the plain lines of the same stretch, in order.
  for (std::size_t j = 0; j < o.size(); ++j) {
    ASSERT_EQ(o[j], "out " + std::to_string(10 * j)) << "line " << j;
  }
  // Drops cut both streams at one point. If k = 300 error lines came out, the last plain line may
  // be at most "out 300", that is 31 lines.
  EXPECT_LE(10 * (o.size() - 1), k);
  // /rosout saw the same entries in the same order, then the notice.
  std::lock_guard lock(rosout.m);
  // The rosout sink receives exactly the entries that reached the console, plus the notice, whose
  // text comes from the catalogue.
  ASSERT_EQ(rosout.texts.size(), k + 1);
  for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(rosout.texts[i], "line " + std::to_string(i));
  EXPECT_EQ(rosout.texts[k],
            console::translate("console-lines-dropped", {{"count", std::to_string(dropped)}}));
}

// Readers start before any output, so the pipes never stall and no line may be dropped. Every
// third line is plain; the others are logged at Info or Warn.
TEST(OutputThread, LinesOfManyThreadsAllComeOutInEachThreadsOrder) {
  if (console::colour_enabled()) GTEST_SKIP() << "the lines are compared without colour";
  constexpr int kThreads = 4;
  constexpr int kEach = 1500;
  Pipe out, err;
  ASSERT_GE(out.r, 0);
  const std::uint64_t dropped_before = console::dropped_line_count();
  auto out_lines = std::async(std::launch::async, read_lines, out.r);
  auto err_lines = std::async(std::launch::async, read_lines, err.r);
  {
    Redirect redirect(out.w, err.w);
    console::start_output_thread();
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string text = std::to_string(t) + " " + std::to_string(i);
          if (i % 3 == 0) {
            console::print_line(text);
          } else {
            console::ros_log(i % 3 == 1 ? console::Level::Info : console::Level::Warn, text, "m", 1);
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    console::flush_output();
  }
  out.close_write();
  err.close_write();
  EXPECT_EQ(console::dropped_line_count(), dropped_before);
  // Each stream holds each thread's lines in the thread's order; together they hold
  // every line once.
  std::vector<std::vector<int>> seen(kThreads);
  // Each stream is checked separately. A logged line's prefix ends at its last ": ", while a plain
  // line has none and is parsed whole.
  for (const auto& lines : {out_lines.get(), err_lines.get()}) {
    std::vector<int> last(kThreads, -1);
    for (const auto& line : lines) {
      const auto colon = line.rfind(": ");
      const std::string body = colon == std::string::npos ? line : line.substr(colon + 2);
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(body.c_str(), "%d %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      const auto ti = static_cast<std::size_t>(t);
      // Indices from one thread must strictly increase within a stream.
      ASSERT_GT(i, last[ti]) << line;
      last[ti] = i;
      seen[ti].push_back(i);
    }
  }
  // Across both streams, each thread must show exactly the indices 0 to 1499, each once.
  for (int t = 0; t < kThreads; ++t) {
    auto& s = seen[static_cast<std::size_t>(t)];
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach)) << "thread " << t;
    std::sort(s.begin(), s.end());
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[static_cast<std::size_t>(i)], i);
  }
}

// Both streams share one file. The read happens right after flush_output while the thread still
// runs, so any line written after flush returned would be missing.
TEST(OutputThread, FlushReturnsOnlyOnceEveryEarlierLineIsWritten) {
  TempFile file;
  ASSERT_GE(file.fd, 0);
  std::string content;
  {
    Redirect redirect(file.fd, file.fd);
    console::start_output_thread();
    for (int i = 0; i < 500; ++i) console::print_line("plain " + std::to_string(i));
    console::eprint_line("last");
    console::flush_output();
    // Read back while the output thread still runs: nothing may be missing.
    content = file.written();
  }
  std::string want;
  for (int i = 0; i < 500; ++i) want += "plain " + std::to_string(i) + "\n";
  want += "last\n";
  EXPECT_EQ(content, want);
}

// ros_log_now must write its own line before it returns, after the 100 lines queued ahead of it,
// with no flush call.
TEST(OutputThread, PromptLineIsWrittenBeforeItReturnsAfterEverythingQueued) {
  if (console::colour_enabled()) GTEST_SKIP() << "the lines are compared without colour";
  TempFile file;
  ASSERT_GE(file.fd, 0);
  std::string content;
  {
    Redirect redirect(file.fd, file.fd);
    console::start_output_thread();
    for (int i = 0; i < 100; ++i)
      console::ros_log(console::Level::Error, "before " + std::to_string(i), "m", 2);
    console::ros_log_now(console::Level::Error, "prompt", "m", 3);
    content = file.written();
  }
  std::string want;
  for (int i = 0; i < 100; ++i) want += "[ERROR @ m:2]: before " + std::to_string(i) + "\n";
  want += "[ERROR @ m:3]: prompt\n";
  EXPECT_EQ(content, want);
}

TEST(AddedCatalogue, DropNoticeInBothLanguagesApartFromTheCatalogue) {
  // The added messages must cover exactly two languages with the same keys, and none of those keys
  // may also appear in the main catalogue.
  const auto& added = console::added_catalogue();
  ASSERT_EQ(added.size(), 2U);
  const auto& en = added.at("en");
  const auto& zh = added.at("zh-CN");
  ASSERT_EQ(en.size(), zh.size());
  for (const auto& [key, text] : en) {
    EXPECT_TRUE(zh.count(key)) << key;
    for (const auto& [tag, messages] : console::catalogue())
      EXPECT_FALSE(messages.count(key)) << tag << " " << key;
  }
  // The language is saved and restored so later tests see the one they started with. en-US and fr
  // are expected to fall back to the English text.
  const std::string saved = console::current_language();
  const struct {
    const char* language;
    const char* text;
  } cases[] = {
      {"en", "Console output fell behind: 12 lines were dropped."},
      {"en-US", "Console output fell behind: 12 lines were dropped."},
      {"fr", "Console output fell behind: 12 lines were dropped."},
      {"zh-CN", "控制台输出跟不上，已丢弃12行消息。"},
  };
  for (const auto& c : cases) {
    console::set_language(c.language);
    EXPECT_EQ(console::translate("console-lines-dropped", {{"count", "12"}}), c.text) << c.language;
  }
  console::set_language(saved);
}

}  // namespace
