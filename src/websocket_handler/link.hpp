// One WebSocket connection to the arm controller, shared by its two owner tasks: one
// receives (capture_data_frame), the other sends (pings or commands). Beast allows one
// read and one write outstanding at once; both tasks of a connection run on the
// connection's strand, which is also the stream's executor.
//
// Heavy (Beast): include only in the device link's sources and their tests.
#pragma once

#include "runtime/awaitable.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "console/console.hpp"
#include "proto/codec.hpp"
#include "runtime/channel.hpp"
#include "src/websocket_handler/receive.hpp"

namespace websocket_handler {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

/// The shared state of one connection. Every member is used on the stream's executor only.
template <class NextLayer>
class Link : public std::enable_shared_from_this<Link<NextLayer>> {
 public:
  template <class... Args>
  explicit Link(Args&&... args) : ws(std::forward<Args>(args)...) {
    ws.read_message_max(kMaxMessageSize);
  }

  /// Client settings and the control-frame hook; call once the handshake is done (the
  /// hook is what lets a ping, pong or close restart the silence limit).
  void watch_control_frames() {
    std::weak_ptr<Link> weak = this->weak_from_this();
    ws.control_callback([weak](websocket::frame_type, beast::string_view) {
      if (auto self = weak.lock()) self->note_control_frame();
    });
  }

  websocket::stream<NextLayer> ws;

  // ---- receiving side (one reader) ----

  // What the one outstanding read (or the control hook) has to tell.
  struct Event {
    enum class Kind { Message, Control, Error } kind = Kind::Message;
    boost::system::error_code error;
  };

  /// Starts a read unless the last one is still outstanding or its outcome still waits in
  /// `events` (the buffer then holds its message).
  void start_read() {
    if (reading_) return;
    reading_ = true;
    buffer.clear();
    ws.async_read(buffer, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->events.try_send(Event{ec ? Event::Kind::Error : Event::Kind::Message, ec});
    });
  }

  /// The outcome of the last read has been taken from `events`: the next read may start.
  void read_taken() { reading_ = false; }

  void note_control_frame() {
    // At most one control event waits at a time: the channel then always has room for
    // the read's own outcome.
    if (control_pending) return;
    control_pending = true;
    events.try_send(Event{Event::Kind::Control, {}});
  }

  beast::flat_buffer buffer;  // the message of the last completed read
  rt::BoundedChannel<Event> events{4};
  bool control_pending = false;
  bool finished = false;  // the message stream has ended; no more reads

 private:
  bool reading_ = false;
};

/// Node log sites of capture_data_frame.
inline constexpr console::LogSite kLogUndecodable{kModule, 420};
inline constexpr console::LogSite kLogSilent{kModule, 441};

