// Opening a connection to the arm controller: resolving its host, the TCP connection and
// the WebSocket opening handshake, each within a time limit of its own.
//
// Heavy (Beast): include only in the device link's sources and their tests.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "src/func/utility/ws_url.hpp"
#include "src/websocket_handler/link.hpp"

namespace websocket_handler {

using TcpLink = Link<beast::tcp_stream>;

/// How long each step of opening a connection may take. A controller on the arm's network
/// answers each step within milliseconds; 5 s leaves room for a slow name server, a lost
/// SYN retransmitted (the first retry comes after 1 s) and a busy controller. Without a
/// limit, a peer that takes the TCP connection and never answers the handshake would hold
/// the node for ever.
struct SetUpLimits {
  std::chrono::milliseconds resolve{5000};
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds handshake{5000};
};

/// Why a step of opening a connection failed when its limit ran out, e.g. "the WebSocket
/// handshake was not answered within 5000 ms".
std::string set_up_limit_text(std::string_view step, std::chrono::milliseconds limit);

/// Resolves the address's host, connects over TCP and performs the client opening handshake
/// on "/", each step within its limit. Yields the open connection, or why it could not be
/// opened: the error's own description, or the text of set_up_limit_text for a step that
/// ran out of time ("the host name was not resolved", "the TCP connection was not
/// established", "the WebSocket handshake was not answered").
boost::asio::awaitable<std::variant<std::shared_ptr<TcpLink>, std::string>> connect(
    utility::DeviceAddress address, SetUpLimits limits = {});

}  // namespace websocket_handler
