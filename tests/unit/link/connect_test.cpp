// Opening a connection over real loopback TCP: an answering peer, a refusing one and one
// that takes the connection but never answers the opening handshake.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "src/websocket_handler/connect.hpp"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;
using websocket_handler::SetUpLimits;

enum class Peer { Answers, Silent, Absent };

// Why connect() failed against the peer (with short limits), or nothing when it opened the
// connection.
std::optional<std::string> connect_to(Peer peer) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  if (peer == Peer::Absent) acceptor.close();  // the port is free again: nothing listens
  websocket::stream<tcp::socket> server(ioc);
  if (peer == Peer::Answers) {
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          co_await acceptor.async_accept(server.next_layer(), net::use_awaitable);
          co_await server.async_accept(net::use_awaitable);
        },
        net::detached);
  }
  // A silent peer: the kernel completes the TCP connection of the listening socket, and
  // nothing ever reads the handshake request.

  std::optional<std::optional<std::string>> result;
  const SetUpLimits limits{1000ms, 1000ms, 300ms};
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto connecting = websocket_handler::connect({"127.0.0.1", port}, limits);
        auto connected = co_await std::move(connecting);
        if (auto* reason = std::get_if<std::string>(&connected)) {
          result = *reason;
        } else {
          EXPECT_TRUE(std::get<std::shared_ptr<websocket_handler::TcpLink>>(connected)->ws.is_open());
          result = std::optional<std::string>();
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(10s);
  if (!result) {
    ADD_FAILURE() << "connect did not finish";
    return "unfinished";
  }
  return *result;
}

TEST(Connect, EachFailureNamesItsReason) {
  struct Case {
    Peer peer;
    std::optional<std::string> reason;  // nothing: the connection opens
  };
  const Case cases[] = {
      {Peer::Answers, std::nullopt},
      {Peer::Absent, "Connection refused"},
      {Peer::Silent, "the WebSocket handshake was not answered within 300 ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_to(c.peer), c.reason);
  }
}

}  // namespace
