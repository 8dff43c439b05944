// The send limits over a real loopback TCP connection whose peer stops reading: once the
// small socket buffers are full, a write cannot complete. send_message's deadline then
// closes the connection and reports why; send_ping gives the ping up, leaves it in
// flight and the connection usable; the heartbeat ends on such a ping, or on one that
// fails, and nothing else does.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "src/websocket_handler/heartbeat.hpp"
#include "src/websocket_handler/link.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;
using TcpLink = websocket_handler::Link<beast::tcp_stream>;

// A WebSocket connection over loopback TCP with small fixed buffers (no autotuning), so
// that the backlog fills after a few writes once the server stops reading. The server
// side reads nothing until told; it counts the pings it sees once it does.
struct Loopback {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  websocket::stream<tcp::socket> server{ioc};
  std::shared_ptr<TcpLink> link = std::make_shared<TcpLink>(ioc.get_executor());
  int pings_seen = 0;
  bool finished = false;

  Loopback() {
    acceptor.open(tcp::v4());
    acceptor.set_option(net::socket_base::receive_buffer_size(4096));
    acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
  }

  // The server's side of the opening, the handshake included; then no read until told.
  net::awaitable<void> accept() {
    co_await acceptor.async_accept(server.next_layer(), net::use_awaitable);
    server.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_seen;
    });
    co_await server.async_accept(net::use_awaitable);
  }

  // The client's side: TCP connect with a small send buffer, then the handshake.
  net::awaitable<void> connect() {
    auto& socket = beast::get_lowest_layer(link->ws);
    co_await socket.async_connect(acceptor.local_endpoint(), net::use_awaitable);
    socket.socket().set_option(net::socket_base::send_buffer_size(4096));
    co_await link->ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
  }

  // Pings until one cannot leave within the limit; returns how many left before it.
  net::awaitable<int> ping_until_stalled(std::optional<std::string>& stalled) {
    int sent = 0;
    while (!stalled && sent < 10'000'000) {
      stalled = co_await websocket_handler::send_ping(*link, 200ms);
      if (!stalled) ++sent;
    }
    co_return sent;
  }

  // One status frame from the server, and what the client's link makes of it.
  net::awaitable<websocket_handler::CaptureResult> status_frame_arrives() {
    proto::ApiUp up;
    up.robot_type = 9;
    up.status = proto::ArmStatus{};
    const auto bytes = proto::encode(up);
    server.binary(true);
    co_await server.async_write(net::buffer(bytes), net::use_awaitable);
    co_return co_await websocket_handler::capture_data_frame(*link, 5s);
  }

  // Both sides read from now on (the client takes the pongs, so that the server's
  // reading never waits on them).
  void read_both_sides() {
    net::co_spawn(ioc, server_reads(), net::detached);
    net::co_spawn(ioc, client_reads(), net::detached);
  }

  static net::awaitable<void> sleep(std::chrono::milliseconds d) {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(net::use_awaitable);
  }

  net::awaitable<void> wait_pings(int n) {
    for (int i = 0; i < 1000 && pings_seen < n; ++i) co_await sleep(10ms);
  }

  // Ends the session: both sockets close, every pending operation completes with an
  // error, and run() returns once none is left. (Stopping the io_context instead can leave
  // a read of the link's paused inside its own stream, holding the link: a leak.)
  void end() {
    finished = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(link->ws).socket().close(ec);
    server.next_layer().close(ec);
  }

  template <class Serve, class Client>
  void run(Serve serve, Client client) {
    net::co_spawn(ioc, std::move(serve), net::detached);
    net::co_spawn(ioc, std::move(client), net::detached);
    ioc.run_for(60s);
  }

 private:
  net::awaitable<void> server_reads() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) co_await server.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
  }
  net::awaitable<void> client_reads() {
    while (!finished && !link->finished) (void)co_await websocket_handler::capture_data_frame(*link, 30s);
  }
};

