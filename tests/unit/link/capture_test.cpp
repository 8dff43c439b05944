// capture_data_frame on an in-memory WebSocket pair: the silence limit, the messages it
// skips, and the failures it reports.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "tests/unit/log_sink.hpp"
#include "link/ws_pair.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using net::awaitable;
using net::use_awaitable;
using websocket_handler::CaptureResult;
using websocket_handler::ReceiveFailure;
using ws_pair::run;
using ws_pair::Server;
using ws_pair::TestLink;

// Suspends only the calling coroutine, on a timer bound to its own executor, so the shared run
// loop keeps serving the other side.
awaitable<void> sleep(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// An ApiUp with the given robot_type and an empty status, the kind of frame capture_data_frame
// returns as a success.
std::vector<std::uint8_t> status_frame(std::int32_t robot_type) {
  proto::ApiUp up;
  up.robot_type = robot_type;
  up.status = proto::ArmStatus{};
  return proto::encode(up);
}

// When a frame arrived instead, it records a test failure and returns a default failure so the
// caller's comparisons still run.
ReceiveFailure failure_of(const CaptureResult& r) {
  if (auto* f = std::get_if<ReceiveFailure>(&r)) return *f;
  ADD_FAILURE() << "a frame arrived where a failure was expected";
  return {};
}

// Returns -1 after recording the failure's debug form when no frame arrived; no test expects -1.
std::int32_t robot_type_of(const CaptureResult& r) {
  if (auto* up = std::get_if<proto::ApiUp>(&r)) return up->robot_type;
  ADD_FAILURE() << "failure " << websocket_handler::debug_form(std::get<ReceiveFailure>(r));
  return -1;
}

// Every 200 ms gap is under the 500 ms limit, so the call can only return with the frame sent
// after 1.6 s. Returning before 1.5 s would mean a text message or a ping ended the wait.
TEST(CaptureDataFrame, EveryMessageOfAnyKindRestartsTheSilenceLimit) {
  LogSink logs;
  run([&](TestLink& client, Server& server) -> awaitable<void> {
    // 1.6 s of text messages and pings, 200 ms apart, against a 500 ms limit.
    auto talk = [&]() -> awaitable<void> {
      for (int i = 0; i < 8; ++i) {
        co_await sleep(200ms);
        if (i % 2) {
          co_await server.async_ping({}, use_awaitable);
        } else {
          server.text(true);
          co_await server.async_write(net::buffer(std::string("hello")), use_awaitable);
        }
      }
      server.binary(true);
      co_await server.async_write(net::buffer(status_frame(7)), use_awaitable);
    };
    // Spawned separately so the server talks while the client waits in capture_data_frame; an
    // exception in talk is rethrown from the completion handler.
    net::co_spawn(co_await net::this_coro::executor, talk(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    const auto start = std::chrono::steady_clock::now();
    const auto r = co_await websocket_handler::capture_data_frame(client, 500ms);
    EXPECT_EQ(robot_type_of(r), 7);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  });
  EXPECT_TRUE(logs.entries.empty());
}

TEST(CaptureDataFrame, SilenceIsReportedAndTheOutstandingReadStillDelivers) {
  LogSink logs;
  run([&](TestLink& client, Server& server) -> awaitable<void> {
    // Nothing is sent, so the 200 ms limit expires with Silent and an empty description. The
    // warning it logs is the only log entry in this test.
    auto r = co_await websocket_handler::capture_data_frame(client, 200ms);
    EXPECT_EQ(failure_of(r), (ReceiveFailure{ReceiveFailure::Kind::Silent, {}}));
    EXPECT_EQ(websocket_handler::debug_form(failure_of(r)), "Silent");
    // A frame sent after the silence is the next call's result.
    server.binary(true);
    co_await server.async_write(net::buffer(status_frame(3)), use_awaitable);
    // The frame written after the timeout is returned by this call, so the earlier silence loses
    // nothing.
    r = co_await websocket_handler::capture_data_frame(client, 2s);
    EXPECT_EQ(robot_type_of(r), 3);
  });
  ASSERT_EQ(logs.entries.size(), 1u);
  EXPECT_EQ(logs.entries[0].level, console::Level::Warn);
  EXPECT_EQ(logs.entries[0].text, "no-can-message-for-too-long");
}

TEST(CaptureDataFrame, UndecodablePayloadIsLoggedAndReported) {
  LogSink logs;
  run([&](TestLink& client, Server& server) -> awaitable<void> {
    server.binary(true);
    // Exactly one error is logged for this frame, with the doubled decode prefix checked at the
    // end.
    const std::uint8_t bad[] = {0x08};  // robot_type with its varint cut off
    co_await server.async_write(net::buffer(bad), use_awaitable);
    auto r = co_await websocket_handler::capture_data_frame(client, 2s);
    EXPECT_EQ(failure_of(r).kind, ReceiveFailure::Kind::Undecodable);
    // The connection goes on: an empty payload is an ApiUp without status.
    co_await server.async_write(net::buffer(std::string()), use_awaitable);
    // Zero bytes decode as a valid message, so robot_type reads as its default 0.
    r = co_await websocket_handler::capture_data_frame(client, 2s);
    EXPECT_EQ(robot_type_of(r), 0);
  });
  ASSERT_EQ(logs.error_texts().size(), 1u);
  EXPECT_EQ(logs.error_texts()[0].rfind(
                "Failed to decode Protobuf message: failed to decode Protobuf message: ", 0),
            0u);
}

TEST(CaptureDataFrame, ClosedStreamEndsAndStaysEndedWithoutWaiting) {
  run([&](TestLink& client, Server& server) -> awaitable<void> {
    server.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
    // After the server's close handshake the call reports Ended. Later calls return Ended at once
    // instead of waiting 2 s each, as the under-one-second check confirms.
    auto r = co_await websocket_handler::capture_data_frame(client, 2s);
    EXPECT_EQ(failure_of(r), (ReceiveFailure{ReceiveFailure::Kind::Ended, {}}));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      r = co_await websocket_handler::capture_data_frame(client, 2s);
      EXPECT_EQ(failure_of(r).kind, ReceiveFailure::Kind::Ended);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  });
}

TEST(CaptureDataFrame, MessageAboveTheSizeLimitIsATransportFailure) {
  run([&](TestLink& client, Server& server) -> awaitable<void> {
    server.binary(true);
    // The write is not awaited, so the shared_ptr captured by its handler keeps the oversized
    // buffer alive until the write finishes.
    auto big = std::make_shared<std::vector<std::uint8_t>>(websocket_handler::kMaxMessageSize + 1, 0);
    server.async_write(net::buffer(*big), [big](boost::system::error_code, std::size_t) {});
    auto r = co_await websocket_handler::capture_data_frame(client, 5s);
    const auto f = failure_of(r);
    // A message one byte over kMaxMessageSize fails the read as Transport, and its debug form
    // wraps the non-empty description.
    EXPECT_EQ(f.kind, ReceiveFailure::Kind::Transport);
    EXPECT_EQ(websocket_handler::debug_form(f), "Transport(" + f.description + ")");
    EXPECT_FALSE(f.description.empty());
    // After the transport failure the stream counts as ended, so the next call reports Ended.
    r = co_await websocket_handler::capture_data_frame(client, 5s);
    EXPECT_EQ(failure_of(r).kind, ReceiveFailure::Kind::Ended);
  });
}

}  // namespace
