// qorsim_arm's server: one thread, one io_context. Every connection has a reader task
// (commands in, record lines out) and a writer task (status frames and scripted faults);
// Beast allows one read and one write outstanding at once, and everything runs on the
// one thread, so no strand is needed.
#include "sim/server.hpp"

#include "runtime/awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <span>

#include "proto/codec.hpp"
#include "sim/arm_model.hpp"
#include "sim/record.hpp"

namespace sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

// Record timestamps: the time point as nanoseconds since Clock's epoch.
std::int64_t mono_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Turns fractional seconds into Clock ticks, e.g. 0.005 s for 200 Hz; duration_cast truncates
// toward zero.
Clock::duration seconds_to_duration(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The payload of --garbage: a key varint longer than 10 bytes.
const std::vector<std::uint8_t> kGarbage(11, 0xff);

// The TCP stream under the WebSocket layer, with two gates the connection faults use:
// while `muted` every write is swallowed (reported as done, nothing sent: no status
// frame, no pong, no close leaves), and while `paused` no read is issued and a read
// under way does not complete (pings go unanswered and what the client sends backs up in
// the connection). Both are switched
// by the connection's writer between its own writes.
class GateStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // resume_ is set never to expire, so a wait on it completes only when pause(false) cancels it.
  explicit GateStream(tcp::socket socket) : next_(std::move(socket)), resume_(next_.get_executor()) {
    resume_.expires_at(net::steady_timer::time_point::max());
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void mute(bool on) { muted_ = on; }
  // Returns early when the state is unchanged, because the writer calls this on every pass of its
  // loop.
  void pause(bool on) {
    if (paused_ == on) return;
    paused_ = on;
    if (!on) {
      // Wake the reads held back; the next pause waits anew.
      resume_.cancel();
      resume_.expires_at(net::steady_timer::time_point::max());
    }
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    // async_initiate adapts whatever completion token the caller passes, Beast's internal handlers
    // or use_awaitable, to start_read.
    return net::async_initiate<ReadHandler, void(beast::error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& b) { start_read(std::move(h), b); }, handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          // Posting instead of calling the handler keeps the completion asynchronous, as an Asio
          // initiating function must. The full buffer size is reported, so Beast counts the frame
          // as written.
          if (muted_) {
            net::post(next_.get_executor(),
                      beast::bind_front_handler(std::move(h), beast::error_code{}, net::buffer_size(b)));
          } else {
            next_.async_write_some(b, std::move(h));
          }
        },
        handler, buffers);
  }

 private:
  template <class Handler, class Buffers>
  void start_read(Handler h, const Buffers& b) {
    // A read started during a pause waits on resume_, then starts over from the top once the
    // cancel wakes it; the buffer sequence is copied into the waiting lambda.
    if (paused_) {
      resume_.async_wait(
          [this, h = std::move(h), b](beast::error_code) mutable { start_read(std::move(h), b); });
      return;
    }
    // A read already under way when the pause begins is held back at its completion.
    next_.async_read_some(b, [this, h = std::move(h)](beast::error_code ec, std::size_t n) mutable {
      if (!paused_) {
        h(ec, n);
        return;
      }
      // Whatever arrived, data or an error, is kept in ec and n and handed over only when the
      // pause ends.
      resume_.async_wait([h = std::move(h), ec, n](beast::error_code) mutable { h(ec, n); });
    });
  }

  next_layer_type next_;
  net::steady_timer resume_;
  bool muted_ = false;
  bool paused_ = false;
};

