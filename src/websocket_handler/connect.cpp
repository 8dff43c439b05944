#include "src/websocket_handler/connect.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "runtime/channel.hpp"

namespace websocket_handler {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::use_awaitable;

struct Resolved {
  boost::system::error_code error;
  tcp::resolver::results_type endpoints;
};

// Resolves host and port within `limit`. Cancelling a resolver does not end a name lookup
// that is under way (it runs to its end on a thread of its own), so the result is waited for
// with a limit instead; a late result goes nowhere.
net::awaitable<std::variant<tcp::resolver::results_type, std::string>> resolve(
    std::string host, std::string port, std::chrono::milliseconds limit) {
  auto resolver = std::make_shared<tcp::resolver>(co_await net::this_coro::executor);
  auto outcome = std::make_shared<rt::BoundedChannel<Resolved>>(1);
  resolver->async_resolve(
      host, port, [resolver, outcome](boost::system::error_code ec, tcp::resolver::results_type endpoints) {
        outcome->try_send(Resolved{ec, std::move(endpoints)});
      });
  std::optional<Resolved> resolved = co_await outcome->recv_for(limit);
  if (!resolved) {
    resolver->cancel();
    co_return set_up_limit_text("the host name was not resolved", limit);
  }
  if (resolved->error) co_return resolved->error.message();
  co_return std::move(resolved->endpoints);
}

}  // namespace

std::string set_up_limit_text(std::string_view step, std::chrono::milliseconds limit) {
  return std::string(step) + " within " + std::to_string(limit.count()) + " ms";
}

net::awaitable<std::variant<std::shared_ptr<TcpLink>, std::string>> connect(utility::DeviceAddress address,
                                                                            SetUpLimits limits) {
  const std::string port = std::to_string(address.port);
  // Named first and awaited after (g++ 12, see runtime/awaitable.hpp).
  auto resolving = resolve(address.host, port, limits.resolve);
  auto resolved = co_await std::move(resolving);
  if (auto* reason = std::get_if<std::string>(&resolved)) co_return std::move(*reason);
  const auto& endpoints = std::get<tcp::resolver::results_type>(resolved);

  auto link = std::make_shared<TcpLink>(co_await net::this_coro::executor);
  auto& transport = beast::get_lowest_layer(link->ws);
  boost::system::error_code ec;

  // The TCP stream's own time limit: at its end the socket is closed and the step fails
  // with beast::error::timeout, which no other failure gives.
  transport.expires_after(limits.connect);
  co_await transport.async_connect(endpoints, net::redirect_error(use_awaitable, ec));
  if (ec == beast::error::timeout)
    co_return set_up_limit_text("the TCP connection was not established", limits.connect);
  if (ec) co_return ec.message();
  // Every command is one small frame that must leave at once: without this, Nagle's
  // algorithm holds a frame back until the previous one is acknowledged, which the
  // controller does only with its next status frame.
  transport.socket().set_option(tcp::no_delay(true), ec);
  if (ec) co_return ec.message();

  transport.expires_after(limits.handshake);
  co_await link->ws.async_handshake(address.host + ":" + port, "/", net::redirect_error(use_awaitable, ec));
  if (ec == beast::error::timeout) {
    co_return set_up_limit_text("the WebSocket handshake was not answered", limits.handshake);
  }
  if (ec) co_return ec.message();
  // From here on the link's own limits apply: the silence limit on receiving and the send
  // limit on every write.
  transport.expires_never();

  link->watch_control_frames();
  co_return link;
}

}  // namespace websocket_handler