TEST(SendDeadline, PeerThatStopsReadingMakesTheSendFailWithinTheLimit) {
  Loopback lo;
  std::optional<std::string> failure;
  int sent = 0;
  auto client = [&]() -> net::awaitable<void> {
    co_await lo.connect();
    std::vector<std::uint8_t> scratch;
    const proto::ApiDown msg = proto::make_init_request();
    while (!failure && sent < 10'000'000) {
      failure = co_await websocket_handler::send_message(*lo.link, msg, scratch, 200ms);
      ++sent;
    }
    lo.finished = true;
  };
  lo.run(lo.accept(), client());

  ASSERT_TRUE(lo.finished);
  EXPECT_GT(sent, 1);
  EXPECT_EQ(failure, websocket_handler::send_limit_text(200ms));
  EXPECT_EQ(failure, "the arm controller stopped taking data: the message was not sent within 200 ms");
}

TEST(WriteWatch, PeerThatStopsReadingMakesTheWatchedSendFailWithinLimitAndPeriod) {
  Loopback lo;
  auto watch = std::make_shared<websocket_handler::WriteWatch<beast::tcp_stream>>(lo.link, 200ms, 50ms);
  std::optional<std::string> failure;
  int sent = 0;
  std::chrono::steady_clock::duration stalled_for{};
  auto client = [&]() -> net::awaitable<void> {
    co_await lo.connect();
    watch->start();
    std::vector<std::uint8_t> scratch;
    const proto::ApiDown msg = proto::make_init_request();
    while (!failure && sent < 10'000'000) {
      const auto started = std::chrono::steady_clock::now();
      failure = co_await websocket_handler::send_message(*lo.link, msg, scratch, *watch);
      stalled_for = std::chrono::steady_clock::now() - started;
      ++sent;
    }
    lo.finished = true;
  };
  lo.run(lo.accept(), client());

  ASSERT_TRUE(lo.finished);
  EXPECT_GT(sent, 1);
  EXPECT_EQ(failure, "the arm controller stopped taking data: the message was not sent within 200 ms");
  // Failed after the limit, not before, and by the limit plus one period (the watch's
  // check); above that, room for a loaded machine: three times the limit plus the period
  // and 100 ms (a watch that checks rarely or ignores its limit ends far later).
  EXPECT_GE(stalled_for, 200ms);
  EXPECT_LT(stalled_for, 3 * 200ms + 50ms + 100ms);
}

TEST(SendPing, PingThatCannotLeaveIsGivenUpAndTheConnectionStaysUsable) {
  Loopback lo;
  int sent = 0;  // pings the client saw leave before one stalled
  std::optional<std::string> stalled;
  websocket_handler::CaptureResult frame;
  std::optional<std::string> after;  // a ping sent once the server reads again
  int seen_before_last = -1;

  auto client = [&]() -> net::awaitable<void> {
    co_await lo.connect();
    lo.link->watch_control_frames();
    sent = co_await lo.ping_until_stalled(stalled);
    // The stalled ping has not failed the stream: a status frame still arrives.
    frame = co_await lo.status_frame_arrives();
    // Once the peer reads again, the ping left in flight arrives, and pings go out again.
    lo.read_both_sides();
    co_await lo.wait_pings(sent + 1);
    seen_before_last = lo.pings_seen;
    after = co_await websocket_handler::send_ping(*lo.link, 5000ms);
    co_await lo.wait_pings(sent + 2);
    lo.end();
  };
  lo.run(lo.accept(), client());

  ASSERT_TRUE(lo.finished);
  EXPECT_GT(sent, 1);
  EXPECT_EQ(stalled, "the arm controller stopped taking data: the message was not sent within 200 ms");
  ASSERT_TRUE(std::holds_alternative<proto::ApiUp>(frame))
      << websocket_handler::debug_form(std::get<websocket_handler::ReceiveFailure>(frame));
  EXPECT_EQ(std::get<proto::ApiUp>(frame).robot_type, 9);
  EXPECT_EQ(seen_before_last, sent + 1);
  EXPECT_EQ(after, std::nullopt);
  EXPECT_EQ(lo.pings_seen, sent + 2);
}

