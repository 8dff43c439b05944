// The decisions of one 2 ms command cycle, apart from the connection: liveness and fault
// reports, and which downstream messages go out, in order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/motion/arbiter.hpp"
#include "src/websocket_handler/receive.hpp"

namespace websocket_handler {

/// The downstream messages of one cycle, in the order they are sent. The five messages a
/// cycle can send are built once and kept from cycle to cycle; a cycle only picks which
/// go out and refills the two target lists in place, so that once the lists have their
/// length a cycle allocates nothing.
class CycleMessages {
 public:
  /// At most: clear-stop request, brake message, target message.
  static constexpr std::size_t kMaxPerCycle = 3;

  CycleMessages();
  CycleMessages(const CycleMessages&) = delete;
  CycleMessages& operator=(const CycleMessages&) = delete;

  void clear() { count_ = 0; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const proto::ApiDown& operator[](std::size_t i) const { return *sent_[i]; }
  const proto::ApiDown* const* begin() const { return sent_.data(); }
  const proto::ApiDown* const* end() const { return sent_.data() + count_; }

  void add_init_request() { add(init_request_); }
  void add_clear_stop() { add(clear_stop_); }
  void add_calibrate() { add(calibrate_); }
  /// Adds the brake message and returns its target list, to be filled.
  std::vector<proto::SingleMotorTarget>& add_brake() { return add_targets(brake_); }
  /// Adds the target message and returns its target list, to be filled.
  std::vector<proto::SingleMotorTarget>& add_targets() { return add_targets(targets_); }

 private:
  void add(const proto::ApiDown& msg) { sent_[count_++] = &msg; }
  std::vector<proto::SingleMotorTarget>& add_targets(proto::ApiDown& msg);

  std::array<const proto::ApiDown*, kMaxPerCycle> sent_{};
  std::size_t count_ = 0;
  proto::ApiDown init_request_;
  proto::ApiDown clear_stop_;
  proto::ApiDown calibrate_;
  proto::ApiDown brake_;
  proto::ApiDown targets_;
};

/// The state command_task carries from one cycle to the next, and the rules applied to
/// each cycle's copies of ArmState and JointCommandSet.
///
/// A cycle is `begin` (feedback present, device-offline check, emergency-stop report and
/// clear-stop request, motor error reports, initialisation and calibration requests) and,
/// when `begin` returns true, `finish` with a copy of JointCommandSet and what the arbiter
/// (motion/arbiter.hpp) decided from it (initialisation request while nothing drives the
/// arm, else the brake message when due and the targets).
/// Messages are appended to `out` in the order they must be sent.
///
/// @par Thread Safety
/// One owner (command_task); works on copies, takes no lock.
class CommandCycle {
 public:
  using Clock = std::chrono::steady_clock;

  CommandCycle(bool auto_celebrate, Clock::time_point start)
      : auto_celebrate_(auto_celebrate), last_report_time_(start), last_brake_time_(start) {}

  /// While `requested` (the calibrate service's request), the cycle asks the controller
  /// to calibrate the arm as with auto_celebrate. Set before `begin`.
  void set_calibration_requested(bool requested) { calibration_requested_ = requested; }

  /// Steps up to the choice that needs the joint commands. Returns true when the cycle
  /// goes on with a copy of JointCommandSet (`finish`), false when it is complete.
  bool begin(const arm::ArmState& arm, Clock::time_point now, CycleMessages& out);

  /// The rest of a cycle for which `begin` returned true, as the arbiter decided it
  /// (`drive`, one entry per joint; `idle`: nothing drives the arm): the initialisation
  /// request while idle; else the brake message (the arbiter's brake flags) when due,
  /// or at once when `brakes_now` (a joint went over to a position the node computes),
  /// then the targets: a joint the arbiter positions gets its position as a position
  /// target, every other joint its joint command's target.
  void finish(const arm::ArmState& arm, const arm::JointCommandSet& commands,
              std::span<const motion::JointDrive> drive, bool idle, bool brakes_now, Clock::time_point now,
              CycleMessages& out);

 private:
  bool auto_celebrate_;
  Clock::time_point last_report_time_;  // shared by the device-offline and emergency-stop reports
  Clock::time_point last_brake_time_;   // paces the brake message
  bool calibration_requested_ = false;  // the calibrate service asks for a calibration
};

/// Whole milliseconds from `since` to `now`, rounded down.
long long whole_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now);

/// The emergency-stop report text of a stop detail.
std::string emergency_stop_text(const proto::ParkingStopDetail& stop);
/// The motor error report text of joint `motor_id` (counted from 1).
std::string motor_error_text(std::size_t motor_id, arm::MotorError error);

}  // namespace websocket_handler
