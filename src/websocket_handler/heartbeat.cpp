/*
 * Runs the status connection's heartbeat: a periodic timer paces pings through send_ping, and the
 * first failed ping is reported and ends the loop.
 */
#include "src/websocket_handler/heartbeat.hpp"

#include "runtime/awaitable.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>

#include "console/console.hpp"
#include "runtime/timer.hpp"

namespace websocket_handler {

boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<Link<boost::beast::tcp_stream>> link,
                                            std::chrono::milliseconds period,
                                            std::chrono::milliseconds limit) {
  rt::PeriodicTimer timer(co_await boost::asio::this_coro::executor, period, rt::MissedTicks::CatchUp);
  for (;;) {
    co_await timer.tick();
    const auto failure = co_await send_ping(*link, limit);
    if (failure) {
      console::eprint_line("Heartbeat failed: " + *failure);
      // Only this task ends; the link stays open, and its capture loop's silence limit guards it
      // from here.
      co_return;
    }
  }
}

}  // namespace websocket_handler
