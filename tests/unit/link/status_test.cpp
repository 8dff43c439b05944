// The status connection's receiving side on an in-memory WebSocket pair: which status
// frames reach ArmState, and what the arm series check stores.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "link/ws_pair.hpp"
#include "tests/unit/log_sink.hpp"
#include "src/websocket_handler/status.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using console::Level;
using websocket_handler::ReceiveFailure;
using ws_pair::Server;
using ws_pair::TestLink;
using Entry = LogSink::Entry;

// Message texts without colour sequences, whatever the terminal.
const bool kNoColour = [] {
  // Both variables are set during static initialisation, before any test logs, so each expected
  // Entry below can hold the bare message text.
  setenv("NO_COLOR", "1", 1);
  unsetenv("CLICOLOR_FORCE");
  return true;
}();

constexpr double kPi = 3.141592653589793;
// Compared whole against the logged entry, so it has to match the logged message character for
// character.
const std::string kMotorCountText =
    "Motor receive not match, Please check the motor id and the motor driver package.";

// With 4096 pulses per rotation, the table below expects 2048 pulses to read as 0.0 and 3072 as
// kPi / 2: 1024 pulses past 2048 is a quarter of 4096, and a quarter of 2π.
proto::MotorStatus motor(std::int64_t pulses) {
  proto::MotorStatus m;
  m.position = pulses;
  m.pulse_per_rotation = 4096;
  return m;
}

// The record from earlier_state has two joints, so arm_frame(1) and arm_frame(3) are the
// motor-count mismatches and arm_frame(2) is the frame that gets applied.
proto::ApiUp arm_frame(std::size_t motors, std::optional<proto::ParkingStopDetail> stop = std::nullopt) {
  proto::ArmStatus status;
  status.api_control_initialized = true;
  status.calibrated = true;
  status.parking_stop_detail = std::move(stop);
  // Joint 1 at a quarter turn past the zero (half a revolution), every other joint at zero.
  for (std::size_t i = 0; i < motors; ++i) status.motor_status.push_back(motor(i == 0 ? 3072 : 2048));
  proto::ApiUp up;
  up.robot_type = 9;
  up.status = std::move(status);
  return up;
}

// A two-joint record as start-up sizes it, with a stop and positions of an earlier frame.
arm::ArmState earlier_state() {
  // The positions {0.5, -0.5} and the earlier stop act as markers: a case that leaves them
  // unchanged shows that its frame's motors and stop were not stored.
  arm::ArmState state;
  state.reset(2);
  state.position = {0.5, -0.5};
  state.parking_stop_detail = proto::ParkingStopDetail{"earlier stop", 1, false};
  return state;
}

// Sent as a binary frame, so the encoded bytes reach the client unchanged.
net::awaitable<void> send(Server& server, const proto::ApiUp& frame) {
  server.binary(true);
  co_await server.async_write(net::buffer(proto::encode(frame)), net::use_awaitable);
}