TEST(Heartbeat, FailedPingEndsOnlyTheHeartbeatWithItsReason) {
  struct Case {
    const char* name;
    bool peer_closes;     // the peer closes the connection (else it stops reading)
    const char* written;  // what the heartbeat writes, a regular expression
  };
  const Case cases[] = {
      // The ping waits behind a message the peer does not take: given up at the limit and
      // left in flight.
      {"stalled connection", false,
       "Heartbeat failed: the arm controller stopped taking data: the message was not sent within 200 ms\n"},
      // The connection has ended: the ping fails at once, with the stream's reason.
      {"ended connection", true, "Heartbeat failed: [^\n]+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lo;
    // A message far larger than both sockets' buffers: while the peer does not read, it
    // holds the connection's writing. (Beast allows one ping in flight at a time, so the
    // connection is not stalled with pings of the test's own.)
    const std::vector<std::uint8_t> large(1 << 20, 0x55);
    bool large_written = false;
    bool written_before_heartbeat = true;
    bool heartbeat_ended = false;
    std::exception_ptr heartbeat_error;
    websocket_handler::CaptureResult frame;
    int pings_settled = -1;    // seen by the server once it has read what was held back
    int pings_after_end = -1;  // and ten of the heartbeat's periods later

    auto serve = [&]() -> net::awaitable<void> {
      co_await lo.accept();
      if (c.peer_closes) co_await lo.server.async_close(websocket::close_code::normal, net::use_awaitable);
    };
    auto client = [&]() -> net::awaitable<void> {
      co_await lo.connect();
      lo.link->watch_control_frames();
      if (c.peer_closes) {
        // Reading takes the peer's close and answers it: the stream has ended.
        while (!lo.link->finished) (void)co_await websocket_handler::capture_data_frame(*lo.link, 5s);
      } else {
        lo.link->ws.binary(true);
        auto write_large = [&]() -> net::awaitable<void> {
          co_await lo.link->ws.async_write(net::buffer(large), net::use_awaitable);
          large_written = true;
        };
        net::co_spawn(lo.ioc, write_large(), net::detached);
        // 1 MB against a few kB of buffers: the write is held until the peer reads.
        co_await Loopback::sleep(100ms);
        written_before_heartbeat = large_written;
      }
      net::co_spawn(lo.ioc, websocket_handler::heartbeat_task(lo.link, 50ms, 200ms),
                    [&](std::exception_ptr e) {
                      heartbeat_ended = true;
                      heartbeat_error = e;
                    });
      for (int i = 0; i < 500 && !heartbeat_ended; ++i) co_await Loopback::sleep(10ms);
      if (!c.peer_closes) {
        // The connection outlives the heartbeat: a status frame still arrives, and once the
        // peer reads again the held-back message and ping leave and no ping follows them.
        frame = co_await lo.status_frame_arrives();
        lo.read_both_sides();
        co_await lo.wait_pings(1);
        co_await Loopback::sleep(200ms);
        pings_settled = lo.pings_seen;
        co_await Loopback::sleep(500ms);  // ten of the heartbeat's periods
        pings_after_end = lo.pings_seen;
      }
      lo.end();
    };
    testing::internal::CaptureStderr();
    lo.run(serve(), client());
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(lo.finished);
    EXPECT_TRUE(heartbeat_ended);
    EXPECT_FALSE(heartbeat_error);
    EXPECT_TRUE(std::regex_match(err, std::regex(c.written))) << err;
    if (!c.peer_closes) {
      EXPECT_FALSE(written_before_heartbeat);
      EXPECT_TRUE(large_written);
      ASSERT_TRUE(std::holds_alternative<proto::ApiUp>(frame))
          << websocket_handler::debug_form(std::get<websocket_handler::ReceiveFailure>(frame));
      EXPECT_EQ(std::get<proto::ApiUp>(frame).robot_type, 9);
      // The ping the heartbeat gave up arrives after the message it waited behind, and
      // nothing more comes.
      EXPECT_EQ(pings_settled, 1);
      EXPECT_EQ(pings_after_end, 1);
    }
  }
}

}  // namespace
