// The send limits over a real loopback TCP connection whose peer stops reading: once the
// small socket buffers are full, a write cannot complete. send_message's deadline then
// closes the connection and reports why; send_ping gives the ping up, leaves it in
// flight and the connection usable; the heartbeat ends on such a ping, or on one that
// fails, and nothing else does.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <regex>
#include <string>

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

TEST(SendDeadline, PeerThatStopsReadingMakesTheSendFailWithinTheLimit) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v4());
  // Small fixed buffers (no autotuning): the backlog fills after a few writes.
  acceptor.set_option(net::socket_base::receive_buffer_size(4096));
  acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();

  websocket::stream<tcp::socket> server(ioc);
  auto link = std::make_shared<TcpLink>(ioc.get_executor());
  std::optional<std::string> failure;
  int sent = 0;
  bool finished = false;

  auto serve = [&]() -> net::awaitable<void> {
    co_await acceptor.async_accept(server.next_layer(), net::use_awaitable);
    co_await server.async_accept(net::use_awaitable);  // the handshake, then never a read
  };
  auto client = [&]() -> net::awaitable<void> {
    auto& socket = beast::get_lowest_layer(link->ws);
    co_await socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                  net::use_awaitable);
    socket.socket().set_option(net::socket_base::send_buffer_size(4096));
    co_await link->ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
    std::vector<std::uint8_t> scratch;
    const proto::ApiDown msg = proto::make_init_request();
    while (!failure && sent < 10'000'000) {
      failure = co_await websocket_handler::send_message(*link, msg, scratch, 200ms);
      ++sent;
    }
    finished = true;
  };
  net::co_spawn(ioc, serve(), net::detached);
  net::co_spawn(ioc, client(), net::detached);
  ioc.run_for(60s);

  ASSERT_TRUE(finished);
  EXPECT_GT(sent, 1);
  EXPECT_EQ(failure, websocket_handler::send_limit_text(200ms));
  EXPECT_EQ(failure, "the arm controller stopped taking data: the message was not sent within 200 ms");
}

TEST(WriteWatch, PeerThatStopsReadingMakesTheWatchedSendFailWithinLimitAndPeriod) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v4());
  acceptor.set_option(net::socket_base::receive_buffer_size(4096));
  acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();

  websocket::stream<tcp::socket> server(ioc);
  auto link = std::make_shared<TcpLink>(ioc.get_executor());
  auto watch = std::make_shared<websocket_handler::WriteWatch<beast::tcp_stream>>(link, 200ms, 50ms);
  std::optional<std::string> failure;
  int sent = 0;
  bool finished = false;
  std::chrono::steady_clock::duration stalled_for{};

  auto serve = [&]() -> net::awaitable<void> {
    co_await acceptor.async_accept(server.next_layer(), net::use_awaitable);
    co_await server.async_accept(net::use_awaitable);  // the handshake, then never a read
  };
  auto client = [&]() -> net::awaitable<void> {
    auto& socket = beast::get_lowest_layer(link->ws);
    co_await socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                  net::use_awaitable);
    socket.socket().set_option(net::socket_base::send_buffer_size(4096));
    co_await link->ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
    watch->start();
    std::vector<std::uint8_t> scratch;
    const proto::ApiDown msg = proto::make_init_request();
    while (!failure && sent < 10'000'000) {
      const auto started = std::chrono::steady_clock::now();
      failure = co_await websocket_handler::send_message(*link, msg, scratch, *watch);
      stalled_for = std::chrono::steady_clock::now() - started;
      ++sent;
    }
    finished = true;
  };
  net::co_spawn(ioc, serve(), net::detached);
  net::co_spawn(ioc, client(), net::detached);
  ioc.run_for(60s);

  ASSERT_TRUE(finished);
  EXPECT_GT(sent, 1);
  EXPECT_EQ(failure, "the arm controller stopped taking data: the message was not sent within 200 ms");
  // Failed after the limit, not before; generous above (limit + period + a loaded machine).
  EXPECT_GE(stalled_for, 200ms);
  EXPECT_LT(stalled_for, 5s);
}

