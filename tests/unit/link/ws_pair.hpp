#pragma once
// A client link and a server WebSocket stream over Beast's in-memory stream pair, joined
// by the opening handshake, for the tests of the device link's receiving side.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <exception>
#include <memory>

#include "src/websocket_handler/link.hpp"

namespace ws_pair {

using TestLink = websocket_handler::Link<boost::beast::test::stream>;
using Server = boost::beast::websocket::stream<boost::beast::test::stream>;

/// Runs `scenario(client, server)` after the opening handshake, on one thread, for at most
/// 30 s; a scenario that does not finish in that time fails the test.
template <class Scenario>
void run(Scenario scenario) {
  namespace net = boost::asio;
  net::io_context ioc;
  auto client = std::make_shared<TestLink>(ioc);
  Server server(ioc);
  client->ws.next_layer().connect(server.next_layer());
  auto body = [&]() -> net::awaitable<void> {
    server.async_accept([](boost::system::error_code ec) { ASSERT_FALSE(ec) << ec.message(); });
    co_await client->ws.async_handshake("arm", "/", net::use_awaitable);
    client->watch_control_frames();
    co_await scenario(*client, server);
  };
  bool done = false;
  net::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(done);
}

}  // namespace ws_pair
