/*
 * Start-up motion runs in two steps. wait_for_init polls the shared arm state every 50 ms until a
 * first feedback is present. move_to_init_pose then reads the target pose and checks it against
 * the joint limits. On each 6 ms tick it copies the measured positions out under the state lock,
 * computes one clamped step, and hands that step to the command set under its own lock. Each lock
 * is released before the next is taken, so the two are never held together.
 */
#include "src/controller/controller.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

#include "console/console.hpp"
#include "console/format.hpp"
#include "korv-panic/lib.hpp"
#include "runtime/rt.hpp"
#include "src/controller/pose_file.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"

namespace controller {

namespace {

constexpr const char* kModule = "controller";

constexpr std::chrono::milliseconds kFeedbackPollPeriod{50};
constexpr std::chrono::milliseconds kMotionPeriod{6};

// Returns 0.0 past the end, so a measured list shorter than the target acts as joints sitting at
// zero.
double at(const std::vector<double>& values, std::size_t i) { return i < values.size() ? values[i] : 0.0; }

}  // namespace

double step_limit(std::size_t joint_index) {
  if (joint_index < 2) return 0.1;
  if (joint_index == 2) return 0.125;
  return 0.05;
}

std::vector<double> init_pose_step(const std::vector<double>& measured, const std::vector<double>& target) {
  std::vector<double> command(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    const double limit = step_limit(i);
    // Example for joint 0: measured 0.0 and target 0.3 give a step clamped to 0.1, so the command
    // is 0.1. A target of -0.04 is within the limit and is commanded in full.
    const double step = std::clamp(target[i] - at(measured, i), -limit, limit);
    command[i] = at(measured, i) + step;
  }
  return command;
}

bool init_pose_reached(const std::vector<double>& measured, const std::vector<double>& target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    // The comparison is negated so that a NaN distance counts as not reached. An empty target
    // counts as reached at once.
    if (!(std::abs(at(measured, i) - target[i]) < kPoseTolerance)) return false;
  }
  return true;
}

std::vector<double> read_init_pose(const std::string& path, std::size_t motor_cnt) {
  std::ifstream file(path, std::ios::binary);
  if (!file) fatal("Failed to read the initial pose file " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  // The whole file is copied through its buffer. bad() then catches a failed read, while an empty
  // file goes on to the parser and fails there.
  text << file.rdbuf();
  if (file.bad()) fatal("Failed to read the initial pose file " + path + ": " + std::strerror(errno));

  auto parsed = parse_init_pose(text.str());
  if (auto* error = std::get_if<std::string>(&parsed)) {
    fatal("Failed to parse the initial pose file " + path + ": " + *error);
  }
  std::vector<double> pose = std::get<std::vector<double>>(std::move(parsed));
  // The length is checked after parsing, so a malformed file is reported as a parse error before
  // any length mismatch.
  if (pose.size() != motor_cnt) fatal("pose length is not equal to motor_cnt");
  return pose;
}

std::string pose_text(const std::vector<double>& pose) {
  std::string text = "[";
  for (std::size_t i = 0; i < pose.size(); ++i) {
    if (i) text += ", ";
    text += console::fmt_float(pose[i]);
  }
  return text + "]";
}

boost::asio::awaitable<void> wait_for_init(arm::SharedArmState arm_state) {
  constexpr console::LogSite kLogWaiting{kModule, 24};
  constexpr console::LogSite kLogInitFinished{kModule, 32};
  rt::PeriodicTimer timer(co_await boost::asio::this_coro::executor, kFeedbackPollPeriod,
                          rt::MissedTicks::Skip);
  console::ros_log(console::Level::Info, console::colorize(console::translate("waiting-for-init"), "yellow"),
                   kLogWaiting);
  for (;;) {
    co_await timer.tick();
    // The guard lives for one loop iteration only, so the state is unlocked between polls and
    // after the break.
    auto state = co_await arm_state->lock();
    if (state->last_feedback) break;
  }
  console::ros_log(console::Level::Info, console::colorize(console::translate("init-finished"), "green"),
                   kLogInitFinished);
}

boost::asio::awaitable<void> move_to_init_pose(std::string path, arm_params::ArmConfig config,
                                               arm::SharedArmState arm_state,
                                               arm::SharedCommandSet command_set) {
  constexpr console::LogSite kLogPose{kModule, 46};
  constexpr console::LogSite kLogMoving{kModule, 47};
  constexpr console::LogSite kLogArrived{kModule, 96};
  const std::size_t motor_cnt = config.motor_cnt;
  const std::vector<double> target = read_init_pose(path, motor_cnt);
  // A target beyond a joint's limits is refused before any step is commanded.
  if (auto error = init_pose_limits_error(target, config.joints)) fatal(*error);
  console::ros_log(console::Level::Info, "init_pose: " + pose_text(target), kLogPose);
  console::ros_log(console::Level::Info, console::colorize(console::translate("init-pose"), "green"),
                   kLogMoving);

  rt::PeriodicTimer timer(co_await boost::asio::this_coro::executor, kMotionPeriod, rt::MissedTicks::Skip);
  for (;;) {
    co_await timer.tick();
    std::vector<double> measured;
    {
      auto state = co_await arm_state->lock();
      // The positions are copied under the lock so the step is computed without holding the state.
      measured = state->position;
    }
    const std::vector<double> command = init_pose_step(measured, target);
    {
      auto commands = co_await command_set->lock();
      commands->apply_pose_step(command);
    }
    // The check uses the positions read before this tick's step, so the step just handed over is
    // still applied. There is no time limit: the loop ends only once the state's positions come
    // within tolerance.
    if (init_pose_reached(measured, target)) break;
  }
  console::ros_log(console::Level::Info, console::colorize(console::translate("finished init pose"), "green"),
                   kLogArrived);
}

}  // namespace controller
