// The arm's health verdict, the one place that says whether the controller is online,
// whether its feedback is late, and whether the arm is stopped or reports a motor error.
#include <gtest/gtest.h>

#include "src/interface/arm/health.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(ArmHealth, FeedbackAgeDecidesOnlineAndLateAtTheirLimits) {
  struct Row {
    std::optional<std::chrono::microseconds> age;  // none: no status yet
    bool online, late;
  };
  const Row rows[] = {
      {std::nullopt, false, true}, {0us, true, false},    {50'999us, true, false}, {51ms, true, true},
      {1000'999us, true, true},    {1001ms, false, true}, {10s, false, true},
  };
  for (const auto& r : rows) {
    arm::ArmState s;
    s.reset(2);
    if (r.age) s.last_feedback = t0 - *r.age;
    const auto h = arm::arm_health(s, t0);
    const long long age = r.age ? r.age->count() : -1;
    EXPECT_EQ(h.has_feedback, r.age.has_value()) << age;
    EXPECT_EQ(h.online, r.online) << age;
    EXPECT_EQ(h.feedback_late, r.late) << age;
    EXPECT_EQ(h.can_move(), r.online) << age;
  }
}

TEST(ArmHealth, StopsAndMotorErrorsForbidMotion) {
  arm::ArmState s;
  s.reset(3);
  s.last_feedback = t0;
  EXPECT_TRUE(arm::arm_health(s, t0).can_move());

  s.motor_error[2] = arm::MotorError::OverVoltage;
  s.motor_error[1] = arm::MotorError::OverCurrent;
  auto h = arm::arm_health(s, t0);
  EXPECT_FALSE(h.can_move());
  ASSERT_TRUE(h.motor_error_joint);
  EXPECT_EQ(*h.motor_error_joint, 1u);  // the first joint that reports one
  EXPECT_EQ(h.motor_error, arm::MotorError::OverCurrent);

  s.motor_error.assign(3, std::nullopt);
  s.parking_stop_detail = proto::ParkingStopDetail{};
  s.parking_stop_detail->category = 3;
  h = arm::arm_health(s, t0);
  EXPECT_FALSE(h.can_move());
  ASSERT_NE(h.stop, nullptr);
  EXPECT_EQ(h.stop->category, 3);
}

}  // namespace
