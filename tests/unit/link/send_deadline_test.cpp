// send_message's deadline over a real loopback TCP connection whose peer never reads:
// once the small socket buffers are full, a write cannot complete, and the deadline
// closes the connection and reports why.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "src/websocket_handler/link.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;
using TcpLink = websocket_handler::Link<beast::tcp_stream>;

TEST(SendDeadline, PeerThatStopsReadingMakesTheSendFailWithinTheLimit)
{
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
    co_await socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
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

}  // namespace
