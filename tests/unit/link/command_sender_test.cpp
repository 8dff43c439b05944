// The command connection's sending side over real loopback TCP, with a controller that
// stops reading for a while: the cycle never waits, the kernel never holds more than
// about two cycles' messages unsent, the newest command goes out first when the peer
// reads again, brake messages and clear-stop requests are not lost, a connection that
// makes no progress for the stall limit fails with a text naming the link, and a failed
// write fails with the send failure's text; and the bound on what the connection holds
// unacknowledged, which follows the round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "proto/codec.hpp"
#include "src/websocket_handler/command_sender.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;
using websocket_handler::CommandSender;
using websocket_handler::CycleMessages;
using websocket_handler::TcpLink;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kJoints = 6;

// What the controller received, in order: 'C' clear-stop, 'B' brake message (its first
// flag), 'T' target message (its first position), 'I' initialisation request.
struct Received {
  char kind;
  std::int64_t value;
  bool operator==(const Received&) const = default;
};

// The controller's side over loopback, with a small receive buffer so that the
// connection backs up within a few kilobytes once it stops reading.
struct Controller {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  websocket::stream<tcp::socket> server{ioc};
  std::shared_ptr<TcpLink> link = std::make_shared<TcpLink>(ioc.get_executor());
  bool reading = false;
  bool closed = false;
  std::vector<Received> received;

  Controller() {
    acceptor.open(tcp::v4());
    acceptor.set_option(net::socket_base::receive_buffer_size(4096));
    acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
  }