TEST(SendPing, PingThatCannotLeaveIsGivenUpAndTheConnectionStaysUsable) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  acceptor.open(tcp::v4());
  acceptor.set_option(net::socket_base::receive_buffer_size(4096));
  acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();

  websocket::stream<tcp::socket> server(ioc);
  auto link = std::make_shared<TcpLink>(ioc.get_executor());
  int pings_seen = 0;  // by the server, once it reads again
  int sent = 0;        // pings the client saw leave before one stalled
  std::optional<std::string> stalled;
  websocket_handler::CaptureResult frame;
  std::optional<std::string> after;  // a ping sent once the server reads again
  int seen_before_last = -1;
  bool finished = false;

  auto sleep = [](std::chrono::milliseconds d) -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(net::use_awaitable);
  };
  auto wait_pings = [&](int n) -> net::awaitable<void> {
    for (int i = 0; i < 1000 && pings_seen < n; ++i) co_await sleep(10ms);
  };
  auto serve = [&]() -> net::awaitable<void> {
    co_await acceptor.async_accept(server.next_layer(), net::use_awaitable);
    server.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_seen;
    });
    co_await server.async_accept(net::use_awaitable);  // the handshake; no read until told
  };
  auto server_reads = [&]() -> net::awaitable<void> {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) co_await server.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
  };
  auto client_reads = [&]() -> net::awaitable<void> {
    while (!finished && !link->finished) (void)co_await websocket_handler::capture_data_frame(*link, 30s);
  };
  auto client = [&]() -> net::awaitable<void> {
    auto& socket = beast::get_lowest_layer(link->ws);
    co_await socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                  net::use_awaitable);
    socket.socket().set_option(net::socket_base::send_buffer_size(4096));
    co_await link->ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
    link->watch_control_frames();
    while (!stalled && sent < 10'000'000) {
      stalled = co_await websocket_handler::send_ping(*link, 200ms);
      if (!stalled) ++sent;
    }
    // The stalled ping has not failed the stream: a status frame still arrives.
    proto::ApiUp up;
    up.robot_type = 9;
    up.status = proto::ArmStatus{};
    const auto bytes = proto::encode(up);
    server.binary(true);
    co_await server.async_write(net::buffer(bytes), net::use_awaitable);
    frame = co_await websocket_handler::capture_data_frame(*link, 5s);
    // Once the peer reads again, the ping left in flight arrives, and pings go out again.
    // (The client takes the pongs, so that the server's reading never waits on them.)
    net::co_spawn(ioc, server_reads(), net::detached);
    net::co_spawn(ioc, client_reads(), net::detached);
    co_await wait_pings(sent + 1);
    seen_before_last = pings_seen;
    after = co_await websocket_handler::send_ping(*link, 5000ms);
    co_await wait_pings(sent + 2);
    finished = true;
    ioc.stop();
  };
  net::co_spawn(ioc, serve(), net::detached);
  net::co_spawn(ioc, client(), net::detached);
  ioc.run_for(60s);

  ASSERT_TRUE(finished);
  EXPECT_GT(sent, 1);
  EXPECT_EQ(stalled, "the arm controller stopped taking data: the message was not sent within 200 ms");
  ASSERT_TRUE(std::holds_alternative<proto::ApiUp>(frame))
      << websocket_handler::debug_form(std::get<websocket_handler::ReceiveFailure>(frame));
  EXPECT_EQ(std::get<proto::ApiUp>(frame).robot_type, 9);
  EXPECT_EQ(seen_before_last, sent + 1);
  EXPECT_EQ(after, std::nullopt);
  EXPECT_EQ(pings_seen, sent + 2);
}

