// The receiving side of the status connection, generic over its stream like the link
// itself: the arm series check and the copying of status frames into ArmState.
//
// Heavy (Beast): include only in the device link's sources and their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "console/console.hpp"
#include "console/output.hpp"
#include "korv-panic/lib.hpp"
#include "src/func/utility/utility.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/stats/node_stats.hpp"
#include "src/websocket_handler/link.hpp"

namespace websocket_handler {

/// Node log sites of the status side.
inline constexpr console::LogSite kLogMotorCountMismatch{kModule, 77};
inline constexpr console::LogSite kLogSeriesMismatch{kModule, 394};
inline constexpr console::LogSite kLogSeriesMatch{kModule, 405};

/// Copies one arm status into ArmState: the controller flags and the stop detail always;
/// the motor list, with `last_feedback` = `now`, only when it has motor_cnt entries.
/// Returns false when it has not (the joints then keep their old values): the caller
/// reports it, once the state is unlocked (report_motor_count_mismatch).
bool apply_arm_status(arm::ArmState& state, proto::ArmStatus status,
                      std::chrono::steady_clock::time_point now);

/// The ERROR entry `Motor-receive-not-match` for a status with `reported` motors.
void report_motor_count_mismatch(std::size_t reported);

/// Ends the node with the text of a failure of the status connection.
[[noreturn]] void capture_failed(const ReceiveFailure& failure);

/// Receives the next frame on the status connection and copies its arm status, if it has
/// one, into ArmState, counting it in `counts` as stored or refused for its motor count.
/// Returns why no frame came.
template <class NextLayer>
boost::asio::awaitable<std::optional<ReceiveFailure>> receive_status(Link<NextLayer>& link,
                                                                     rt::Shared<arm::ArmState>& arm_state,
                                                                     stats::LinkStats& counts) {
  auto result = co_await capture_data_frame(link);
  if (auto* failure = std::get_if<ReceiveFailure>(&result)) co_return *failure;
  auto* status = std::get_if<proto::ArmStatus>(&std::get<proto::ApiUp>(result).status);
  if (!status) co_return std::nullopt;
  const std::size_t reported = status->motor_status.size();
  auto state = co_await arm_state.lock();
  const bool applied = apply_arm_status(*state, std::move(*status), std::chrono::steady_clock::now());
  state.release();
  // Counted and reported with the state unlocked: the command cycle never waits on the
  // console.
  if (applied) {
    counts.count_status_frame();
  } else {
    counts.count_wrong_motor_count(reported);
    report_motor_count_mismatch(reported);
  }
  co_return std::nullopt;
}

/// Waits for the first frame with a status and compares its robot_type with the configured
/// series code; a mismatch is put to the operator while ArmState stays locked. Silence and
/// undecodable frames are waited out (the latter counted in `counts`); a connection that
/// has ended ends the node.
template <class NextLayer>
boost::asio::awaitable<void> check_arm_series(Link<NextLayer>& link, rt::Shared<arm::ArmState>& arm_state,
                                              std::int32_t series_code, stats::LinkStats& counts) {
  proto::ApiUp frame;
  for (;;) {
    auto result = co_await capture_data_frame(link);
    if (auto* failure = std::get_if<ReceiveFailure>(&result)) {
      if (failure->kind == ReceiveFailure::Kind::Undecodable) counts.count_undecodable();
      // The connection is never reopened: once it has ended the frame can never come.
      if (link.finished) capture_failed(*failure);
      continue;
    }
    frame = std::get<proto::ApiUp>(std::move(result));
    if (!std::holds_alternative<std::monostate>(frame.status)) break;
  }

  auto state = co_await arm_state.lock();
  state->robot_type = frame.robot_type;
  if (frame.robot_type != series_code) {
    // The one console write with the state locked: the operator answers the prompt with
    // the state locked, so it is written, after everything queued before it, before the
    // answer is read.
    const std::string text = console::translate(
        "arm-series-not-match",
        {{"expected", std::to_string(series_code)}, {"actual", std::to_string(frame.robot_type)}});
    console::ros_log_now(console::Level::Error, console::colorize(text, "yellow"), kLogSeriesMismatch);
    counts.set_status_stage(stats::StatusStage::SeriesPrompt);
    co_await utility::confirm_continue();
  }
  state.release();
  if (frame.robot_type == series_code) {
    console::ros_log(console::Level::Info, console::colorize(console::translate("arm-series-match"), "green"),
                     kLogSeriesMatch);
  }
}

}  // namespace websocket_handler
