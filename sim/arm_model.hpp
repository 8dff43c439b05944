// The simulated arm: joints that follow their targets, the controller's flags and the
// scripted arm faults. No I/O: the server feeds it commands and asks it for status.
//
// Position and speed targets move a joint kinematically (at most --max-speed). A torque
// target drives the joint as a rotating mass with viscous friction, J dv/dt = torque - b v;
// the torque only changes when a command arrives, and every command first advances the
// arm to its arrival time, so each stretch is solved exactly for a constant torque.
//
// @par Thread Safety
// None: the simulator drives one ArmModel from one thread.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "proto/messages.hpp"
#include "sim/options.hpp"

namespace sim {

using Clock = std::chrono::steady_clock;

class ArmModel {
 public:
  explicit ArmModel(const SimOptions& options);

  // Starts the clock of the arm's scripted events (init/calibrate after, arm faults).
  // Only the first call counts.
  void start_clock(Clock::time_point now);

  // Moves the joints on to `now`. Time never runs backwards: an earlier `now` is ignored.
  void advance(Clock::time_point now);

  // Applies one command received from a client (after advancing to `now`).
  void apply(const proto::ApiDown& command, Clock::time_point now);

  // The status the controller reports at `now` (after advancing to it).
  proto::ApiUp status(Clock::time_point now);

  // Joint angle, rad (for tests and reports).
  double angle(int joint_index) const;
  bool initialized(Clock::time_point now) const;
  bool calibrated(Clock::time_point now) const;
  bool stopped(Clock::time_point now) const;
  // Whether --hold-joint keeps the joint still at `now`.
  bool held(int joint_index, Clock::time_point now) const;

 private:
  struct Joint {
    double pulses = 0;  // encoder position, fractional pulses
    double speed = 0;   // rad/s, last step; the state of the torque-driven motion
    double torque = 0;
    bool brake = false;
    std::optional<proto::SingleMotorTarget> target;
  };

  // Moves a torque-driven joint on by `dt` seconds.
  void drive(Joint& j, double torque, double dt) const;

  // Seconds since the arm's clock started; negative infinity before that.
  double elapsed(Clock::time_point now) const;
  bool flag(const FlagPolicy& policy, const std::optional<Clock::time_point>& requested,
            Clock::time_point now) const;

  const SimOptions& o_;
  std::vector<Joint> joints_;
  std::optional<Clock::time_point> clock_start_;
  std::optional<Clock::time_point> last_advance_;
  std::optional<Clock::time_point> init_requested_;
  std::optional<Clock::time_point> calibrate_requested_;
  bool estop_cleared_ = false;
};

}  // namespace sim
