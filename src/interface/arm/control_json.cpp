/*
 * Builds the json_feedback document from the arm state and the command set, then writes it out by
 * hand as compact JSON. to_feedback decides freshness once per call and takes the joint count from
 * the command set. It reads the state's per-joint lists only where they are long enough.
 * to_json_text writes the fields in a fixed order.
 */
#include "src/interface/arm/control_json.hpp"

#include "console/format.hpp"
#include "src/interface/arm/health.hpp"

namespace arm {

ControlJson to_feedback(const ArmState& state, const JointCommandSet& set,
                        std::chrono::steady_clock::time_point now) {
  // Fresh: an accepted status at most 1000 whole milliseconds old (the controller online).
  const bool fresh = arm_health(state, now).online;
  ControlJson doc;
  doc.joint_states.reserve(set.mode.size());
  // For joints missing from the shorter gain, brake, temperature or error lists, the values fall
  // back to 0, false, 0.0 or NoError.
  for (std::size_t i = 0; i < set.mode.size(); ++i) {
    JointFeedback j;
    if (fresh) {
      j.control_mode = set.mode[i];
      // Gains are filled in only for MIT mode, taken from the command set's float lists and
      // widened to double.
      if (j.control_mode.kind == ControlMode::Kind::Mit) {
        j.control_mode.mit_param = {i < set.mit_kp.size() ? static_cast<double>(set.mit_kp[i]) : 0.0,
                                    i < set.mit_kd.size() ? static_cast<double>(set.mit_kd[i]) : 0.0};
      }
    } else {
      j.control_mode = ControlMode::timeout();
    }
    j.break_state = i < set.braking_state.size() && set.braking_state[i];
    if (i < state.motor_temperature.size() && state.motor_temperature[i]) {
      j.motor_temperature = *state.motor_temperature[i];
    }
    if (i < state.motor_error.size() && state.motor_error[i]) j.error = *state.motor_error[i];
    doc.joint_states.push_back(j);
  }
  return doc;
}

std::string to_json_text(const ControlJson& doc) {
  std::string out = R"({"joint_states":[)";
  bool first = true;
  for (const auto& j : doc.joint_states) {
    // Commas go only between entries, so an empty list gives {"joint_states":[]}.
    if (!first) out += ',';
    first = false;
    out += R"({"control_mode":)";
    out += to_json_text(j.control_mode);
    out += R"(,"break_state":)";
    out += j.break_state ? "true" : "false";
    out += R"(,"motor_temperature":)";
    out += console::fmt_json_float(j.motor_temperature);
    out += R"(,"error":")";
    // Error names are plain identifiers, so they go between the quotes without escaping.
    out += motor_error_name(j.error);
    out += "\"}";
  }
  out += "]}";
  return out;
}

}  // namespace arm
