// The status connection's heartbeat: a ping every second while the connection lives.
//
// Heavy (Beast): include only in the device link's sources and their tests.
#pragma once

#include "runtime/awaitable.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "src/websocket_handler/link.hpp"

namespace websocket_handler {

// Pings the connection every `period` (missed ticks follow at once); a failed ping ends
// only this task, with "Heartbeat failed: <why>" on standard error. A ping the controller
// does not take within `limit` is a failed ping too: it is left in flight and the
// connection stays open, guarded from then on by the silence limit of its capture loop.
boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<Link<boost::beast::tcp_stream>> link,
                                            std::chrono::milliseconds period = std::chrono::seconds(1),
                                            std::chrono::milliseconds limit = kSendLimit);

}  // namespace websocket_handler