  net::awaitable<void> serve() {
    co_await acceptor.async_accept(server.next_layer(), net::use_awaitable);
    co_await server.async_accept(net::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      while (!reading && !closed) co_await sleep(5ms);
      if (closed) co_return;
      boost::system::error_code ec;
      buffer.clear();
      co_await server.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      const auto data = buffer.cdata();
      auto decoded = proto::decode_api_down(
          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
      const auto& command = std::get<proto::ArmCommand>(std::get<proto::ApiDown>(decoded).command);
      switch (command.which) {
        case proto::ArmCommand::Case::ClearStop: received.push_back({'C', 0}); break;
        case proto::ArmCommand::Case::InitRequest: received.push_back({'I', 0}); break;
        case proto::ArmCommand::Case::MotorTargets:
          if (command.targets.front().which == proto::SingleMotorTarget::Case::Brake) {
            received.push_back({'B', command.targets.front().brake});
          } else {
            received.push_back({'T', command.targets.front().position});
          }
          break;
        default: received.push_back({'?', 0});
      }
    }
  }

  net::awaitable<void> connect() {
    auto& socket = beast::get_lowest_layer(link->ws);
    co_await socket.async_connect(acceptor.local_endpoint(), net::use_awaitable);
    co_await link->ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
  }

  static net::awaitable<void> sleep(std::chrono::milliseconds d) {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(net::use_awaitable);
  }

  int fd() { return beast::get_lowest_layer(link->ws).socket().native_handle(); }

  void end() {
    closed = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(link->ws).socket().close(ec);
    server.next_layer().close(ec);
  }

  template <class Client>
  void run(Client client) {
    net::co_spawn(ioc, serve(), net::detached);
    net::co_spawn(ioc, std::move(client), net::detached);
    ioc.run_for(60s);
  }
};

// One cycle's messages: optionally a clear-stop request and a brake message, then a
// target message whose first position is `k`.
void fill(CycleMessages& out, std::int64_t k, bool clear_stop = false, std::optional<bool> brake = {}) {
  out.clear();
  if (clear_stop) out.add_clear_stop();
  if (brake) out.add_brake().assign(kJoints, proto::SingleMotorTarget::make_brake(*brake));
  out.add_targets().assign(kJoints, proto::SingleMotorTarget::make_position(k));
}

TEST(CommandSender, CycleNeverWaitsAndTheNewestCommandGoesOutFirstWhenThePeerReadsAgain) {
  Controller c;
  std::int64_t offered = 0;
  int held_cycles = 0;
  std::int64_t first_held = -1;  // the first cycle held once the controller stopped reading
  std::int64_t resumed = -1;     // the first cycle after it read again
  std::uint32_t most_unsent = 0;
  Clock::duration longest_offer{};
  std::optional<std::string> failure;
  std::vector<std::uint32_t> reading_bounds;  // the in-flight bound while the controller read
  auto client = [&]() -> net::awaitable<void> {
    co_await c.connect();
    auto sender = std::make_shared<CommandSender>(c.link);
    EXPECT_EQ(sender->limit_socket(), std::nullopt);
    CycleMessages out;
    c.reading = true;
    // 2 s of cycles: the controller reads for 0.2 s, stops for 1.5 s, reads again.
    const auto start = Clock::now();
    for (int k = 1; k <= 1000; ++k) {
      const auto elapsed = Clock::now() - start;
      c.reading = elapsed < 200ms || elapsed >= 1700ms;
      if (elapsed >= 1700ms && resumed < 0) resumed = k;
      fill(out, k);
      const auto before = Clock::now();
      const auto offer = sender->offer(out, before);
      longest_offer = std::max(longest_offer, Clock::now() - before);
      offered = k;
      if (elapsed >= 50ms && elapsed < 200ms) reading_bounds.push_back(sender->in_flight_limit());
      if (offer == CommandSender::Offer::Held) {
        ++held_cycles;
        if (first_held < 0 && elapsed >= 200ms) first_held = k;
      }
      if (const auto q = websocket_handler::read_send_queue(c.fd()))
        most_unsent = std::max(most_unsent, q->unsent);
      co_await Controller::sleep(2ms);
    }
    co_await Controller::sleep(300ms);
    failure = sender->failure();
    c.end();
  };
  c.run(client());

  ASSERT_FALSE(c.received.empty());
  EXPECT_EQ(failure, std::nullopt);
  // The stall held cycles back; the cycle went on all the same (all 1000 were offered).
  EXPECT_EQ(offered, 1000);
  EXPECT_GT(held_cycles, 100);
  ASSERT_GT(first_held, 0);
  // The kernel never held much more than the limit unsent (a cycle's messages on top).
  EXPECT_LE(most_unsent, 256u + 200u);
  // Offering never waits on the network (generous: a loaded machine).
  EXPECT_LT(longest_offer, 100ms);
  // Loopback acknowledges within about a cycle: the bound stays near two cycles' messages
  // (the median; generous: a loaded machine delays acknowledgements; far below the
  // ceiling of a long round trip).
  ASSERT_FALSE(reading_bounds.empty());
  std::nth_element(reading_bounds.begin(), reading_bounds.begin() + reading_bounds.size() / 2,
                   reading_bounds.end());
  CycleMessages one;
  fill(one, 100);  // as the cycles of that time
  const std::uint32_t frame = websocket_handler::client_frame_bytes(proto::encode(one[0]).size());
  EXPECT_GE(reading_bounds[reading_bounds.size() / 2], 2 * frame);
  EXPECT_LE(reading_bounds[reading_bounds.size() / 2], 6 * frame);
  std::printf("in-flight bound while the controller read (median): %u bytes, %u per target message\n",
              reading_bounds[reading_bounds.size() / 2], frame);
  // Targets arrive in order, never twice, and the last one offered arrives last.
  for (std::size_t i = 1; i < c.received.size(); ++i) EXPECT_LT(c.received[i - 1].value, c.received[i].value);
  EXPECT_EQ(c.received.back(), (Received{'T', 1000}));
  // Of the commands offered while the connection was backed up, those that arrived are
  // the ones the controller's kernel took whenever it made a little room (the newest at
  // each such moment); the others were replaced, not queued.
  ASSERT_GT(resumed, first_held);
  std::int64_t older = 0;
  for (const auto& r : c.received) older += (r.value >= first_held && r.value < resumed) ? 1 : 0;
  EXPECT_LT(older, (resumed - first_held) / 2);
}

// The in-flight bound against the round trip, for a cycle of one 6-joint target message
// (40 bytes as a frame) and for a cycle of three messages: two cycles on a link that
// acknowledges within a cycle, one more per cycle of round trip, at most the ceiling, and
// never less than two cycles whatever the ceiling.
TEST(InFlightBound, FollowsTheRoundTripFromTwoCyclesUpToTheCeiling) {
  using us = std::chrono::microseconds;
  const websocket_handler::SenderLimits limits;  // 2 ms cycle, 2 cycles, 1152 bytes
  websocket_handler::SenderLimits small_ceiling;
  small_ceiling.max_outstanding_bytes = 100;
  struct Case {
    us rtt;
    std::uint32_t cycle_bytes;
    const websocket_handler::SenderLimits& limits;
    std::uint32_t allowed;
  };
  const Case cases[] = {
      {us(0), 40, limits, 80},          // no sample yet: the floor
      {us(50), 40, limits, 80},         // veth, loopback
      {us(1999), 40, limits, 80},       // acknowledged within the cycle
      {us(3999), 40, limits, 80},       // the previous cycle is still on its way
      {us(4000), 40, limits, 120},      // two cycles of round trip: three in flight
      {us(7000), 40, limits, 160},      // delayed acknowledgements
      {us(20000), 40, limits, 440},     // 20 ms: 10 cycles and the one handed over
      {us(55999), 40, limits, 1120},    // 28 cycles: just under the ceiling
      {us(56000), 40, limits, 1152},    // 29 cycles: clamped
      {us(200000), 40, limits, 1152},   // 100 ms each way: the ceiling
      {us(3000000), 40, limits, 1152},  // a retry's round trip: the ceiling
      {us(50), 150, limits, 300},       // clear-stop, brake and target messages
      {us(4500), 150, limits, 450},     //
      {us(200000), 150, limits, 1152},  //
      {us(200000), 700, limits, 1400},  // a cycle larger than half the ceiling: two cycles
      {us(200000), 40, small_ceiling, 100},
      {us(50), 60, small_ceiling, 120},  // the floor wins over a small ceiling
  };
  for (const auto& c : cases) {
    EXPECT_EQ(websocket_handler::in_flight_bound(c.rtt, c.cycle_bytes, c.limits), c.allowed)
        << "rtt " << c.rtt.count() << " us, cycle " << c.cycle_bytes << " bytes";
  }
  // A 6-joint target message as the cycle frames it: the 40 bytes the table counts with.
  CycleMessages out;
  fill(out, 2048);
  EXPECT_EQ(websocket_handler::client_frame_bytes(proto::encode(out[0]).size()), 40u);
  EXPECT_EQ(websocket_handler::client_frame_bytes(125), 131u);
  EXPECT_EQ(websocket_handler::client_frame_bytes(126), 134u);
  EXPECT_EQ(websocket_handler::client_frame_bytes(70000), 70014u);
}

TEST(CommandSender, ClearStopAndNewestBrakeFlagsAreNeverLostWhileHeld) {
  Controller c;
  std::int64_t newest_held = -1;
  auto client = [&]() -> net::awaitable<void> {
    co_await c.connect();
    auto sender = std::make_shared<CommandSender>(c.link);
    (void)sender->limit_socket();
    CycleMessages out;
    // Back the connection up: the controller does not read. Backed up once cycles are
    // held for 50 ms on end (a single held cycle is only an acknowledgement under way).
    int k = 1;
    for (int held = 0; held < 50 && k < 100000; ++k) {
      held = sender->offer((fill(out, k), out), Clock::now()) == CommandSender::Offer::Held ? held + 1 : 0;
      co_await Controller::sleep(1ms);
    }
    // Held: a cycle with a clear-stop request and brakes engaged, then one releasing the
    // brakes, then plain target cycles. None of them can go out now.
    fill(out, ++k, true, true);
    EXPECT_EQ(sender->offer(out, Clock::now()), CommandSender::Offer::Held);
    fill(out, ++k, false, false);
    EXPECT_EQ(sender->offer(out, Clock::now()), CommandSender::Offer::Held);
    for (int i = 0; i < 10; ++i) {
      fill(out, ++k);
      sender->offer(out, Clock::now());
      co_await Controller::sleep(2ms);
    }
    newest_held = k;
    c.reading = true;
    // Cycles go on until the newest held command has gone out, then a few more.
    for (int i = 0; i < 300; ++i) {
      fill(out, ++k);
      sender->offer(out, Clock::now());
      co_await Controller::sleep(2ms);
    }
    co_await Controller::sleep(200ms);
    c.end();
  };
  c.run(client());
  // Somewhere after the backlog: the clear-stop request, the newest brake flags
  // (released), and then a target no older than the newest held one, in that order.
  const auto& r = c.received;
  const auto clear = std::find(r.begin(), r.end(), Received{'C', 0});
  ASSERT_NE(clear, r.end());
  ASSERT_LT(clear + 2, r.end());
  EXPECT_EQ(clear[1], (Received{'B', false}));
  EXPECT_EQ(clear[2].kind, 'T');
  EXPECT_GE(clear[2].value, newest_held);
  EXPECT_EQ(std::count(r.begin(), r.end(), Received{'C', 0}), 1);
}

TEST(CommandSender, FailsWithTheLinkNamedWhenNothingIsAcknowledgedForTheStallLimit) {
  Controller c;
  std::optional<std::string> failure;
  Clock::duration failed_after{};
  auto client = [&]() -> net::awaitable<void> {
    co_await c.connect();
    websocket_handler::SenderLimits limits;
    limits.stall = 300ms;
    auto sender = std::make_shared<CommandSender>(c.link, limits);
    (void)sender->limit_socket();
    CycleMessages out;
    // The controller never reads: the connection backs up and then nothing moves. From
    // the start of the last run of held cycles on, nothing was taken (a cycle handed over
    // ends a run: the connection still moved).
    Clock::time_point backed_up{};
    for (int k = 1; k < 5000 && !sender->failure(); ++k) {
      fill(out, k);
      const bool held = sender->offer(out, Clock::now()) == CommandSender::Offer::Held;
      if (!held) {
        backed_up = Clock::time_point{};
      } else if (backed_up == Clock::time_point{}) {
        backed_up = Clock::now();
      }
      co_await Controller::sleep(2ms);
    }
    failure = sender->failure();
    failed_after = Clock::now() - backed_up;
    c.end();
  };
  c.run(client());
  EXPECT_EQ(failure, websocket_handler::link_stall_text(300ms));
  EXPECT_EQ(
      failure,
      "the network link to the arm controller stalled: the command connection delivered nothing for 300 ms");
  // Within a small multiple of the limit: the limit, less the few cycles the connection
  // may still have taken after its last acknowledgement, and at most three times the
  // limit plus 100 ms for a loaded machine (a detector that checks rarely, or counts from
  // the wrong moment, ends far later).
  EXPECT_GE(failed_after, 300ms - 50ms);
  EXPECT_LT(failed_after, 3 * 300ms + 100ms);
}

TEST(CommandSender, WriteOnAConnectionThePeerEndedFailsWithTheSendFailureText) {
  Controller c;
  std::optional<std::string> failure;
  auto client = [&]() -> net::awaitable<void> {
    co_await c.connect();
    auto sender = std::make_shared<CommandSender>(c.link);
    c.reading = true;
    co_await Controller::sleep(50ms);
    boost::system::error_code ec;
    c.server.next_layer().close(ec);
    CycleMessages out;
    for (int k = 1; k < 2000 && !sender->failure(); ++k) {
      fill(out, k);
      sender->offer(out, Clock::now());
      co_await Controller::sleep(2ms);
    }
    failure = sender->failure();
    c.end();
  };
  c.run(client());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("Failed to send command to the arm controller: ", 0), 0u) << *failure;
}

}  // namespace