// Closing a WebSocket connection ends with the teardown of the TCP socket underneath.
template <class TeardownHandler>
void async_teardown(beast::role_type role, GateStream& stream, TeardownHandler&& handler) {
  // Beast finds this overload by argument-dependent lookup for the custom stream. It works on the
  // socket directly, outside both gates.
  websocket::async_teardown(role, stream.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

class Connection;

// What every connection shares: the options, the one arm and the record file.
struct Shared {
  // The options and the io_context are references: both must outlive Shared, as the locals of
  // run_server do.
  const SimOptions& o;
  net::io_context& io;
  ArmModel arm;
  std::unique_ptr<Recorder> recorder;
  Clock::time_point started = Clock::now();
  // Incremented for each successful accept, so connection ids start at 1; fault_conn is compared
  // against them.
  int accepted = 0;

  // Without a recorder the line is dropped silently.
  void record(const std::string& line) {
    if (recorder) recorder->add(line);
  }
  void say(const std::string& text) const {
    if (!o.quiet) std::cerr << "qorsim_arm: " << text << std::endl;
  }
};

// Completion handler of the tasks: a task's escaping exception ends only that task.
struct ReportException {
  std::string what;
  void operator()(std::exception_ptr e) const {
    // A null pointer means the task finished normally.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::cerr << "qorsim_arm: " << what << " failed: " << x.what() << std::endl;
    }
  }
};

// Copies of a shared_ptr to it are held by the run and reader coroutines, so it lives until both
// have returned. The writer runs inside run's frame.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shared& shared, tcp::socket socket, int id)
      : s_(shared), o_(shared.o), ws_(std::move(socket)), timer_(shared.io), id_(id) {}

  void start() {
    // Uses shared_from_this, so the object must already be owned by a shared_ptr; listen creates
    // it with make_shared.
    net::co_spawn(s_.io, run(shared_from_this()), ReportException{"connection " + std::to_string(id_)});
  }

 private:
  // Seconds since this connection's time base.
  double conn_time(Clock::time_point now) const { return std::chrono::duration<double>(now - base_).count(); }
  // With fault_conn 2, only the second accepted connection gets the connection faults. Arm faults
  // are not checked here.
  bool faulted() const { return o_.fault_conn == 0 || o_.fault_conn == id_; }
  // Windows are measured from base_, so under TimeBase::Start a window that ended before this
  // connection opened never applies to it.
  bool in(const std::optional<Window>& w, Clock::time_point now) const {
    return faulted() && w && w->contains(conn_time(now));
  }

  // The closed_ guard records only the first reason. Cancelling timer_ wakes the writer so that
  // its loop sees closed_; the reader sees it once its current read completes.
  void end(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    // A read held back by --stop-reading must see the end too.
    ws_.next_layer().pause(false);
    s_.record(record_event(mono_ns(Clock::now()), id_, "disconnect", "reason", reason));
    s_.say("connection " + std::to_string(id_) + " ended: " + reason);
  }

  static awaitable<void> run(std::shared_ptr<Connection> self) { co_await self->serve(); }

  // Errors from set_option and remote_endpoint go to ec and are not checked, so a failed lookup
  // changes only the peer text.
  awaitable<void> serve() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.set_option(tcp::no_delay(true), ec);
    std::string peer;
    {
      auto ep = sock.remote_endpoint(ec);
      peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(10);
    // With no idle timeout and no keep-alive pings, the server never closes a quiet client by
    // itself; only the handshake is time-limited.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // Incoming messages of up to 64 MiB are accepted; a larger one fails the read and ends the
    // connection.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "qorsim_arm"); }));
    co_await ws_.async_accept(net::redirect_error(use_awaitable, ec));
    if (ec) {
      s_.say("connection " + std::to_string(id_) + " from " + peer + ": handshake failed: " + ec.message());
      co_return;
    }
    ws_.binary(true);
    // Each message goes out as one frame, unfragmented.
    ws_.auto_fragment(false);
    const auto now = Clock::now();
    opened_ = now;
    // The time base is chosen once, at the handshake: either this moment or the simulator's start.
    base_ = o_.time_base == TimeBase::Start ? s_.started : now;
    // The arm's clock is started at each successful handshake, and once more at startup under
    // TimeBase::Start in run_server.
    s_.arm.start_clock(now);
    s_.record(record_event(mono_ns(now), id_, "connect", "peer", peer));
    s_.say("connection " + std::to_string(id_) + " from " + peer);

    // Beast still answers pings and close frames itself; the callback only records them.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const char* name = kind == websocket::frame_type::ping   ? "ping"
                         : kind == websocket::frame_type::pong ? "pong"
                                                               : "close";
      s_.record(record_event(mono_ns(Clock::now()), id_, name, "payload",
                             std::string_view(payload.data(), payload.size())));
    });
    // The reader is spawned before the writer is awaited. serve's frame holds this connection
    // until the writer returns, and the reader holds its own copy.
    net::co_spawn(s_.io, reader(shared_from_this()), ReportException{"reader " + std::to_string(id_)});
    co_await writer();
  }

  static awaitable<void> reader(std::shared_ptr<Connection> self) { co_await self->read_loop(); }

  awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    bool told_undecodable = false;
    while (!closed_) {
      buffer.clear();
      beast::error_code ec;
      co_await ws_.async_read(buffer, net::redirect_error(use_awaitable, ec));
      const auto now = Clock::now();
      if (ec) {
        // websocket::error::closed means the client finished the close handshake.
        end(ec == websocket::error::closed ? std::string("closed by the client") : "read: " + ec.message());
        break;
      }
      const auto data = buffer.cdata();
      // Text frames are recorded as they are and never decoded.
      if (ws_.got_text()) {
        s_.record(record_event(mono_ns(now), id_, "text", "text",
                               std::string_view(static_cast<const char*>(data.data()), data.size())));
        continue;
      }
      std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(data.data()), data.size());
      auto decoded = proto::decode_api_down(payload);
      if (auto* err = std::get_if<proto::DecodeError>(&decoded)) {
        s_.record(record_undecodable(mono_ns(now), id_, err->text, payload.size()));
        // Every undecodable frame is recorded, but the console hears of it only once per
        // connection.
        if (!told_undecodable) {
          told_undecodable = true;
          s_.say("connection " + std::to_string(id_) + ": undecodable frame: " + err->text);
        }
        continue;
      }
      const auto& command = std::get<proto::ApiDown>(decoded);
      s_.arm.apply(command, now);
      // Checks the recorder first so that no line is formatted when nothing will be written.
      if (s_.recorder) s_.record(record_command(mono_ns(now), id_, command));
    }
  }

  // Sends one frame; false when the connection failed (it is then ended).
  awaitable<bool> send(const std::vector<std::uint8_t>& frame, bool binary = true) {
    beast::error_code ec;
    // The type is switched for this one message and then set back, so the next status frame is
    // binary again.
    ws_.binary(binary);
    co_await ws_.async_write(net::buffer(frame), net::redirect_error(use_awaitable, ec));
    ws_.binary(true);
    if (ec) {
      end("write: " + ec.message());
      co_return false;
    }
    co_return true;
  }

  void status_frame(Clock::time_point now, std::vector<std::uint8_t>& out) {
    proto::encode_into(s_.arm.status(now), out);
  }

  // The single-shot connection faults, in time order.
  struct Event {
    double at;
    enum class Kind { Garbage, Truncated, Text, Oversized, Close, Drop } kind;
    std::size_t bytes = 0;
  };

  // Built once per connection. The stable sort keeps equal times in the order of the option groups
  // above, e.g. garbage at 2 s fires before close at 2 s.
  std::vector<Event> events() const {
    std::vector<Event> ev;
    if (!faulted()) return ev;
    for (double t : o_.garbage_at) ev.push_back({t, Event::Kind::Garbage});
    for (double t : o_.truncated_at) ev.push_back({t, Event::Kind::Truncated});
    for (double t : o_.text_at) ev.push_back({t, Event::Kind::Text});
    for (const auto& f : o_.oversized) ev.push_back({f.at, Event::Kind::Oversized, f.bytes});
    if (o_.close_at) ev.push_back({*o_.close_at, Event::Kind::Close});
    if (o_.drop_at) ev.push_back({*o_.drop_at, Event::Kind::Drop});
    std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    return ev;
  }

  // Runs one single-shot fault; false when the connection is over.
  awaitable<bool> fire(const Event& e, Clock::time_point now) {
    std::vector<std::uint8_t> frame;
    switch (e.kind) {
      case Event::Kind::Garbage: co_return co_await send(kGarbage);
      case Event::Kind::Truncated: {
        status_frame(now, frame);
        const std::size_t whole = frame.size();
        // Keeps the first half of a status frame, e.g. 41 bytes become 20.
        frame.resize(whole / 2);
        // The cut must not leave a valid message behind (a tiny frame cut after its
        // first field would be one).
        if (std::holds_alternative<proto::ApiUp>(proto::decode_api_up(frame)))
          frame.resize(whole ? whole - 1 : 0);
        co_return co_await send(frame);
      }
      case Event::Kind::Text: {
        // Sent as a text message, which is not a binary frame the client can decode.
        const std::string text = "qorsim_arm";
        co_return co_await send(std::vector<std::uint8_t>(text.begin(), text.end()), false);
      }
      case Event::Kind::Oversized: {
        status_frame(now, frame);
        // Pad with an unknown length-delimited field 15: key, length, zero bytes.
        if (e.bytes >= frame.size() + 2) {
          // Example: a 30-byte frame and 200 requested bytes give room 169 after the key byte. len
          // starts at 168, needs a 2-byte length and shrinks to 167, so 30+1+2+167 = 200. When the
          // requested size is under frame size plus 2, the frame is sent unpadded.
          const std::size_t room = e.bytes - frame.size() - 1;
          std::size_t len = room - 1;
          auto varint_size = [](std::size_t v) {
            std::size_t n = 1;
            while (v >= 0x80) {
              v >>= 7;
              ++n;
            }
            return n;
          };
          while (len > 0 && len + varint_size(len) > room) --len;
          frame.push_back(0x7a);
          // Base-128 varint: low 7 bits first, with the high bit set on every byte except the
          // last.
          for (std::size_t v = len;;) {
            if (v < 0x80) {
              frame.push_back(static_cast<std::uint8_t>(v));
              break;
            }
            frame.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
          }
          frame.resize(frame.size() + len, 0);
        }
        co_return co_await send(frame);
      }
      case Event::Kind::Close: {
        beast::error_code ec;
        // Sends a close frame and waits for the client's answer. Its error is ignored; during a
        // silence window the close frame is swallowed too.
        co_await ws_.async_close(websocket::close_code::normal, net::redirect_error(use_awaitable, ec));
        end("closed by --close");
        co_return false;
      }
      case Event::Kind::Drop: {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        // Cuts the socket without a close frame. The reader's pending read then fails, and end()
        // ignores that second call.
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        end("dropped by --drop");
        co_return false;
      }
    }
    co_return true;
  }

  awaitable<void> writer() {
    // At 200 Hz the period is 5 ms; the floor of one tick keeps it nonzero for the division below
    // at very high rates.
    const auto period = std::max<Clock::duration>(seconds_to_duration(1.0 / o_.rate_hz), Clock::duration(1));
    const auto first = Clock::now();
    auto next_tick = first;  // the first status frame goes out at once
    const auto pending = events();
    std::size_t next_event = 0;
    std::vector<std::uint8_t> frame;
    while (!closed_) {
      auto now = Clock::now();
      // Both gates are set at the top of every pass, and the wake times below make sure a pass
      // runs at each window edge.
      ws_.next_layer().mute(in(o_.silence, now));
      ws_.next_layer().pause(in(o_.stop_reading, now));
      // Single-shot faults that are due.
      while (next_event < pending.size() && conn_time(now) >= pending[next_event].at) {
        // A fault can take time to send, so now is refreshed before the next one is checked.
        if (!co_await fire(pending[next_event++], now)) co_return;
        now = Clock::now();
      }
      const bool flooding = in(o_.flood, now);
      // While flooding, status frames go out back to back without waiting for a tick.
      if (flooding || now >= next_tick) {
        bool sent = false;
        // Under stop_status or silence no frame is built, but the tick grid still advances.
        if (!in(o_.stop_status, now) && !in(o_.silence, now)) {
          status_frame(now, frame);
          if (!co_await send(frame)) co_return;
          sent = true;
        }
        // Next tick on the grid of the first one; missed ticks are skipped.
        now = Clock::now();
        // With first at 0, a 5 ms period and now at 12.3 ms: ticks = 2 + 1 = 3, so next_tick is 15
        // ms and the ticks at 5 and 10 ms are skipped.
        const auto ticks = (now - first) / period + 1;
        next_tick = first + ticks * period;
        // Skips the timer wait only when a frame was sent. A flood during silence therefore waits
        // like normal ticks instead of spinning.
        if (flooding && sent) continue;
      }
      auto wake = next_tick;
      if (next_event < pending.size()) {
        // Event times are in seconds from the time base and are turned into a Clock time point
        // here.
        wake = std::min(wake, base_ + seconds_to_duration(pending[next_event].at));
      }
      // Wake at the edges of the windows too.
      for (const auto* w : {&o_.flood, &o_.silence, &o_.stop_reading, &o_.stop_status}) {
        // A window not yet open wakes the writer at its opening; an open window wakes it at its
        // end, unless it has no duration.
        if (!*w || !faulted()) continue;
        const auto from = base_ + seconds_to_duration((*w)->at);
        if (from > now) {
          wake = std::min(wake, from);
        } else if ((*w)->duration) {
          const auto until = from + seconds_to_duration(*(*w)->duration);
          if (until > now) wake = std::min(wake, until);
        }
      }
      timer_.expires_at(wake);
      beast::error_code ec;
      // The wait's error is ignored: a cancel from end() wakes it, and the loop condition then
      // ends the writer.
      co_await timer_.async_wait(net::redirect_error(use_awaitable, ec));
    }
  }

  Shared& s_;
  const SimOptions& o_;
  websocket::stream<GateStream> ws_;
  net::steady_timer timer_;
  int id_;
  bool closed_ = false;
  Clock::time_point opened_{};
  Clock::time_point base_{};
};

