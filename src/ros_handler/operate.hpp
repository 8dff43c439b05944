#pragma once
// Operating the arm while the node runs: the services /qortopic_arm/calibrate and
// /qortopic_arm/set_brakes, the speed scaling topic, and the typed, latched status on
// /qortopic_arm/status.
//
// The decisions (what the status says, what drives the arm, whether a call is refused,
// whether a scaling factor is taken) are pure functions of copies of the shared records,
// checked without ROS; the tasks below take the copies and talk to ROS.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "runtime/runtime.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/interface/arm/operation.hpp"
#include "src/interface/stats/node_stats.hpp"
#include "src/trajectory/command.hpp"

namespace ros_handler {

class GoalBoard;
class GoalQueue;

inline constexpr const char* kStatusTopic = "/qortopic_arm/status";
inline constexpr const char* kSpeedScalingTopic = "/qortopic_arm/speed_scaling";
inline constexpr const char* kSpeedScalingInUseTopic = "/qortopic_arm/speed_scaling_in_use";
inline constexpr const char* kCalibrateService = "/qortopic_arm/calibrate";
inline constexpr const char* kSetBrakesService = "/qortopic_arm/set_brakes";
inline constexpr const char* kHoldService = "/qortopic_arm/hold";

// How long /qortopic_arm/calibrate waits for the controller to report the arm calibrated.
inline constexpr std::chrono::seconds kCalibrateTimeLimit{20};
// How long /qortopic_arm/hold waits for every joint to be at rest, holding.
inline constexpr std::chrono::seconds kHoldTimeLimit{5};
// How long /qortopic_arm/set_brakes waits for a brake message with the new flags.
inline constexpr std::chrono::seconds kBrakeMessageTimeLimit{2};
// The status is made this often and published when it changed, and at least every
// kStatusRepeat.
inline constexpr std::chrono::milliseconds kStatusPoll{50};
inline constexpr std::chrono::seconds kStatusRepeat{1};
// A controller whose last usable status is older than this is offline.
inline constexpr std::chrono::milliseconds kStatusMaxAge{1000};

// What drives the arm (the status's command_source, arm::source_name of it: never Stop,
// which the status shows as Hold).
using Driver = arm::DriveSource;
using arm::source_name;

// What drives the arm, from what the node knows: an engaged trajectory is a goal's while
// one runs and a hold otherwise; without one, joint command lists once one has been
// taken, else the initial pose once it has commanded the arm, else nothing.
Driver command_source(bool trajectory_engaged, bool goal_running, std::uint64_t lists_taken, bool commanded);

// Everything one status is made from.
struct StatusInputs {
  std::chrono::steady_clock::time_point now;
  bool simulate = false;
  std::vector<std::string> joint_names;  // configured, in joint order
  // Copy of ArmState; absent while none could be taken yet (the series prompt holds it).
  std::optional<arm::ArmState> state;
  arm::JointCommandSet commands;
  stats::LinkCounts link;
  Driver source = Driver::None;
  std::uint64_t active_goal_id = 0;  // 0: none runs
  double speed_scaling = 1.0;
  bool realtime = false;
  // The brake flags of the last brake message sent, when one has gone out.
  std::optional<std::uint64_t> brakes_sent;
};

// The status message's content. Per joint: the commanded mode (position_mode while a
// trajectory or a hold drives the arm), the brake flag last sent (else the commanded
// one), the motor error's name ("" for none) and the motor temperature (0 when not
// reported).
msg_conv::ArmStatusRecord make_arm_status(const StatusInputs& in);

// Whether the controller is up: both connections, and a usable status at most
// kStatusMaxAge old.
bool controller_connected(const StatusInputs& in);

// A speed scaling factor as it arrived: the factor to use, or nothing when it is not a
// number in [0, 1].
std::optional<double> accept_speed_scaling(double factor);

// Why /qortopic_arm/calibrate refuses now; empty when it goes ahead.
std::string calibrate_refusal(bool simulate, const std::optional<arm::ArmState>& state,
                              std::chrono::steady_clock::time_point now);
// Why /qortopic_arm/set_brakes refuses now; empty when it goes ahead.
// `positioned`: the node positions some joint (a trajectory, a ramp, a hold), whose
// position can become a command that carries the brake flags.
std::string set_brakes_refusal(bool simulate, const std::optional<arm::ArmState>& state,
                               const arm::JointCommandSet& commands, bool positioned,
                               std::chrono::steady_clock::time_point now);

// What drives the arm from what the command cycle's arbiter drives each joint with: a
// trajectory goal when it drives any joint, else the topic, else the initial pose,
// else a hold (a stop ramp or the hold after it), else nothing.
Driver arm_driver(std::span<const trajectory::CommandSource> joints);

// What the operation's tasks and services read and write, handed over by start-up.
struct OperationSources {
  bool simulate = false;
  std::vector<std::string> joint_names;
  arm::SharedArmState arm_state;
  arm::SharedCommandSet command_set;
  std::shared_ptr<trajectory::TrajectoryCommand> trajectory;
  std::shared_ptr<const stats::NodeStats> stats;
  std::shared_ptr<const GoalBoard> goal_board;
  arm::SharedOperation operation;
  // The trajectory action's queue, which takes the hold service's calls.
  std::shared_ptr<GoalQueue> goals;
  // A joint measured slower than this is at rest, rad/s (~trajectory/stopped_velocity_tolerance;
  // absent: the trajectory action's default).
  std::optional<double> stopped_velocity;
};

// What drives the arm now (for the diagnostics as for the status).
Driver current_source(const OperationSources& sources, const arm::JointCommandSet& commands);

// Advertises the status and the speed scaling topics and the two services, then
// publishes the status for ever. A failure to advertise one of them is written on the
// node log and leaves that one out.
rt::awaitable<void> operation_task(OperationSources sources);

}  // namespace ros_handler
