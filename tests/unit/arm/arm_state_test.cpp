/*
 * Exercises the status side of the arm interface: turning controller reports into ArmState, and
 * turning ArmState plus the stored commands into the feedback JSON. ArmState::reset sizes the
 * per-joint lists. ArmState::update copies one proto::MotorStatus per joint, converts pulses to
 * radians and maps error codes through arm::motor_error_from_code. arm::to_feedback combines
 * ArmState with a JointCommandSet and a current time, replacing every mode with timeout when
 * feedback is absent or too old. arm::to_json_text renders the result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <string>

#include "tests/unit/log_sink.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/control_json.hpp"
#include "src/interface/arm/joint_command_set.hpp"

using namespace std::chrono_literals;
using arm::ArmState;
using arm::ControlMode;
using arm::MotorError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kPi = 3.141592653589793;

// Builds a minimal MotorStatus from a pulse position, pulses per rotation and an error code list;
// every other field keeps its default.
proto::MotorStatus motor(std::int64_t pulses, std::uint32_t ppr, std::vector<std::int32_t> error = {}) {
  proto::MotorStatus m;
  m.position = pulses;
  m.pulse_per_rotation = ppr;
  m.error = std::move(error);
  return m;
}

}  // namespace

TEST(MotorError, NamesAndCodes) {
  // Each listed code maps to an enum value whose integer equals the code. The loop below checks
  // that nearby and out-of-range codes such as -1, 7, 254 and 256 are rejected.
  const std::pair<int, const char*> table[] = {
      {0, "CommunicationError"},   {1, "OverCurrent"},           {2, "OverVoltage"},  {3, "UnderVoltage"},
      {4, "MotorOverTemperature"}, {5, "DriverOverTemperature"}, {6, "GeneralError"}, {255, "NoError"},
  };
  for (auto [code, name] : table) {
    auto e = arm::motor_error_from_code(code);
    ASSERT_TRUE(e.has_value()) << code;
    EXPECT_EQ(arm::motor_error_name(*e), name);
    EXPECT_EQ(static_cast<int>(*e), code);
  }
  for (int code : {-1, 7, 254, 256, 1000}) EXPECT_FALSE(arm::motor_error_from_code(code).has_value()) << code;
}

TEST(ArmState, ResetSizesEveryListAndForgetsTheDevice) {
  ArmState s;
  s.robot_type = 3;
  s.last_feedback = Clock::now();
  // reset sizes each per-joint list to the motor count, filled with zeros or empty optionals, and
  // clears robot_type and last_feedback so nothing from an earlier device remains.
  s.reset(3);
  EXPECT_EQ(s.motor_cnt, 3);
  EXPECT_FALSE(s.robot_type.has_value());
  EXPECT_FALSE(s.last_feedback.has_value());
  EXPECT_EQ(s.position, std::vector<double>(3, 0.0));
  EXPECT_EQ(s.velocity, std::vector<double>(3, 0.0));
  EXPECT_EQ(s.effort, std::vector<double>(3, 0.0));
  EXPECT_EQ(s.pulse_per_rotation, std::vector<std::uint32_t>(3, 0));
  EXPECT_EQ(s.current_target.size(), 3u);
  EXPECT_EQ(s.motor_error, std::vector<std::optional<MotorError>>(3));
  EXPECT_EQ(s.motor_temperature, std::vector<std::optional<float>>(3));
  EXPECT_EQ(s.driver_temperature, std::vector<std::optional<float>>(3));
  EXPECT_EQ(s.voltage, std::vector<std::optional<float>>(3));
}

TEST(ArmState, AngleFromPulses) {
  struct Case {
    std::int64_t pulses;
    std::uint32_t ppr;
    double angle;
  };
  // The angle is (pulses / ppr - 0.5) * 2pi, the inverse of the command side's pulse mapping. 2048
  // of 4096 gives 0, 3072 gives pi/2, and -4096 is -1.5 turns, which is -3pi.
  const Case cases[] = {
      {2048, 4096, 0.0},
      {4096, 4096, kPi},
      {0, 4096, -kPi},
      {3072, 4096, 1.5707963267948966},
      {5000, 10000, 0.0},
      {-4096, 4096, -9.42477796076938},   // -3 pi
      {6591, 10000, 0.9996547823722721},  // 0.1591 of a turn: 0.3182 pi
  };
  for (const auto& c : cases) {
    ArmState s;
    s.reset(1);
    s.update({motor(c.pulses, c.ppr)});
    EXPECT_EQ(s.position[0], c.angle) << c.pulses << "/" << c.ppr;
    EXPECT_EQ(s.pulse_per_rotation[0], c.ppr);
  }
  // ppr 0: stored as is, not finite.
  ArmState s;
  s.reset(3);
  // With a zero divisor, 0 pulses gives NaN, and positive or negative pulses give an infinity of
  // the same sign.
  s.update({motor(0, 0), motor(5, 0), motor(-5, 0)});
  EXPECT_TRUE(std::isnan(s.position[0]));
  EXPECT_EQ(s.position[1], std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.position[2], -std::numeric_limits<double>::infinity());
}

TEST(ArmState, UpdateCopiesTheMotorFields) {
  ArmState s;
  s.reset(2);
  // Joint 0 reports error codes 4 then 1 and fills every optional field; joint 1 reports only a
  // position.
  auto m0 = motor(2048, 4096, {4, 1});
  m0.speed = 1.5;
  m0.torque = -0.25;
  m0.current_target = proto::SingleMotorTarget::make_position(100);
  m0.motor_temperature = 36.7f;
  m0.driver_temperature = 40.0f;
  m0.voltage = 24.5f;
  s.update({m0, motor(0, 4096)});
  EXPECT_EQ(s.velocity[0], 1.5);
  EXPECT_EQ(s.effort[0], -0.25);
  EXPECT_EQ(s.motor_error[0], MotorError::MotorOverTemperature);  // first code only
  EXPECT_EQ(s.current_target[0], proto::SingleMotorTarget::make_position(100));
  EXPECT_EQ(s.motor_temperature[0], 36.7f);
  EXPECT_EQ(s.driver_temperature[0], 40.0f);
  EXPECT_EQ(s.voltage[0], 24.5f);
  EXPECT_FALSE(s.motor_error[1].has_value());
  EXPECT_FALSE(s.current_target[1].has_value());
  // The next report replaces everything, absent fields included.
  s.update({motor(2048, 4096), motor(0, 4096, {6})});
  EXPECT_FALSE(s.motor_error[0].has_value());
  EXPECT_FALSE(s.current_target[0].has_value());
  EXPECT_FALSE(s.motor_temperature[0].has_value());
  EXPECT_EQ(s.motor_error[1], MotorError::GeneralError);
}

TEST(ArmState, UnknownErrorCodeIsStoredAsAbsentAndLoggedOncePerAppearance) {
  LogSink log;
  ArmState s;
  s.reset(2);
  // An unknown first code is stored as absent. It is logged only when that joint's previous report
  // did not carry the same first code, so 9 is logged again after the known code 2 in between.
  const std::vector<std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>> reports = {
      {{9}, {}},       // joint 1 reports 9: logged
      {{9}, {}},       // still 9: quiet
      {{9, 1}, {77}},  // joint 2 reports 77: logged
      {{2}, {77}},     // joint 1 back to a known code
      {{9}, {255}},    // 9 again: logged again; 255 is "no error"
      {{-3}, {}},      // another unknown code: logged
  };
  for (const auto& [e0, e1] : reports) {
    s.update({motor(0, 4096, e0), motor(0, 4096, e1)});
    // Only report 4 gives joint 1 a known code, 2, which maps to OverVoltage. On joint 2, code 255
    // (NoError) is stored as absent too.
    if (e0.front() == 2) {
      EXPECT_EQ(s.motor_error[0], MotorError::OverVoltage);
    } else {
      EXPECT_FALSE(s.motor_error[0].has_value());
    }
    EXPECT_FALSE(s.motor_error[1].has_value());
  }
  EXPECT_EQ(log.error_texts(),
            (std::vector<std::string>{"Invalid MotorError value: 9", "Invalid MotorError value: 77",
                                      "Invalid MotorError value: 9", "Invalid MotorError value: -3"}));
}

// ---------------------------------------------------------------- feedback document

TEST(ControlJson, TimeoutRule) {
  ArmState s;
  s.reset(2);
  arm::JointCommandSet set;
  set.init_joints(2);
  // Joint 0 is commanded into speed_mode and joint 1 is left in lock_mode; the timeout rule
  // replaces both modes together.
  set.apply(0, ControlMode::speed(), 0, 0, 0, std::nullopt);
  const auto t0 = Clock::now();
  struct Case {
    std::optional<Clock::duration> age;  // absent: no status accepted yet
    bool timeout;
  };
  // A missing status forces timeout. Ages up to 1000 ms plus 999 us keep the commanded modes, and
  // 1001 ms and beyond force timeout. A negative age, where now is earlier than the last status,
  // does not force timeout.
  const Case cases[] = {
      {std::nullopt, true}, {0ms, false}, {1000ms, false}, {1000ms + 999us, false},
      {1001ms, true},       {5s, true},   {-5ms, false},
  };
  for (const auto& c : cases) {
    // last_feedback stays at t0 and now is shifted by the age, so each case's age is exact.
    s.last_feedback = c.age ? std::optional(t0) : std::nullopt;
    const auto doc = arm::to_feedback(s, set, t0 + c.age.value_or(0ms));
    ASSERT_EQ(doc.joint_states.size(), 2u);
    EXPECT_EQ(doc.joint_states[0].control_mode, c.timeout ? ControlMode::timeout() : ControlMode::speed());
    EXPECT_EQ(doc.joint_states[1].control_mode, c.timeout ? ControlMode::timeout() : ControlMode::lock());
  }
}

TEST(ControlJson, TextByteForByte) {
  struct Case {
    const char* name;
    // setup adjusts the freshly reset state and commands before rendering. The JSON key for the
    // brake is spelled break_state.
    std::function<void(ArmState&, arm::JointCommandSet&)> setup;
    const char* json;
  };
  const Case cases[] = {
      {"fresh feedback, no commands: lock_mode everywhere", [](ArmState&, arm::JointCommandSet&) {},
       R"({"joint_states":[)"
       R"({"control_mode":"lock_mode","break_state":false,"motor_temperature":0.0,"error":"NoError"},)"
       R"({"control_mode":"lock_mode","break_state":false,"motor_temperature":0.0,"error":"NoError"},)"
       R"({"control_mode":"lock_mode","break_state":false,"motor_temperature":0.0,"error":"NoError"}]})"},
      {"mit gains, brake, temperature, errors",
       [](ArmState& s, arm::JointCommandSet& set) {
         set.apply(0, ControlMode::mit(), 0, 0, 0, arm::JointCtlExtraParams{std::nullopt, 20.0, 0.5});
         // A brake flag with no gains on a position command: the brake is stored and the mode
         // stays plain.
         set.apply(1, ControlMode::position(), 0.1, 0, 0,
                   arm::JointCtlExtraParams{true, std::nullopt, std::nullopt});
         set.apply(2, ControlMode::mit(), 0, 0, 0, arm::JointCtlExtraParams{false, 0.1, 2.0});
         // Temperatures print in their shortest float form (36.7f as 36.7), whereas the 0.1 gain
         // prints as its widened double.
         s.motor_temperature[0] = 31.5f;
         s.motor_temperature[1] = 36.7f;
         s.motor_temperature[2] = 40.0f;
         s.motor_error[0] = MotorError::MotorOverTemperature;
         s.motor_error[2] = MotorError::CommunicationError;
       },
       R"({"joint_states":[)"
       R"({"control_mode":{"mit_mode":{"mit_param":[20.0,0.5]}},"break_state":false,"motor_temperature":31.5,"error":"MotorOverTemperature"},)"
       R"({"control_mode":"position_mode","break_state":true,"motor_temperature":36.7,"error":"NoError"},)"
       R"({"control_mode":{"mit_mode":{"mit_param":[0.10000000149011612,2.0]}},"break_state":false,"motor_temperature":40.0,"error":"CommunicationError"}]})"},
      {"no status yet: timeout whatever was commanded",
       [](ArmState& s, arm::JointCommandSet& set) {
         // Clearing last_feedback turns every commanded mode into timeout, but joint 1's brake
         // from its extra params still shows.
         s.last_feedback.reset();
         set.apply(0, ControlMode::torque(), 0, 0, 0, std::nullopt);
         set.apply(1, ControlMode::mit(), 0, 0, 0, arm::JointCtlExtraParams{true, 1.0, 1.0});
         // -0.0 keeps its sign in the text and a NaN temperature prints as null. An absent
         // temperature prints as 0.0 and an absent error as NoError.
         s.motor_temperature[1] = -0.0f;
         s.motor_temperature[2] = std::numeric_limits<float>::quiet_NaN();
       },
       R"({"joint_states":[)"
       R"({"control_mode":"timeout","break_state":false,"motor_temperature":0.0,"error":"NoError"},)"
       R"({"control_mode":"timeout","break_state":true,"motor_temperature":-0.0,"error":"NoError"},)"
       R"({"control_mode":"timeout","break_state":false,"motor_temperature":null,"error":"NoError"}]})"},
      {"speed, torque, timeout modes",
       [](ArmState&, arm::JointCommandSet& set) {
         set.apply(0, ControlMode::speed(), 0, 0, 0, std::nullopt);
         set.apply(1, ControlMode::torque(), 0, 0, 0, std::nullopt);
         set.apply(2, ControlMode::timeout(), 0, 0, 0, std::nullopt);
       },
       R"({"joint_states":[)"
       R"({"control_mode":"speed_mode","break_state":false,"motor_temperature":0.0,"error":"NoError"},)"
       R"({"control_mode":"torque_mode","break_state":false,"motor_temperature":0.0,"error":"NoError"},)"
       R"({"control_mode":"timeout","break_state":false,"motor_temperature":0.0,"error":"NoError"}]})"},
  };
  for (const auto& c : cases) {
    ArmState s;
    s.reset(3);
    arm::JointCommandSet set;
    set.init_joints(3);
    const auto now = Clock::now();
    // Feedback 10 ms old keeps the commanded modes, unless a case clears it.
    s.last_feedback = now - 10ms;
    c.setup(s, set);
    EXPECT_EQ(arm::to_json_text(arm::to_feedback(s, set, now)), c.json) << c.name;
  }
  // An empty document still has the joint_states key, holding an empty array.
  EXPECT_EQ(arm::to_json_text(arm::ControlJson{}), R"({"joint_states":[]})");
}
