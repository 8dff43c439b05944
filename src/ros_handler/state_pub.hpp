#pragma once
// Publication of the arm's state: joint states at the configured rate and the JSON
// feedback document every 500 ms. Both tasks only read the shared records, each
// copied under its lock; building and sending happen on the copies.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "runtime/runtime.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/trajectory/command.hpp"

namespace ros_handler {

inline constexpr std::chrono::milliseconds kFeedbackPeriod{500};
inline constexpr const char* kFrameId = "base_link";

// Joint state period for a rate in Hz: 1.0 / rate * 1000.0 truncated to whole
// milliseconds. A rate that gives no usable period (0 ms, or none at all: rate <= 0
// or above 1000) yields the error text instead: "Invalid ros_rate <rate>: the joint
// state rate must be within 1..1000 Hz". The one check of ros_rate, made at start-up.
std::variant<std::chrono::milliseconds, std::string> joint_state_period(std::int64_t ros_rate);

// The published joint state: sequence 0 (the publisher numbers the messages), the
// given wall-clock stamp, frame "base_link", the names, and the state's position,
// velocity and effort lists as they stand.
msg_conv::JointStateRecord make_joint_state(const arm::ArmState& state, const std::vector<std::string>& names,
                                            std::chrono::system_clock::time_point stamp);

// The feedback document's text for copies of both records at monotonic time `now`.
std::string feedback_text(const arm::ArmState& state, const arm::JointCommandSet& set,
                          std::chrono::steady_clock::time_point now);

// Publishes a joint state of `arm_state` every `period` (fixed rate, missed ticks caught
// up). A failed send is fatal. Never returns.
rt::awaitable<void> joint_state_task(ros1::RosPublisher<msg_conv::JointStateRecord> publisher,
                                     std::vector<std::string> names, std::chrono::milliseconds period,
                                     arm::SharedArmState arm_state);

// Publishes the feedback document of `arm_state` and `command_set` every 500 ms (missed
// ticks caught up), with the brake flags the command cycle sends (`drive`, when given).
// A failed send is fatal; a document that cannot be serialised is logged and skipped.
// Never returns.
rt::awaitable<void> feedback_task(ros1::RosPublisher<std::string> publisher, arm::SharedArmState arm_state,
                                  arm::SharedCommandSet command_set,
                                  std::shared_ptr<const trajectory::TrajectoryCommand> drive = nullptr);

}  // namespace ros_handler
