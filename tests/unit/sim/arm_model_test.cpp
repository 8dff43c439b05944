#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "sim/arm_model.hpp"

namespace {

using namespace std::chrono_literals;
using sim::ArmModel;
using sim::Clock;
using Target = proto::SingleMotorTarget;

constexpr double kPi = 3.141592653589793;

const proto::ArmStatus& arm_of(const proto::ApiUp& up) { return std::get<proto::ArmStatus>(up.status); }

proto::ApiDown targets(std::vector<proto::SingleMotorTarget> t) {
  return proto::make_motor_targets(std::move(t));
}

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
  arm.apply(targets({proto::SingleMotorTarget::make_speed(0.5), proto::SingleMotorTarget::make_speed(0.5)}),
            t0);
  arm.status(t0 + 1s);
  EXPECT_EQ(arm.angle(0), 0.0);  // not initialised yet
  arm.apply(proto::make_init_request(), t0 + 1s);
  arm.apply(
      targets({proto::SingleMotorTarget::make_brake(true), proto::SingleMotorTarget::make_brake(false)}),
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

// Seconds as a clock duration.
Clock::duration secs(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A torque-driven joint from rest: the speed rises towards torque/b with time constant J/b
// and stays within --max-speed; the angle is the integral (checked at the end).
TEST_F(SimArm, TorqueTargetAcceleratesThenSettles) {
  struct Case {
    const char* name;
    double torque, inertia, friction, max_speed;
    std::vector<std::pair<double, double>> speeds;  // (time s, speed rad/s)
    double end, angle;                              // angle at `end`
    double tolerance;
  };
  const std::vector<Case> cases = {
      // 0.5 * (1 - e^-1) after one time constant (20 ms); 0.5 * (2 - 0.02) rad after 2 s.
      {"settles at torque/b",
       0.5,
       0.02,
       1.0,
       2.0,
       {{0.02, 0.316060}, {0.1, 0.496631}, {2.0, 0.5}},
       2.0,
       0.99,
       1e-6},
      {"negative torque", -0.5, 0.02, 1.0, 2.0, {{0.02, -0.316060}, {2.0, -0.5}}, 2.0, -0.99, 1e-6},
      {"heavier joint rises slower",
       0.5,
       0.2,
       1.0,
       2.0,
       {{0.2, 0.316060}, {2.0, 0.499977}},
       2.0,
       0.900005,
       1e-6},
      // torque/b = 5 is beyond the bound: 2 rad/s from t = -0.02 ln 0.6 = 10.2 ms on.
      {"speed bound", 5.0, 0.02, 1.0, 2.0, {{0.005, 1.105996}, {0.5, 2.0}, {1.0, 2.0}}, 1.0, 1.990649, 1e-3},
      // No friction: 5 rad/s^2 until the bound at 0.4 s (0.4 rad), then 2 rad/s.
      {"no friction", 0.1, 0.02, 0.0, 2.0, {{0.2, 1.0}, {0.4, 2.0}, {1.0, 2.0}}, 1.0, 1.6, 1e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o.init = {sim::FlagPolicy::Mode::FromStart, 0};
    o.inertia = c.inertia;
    o.friction = c.friction;
    o.max_speed = c.max_speed;
    ArmModel arm(o);
    arm.start_clock(t0);
    arm.apply(targets({Target::make_torque(c.torque), {}}), t0);
    std::size_t next = 0;
    double last = 0;
    // Status at 200 Hz, as the server asks for it.
    for (int k = 1; k * 0.005 <= c.end + 1e-9; ++k) {
      const double t = k * 0.005;
      const auto m = arm_of(arm.status(t0 + secs(t))).motor_status;
      EXPECT_LE(std::abs(m[0].speed), c.max_speed + 1e-12);
      EXPECT_GE(std::abs(arm.angle(0)), std::abs(last));  // never turns back
      last = arm.angle(0);
      EXPECT_EQ(m[0].torque, c.torque);
      EXPECT_EQ(m[0].current_target, Target::make_torque(c.torque));
      EXPECT_EQ(m[1].speed, 0.0);
      if (next < c.speeds.size() && std::abs(t - c.speeds[next].first) < 1e-9) {
        EXPECT_NEAR(m[0].speed, c.speeds[next].second, c.tolerance) << "at " << t << " s";
        ++next;
      }
    }
    EXPECT_EQ(next, c.speeds.size());
    EXPECT_NEAR(arm.angle(0), c.angle, c.tolerance);
    EXPECT_EQ(arm.angle(1), 0.0);
  }
}

// The node's MIT law closed over the simulator: every 2 ms it sends
// t_ff + kp (p_des - p) + kd v_des, p being the angle of the latest status (200 Hz,
// whole pulses). With the default inertia and friction the joint reaches and follows
// the desired position.
TEST_F(SimArm, MitLawConvergesToTheDesiredPosition) {
  struct Case {
    const char* name;
    double kp, kd;
    std::function<double(double)> p_des, v_des;
    double settle;     // s; from then on within `tolerance` of p_des
    double tolerance;  // rad
    double overshoot;  // rad beyond the final p_des at most
  };
  const auto sine = [](double t) { return 0.3 * std::sin(2 * kPi / 4 * t); };
  const auto sine_v = [](double t) { return 0.3 * 2 * kPi / 4 * std::cos(2 * kPi / 4 * t); };
  const std::vector<Case> cases = {
      // The example commander's gains.
      {"step", 20, 0.5, [](double) { return 0.5; }, [](double) { return 0.0; }, 0.5, 2 * 2 * kPi / 4096,
       0.05},
      {"stiffer step", 60, 0.5, [](double) { return -0.5; }, [](double) { return 0.0; }, 0.5,
       2 * 2 * kPi / 4096, 0.2},
      {"sine, velocity fed forward", 20, 0.5, sine, sine_v, 0.5, 0.03, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions defaults;
    o.init = {sim::FlagPolicy::Mode::FromStart, 0};
    o.max_speed = defaults.max_speed;
    ArmModel arm(o);
    arm.start_clock(t0);
    double measured = 0;
    double worst = 0;
    double peak = 0;
    for (int ms = 0; ms <= 3000; ++ms) {
      const double t = ms / 1000.0;
      if (ms % 5 == 0) {
        const auto m = arm_of(arm.status(t0 + secs(t))).motor_status[0];
        measured = (static_cast<double>(m.position) - 2048) / 4096 * 2 * kPi;
      }
      if (ms % 2 == 0) {
        const double torque = 0.0 + ((c.p_des(t) - measured) * c.kp + c.v_des(t) * c.kd);
        arm.apply(targets({Target::make_torque(torque), {}}), t0 + secs(t));
      }
      if (t >= c.settle) worst = std::max(worst, std::abs(arm.angle(0) - c.p_des(t)));
      peak = std::max(peak, std::abs(arm.angle(0)));
    }
    EXPECT_LE(worst, c.tolerance);
    EXPECT_LE(peak - std::abs(c.p_des(3.0)), c.overshoot);
  }
}

// A joint with a torque target stands still, at speed 0, while something holds it; its
// target and torque are still reported. Once let go it starts from rest.
TEST_F(SimArm, HeldJointsStayWhateverTheTorque) {
  struct Case {
    const char* name;
    std::function<void(sim::SimOptions&)> setup;
    bool brake;
  };
  const std::vector<Case> cases = {
      {"brake engaged", [](sim::SimOptions&) {}, true},
      {"--hold-joint",
       [](sim::SimOptions& o) {
         o.holds = {{1, {}}};
       },
       false},
      {"not initialised",
       [](sim::SimOptions& o) {
         o.init = {sim::FlagPolicy::Mode::Never, 0};
       },
       false},
      {"emergency stop",
       [](sim::SimOptions& o) {
         o.estop = sim::Window{0, std::nullopt};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimOptions opts = o;
    opts.init = {sim::FlagPolicy::Mode::FromStart, 0};
    opts.start_pose = {0.25, 0.0};
    c.setup(opts);
    ArmModel arm(opts);
    arm.start_clock(t0);
    if (c.brake) arm.apply(targets({Target::make_brake(true), Target::make_brake(false)}), t0);
    arm.apply(targets({Target::make_torque(0.8), Target::make_torque(0.8)}), t0);
    for (Clock::duration t : {Clock::duration(100ms), Clock::duration(1s), Clock::duration(2s)}) {
      const auto m = arm_of(arm.status(t0 + t)).motor_status;
      EXPECT_EQ(m[0].speed, 0.0);
      EXPECT_EQ(m[0].torque, 0.8);
      EXPECT_EQ(m[0].current_target, Target::make_torque(0.8));
      EXPECT_NEAR(arm.angle(0), 0.25, 1e-12);
    }
    if (c.brake) {
      arm.apply(targets({Target::make_brake(false), Target::make_brake(false)}), t0 + 2s);
      const auto m = arm_of(arm.status(t0 + 2s + 5ms)).motor_status;
      EXPECT_NEAR(m[0].speed, 0.8 * (1 - std::exp(-0.005 / 0.02)), 1e-9);  // from rest
    }
  }
}

// --hold-joint J@T+D: the joint stops for D seconds from T, then goes on; others move.
TEST_F(SimArm, HoldWindowStopsOneJointForItsDuration) {
  o.init = {sim::FlagPolicy::Mode::FromStart, 0};
  o.holds = {{2, {0.5, 0.5}}};
  ArmModel arm(o);
  arm.start_clock(t0);
  arm.apply(targets({Target::make_speed(1.0), Target::make_position(2048 + 2048)}), t0);
  for (int ms = 5; ms <= 2000; ms += 5) arm.status(t0 + std::chrono::milliseconds(ms));
  EXPECT_NEAR(arm.angle(0), 2.0, 1e-9);
  EXPECT_FALSE(arm.held(1, t0 + 499ms));
  EXPECT_TRUE(arm.held(1, t0 + 500ms));
  EXPECT_FALSE(arm.held(1, t0 + 1s));
  EXPECT_FALSE(arm.held(0, t0 + 700ms));
  // 1 rad/s for 0.5 s, still for 0.5 s, then 1 rad/s again (the hold is looked at once
  // per status, 5 ms).
  EXPECT_NEAR(arm.angle(1), 1.5, 0.01);
}

// Torque drives a joint at most to --joint-range; a joint already beyond it is not
// pulled back, only kept from going further out.
TEST_F(SimArm, TorqueDrivenJointStopsAtTheRange) {
  struct Case {
    const char* name;
    double range, start, torque, angle;
  };
  const std::vector<Case> cases = {
      {"default range, half a revolution", sim::SimOptions{}.joint_range, 0.0, 5.0, kPi},
      {"negative end", 1.0, 0.0, -5.0, -1.0},
      {"beyond the range, pushed further out", 1.0, 2.0, 5.0, 2.0},
      {"beyond the range, pushed back in", 1.0, 2.0, -0.5, 2.0 - 0.5 * (3.0 - 0.02)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o.init = {sim::FlagPolicy::Mode::FromStart, 0};
    o.max_speed = 2.0;
    o.joint_range = c.range;
    o.start_pose = {c.start, 0.0};
    ArmModel arm(o);
    arm.start_clock(t0);
    arm.apply(targets({Target::make_torque(c.torque), {}}), t0);
    for (int ms = 5; ms <= 3000; ms += 5) arm.status(t0 + std::chrono::milliseconds(ms));
    EXPECT_NEAR(arm.angle(0), c.angle, 1e-6);
    if (c.angle == c.range || c.angle == -c.range || c.angle == c.start) {
      EXPECT_EQ(arm_of(arm.status(t0 + 3s)).motor_status[0].speed, 0.0);
    }
  }
}

}  // namespace
