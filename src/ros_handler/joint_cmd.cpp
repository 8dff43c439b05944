#include "src/ros_handler/joint_cmd.hpp"

#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "console/console.hpp"
#include "console/format.hpp"
#include "korv-panic/lib.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"

namespace ros_handler {
namespace {

// Node log sites of the intake.
constexpr console::LogSite kLogWaiting{kModule, 31};
constexpr console::LogSite kLogConnected{kModule, 58};
constexpr console::LogSite kLogLength{kModule, 65};
constexpr console::LogSite kLogInvalidMode{kModule, 69};
constexpr console::LogSite kLogNonFinite{kModule, 77};
constexpr console::LogSite kLogNoMitParams{kModule, 88};
constexpr console::LogSite kLogPosLimit{kModule, 105};
constexpr console::LogSite kLogVelHigh{kModule, 118};
constexpr console::LogSite kLogVelLow{kModule, 124};
constexpr console::LogSite kLogTimeout{kModule, 153};

std::string motor_number(std::size_t i) { return std::to_string(i + 1); }

// Which of position, velocity and effort a mode turns into the device target.
struct TargetFields {
  bool position = false;
  bool velocity = false;
  bool effort = false;
};

TargetFields target_fields(arm::ControlMode::Kind kind) {
  switch (kind) {
    case arm::ControlMode::Kind::Position: return {true, false, false};
    case arm::ControlMode::Kind::Speed: return {false, true, false};
    case arm::ControlMode::Kind::Mit: return {true, true, true};
    case arm::ControlMode::Kind::Torque: return {false, false, true};
    case arm::ControlMode::Kind::Timeout:
    case arm::ControlMode::Kind::Unlock:
    case arm::ControlMode::Kind::Lock: break;
  }
  return {};
}

// "position is NaN, effort is inf" for the fields of the mode's target that are not
// finite; nothing when all are.
std::optional<std::string> non_finite_fields(const msg_conv::ArmJointParamRecord& e, TargetFields used) {
  std::string out;
  const std::tuple<const char*, double, bool> fields[] = {{"position", e.position, used.position},
                                                          {"velocity", e.velocity, used.velocity},
                                                          {"effort", e.effort, used.effort}};
  for (const auto& [name, value, in_target] : fields) {
    if (!in_target || std::isfinite(value)) continue;
    if (!out.empty()) out += ", ";
    out += std::string(name) + " is " + console::fmt_number(value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// An ERROR line of the intake, through the throttle when there is one.
void intake_error(const std::string& text, console::LogSite site, int joint, ErrorThrottle* throttle,
                  std::chrono::steady_clock::time_point now) {
  std::string suffix;
  if (throttle && !throttle->let(joint, site.line, now, suffix)) return;
  console::ros_log(console::Level::Error, text + suffix, site);
}

}  // namespace

bool ErrorThrottle::let(int joint, int reason, Clock::time_point now, std::string& suffix) {
  suffix.clear();
  const auto key = std::make_pair(joint, reason);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(key, Entry{now, 0});
    return true;
  }
  Entry& e = it->second;
  const auto since = now - e.written;
  if (since < kErrorRepeatPeriod) {
    ++e.held;
    return false;
  }
  if (e.held > 0) {
    suffix = " [" + std::to_string(e.held) + " more like this in the last " +
             console::fmt_number(std::round(std::chrono::duration<double>(since).count() * 10.0) / 10.0) +
             " s]";
  }
  e = Entry{now, 0};
  return true;
}

std::vector<JointLimit> limits_table(const arm_params::ArmConfig& config) {
  return arm_params::joint_limits(config.joints);
}

Limited limit_position(double p, const JointLimit& limit) {
  if (p < limit.min_pos) return {limit.min_pos, true};
  if (p > limit.max_pos) return {limit.max_pos, true};
  return {p, false};
}

Limited limit_velocity(double v, const JointLimit& limit) {
  if (v > limit.max_vel) return {limit.max_vel, true};
  if (v < limit.min_vel) return {limit.min_vel, true};
  return {v, false};
}

std::optional<JointCommand> check_joint(std::size_t i, const msg_conv::ArmJointParamRecord& element,
                                        const JointLimit& limit, ErrorThrottle* throttle,
                                        std::chrono::steady_clock::time_point now) {
  const int joint = static_cast<int>(i);
  const auto mode = arm::parse_mode(element.mode);
  if (!mode) {
    // The joint cannot be commanded without a mode: it keeps its previous command.
    intake_error("Invalid ControlMode value: " + element.mode, kLogInvalidMode, joint, throttle, now);
    return std::nullopt;
  }
  // A NaN or infinite value that the mode turns into the target would reach the
  // controller as a nonsense target (a NaN position becomes pulse 0, an infinite one the
  // end of the pulse range): refuse it. The values the mode does not use (clients often
  // leave them NaN) go through the limits like any other.
  if (auto bad = non_finite_fields(element, target_fields(mode->kind))) {
    intake_error("Motor " + motor_number(i) + ": " + *bad + "; the joint command is ignored", kLogNonFinite,
                 joint, throttle, now);
    return std::nullopt;
  }

  JointCommand cmd{*mode, element.position, element.velocity, element.effort,
                   arm::parse_extra_params(element.extra_param)};
  if (cmd.extra && mode->kind == arm::ControlMode::Kind::Mit && !(cmd.extra->mit_kp && cmd.extra->mit_kd)) {
    intake_error(console::translate("no-mit-params"), kLogNoMitParams, joint, throttle, now);
  }

  const auto pos = limit_position(cmd.position, limit);
  if (pos.limited) {
    console::ros_log(console::Level::Warn,
                     console::translate("pos-limit", {{"motor", motor_number(i)},
                                                      {"min_pos", console::fmt_number(limit.min_pos)},
                                                      {"max_pos", console::fmt_number(limit.max_pos)}}),
                     kLogPosLimit);
  }
  cmd.position = pos.value;
  cmd.limited += pos.limited ? 1 : 0;

  const auto vel = limit_velocity(cmd.velocity, limit);
  if (vel.limited) {
    console::ros_log(console::Level::Warn,
                     console::translate(
                         "vel-limit", {{"motor", motor_number(i)}, {"vel", console::fmt_number(vel.value)}}),
                     cmd.velocity > limit.max_vel ? kLogVelHigh : kLogVelLow);
  }
  cmd.velocity = vel.value;
  cmd.limited += vel.limited ? 1 : 0;
  return cmd;
}

rt::awaitable<void> JointCommandIntake::on_list(const msg_conv::ArmJointParamList& list) {
  if (awaiting_first_command_) {
    awaiting_first_command_ = false;
    console::ros_log(
        console::Level::Info,
        console::colorize(console::translate("Connected", {{"something", "joints_control"}}), "green"),
        kLogConnected);
  }
  stats_->count_list();
  if (list.size() != motor_cnt_) {
    stats_->count_refused_list();
    console::ros_log(console::Level::Error, console::translate("invaid-joints-cmd-length"), kLogLength);
    co_return;
  }
  // Every joint is checked first, then the accepted ones are applied under one lock: the
  // command cycle never sends a target message that mixes this list with the previous one.
  std::vector<std::optional<JointCommand>> accepted(list.size());
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A configuration with fewer limits than joints cannot pass start-up; no limit
    // means the joint cannot be checked, so it is left alone.
    if (i >= limits_.size()) break;
    accepted[i] = check_joint(i, list[i], limits_[i], &errors_, now);
    if (!accepted[i]) stats_->count_refused_joint();
    if (accepted[i]) stats_->count_limited(static_cast<std::uint64_t>(accepted[i]->limited));
  }
  bool any = false;
  {
    auto set = co_await command_set_->lock();
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (!accepted[i]) continue;
      const auto& cmd = *accepted[i];
      set->apply(i, cmd.mode, cmd.position, cmd.velocity, cmd.effort, cmd.extra);
      any = true;
    }
  }
  // A list that commanded a joint arms the silence brake again (the command cycle's
  // arbiter gives it the joints); a refused one leaves everything as it was.
  if (handover_ && any) armed_generation_ = handover_->trajectory->generation();
}

rt::awaitable<void> JointCommandIntake::on_silence() {
  if (awaiting_first_command_) co_return;
  if (handover_ && handover_->trajectory->generation() != armed_generation_) co_return;
  {
    auto set = co_await command_set_->lock();
    set->set_all_brakes(true);
  }
  console::ros_log(console::Level::Warn, console::translate("Timeout", {{"something", "joints_cmd message"}}),
                   kLogTimeout);
}

rt::awaitable<void> run_intake(CommandSource next, JointCommandIntake intake,
                               std::chrono::milliseconds timeout) {
  console::ros_log(console::Level::Info,
                   console::translate("waiting-for-connection", {{"something", "joint_cmd"}}), kLogWaiting);
  for (;;) {
    auto list = co_await next(timeout);
    if (!list) {
      co_await intake.on_silence();
      continue;
    }
    co_await intake.on_list(*list);
  }
}

rt::awaitable<void> joint_cmd_task(ros1::RosSubscriber<msg_conv::ArmJointParamList> subscriber,
                                   arm_params::ArmConfig config, arm::SharedCommandSet command_set,
                                   std::shared_ptr<stats::IntakeStats> stats,
                                   std::optional<TrajectoryHandover> handover) {
  auto next = [subscriber](std::chrono::milliseconds d) mutable { return subscriber.recv_for(d); };
  JointCommandIntake intake(config, std::move(command_set), std::move(handover));
  intake.count_into(std::move(stats));
  auto running = run_intake(std::move(next), std::move(intake));
  co_await std::move(running);
}

rt::awaitable<void> sim_joint_state_task(arm::SharedArmState arm_state) {
  auto created = co_await ros1::RosSubscriber<msg_conv::JointStateRecord>::create("/joint_states");
  if (auto* error = std::get_if<std::string>(&created)) {
    fatal(*error);
  }
  auto subscriber = std::get<ros1::RosSubscriber<msg_conv::JointStateRecord>>(std::move(created));
  console::log_info("qornode_arm::ros_handler", "/joint_states subscribe success");
  for (;;) {
    auto record = co_await subscriber.recv();
    auto state = co_await arm_state->lock();
    state->position = std::move(record.position);
  }
}

}  // namespace ros_handler