TEST(StatusReception, TableOfFramesIntoTheRecord) {
  proto::ApiUp no_status;
  no_status.robot_type = 9;
  proto::ApiUp base_status = no_status;
  proto::BaseStatus base;
  base.motor_status = {motor(4000), motor(4000)};
  base_status.status = base;

  struct Case {
    const char* name;
    proto::ApiUp frame;
    bool flags;  // api_control_initialized and calibrated
    std::optional<proto::ParkingStopDetail> stop;
    bool fresh;  // last_feedback set
    std::vector<double> position;
    std::vector<Entry> log;
    std::uint64_t stored;   // counted as a status frame
    std::uint64_t refused;  // counted as refused for its motor count
  };
  const proto::ParkingStopDetail earlier_stop{"earlier stop", 1, false};
  const proto::ParkingStopDetail lifted{"lifted", 5, true};
  const Entry motor_count{Level::Error, kMotorCountText, "websocket_handler", 77};
  // A refused frame still stores its flags and its stop but not its positions. For example,
  // arm_frame(3, lifted) leaves {0.5, -0.5} and no last_feedback, yet the stop becomes lifted;
  // arm_frame(1) clears the stop, because it carries none.
  const Case cases[] = {
      {"no status", no_status, false, earlier_stop, false, {0.5, -0.5}, {}, 0, 0},
      {"another device's status", base_status, false, earlier_stop, false, {0.5, -0.5}, {}, 0, 0},
      {"too few motors", arm_frame(1), true, std::nullopt, false, {0.5, -0.5}, {motor_count}, 0, 1},
      {"too many motors", arm_frame(3, lifted), true, lifted, false, {0.5, -0.5}, {motor_count}, 0, 1},
      {"one motor per joint", arm_frame(2, lifted), true, lifted, true, {kPi / 2, 0.0}, {}, 1, 0},
  };

  LogSink sink;
  ws_pair::run([&](TestLink& client, Server& server) -> net::awaitable<void> {
    for (const auto& c : cases) {
      // Each case gets a new record and new counts, so it starts from earlier_state and counts
      // from zero.
      rt::Shared<arm::ArmState> record(earlier_state());
      stats::LinkStats counts;
      co_await send(server, c.frame);
      const auto failure = co_await websocket_handler::receive_status(client, record, counts);
      EXPECT_FALSE(failure) << c.name;
      EXPECT_EQ(counts.read().status_frames, c.stored) << c.name;
      EXPECT_EQ(counts.read().wrong_motor_count, c.refused) << c.name;
      const arm::ArmState state = co_await record.copy();
      EXPECT_EQ(state.api_control_initialized, c.flags) << c.name;
      EXPECT_EQ(state.calibrated, c.flags) << c.name;
      EXPECT_EQ(state.parking_stop_detail, c.stop) << c.name;
      EXPECT_EQ(state.last_feedback.has_value(), c.fresh) << c.name;
      EXPECT_EQ(state.position.size(), c.position.size()) << c.name;
      for (std::size_t i = 0; i < c.position.size() && i < state.position.size(); ++i) {
        EXPECT_NEAR(state.position[i], c.position[i], 1e-12) << c.name << " joint " << i + 1;
      }
      // take() empties the sink, so each case is compared only with the entries its own frame
      // produced.
      EXPECT_EQ(sink.take(), c.log) << c.name;
    }

    // A connection that ends is reported, not applied.
    rt::Shared<arm::ArmState> record(earlier_state());
    stats::LinkStats counts;
    // The close is started but not awaited; receive_status on the client reads it and returns
    // Ended with no detail instead of a frame.
    server.async_close(boost::beast::websocket::close_code::normal, [](boost::system::error_code) {});
    const auto failure = co_await websocket_handler::receive_status(client, record, counts);
    EXPECT_EQ(failure, (ReceiveFailure{ReceiveFailure::Kind::Ended, {}}));
    const arm::ArmState state = co_await record.copy();
    EXPECT_EQ(state.position, (std::vector<double>{0.5, -0.5}));
  });
}

TEST(StatusReception, SeriesCheckWaitsForAStatusAndStoresTheReportedType) {
  LogSink sink;
  ws_pair::run([&](TestLink& client, Server& server) -> net::awaitable<void> {
    rt::Shared<arm::ArmState> record(earlier_state());
    proto::ApiUp no_status;
    no_status.robot_type = 4;
    // A frame that is no valid message is waited out, and counted.
    server.binary(true);
    // Expected to be logged at error level (log[0] below) and counted as undecodable, with the
    // check still waiting afterwards.
    co_await server.async_write(net::buffer(std::string(11, '\xff')), net::use_awaitable);
    co_await send(server, no_status);
    co_await send(server, arm_frame(2));
    stats::LinkStats counts;
    // Returns only after arm_frame(2), whose robot_type is 9: the 0xff frame and the type-4 frame
    // without a status are passed over.
    co_await websocket_handler::check_arm_series(client, record, 9, counts);
    const arm::ArmState state = co_await record.copy();
    EXPECT_EQ(state.robot_type, 9);
    EXPECT_EQ(counts.read().undecodable, 1u);
    // Frames read by the check are not counted as status frames, even the arm frame that ends it.
    EXPECT_EQ(counts.read().status_frames, 0u);
    // The frame of the check is not applied to the record.
    EXPECT_FALSE(state.last_feedback);
    EXPECT_FALSE(state.api_control_initialized);
  });
  const auto log = sink.take();
  // Exactly two entries: the error for the undecodable frame, then the match message; the frame
  // without a status adds nothing to the log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, Level::Error);
  EXPECT_EQ(log[0].line, 420);
  EXPECT_EQ(log[1], (Entry{Level::Info, "Arm series match!", "websocket_handler", 405}));
}

}  // namespace
