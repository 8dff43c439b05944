#pragma once
// Joint command intake: takes joint command lists from ROS, checks their length, parses
// each joint's mode and extra parameters, limits position and velocity to the joint
// limits and writes the result joint by joint into the shared JointCommandSet. One
// second without a list (after the first one) sets every brake flag.
//
// With the trajectory action, the command cycle's arbiter gives the joints of a list
// that arrives while a trajectory drives the arm to the list (which ends the goal); a
// list the intake refuses writes nothing and leaves the goal alone. The silence brake is
// armed by lists that command a joint only: a goal disarms it until the next such list.
//
// Also the simulated joint state source: in simulation mode joint positions come from
// the standard /joint_states topic instead of the arm controller.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "runtime/runtime.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/control_mode.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/interface/arm_params/arm_config.hpp"
#include "src/interface/stats/node_stats.hpp"
#include "src/trajectory/command.hpp"

namespace ros_handler {

inline constexpr const char* kModule = "ros_handler";
inline constexpr std::chrono::milliseconds kCommandTimeout{1000};

// The first four numbers of a joint's joint_limit.
using JointLimit = arm_params::JointLimits;

// One entry per configured joint, in joint order.
std::vector<JointLimit> limits_table(const arm_params::ArmConfig& config);

// Position clamped into [min_pos, max_pos]; NaN passes. `limited` tells whether it moved.
struct Limited {
  double value;
  bool limited;
};
Limited limit_position(double p, const JointLimit& limit);
// Velocity above max_vel -> max_vel, else below min_vel -> min_vel; NaN passes.
Limited limit_velocity(double v, const JointLimit& limit);

// What the intake needs of the trajectory action: the shared record of the trajectory
// the cycle follows (whose generation tells whether a goal came since the last list).
struct TrajectoryHandover {
  std::shared_ptr<trajectory::TrajectoryCommand> trajectory;
};

// One element of a list, ready for JointCommandSet::apply.
struct JointCommand {
  arm::ControlMode mode;
  double position = 0.0;
  double velocity = 0.0;
  double effort = 0.0;
  std::optional<arm::JointCtlExtraParams> extra;
  int limited = 0;  // how many of position and velocity were limited
};

// Repeated ERROR lines of the intake, per joint and reason: the first of a burst is
// written as it is; while the same joint and reason come again within kErrorRepeatPeriod
// of the last line written, they are counted instead, and the next line written after
// that period carries the count (" [N more like this in the last M s]").
inline constexpr std::chrono::milliseconds kErrorRepeatPeriod{1000};

class ErrorThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the line of `joint` (counted from 0) and `reason` (its log site's line) is
  // written at `now`; when it is, `suffix` is what follows its text.
  bool let(int joint, int reason, Clock::time_point now, std::string& suffix);

 private:
  struct Entry {
    Clock::time_point written;
    std::uint64_t held = 0;
  };
  std::map<std::pair<int, int>, Entry> entries_;
};

// Checks element `i` (joint i+1) of a list and writes its messages on the node log:
// an unknown mode ("Invalid ControlMode value: ...") or a value that the mode turns into
// the device target and that is not finite (position for position mode, velocity for
// speed mode, effort for torque mode, all three for MIT) rejects the joint (nullopt);
// otherwise the extra parameters are parsed (`no-mit-params` for MIT without gains) and
// position and velocity are limited (`pos-limit`, `vel-limit`; NaN passes, an infinity
// is clamped).
// With `throttle`, its ERROR lines pass it (at `now`); without, each is written.
std::optional<JointCommand> check_joint(std::size_t i, const msg_conv::ArmJointParamRecord& element,
                                        const JointLimit& limit, ErrorThrottle* throttle = nullptr,
                                        std::chrono::steady_clock::time_point now = {});

// The intake's state: limits, the expected joint count, and whether a list has ever
// arrived. Writes into the JointCommandSet it is given.
//
// With the trajectory action (a TrajectoryHandover), the silence brake is armed by lists
// that command a joint only.
class JointCommandIntake {
 public:
  JointCommandIntake(std::vector<JointLimit> limits, std::size_t motor_cnt, arm::SharedCommandSet command_set,
                     std::optional<TrajectoryHandover> handover = std::nullopt)
      : limits_(std::move(limits)),
        motor_cnt_(motor_cnt),
        command_set_(std::move(command_set)),
        handover_(std::move(handover)) {
    if (handover_) armed_generation_ = handover_->trajectory->generation();
  }

  // Limits and joint count of the settled arm configuration.
  JointCommandIntake(const arm_params::ArmConfig& config, arm::SharedCommandSet command_set,
                     std::optional<TrajectoryHandover> handover = std::nullopt)
      : JointCommandIntake(limits_table(config), config.motor_cnt, std::move(command_set),
                           std::move(handover)) {}

  // One received list: `Connected` the first time, the length check, then every
  // joint checked and applied under its own short lock.
  rt::awaitable<void> on_list(const msg_conv::ArmJointParamList& list);
  // The wait for a list ran out: after the first list, every brake flag is set and
  // the timeout warning written; before it, nothing happens. Nothing happens either
  // while a trajectory goal has come since the last list.
  rt::awaitable<void> on_silence();

  // Lists taken, refused lists and joints, and limited values are counted into `stats`
  // from now on.
  void count_into(std::shared_ptr<stats::IntakeStats> stats) { stats_ = std::move(stats); }

 private:
  std::vector<JointLimit> limits_;
  std::size_t motor_cnt_;
  arm::SharedCommandSet command_set_;
  bool awaiting_first_command_ = true;
  std::shared_ptr<stats::IntakeStats> stats_ = std::make_shared<stats::IntakeStats>();
  std::optional<TrajectoryHandover> handover_;
  // The trajectory record's generation at the last list: a newer one means a goal came
  // since, which disarms the silence brake.
  std::uint64_t armed_generation_ = 0;
  ErrorThrottle errors_;
};

// Waits at most the given time for the next list; nullopt when none came.
using CommandSource =
    std::function<rt::awaitable<std::optional<msg_conv::ArmJointParamList>>(std::chrono::milliseconds)>;

// The intake loop over any list source, with the given silence limit.
rt::awaitable<void> run_intake(CommandSource next, JointCommandIntake intake,
                               std::chrono::milliseconds timeout = kCommandTimeout);

// The joint command intake task on the joints_cmd subscriber: checks every list against
// the settled configuration and writes it into `command_set`, counting into `stats`.
// Never returns.
rt::awaitable<void> joint_cmd_task(ros1::RosSubscriber<msg_conv::ArmJointParamList> subscriber,
                                   arm_params::ArmConfig config, arm::SharedCommandSet command_set,
                                   std::shared_ptr<stats::IntakeStats> stats,
                                   std::optional<TrajectoryHandover> handover = std::nullopt);

// Simulation mode: subscribes /joint_states and copies every message's positions into
// the position list of `arm_state`. A failed subscription is fatal. Never returns.
rt::awaitable<void> sim_joint_state_task(arm::SharedArmState arm_state);

}  // namespace ros_handler