// Only operation_aborted ends the listener; any other accept error is reported and accepting goes
// on.
awaitable<void> listen(Shared& s, tcp::acceptor acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      s.say("accept: " + ec.message());
      continue;
    }
    std::make_shared<Connection>(s, std::move(socket), ++s.accepted)->start();
  }
}

// Spawned only when a recorder exists, so s.recorder is never null here. A failed flush is
// reported each time, and the loop keeps going.
awaitable<void> flush_record(Shared& s) {
  net::steady_timer timer(s.io);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_awaitable);
    if (!s.recorder->flush()) s.say("cannot write the record file");
  }
}

}  // namespace

int run_server(const SimOptions& o) {
  // The concurrency hint of 1 matches the single thread that calls io.run().
  net::io_context io(1);
  // started takes its default, the moment Shared is built, which serves as the time base under
  // TimeBase::Start.
  Shared s{o, io, ArmModel(o), nullptr};
  if (o.record_path) {
    try {
      s.recorder = std::make_unique<Recorder>(*o.record_path);
    } catch (const std::exception& e) {
      std::cerr << "qorsim_arm: " << e.what() << std::endl;
      return 1;
    }
  }

  beast::error_code ec;
  const auto address = net::ip::make_address(o.host, ec);
  if (ec) {
    std::cerr << "qorsim_arm: invalid --host '" << o.host << "': " << ec.message() << std::endl;
    return 1;
  }
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, o.port);
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address lets a restarted simulator bind the port while old connections are still in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "qorsim_arm: cannot listen on " << o.host << ":" << o.port << ": " << ec.message()
              << std::endl;
    return 1;
  }
  // Read back because port 0 asks the system for any free port; this is the one printed below.
  const auto port = acceptor.local_endpoint().port();

  if (o.time_base == TimeBase::Start) s.arm.start_clock(s.started);

  net::signal_set signals(io, SIGINT, SIGTERM);
  // On SIGINT or SIGTERM the record is flushed and the loop stopped, without closing connections.
  // A cancelled wait, which reports an error, does nothing.
  signals.async_wait([&](const beast::error_code& error, int) {
    if (error) return;
    if (s.recorder) s.recorder->flush();
    io.stop();
  });
  net::co_spawn(io, listen(s, std::move(acceptor)), ReportException{"listener"});
  if (s.recorder) net::co_spawn(io, flush_record(s), ReportException{"record writer"});

  std::cout << "qorsim_arm listening on " << o.host << ":" << port << std::endl;
  io.run();
  // Writes the lines collected since the last timer flush; the Recorder's destructor would flush
  // again but finds nothing left.
  if (s.recorder) s.recorder->flush();
  return 0;
}

}  // namespace sim