/// Waits for the next status frame on the connection's receiving side: a binary message
/// decoded as ApiUp. Other messages (text, ping, pong, close) are dropped and restart the
/// silence limit. Once the stream has ended or failed, every later call returns Ended at
/// once.
template <class NextLayer>
boost::asio::awaitable<CaptureResult> capture_data_frame(
    Link<NextLayer>& link, std::chrono::steady_clock::duration limit = kSilenceLimit) {
  using Event = typename Link<NextLayer>::Event;
  if (link.finished) co_return ReceiveFailure{ReceiveFailure::Kind::Ended, {}};
  for (;;) {
    link.start_read();
    std::optional<Event> event = co_await link.events.recv_for(limit);
    if (!event) {
      console::ros_log(console::Level::Warn, console::translate("no-can-message-for-too-long"), kLogSilent);
      co_return ReceiveFailure{ReceiveFailure::Kind::Silent, {}};
    }
    switch (event->kind) {
      case Event::Kind::Control: link.control_pending = false; continue;
      case Event::Kind::Error:
        link.read_taken();
        link.finished = true;
        if (event->error == websocket::error::closed)
          co_return ReceiveFailure{ReceiveFailure::Kind::Ended, {}};
        co_return ReceiveFailure{ReceiveFailure::Kind::Transport, event->error.message()};
      case Event::Kind::Message: link.read_taken(); break;
    }
    if (!link.ws.got_binary()) continue;
    const auto data = link.buffer.cdata();
    auto decoded = proto::decode_api_up(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (auto* error = std::get_if<proto::DecodeError>(&decoded)) {
      console::ros_log(console::Level::Error, "Failed to decode Protobuf message: " + error->text,
                       kLogUndecodable);
      co_return ReceiveFailure{ReceiveFailure::Kind::Undecodable, {}};
    }
    co_return std::get<proto::ApiUp>(std::move(decoded));
  }
}

/// Why a write whose deadline expired failed.
std::string send_limit_text(std::chrono::milliseconds limit);

/// A deadline raced against one write: when the limit expires before the write completes,
/// the connection's transport is closed, which makes the pending write (and any read)
/// fail. Create it right before the write and call `write_done` right after it.
template <class NextLayer>
class SendDeadline {
 public:
  SendDeadline(Link<NextLayer>& link, std::chrono::steady_clock::duration limit)
      : timer_(link.ws.get_executor()), state_(std::make_shared<State>()) {
    timer_.expires_after(limit);
    // The handler runs on the stream's executor, like the write: no lock needed. It may
    // already be queued when the write completes, hence the `done` check.
    timer_.async_wait([state = state_, owner = link.shared_from_this()](boost::system::error_code ec) {
      if (ec || state->done) return;
      state->expired = true;
      beast::get_lowest_layer(owner->ws).close();
    });
  }
  SendDeadline(const SendDeadline&) = delete;
  SendDeadline& operator=(const SendDeadline&) = delete;
  ~SendDeadline() { write_done(); }

  /// The write has completed; returns whether the deadline had closed the connection.
  bool write_done() {
    state_->done = true;
    timer_.cancel();
    return state_->expired;
  }

 private:
  struct State {
    bool done = false;
    bool expired = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

/// A time limit on every write of one connection that costs nothing per write: the
/// writer notes when a write starts and ends, and a check every `period` closes the
/// connection's transport once a write has been under way for `limit` or longer, which
/// makes that write fail. Made for the command connection, written every 2 ms, where a
/// timer per write (SendDeadline) costs system calls and a hand-off each time. A write
/// that cannot complete fails between `limit` and `limit + period` after it started.
///
/// @par Thread Safety
/// Every member on the link's executor only.
template <class NextLayer>
class WriteWatch : public std::enable_shared_from_this<WriteWatch<NextLayer>> {
 public:
  using Clock = std::chrono::steady_clock;

  WriteWatch(std::shared_ptr<Link<NextLayer>> link, std::chrono::milliseconds limit,
             std::chrono::milliseconds period)
      : link_(std::move(link)), limit_(limit), period_(period), timer_(link_->ws.get_executor()) {}

  /// Starts the checks; they go on as long as the connection is open (they keep the
  /// watch).
  void start() { arm(); }

  void write_started() {
    writing_ = true;
    started_ = Clock::now();
  }
  /// The write has completed; returns whether the watch had closed the connection.
  bool write_done() {
    writing_ = false;
    return expired_;
  }

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  void arm() {
    timer_.expires_after(period_);
    timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (self->writing_ && Clock::now() - self->started_ >= self->limit_) {
        self->expired_ = true;
        beast::get_lowest_layer(self->link_->ws).close();
        return;  // the connection is closed: nothing more to watch
      }
      self->arm();
    });
  }

  std::shared_ptr<Link<NextLayer>> link_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds period_;
  boost::asio::steady_timer timer_;
  bool writing_ = false;
  bool expired_ = false;
  Clock::time_point started_{};
};

/// Encodes `msg` into `scratch` and sends it as one binary message within `limit`.
/// Returns why the send failed, nothing on success.
template <class NextLayer>
boost::asio::awaitable<std::optional<std::string>> send_message(
    Link<NextLayer>& link, const proto::ApiDown& msg, std::vector<std::uint8_t>& scratch,
    std::chrono::milliseconds limit = kSendLimit) {
  proto::encode_into(msg, scratch);
  boost::system::error_code ec;
  link.ws.binary(true);
  SendDeadline<NextLayer> deadline(link, limit);
  co_await link.ws.async_write(boost::asio::buffer(scratch),
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (deadline.write_done()) co_return send_limit_text(limit);
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

/// Encodes `msg` into `scratch` and sends it as one binary message within the watch's
/// limit. Returns why the send failed, nothing on success.
template <class NextLayer>
boost::asio::awaitable<std::optional<std::string>> send_message(Link<NextLayer>& link,
                                                                const proto::ApiDown& msg,
                                                                std::vector<std::uint8_t>& scratch,
                                                                WriteWatch<NextLayer>& watch) {
  proto::encode_into(msg, scratch);
  boost::system::error_code ec;
  link.ws.binary(true);
  watch.write_started();
  co_await link.ws.async_write(boost::asio::buffer(scratch),
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (watch.write_done()) co_return send_limit_text(watch.limit());
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

/// Sends a ping and waits at most `limit` for it to be handed to the connection. Returns
/// why it failed, nothing on success.
///
/// A ping still pending at the limit is left in flight, not cancelled: Beast fails the
/// whole stream on any error of a write (a cancelled one included, which may also have
/// left half a frame on the wire), while a pending ping only holds the connection's
/// write side. Reads go on meanwhile, so the connection stays usable and its silence
/// limit still guards it; the ping completes (or fails) whenever the peer reads again
/// (or the connection ends).
template <class NextLayer>
boost::asio::awaitable<std::optional<std::string>> send_ping(Link<NextLayer>& link,
                                                             std::chrono::milliseconds limit = kSendLimit) {
  // Shared with the ping's completion handler, which may outlive this call. Both run on
  // the stream's executor.
  struct State {
    explicit State(typename websocket::stream<NextLayer>::executor_type ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool done = false;
    boost::system::error_code ec;
  };
  auto state = std::make_shared<State>(link.ws.get_executor());
  state->timer.expires_after(limit);
  link.ws.async_ping({}, [state](boost::system::error_code ec) {
    state->done = true;
    state->ec = ec;
    state->timer.cancel();
  });
  boost::system::error_code wait_ec;
  co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, wait_ec));
  if (!state->done) co_return send_limit_text(limit);
  if (state->ec) co_return state->ec.message();
  co_return std::nullopt;
}

}  // namespace websocket_handler