TEST(Heartbeat, FailedPingEndsOnlyTheHeartbeatWithItsReason) {
  struct Case {
    const char* name;
    bool peer_closes;     // the peer closes the connection (else it stops reading)
    const char* written;  // what the heartbeat writes, a regular expression
  };
  const Case cases[] = {
      // The ping waits behind one already stalled: given up at the limit and left in flight.
      {"stalled ping", false,
       "Heartbeat failed: the arm controller stopped taking data: the message was not sent within 200 ms\n"},
      // The connection has ended: the ping fails at once, with the stream's reason.
      {"ended connection", true, "Heartbeat failed: [^\n]+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    acceptor.open(tcp::v4());
    acceptor.set_option(net::socket_base::receive_buffer_size(4096));
    acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    const auto port = acceptor.local_endpoint().port();

    websocket::stream<tcp::socket> server(ioc);
    auto link = std::make_shared<TcpLink>(ioc.get_executor());
    int pings_seen = 0;  // by the server, once it reads again
    int sent = 0;        // pings the client saw leave before one stalled
    bool heartbeat_ended = false;
    std::exception_ptr heartbeat_error;
    websocket_handler::CaptureResult frame;
    int pings_settled = -1;    // seen by the server once it has read what was held back
    int pings_after_end = -1;  // and ten of the heartbeat's periods later
    bool finished = false;

    auto sleep = [](std::chrono::milliseconds d) -> net::awaitable<void> {
      net::steady_timer t(co_await net::this_coro::executor, d);
      co_await t.async_wait(net::use_awaitable);
    };
    auto serve = [&]() -> net::awaitable<void> {
      co_await acceptor.async_accept(server.next_layer(), net::use_awaitable);
      server.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings_seen;
      });
      co_await server.async_accept(net::use_awaitable);  // the handshake; no read until told
      if (c.peer_closes) co_await server.async_close(websocket::close_code::normal, net::use_awaitable);
    };
    auto server_reads = [&]() -> net::awaitable<void> {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      while (!ec) co_await server.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    };
    auto client_reads = [&]() -> net::awaitable<void> {
      while (!finished && !link->finished) (void)co_await websocket_handler::capture_data_frame(*link, 30s);
    };
    auto client = [&]() -> net::awaitable<void> {
      auto& socket = beast::get_lowest_layer(link->ws);
      co_await socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                    net::use_awaitable);
      socket.socket().set_option(net::socket_base::send_buffer_size(4096));
      co_await link->ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
      link->watch_control_frames();
      if (c.peer_closes) {
        // Reading takes the peer's close and answers it: the stream has ended.
        while (!link->finished) (void)co_await websocket_handler::capture_data_frame(*link, 5s);
      } else {
        std::optional<std::string> stalled;
        while (!stalled && sent < 10'000'000) {
          stalled = co_await websocket_handler::send_ping(*link, 200ms);
          if (!stalled) ++sent;
        }
      }
      net::co_spawn(ioc, websocket_handler::heartbeat_task(link, 50ms, 200ms), [&](std::exception_ptr e) {
        heartbeat_ended = true;
        heartbeat_error = e;
      });
      for (int i = 0; i < 500 && !heartbeat_ended; ++i) co_await sleep(10ms);
      if (!c.peer_closes) {
        // The connection outlives the heartbeat: a status frame still arrives, and once the
        // peer reads again no ping follows the held-back ones.
        proto::ApiUp up;
        up.robot_type = 9;
        up.status = proto::ArmStatus{};
        const auto bytes = proto::encode(up);
        server.binary(true);
        co_await server.async_write(net::buffer(bytes), net::use_awaitable);
        frame = co_await websocket_handler::capture_data_frame(*link, 5s);
        net::co_spawn(ioc, server_reads(), net::detached);
        net::co_spawn(ioc, client_reads(), net::detached);
        for (int i = 0; i < 1000 && pings_seen < sent + 1; ++i) co_await sleep(10ms);
        co_await sleep(200ms);
        pings_settled = pings_seen;
        co_await sleep(500ms);  // ten of the heartbeat's periods
        pings_after_end = pings_seen;
      }
      finished = true;
      ioc.stop();
    };
    testing::internal::CaptureStderr();
    net::co_spawn(ioc, serve(), net::detached);
    net::co_spawn(ioc, client(), net::detached);
    ioc.run_for(60s);
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(finished);
    EXPECT_TRUE(heartbeat_ended);
    EXPECT_FALSE(heartbeat_error);
    EXPECT_TRUE(std::regex_match(err, std::regex(c.written))) << err;
    if (!c.peer_closes) {
      EXPECT_GT(sent, 1);
      ASSERT_TRUE(std::holds_alternative<proto::ApiUp>(frame))
          << websocket_handler::debug_form(std::get<websocket_handler::ReceiveFailure>(frame));
      EXPECT_EQ(std::get<proto::ApiUp>(frame).robot_type, 9);
      // The stalled ping arrives; the one the heartbeat gave up queued behind it may too
      // (Beast holds it until the first is written), and nothing more comes.
      EXPECT_GE(pings_settled, sent + 1);
      EXPECT_LE(pings_settled, sent + 2);
      EXPECT_EQ(pings_after_end, pings_settled);
    }
  }
}

}  // namespace
