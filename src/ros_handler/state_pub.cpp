/*
 * Validates the joint state rate into a period and runs two endless publishing loops, one for
 * joint states and one for the JSON feedback text. Each loop waits on a catch-up periodic timer,
 * copies the shared records, builds its message from the copies and sends it. Any send error goes
 * to fatal. The feedback loop first puts the trajectory board's brake flags into its copy of the
 * command set, and a serialization exception only skips that tick.
 */
#include "src/ros_handler/state_pub.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "console/console.hpp"
#include "console/format.hpp"
#include "korv-panic/lib.hpp"
#include "runtime/timer.hpp"
#include "src/interface/arm/control_json.hpp"
#include "src/ros_handler/joint_cmd.hpp"

namespace ros_handler {
namespace {
// Node log site of a feedback document that cannot be written.
constexpr console::LogSite kLogSerialize{kModule, 229};
}  // namespace

std::variant<std::chrono::milliseconds, std::string> joint_state_period(std::int64_t ros_rate) {
  // Worked values: rate 250 gives 4.0 ms and rate 1000 gives 1.0 ms. Rate 1001 gives 0.999, which
  // fails the check below. Rate 0 divides to infinity and fails isfinite.
  const double p = 1.0 / static_cast<double>(ros_rate) * 1000.0;
  // Negative periods count as 0, an infinite one (rate 0) has no whole number of ms.
  if (!(p >= 1.0) || !std::isfinite(p)) {
    return "Invalid ros_rate " + std::to_string(ros_rate) +
           ": the joint state rate must be within 1..1000 Hz";
  }
  // Truncation means 300 Hz gives 3.333, so 3 ms, and the loop actually publishes at about 333 Hz.
  return std::chrono::milliseconds(static_cast<std::int64_t>(p));
}

msg_conv::JointStateRecord make_joint_state(const arm::ArmState& state, const std::vector<std::string>& names,
                                            std::chrono::system_clock::time_point stamp) {
  msg_conv::JointStateRecord record;
  record.seq = 0;
  record.stamp = stamp;
  record.frame_id = kFrameId;
  record.name = names;
  record.position = state.position;
  record.velocity = state.velocity;
  record.effort = state.effort;
  return record;
}

std::string feedback_text(const arm::ArmState& state, const arm::JointCommandSet& set,
                          std::chrono::steady_clock::time_point now) {
  return arm::to_json_text(arm::to_feedback(state, set, now));
}

rt::awaitable<void> joint_state_task(ros1::RosPublisher<msg_conv::JointStateRecord> publisher,
                                     std::vector<std::string> names, std::chrono::milliseconds period,
                                     arm::SharedArmState arm_state) {
  // With CatchUp, ticks missed while a send was slow fire back to back rather than being dropped.
  rt::PeriodicTimer timer(co_await boost::asio::this_coro::executor, period, rt::MissedTicks::CatchUp);
  for (;;) {
    co_await timer.tick();
    const arm::ArmState state = co_await arm_state->copy();
    // The stamp is read after the copy, so it marks when the message is built, not when the state
    // was measured.
    const auto record = make_joint_state(state, names, std::chrono::system_clock::now());
    if (auto error = publisher.send(record)) fatal(*error);
  }
}

rt::awaitable<void> feedback_task(ros1::RosPublisher<std::string> publisher, arm::SharedArmState arm_state,
                                  arm::SharedCommandSet command_set,
                                  std::shared_ptr<const trajectory::TrajectoryCommand> drive) {
  rt::PeriodicTimer timer(co_await boost::asio::this_coro::executor, kFeedbackPeriod,
                          rt::MissedTicks::CatchUp);
  for (;;) {
    co_await timer.tick();
    const arm::ArmState state = co_await arm_state->copy();
    arm::JointCommandSet set = co_await command_set->copy();
    // Only this tick's local copy is changed; the shared command set keeps its own brake flags.
    if (drive) drive->board().overlay_brakes(set.braking_state);
    std::string text;
    try {
      text = feedback_text(state, set, std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
      console::ros_log(console::Level::Error, std::string("Error serializing ControlJson: ") + e.what(),
                       kLogSerialize);
      // Nothing is sent this tick; the next tick builds a fresh document.
      continue;
    }
    if (auto error = publisher.send(text)) fatal(*error);
  }
}

}  // namespace ros_handler
