// The output guard on a virtual clock: targets of every kind go in, cycle by cycle, and
// what comes out never exceeds the velocity or the acceleration limit, never passes a
// target that it can stop for, and leaves targets within the limits exactly as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "src/motion/guard.hpp"

namespace {

using motion::Guard;
using motion::JointBounds;

constexpr double kVmax = 4.5;
constexpr double kAmax = 20.0;
constexpr double kDt = 0.002;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rounding of the differences taken below.
constexpr double kEps = 1e-9;

JointBounds bounds(double amax = kAmax) { return {-3.0, 3.0, kVmax, amax, "joint_1"}; }

struct Trace {
  std::vector<double> out;
  std::vector<double> in;
  std::vector<double> dt;
  double max_speed = 0.0;         // largest |Δp| / dt
  double max_acceleration = 0.0;  // largest |Δv| / mean dt
};

// Starts at `start` (rest), then feeds target(k) for cycles k = 0 .. n-1, dt(k) apart.
Trace run(
    Guard& guard, double start, int n, const std::function<double(int)>& target,
    const std::function<double(int)>& dt = [](int) { return kDt; }) {
  guard.follow(0, start);
  Trace r;
  double p = start;
  double v = 0.0;
  double dt_prev = 0.0;
  for (int k = 0; k < n; ++k) {
    const double d = dt(k);
    const double x = target(k);
    const double q = guard.apply(0, x, d);
    const double w = (q - p) / d;
    r.max_speed = std::max(r.max_speed, std::abs(w));
    const double mean = k == 0 ? d : (d + dt_prev) / 2;
    r.max_acceleration = std::max(r.max_acceleration, std::abs(w - v) / mean);
    r.out.push_back(q);
    r.in.push_back(x);
    r.dt.push_back(d);
    p = q;
    v = w;
    dt_prev = d;
  }
  return r;
}

void expect_within_limits(const Trace& r, const char* what) {
  EXPECT_LE(r.max_speed, kVmax * (1 + kEps)) << what;
  EXPECT_LE(r.max_acceleration, kAmax * (1 + 1e-6)) << what;
}

// From cycle `from` on the target stands at `at`: the output approaches it from one side
// only (never passes it) and ends on it exactly.
void expect_arrives_without_passing(const Trace& r, int from, double at, const char* what) {
  const double side = r.out[from] <= at ? 1.0 : -1.0;
  double before = r.out[from];
  for (std::size_t k = from; k < r.out.size(); ++k) {
    EXPECT_LE(side * (r.out[k] - at), 1e-12) << what << ", cycle " << k;
    EXPECT_GE(side * (r.out[k] - before), -kEps) << what << ": goes back at cycle " << k;
    before = r.out[k];
  }
  EXPECT_EQ(r.out.back(), at) << what;
}

TEST(Guard, PassesTargetsWithinTheLimitsBitForBit) {
  // A cosine move of 1 rad in 1 s (peak 1.57 rad/s, 4.9 rad/s²), with cycles that come
  // late and early (each target sampled at its own cycle's time).
  Guard guard({bounds()});
  const auto jitter = [](int k) { return k % 7 == 3 ? 0.0038 : k % 7 == 4 ? 0.0002 : kDt; };
  double t = 0.0;
  const Trace cosine = run(
      guard, 0.0, 600,
      [&](int k) {
        t += jitter(k);
        return t >= 1.0 ? 1.0 : (1 - std::cos(M_PI * t)) / 2;
      },
      jitter);
  EXPECT_EQ(cosine.out, cosine.in);
  // A constant speed at exactly the velocity limit (once under way: no acceleration bound).
  Guard cruising({bounds(0.0)});
  const Trace exact = run(cruising, 0.0, 200, [](int k) { return kVmax * kDt * (k + 1); });
  EXPECT_EQ(exact.out, exact.in);
  EXPECT_FALSE(cruising.limited(0));
}

TEST(Guard, AStepFromRestArrivesWithoutPassing) {
  for (const double step : {2.0, -1.0, 0.004, 1e-5}) {
    Guard guard({bounds()});
    const Trace r = run(guard, 0.5, 1500, [&](int) { return 0.5 + step; });
    expect_within_limits(r, "step");
    expect_arrives_without_passing(r, 0, 0.5 + step, "step");
  }
  // 2 rad at 20 rad/s² and 4.5 rad/s takes 2*sqrt(2/20) = 0.63 s (the speed limit not
  // reached): about 316 cycles, not many more.
  Guard guard({bounds()});
  const Trace r = run(guard, 0.0, 1000, [](int) { return 2.0; });
  const auto first_there = std::find(r.out.begin(), r.out.end(), 2.0) - r.out.begin();
  EXPECT_LT(first_there, 335);
  EXPECT_GT(first_there, 310);
}

TEST(Guard, AReversalAtSpeedBrakesTurnsAndArrives) {
  // The target runs at 2 rad/s, then jumps back to -1 and stays there.
  Guard guard({bounds()});
  const Trace r = run(guard, 0.0, 1500, [](int k) { return k < 300 ? 2.0 * kDt * k : -1.0; });
  expect_within_limits(r, "reversal");
  // It reached the speed of the target (no lag left) before the reversal ...
  EXPECT_EQ(r.out[299], r.in[299]);
  EXPECT_NEAR((r.out[299] - r.out[298]) / kDt, 2.0, 1e-6);
  // ... and arrives at -1 from above without passing it.
  const auto turned = std::max_element(r.out.begin(), r.out.end()) - r.out.begin();
  EXPECT_GT(turned, 300);
  expect_arrives_without_passing(r, static_cast<int>(turned), -1.0, "reversal");
}

TEST(Guard, ASineReversingFasterThanTheLimitsStaysWithinThem) {
  // 0.5 rad at 8 Hz: 25 rad/s peak, 1263 rad/s². Then the target stands at 0.2.
  Guard guard({bounds()});
  const Trace r =
      run(guard, 0.0, 2000, [](int k) { return k < 500 ? 0.5 * std::sin(2 * M_PI * 8 * kDt * k) : 0.2; });
  expect_within_limits(r, "sine");
  // Once the target stands it is met without passing it (after the joint has turned).
  int from = 500;
  while (from + 1 < 2000 && (r.out[from + 1] - r.out[from]) * (0.2 - r.out[from]) < 0) ++from;
  expect_arrives_without_passing(r, from, 0.2, "sine");
}

TEST(Guard, ARampFasterThanTheLimitIsFollowedAtTheLimitAndMetAtItsEnd) {
  // 10 rad/s for 0.2 s (2 rad), then it stands.
  Guard guard({bounds()});
  const Trace r = run(guard, -1.0, 1500, [](int k) { return -1.0 + std::min(10.0 * kDt * k, 2.0); });
  expect_within_limits(r, "ramp");
  EXPECT_NEAR(r.max_speed, kVmax, 1e-6);
  expect_arrives_without_passing(r, 0, 1.0, "ramp");
}

TEST(Guard, ATargetMovingAwayIsCaughtUpWithAndThenFollowedExactly) {
  // The target sets off at 2 rad/s 0.1 rad ahead of the joint at rest, and keeps going.
  Guard guard({bounds()});
  const Trace r = run(guard, 0.0, 600, [](int k) { return 0.1 + 2.0 * kDt * k; });
  expect_within_limits(r, "away");
  for (std::size_t k = 0; k < r.out.size(); ++k) EXPECT_LE(r.out[k], r.in[k]) << k;
  // Caught up: the last cycles pass unchanged.
  for (std::size_t k = r.out.size() - 100; k < r.out.size(); ++k) EXPECT_EQ(r.out[k], r.in[k]) << k;
  EXPECT_FALSE(guard.limited(0));
}

TEST(Guard, ATargetThatStopsDeadIsMetWithinTheAcceleration) {
  // A goal that ends at 1.5 rad/s: the samples stand at the last point. The joint brakes
  // within the acceleration limit and comes back to the point (the one case in which a
  // target is passed: it cannot be stopped for).
  Guard guard({bounds()});
  const Trace r = run(guard, 0.0, 1000, [](int k) { return 1.5 * kDt * std::min(k, 300); });
  expect_within_limits(r, "stop dead");
  const double over = *std::max_element(r.out.begin(), r.out.end()) - 0.9;
  EXPECT_NEAR(over, 1.5 * 1.5 / (2 * kAmax), 0.01);
  const auto peak = std::max_element(r.out.begin(), r.out.end()) - r.out.begin();
  expect_arrives_without_passing(r, static_cast<int>(peak), 0.9, "stop dead");
}

TEST(Guard, ANonFiniteTargetHoldsTheLastGoodOneAndIsReportedOnce) {
  stats::GuardStats stats;
  Guard guard({bounds()}, &stats);
  const Trace r = run(guard, 0.0, 400, [](int k) {
    if (k >= 50 && k < 60) return kNaN;
    if (k == 70) return std::numeric_limits<double>::infinity();
    return k < 30 ? 0.0001 * k : 0.0029;
  });
  expect_within_limits(r, "nan");
  for (const double q : r.out) EXPECT_TRUE(std::isfinite(q));
  // Standing at 0.0029 when the numbers stop: it stays there.
  for (int k = 50; k < 60; ++k) EXPECT_EQ(r.out[k], 0.0029) << k;
  EXPECT_EQ(stats.read().not_finite[0], 11U);
  // One report for the run of ten, one for the single infinity; taken once each.
  Guard fresh({bounds()});
  fresh.follow(0, 0.0);
  fresh.apply(0, kNaN, kDt);
  fresh.apply(0, kNaN, kDt);
  EXPECT_TRUE(fresh.take_not_finite_report(0));
  EXPECT_FALSE(fresh.take_not_finite_report(0));
  fresh.apply(0, 0.0, kDt);
  fresh.apply(0, kNaN, kDt);
  EXPECT_TRUE(fresh.take_not_finite_report(0));
  EXPECT_NE(fresh.not_finite_text(0).find("joint_1"), std::string::npos);
}

TEST(Guard, KeepsTargetsInsideThePositionLimits) {
  Guard guard({bounds()});
  const Trace r = run(guard, 2.9, 400, [](int) { return 3.5; });
  for (const double q : r.out) EXPECT_LE(q, 3.0);
  EXPECT_EQ(r.out.back(), 3.0);
  expect_within_limits(r, "limit");
}

TEST(Guard, CountsTheCyclesItLimitedPerJoint) {
  stats::GuardStats stats;
  Guard guard({bounds(), bounds()}, &stats);
  guard.follow(0, 0.0);
  guard.follow(1, 0.0);
  for (int k = 0; k < 10; ++k) {
    guard.apply(0, 1.0, kDt);          // a step: limited every cycle
    guard.apply(1, 0.00001 * k, kDt);  // slow: never
  }
  const auto counts = stats.read();
  EXPECT_EQ(counts.limited[0], 10U);
  EXPECT_EQ(counts.limited[1], 0U);
  EXPECT_EQ(counts.total_limited(), 10U);
}

TEST(Guard, LateAndEarlyCyclesKeepTheLimitsOverTheirOwnTimes) {
  const auto jitter = [](int k) { return k % 5 == 0 ? 0.006 : k % 5 == 1 ? 0.0001 : kDt; };
  Guard guard({bounds()});
  const Trace r = run(
      guard, 0.0, 2000, [](int k) { return k < 800 ? 1.5 : -0.5; }, jitter);
  expect_within_limits(r, "jitter");
  EXPECT_EQ(r.out.back(), -0.5);
  // Cycles of 6 ms, 0.1 ms and 2 ms in turn break the braking plan (made for 2 ms
  // cycles) by a few microradians at most: under two encoder pulses of a 2^20 encoder.
  for (std::size_t k = 0; k < 800; ++k) EXPECT_LE(r.out[k], 1.5 + 1e-5) << k;
}

TEST(Guard, ArrivalSpeedStopsWithinTheDistance) {
  // Slowing by a*dt per cycle from the arrival speed covers the distance or less.
  for (const double d : {1e-6, 1e-3, 0.1, 2.0}) {
    double v = motion::arrival_speed(d, kAmax, kDt);
    double covered = 0.0;
    while (v > 0) {
      covered += v * kDt;
      v -= kAmax * kDt;
    }
    EXPECT_LE(covered, d * (1 + 1e-9) + 1e-12) << d;
  }
}

}  // namespace
