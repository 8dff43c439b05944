#pragma once
// The feedback document published on json_feedback.
#include <chrono>
#include <string>
#include <vector>

#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/control_mode.hpp"
#include "src/interface/arm/joint_command_set.hpp"

namespace arm {

struct JointFeedback {
  ControlMode control_mode;     // commanded mode, or timeout without fresh feedback
  bool break_state = false;     // brake flag the node commands
  float motor_temperature = 0;  // last reported, 0.0 when none
  MotorError error = MotorError::NoError;
  bool operator==(const JointFeedback&) const = default;
};

struct ControlJson {
  std::vector<JointFeedback> joint_states;
  bool operator==(const ControlJson&) const = default;
};

// One JointFeedback per entry of set.mode: the commanded mode (MIT with the joint's
// current gains) while the controller is online (arm_health, health.hpp), else timeout;
// the brake flag; the motor temperature (0.0 when none); the error (NoError when none).
ControlJson to_feedback(const ArmState& state, const JointCommandSet& set,
                        std::chrono::steady_clock::time_point now);

// Compact JSON text: {"joint_states":[{"control_mode":...,"break_state":...,
// "motor_temperature":...,"error":"..."}]}; motor_temperature in 32-bit shortest form,
// mit_param in 64-bit shortest form, integral values with ".0", non-finite as null.
std::string to_json_text(const ControlJson& doc);

}  // namespace arm
