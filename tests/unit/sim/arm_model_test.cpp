#include <gtest/gtest.h>

#include <cmath>

#include "sim/arm_model.hpp"

namespace {

using namespace std::chrono_literals;
using sim::ArmModel;
using sim::Clock;

const proto::ArmStatus& arm_of(const proto::ApiUp& up) { return std::get<proto::ArmStatus>(up.status); }

proto::ApiDown targets(std::vector<proto::SingleMotorTarget> t) { return proto::make_motor_targets(std::move(t)); }

struct SimArm : ::testing::Test {
  sim::SimOptions o;
  Clock::time_point t0 = Clock::now();
  SimArm() {
    o.motors = 2;
    o.pulse_per_rotation = 4096;
    o.max_speed = 1.0;
  }
};

TEST_F(SimArm, PositionTargetIsApproachedAtTheSpeedBound) {
  o.init = {sim::FlagPolicy::Mode::FromStart, 0};
  ArmModel arm(o);
  arm.start_clock(t0);
  arm.apply(targets({proto::SingleMotorTarget::make_position(2048 + 1024), {}}), t0);
  arm.status(t0 + 500ms);
  EXPECT_NEAR(arm.angle(0), 0.5, 1e-9);  // 1 rad/s for 0.5 s
  EXPECT_EQ(arm.angle(1), 0.0);
  const auto up = arm.status(t0 + 3s);
  EXPECT_EQ(arm_of(up).motor_status[0].position, 3072);
  EXPECT_EQ(arm_of(up).motor_status[0].current_target, proto::SingleMotorTarget::make_position(3072));
}

TEST_F(SimArm, BrakeAndMissingApiControlHoldTheJoints) {
  ArmModel arm(o);
  arm.start_clock(t0);
  arm.apply(targets({proto::SingleMotorTarget::make_speed(0.5), proto::SingleMotorTarget::make_speed(0.5)}), t0);
  arm.status(t0 + 1s);
  EXPECT_EQ(arm.angle(0), 0.0);  // not initialised yet
  arm.apply(proto::make_init_request(), t0 + 1s);
  arm.apply(targets({proto::SingleMotorTarget::make_brake(true), proto::SingleMotorTarget::make_brake(false)}),
            t0 + 1s);
  arm.status(t0 + 2s);
  EXPECT_EQ(arm.angle(0), 0.0);
  EXPECT_NEAR(arm.angle(1), 0.5, 1e-9);
}

TEST_F(SimArm, RequestsSetTheFlagsAfterTheirDelay) {
  o.calibration = {sim::FlagPolicy::Mode::OnRequest, 0.5};
  o.init = {sim::FlagPolicy::Mode::Never, 0};
  ArmModel arm(o);
  arm.start_clock(t0);
  arm.apply(proto::make_init_request(), t0);
  arm.apply(proto::make_calibrate(), t0 + 1s);
  EXPECT_FALSE(arm.initialized(t0 + 10s));
  EXPECT_FALSE(arm.calibrated(t0 + 1400ms));
  EXPECT_TRUE(arm.calibrated(t0 + 1500ms));
}

TEST_F(SimArm, ClearRequestEndsOnlyAClearableStop) {
  o.estop = sim::Window{1.0, std::nullopt};
  for (bool clearable : {true, false}) {
    o.estop_clearable = clearable;
    ArmModel arm(o);
    arm.start_clock(t0);
    arm.apply(proto::make_clear_stop(), t0);  // before the stop: nothing to clear
    EXPECT_FALSE(arm_of(arm.status(t0 + 500ms)).parking_stop_detail);
    EXPECT_EQ(arm_of(arm.status(t0 + 1s)).parking_stop_detail,
              (proto::ParkingStopDetail{"simulated emergency stop", 5, clearable}));
    arm.apply(proto::make_clear_stop(), t0 + 2s);
    EXPECT_EQ(arm.stopped(t0 + 3s), !clearable);
  }
}

TEST_F(SimArm, ScriptedMotorErrorsAndCountsFollowTheArmClock) {
  o.motor_errors = {{2, 1, {1.0, 1.0}}};
  o.motor_counts = {{3, {0.0, 1.0}}};
  ArmModel arm(o);
  EXPECT_EQ(arm_of(arm.status(t0)).motor_status.size(), 2u);  // clock not started yet
  arm.start_clock(t0);
  EXPECT_EQ(arm_of(arm.status(t0)).motor_status.size(), 3u);
  const auto during = arm_of(arm.status(t0 + 1500ms));
  ASSERT_EQ(during.motor_status.size(), 2u);
  EXPECT_EQ(during.motor_status[1].error, std::vector<std::int32_t>{1});
  EXPECT_TRUE(arm_of(arm.status(t0 + 2s)).motor_status[1].error.empty());
}

}  // namespace
