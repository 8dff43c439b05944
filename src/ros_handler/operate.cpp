/*
 * Serves the node's operation interface: the arm status topic, the speed scaling topics and the
 * calibrate, set_brakes and hold services. Each service callback runs on a ROS service thread,
 * hands its work to the coroutine runtime through answer_on_runtime, and blocks on a future until
 * the coroutine answers. Services and the status task read ArmState through refresh, which tries a
 * few non-blocking copies and otherwise keeps the caller's previous copy. status_task builds an
 * ArmStatusRecord each tick from that copy, the command set, link statistics and the arbiter
 * board, and publishes it only when it changed or kStatusRepeat has passed.
 */
#include "src/ros_handler/operate.hpp"

#include <cmath>
#include <future>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "console/console.hpp"
#include "console/format.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/services.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "runtime/timer.hpp"
#include "src/ros_handler/joint_cmd.hpp"
#include "src/ros_handler/trajectory_goals.hpp"

namespace ros_handler {
namespace {

using Clock = std::chrono::steady_clock;

// Node log sites of the operation.
constexpr console::LogSite kLogServiceDone{kModule, 401};
constexpr console::LogSite kLogServiceRefused{kModule, 402};
constexpr console::LogSite kLogScalingRefused{kModule, 403};
constexpr console::LogSite kLogNotAdvertised{kModule, 404};

// How often a service waiting for the arm looks again.
constexpr std::chrono::milliseconds kServicePoll{20};
// How long the status task tries to copy ArmState before it keeps its previous copy (the
// series prompt holds the record for as long as the operator takes).
constexpr int kCopyAttempts = 5;
// With kCopyAttempts failed tries, each followed by this pause, refresh gives up after at least 5
// ms.
constexpr std::chrono::milliseconds kCopyRetry{1};

// Shared by every service refusal and by the status record's blocked reason in simulation mode.
const char* const kSimulationRefusal = "simulation mode: there is no arm controller";

// Appends with a "; " separator only when `into` already holds text: "" then "a" then "b" gives
// "a; b".
void join(std::string& into, const std::string& more) {
  if (!into.empty()) into += "; ";
  into += more;
}

// Joints beyond the configured names get a 1-based label: index 2 becomes "joint_3".
std::string joint_label(const std::vector<std::string>& names, std::size_t i) {
  return i < names.size() ? names[i] : fmt::format("joint_{}", i + 1);
}

// No feedback at all is never fresh; feedback exactly kStatusMaxAge old still counts as fresh.
bool fresh(const arm::ArmState& state, Clock::time_point now) {
  return state.last_feedback && now - *state.last_feedback <= kStatusMaxAge;
}

// Why the controller cannot be commanded now: no status yet, or none for too long.
std::string offline_reason(const std::optional<arm::ArmState>& state, Clock::time_point now) {
  // An empty result means the controller can be commanded; every caller tests empty(). A missing
  // copy and a copy without feedback both read as "not yet".
  if (!state || !state->last_feedback) return "no status from the arm controller yet";
  if (!fresh(*state, now)) return "the arm controller is offline: no status for more than 1 s";
  return {};
}

// The service's console line: what was asked and how it was answered.
void log_call(const std::string& call, const ros1::ServiceAnswer& answer) {
  // Both outcomes go out at Info level; only the translation key and the log site differ.
  if (answer.success) {
    console::ros_log(console::Level::Info,
                     console::translate("service-done", {{"service", call}, {"message", answer.message}}),
                     kLogServiceDone);
  } else {
    console::ros_log(console::Level::Info,
                     console::translate("service-refused", {{"service", call}, {"message", answer.message}}),
                     kLogServiceRefused);
  }
}

using ServiceWork = std::function<rt::awaitable<ros1::ServiceAnswer>()>;
using AnswerPromise = std::shared_ptr<std::promise<ros1::ServiceAnswer>>;

rt::awaitable<void> run_service_work(ServiceWork work, AnswerPromise promise) {
  // Named first and awaited after (g++ 12, see runtime/awaitable.hpp).
  auto working = work();
  promise->set_value(co_await std::move(working));
}

// Runs `work` on the runtime and waits for its answer on the calling (service) thread.
ros1::ServiceAnswer answer_on_runtime(ServiceWork work) {
  // The promise is shared with the spawned coroutine; get() blocks this service thread until that
  // coroutine sets the answer.
  auto promise = std::make_shared<std::promise<ros1::ServiceAnswer>>();
  auto answered = promise->get_future();
  rt::spawn(run_service_work(std::move(work), promise), "service_call");
  return answered.get();
}

// The timer runs on the awaiting coroutine's executor, so the coroutine yields for `d` instead of
// blocking a thread.
rt::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(rt::use_awaitable);
}

// ArmState copied when free; the caller's previous copy otherwise (series prompt).
rt::awaitable<void> refresh(const arm::SharedArmState& arm_state, std::optional<arm::ArmState>& copy) {
  // A failed try_copy leaves `copy` untouched. A caller that starts with an empty copy, as
  // calibrate does, still has none after five failures and is then refused as having no status
  // yet.
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    if (auto taken = arm_state->try_copy()) {
      copy = std::move(taken);
      co_return;
    }
    co_await pause(kCopyRetry);
  }
}

// ---- the services

rt::awaitable<ros1::ServiceAnswer> calibrate(OperationSources src) {
  // Refusal is judged on a fresh local copy before any request goes to the operation record.
  std::optional<arm::ArmState> state;
  co_await refresh(src.arm_state, state);
  if (std::string refusal = calibrate_refusal(src.simulate, state, Clock::now()); !refusal.empty()) {
    co_return ros1::ServiceAnswer{false, std::move(refusal)};
  }
  const auto start = Clock::now();
  const auto deadline = start + kCalibrateTimeLimit;
  src.operation->request_calibration(deadline);
  // The answer starts as the timeout failure, so leaving the loop by the deadline returns it
  // unchanged.
  ros1::ServiceAnswer answer{
      false, fmt::format("the arm did not report calibrated within {} s", kCalibrateTimeLimit.count())};
  while (Clock::now() < deadline) {
    co_await pause(kServicePoll);
    co_await refresh(src.arm_state, state);
    // Polled every kServicePoll until the copied state reports calibrated or the deadline passes.
    if (state && state->calibrated) {
      answer = {true, fmt::format("calibrated after {:.1f} s",
                                  std::chrono::duration<double>(Clock::now() - start).count())};
      break;
    }
  }
  // Reached after both success and timeout, because the loop only breaks; the request is withdrawn
  // either way.
  src.operation->end_calibration_request();
  co_return answer;
}

// Whether the arbiter drives any joint with a trajectory or a stop ramp (the joints may
// move), and whether it positions any (trajectory, ramp or hold: brakes released).
struct Positioned {
  bool moving = false;
  bool any = false;
};
// An unpublished board leaves both flags false. Stop counts as moving and positioned, Hold only as
// positioned.
Positioned positioned(const trajectory::TrajectoryCommand& record) {
  using trajectory::CommandSource;
  Positioned p;
  const auto& board = record.board();
  if (!board.published()) return p;
  for (std::size_t j = 0; j < board.joint_count(); ++j) {
    const auto s = board.source(j);
    if (s == CommandSource::Trajectory || s == CommandSource::Stop) p.moving = true;
    if (s == CommandSource::Trajectory || s == CommandSource::Stop || s == CommandSource::Hold) p.any = true;
  }
  return p;
}

// False for an unpublished board or one with no joints, even though the loop finds no non-Hold
// joint there.
bool all_holding(const trajectory::TrajectoryCommand& record) {
  const auto& board = record.board();
  for (std::size_t j = 0; j < board.joint_count(); ++j) {
    if (board.source(j) != trajectory::CommandSource::Hold) return false;
  }
  return board.published() && board.joint_count() > 0;
}

// Refused in simulation and when no goal handler exists. Otherwise the goals task decides first,
// and then the arm must actually come to rest.
rt::awaitable<ros1::ServiceAnswer> hold(OperationSources src) {
  if (src.simulate) co_return ros1::ServiceAnswer{false, kSimulationRefusal};
  if (!src.goals) co_return ros1::ServiceAnswer{false, "the trajectory action does not run"};
  // The trajectory action's task decides (it ends a running goal); its answer is awaited
  // here without holding a worker.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answered = promise->get_future();
  src.goals->on_hold(HoldRequest{promise});
  while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    co_await pause(kServicePoll);
  // An empty string from the goals task means the hold was accepted; any text is its refusal.
  if (std::string refusal = answered.get(); !refusal.empty()) {
    co_return ros1::ServiceAnswer{false, std::move(refusal)};
  }
  // Answered once every joint has come to rest along the ramp and holds, and the arm
  // has followed: every joint measured slower than the stopped-velocity tolerance (an arm
  // that lags behind its targets is waited for, within the same time limit).
  const double stopped_velocity = src.stopped_velocity.value_or(kDefaultStoppedVelocity);
  const auto start = Clock::now();
  const auto deadline = start + kHoldTimeLimit;
  std::string moving;
  while (Clock::now() < deadline) {
    co_await pause(kServicePoll);
    // The measured velocities are checked only once the board shows every joint in Hold.
    if (!all_holding(*src.trajectory)) continue;
    std::optional<arm::ArmState> state;
    co_await refresh(src.arm_state, state);
    moving = state ? moving_joints(*state, src.joint_names, stopped_velocity) : std::string();
    if (moving.empty()) {
      co_return ros1::ServiceAnswer{true,
                                    fmt::format("every joint at rest and holding after {:.2f} s",
                                                std::chrono::duration<double>(Clock::now() - start).count())};
    }
  }
  // At the deadline, a non-empty `moving` means the last measurement still showed motion. The
  // reply separates "holding but still moving" from "not all holding".
  if (!moving.empty() && all_holding(*src.trajectory)) {
    co_return ros1::ServiceAnswer{
        false,
        fmt::format("the joints hold, but the arm was still moving after {} s, measured: {} (faster than "
                    "the stopped-velocity tolerance {} rad/s)",
                    kHoldTimeLimit.count(), moving, console::fmt_number(stopped_velocity))};
  }
  co_return ros1::ServiceAnswer{
      false,
      fmt::format("the joints were not all holding at rest within {} s (a joint command list or a goal "
                  "may have taken them)",
                  kHoldTimeLimit.count())};
}

// The refusal is decided on a copy of the command set taken inside its own scope, before the set
// is locked for writing.
rt::awaitable<ros1::ServiceAnswer> set_brakes(OperationSources src, bool engage) {
  std::optional<arm::ArmState> state;
  co_await refresh(src.arm_state, state);
  {
    auto commands = co_await src.command_set->copy();
    if (std::string refusal =
            set_brakes_refusal(src.simulate, state, commands, positioned(*src.trajectory).any, Clock::now());
        !refusal.empty()) {
      co_return ros1::ServiceAnswer{false, std::move(refusal)};
    }
  }
  // The joint count comes from the trajectory record and is used both for the hand-over and for
  // the expected brake flags.
  const std::size_t n = src.trajectory->joint_count();
  // Joints the node positions (a trajectory, a ramp, a hold) run with their brakes
  // released. To engage the brakes, anything that moves is held first; then the held
  // positions become position commands, which carry the brake flags.
  if (engage && positioned(*src.trajectory).moving) {
    auto holding = hold(src);
    const ros1::ServiceAnswer held = co_await std::move(holding);
    if (!held.success)
      co_return ros1::ServiceAnswer{false, "the arm could not be held first: " + held.message};
  }
  // Judged again after the hold, since the board may have changed while waiting.
  const bool hand_over = engage && positioned(*src.trajectory).any;
  // Taken before the write, so the wait below accepts only a brake message sent after the new
  // flags were set.
  const auto before = src.operation->brakes_sent();
  {
    auto set = co_await src.command_set->lock();
    if (hand_over) {
      const auto& board = src.trajectory->board();
      for (std::size_t j = 0; j < n; ++j) {
        const double p = board.position(j);
        // Joints whose board position is not finite get no position command. They keep their
        // previous one but still receive the brake flag below.
        if (std::isfinite(p)) {
          set->apply(j, arm::ControlMode::position(), p, 0.0, 0.0, arm::JointCtlExtraParams{true, {}, {}});
        }
      }
    }
    set->set_all_brakes(engage);
  }
  // Answered once a brake message with the new flags has gone out.
  const std::uint64_t want = arm::all_brakes(n, engage);
  const auto deadline = Clock::now() + kBrakeMessageTimeLimit;
  while (Clock::now() < deadline) {
    const auto sent = src.operation->brakes_sent();
    // Success needs a newer message and flags equal to the wanted pattern. A message sent with
    // other flags keeps the wait going.
    if (sent.count > before.count && sent.engaged == want) {
      co_return ros1::ServiceAnswer{
          true, engage ? "brakes engaged on every joint" : "brakes released on every joint"};
    }
    co_await pause(kServicePoll);
  }
  co_return ros1::ServiceAnswer{
      false,
      fmt::format("no brake message with the new flags went out within {} s (the node sends none while "
                  "it asks the controller to initialise or to calibrate, and releases the brakes of "
                  "joints a trajectory drives)",
                  kBrakeMessageTimeLimit.count())};
}

// ---- the tasks

// The topics and services, as advertised (each absent when the ROS client refused it).
struct Opened {
  // Each member is empty when take refused it. The task starts only what it has.
  std::optional<ros1::RosPublisher<msg_conv::ArmStatusRecord>> status;
  std::optional<ros1::RosPublisher<double>> in_use;
  std::optional<ros1::RosSubscriber<double>> scaling;
  std::optional<ros1::ServiceServer> calibrate, set_brakes, hold;
};

// A refused topic or service is logged as an error and yields nullopt instead of stopping the
// node.
template <class T>
std::optional<T> take(std::variant<T, std::string> created, const char* what) {
  if (auto* error = std::get_if<std::string>(&created)) {
    console::ros_log(console::Level::Error, std::string("Not advertised: ") + what + ": " + *error,
                     kLogNotAdvertised);
    return std::nullopt;
  }
  return std::get<T>(std::move(created));
}

// The factor in use is published once at start. After that it is republished only when a request
// is accepted; refused requests are logged with the factor kept.
rt::awaitable<void> speed_scaling_task(ros1::RosSubscriber<double> requests,
                                       ros1::RosPublisher<double> in_use, arm::SharedOperation operation) {
  (void)in_use.send(operation->speed_scaling());
  for (;;) {
    const double factor = co_await requests.recv();
    if (const auto accepted = accept_speed_scaling(factor)) {
      operation->set_speed_scaling(*accepted);
      (void)in_use.send(*accepted);
    } else {
      console::ros_log(console::Level::Warn,
                       console::translate("speed-scaling-refused",
                                          {{"value", console::fmt_number(factor)},
                                           {"in_use", console::fmt_number(operation->speed_scaling())}}),
                       kLogScalingRefused);
    }
  }
}

// State persists across ticks, so when refresh fails the previous copy is reused. Its
// last_feedback keeps ageing, and freshness drops on its own.
rt::awaitable<void> status_task(OperationSources src,
                                ros1::RosPublisher<msg_conv::ArmStatusRecord> publisher) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Ticks missed while a tick's work overran are skipped rather than replayed.
  rt::PeriodicTimer timer(ex, kStatusPoll, rt::MissedTicks::Skip);
  std::optional<arm::ArmState> state;
  std::optional<msg_conv::ArmStatusRecord> last;
  Clock::time_point last_sent{};
  for (;;) {
    co_await timer.tick();
    co_await refresh(src.arm_state, state);
    StatusInputs in;
    in.commands = co_await src.command_set->copy();
    in.now = Clock::now();
    in.simulate = src.simulate;
    in.joint_names = src.joint_names;
    in.state = state;
    in.link = src.stats->link.read();
    in.source = current_source(src, in.commands);
    // The record carries goal id 0 when there is no goal board or no running goal.
    const auto goal = src.goal_board ? src.goal_board->goal() : std::nullopt;
    in.active_goal_id = goal.value_or(0);
    in.speed_scaling = src.operation->speed_scaling();
    in.realtime = src.operation->realtime();
    // Left unset until a brake message has gone out; the record then falls back to the command
    // set's braking flags.
    if (const auto sent = src.operation->brakes_sent(); sent.count > 0) in.brakes_sent = sent.engaged;
    msg_conv::ArmStatusRecord status = make_arm_status(in);
    // An identical record is suppressed until kStatusRepeat has passed since the last one sent.
    if (last && *last == status && in.now - last_sent < kStatusRepeat) continue;
    (void)publisher.send(status);
    last = std::move(status);
    last_sent = in.now;
  }
}

}  // namespace

// Priority order: an engaged trajectory wins (Trajectory with a running goal, Hold without), then
// any list taken, then any prior command. For example, not engaged with 3 lists taken gives Topic
// whatever `commanded` is.
Driver command_source(bool trajectory_engaged, bool goal_running, std::uint64_t lists_taken, bool commanded) {
  if (trajectory_engaged) return goal_running ? Driver::Trajectory : Driver::Hold;
  if (lists_taken > 0) return Driver::Topic;
  if (commanded) return Driver::InitialPose;
  return Driver::None;
}

// The first source found on any joint decides, in this order. One Trajectory joint among Topic
// joints gives Trajectory. Stop and Hold both report Hold, and an empty span gives None.
Driver arm_driver(std::span<const trajectory::CommandSource> joints) {
  using trajectory::CommandSource;
  const auto any = [&](CommandSource s) {
    for (const auto j : joints) {
      if (j == s) return true;
    }
    return false;
  };
  if (any(CommandSource::Trajectory)) return Driver::Trajectory;
  if (any(CommandSource::Topic)) return Driver::Topic;
  if (any(CommandSource::InitialPose)) return Driver::InitialPose;
  if (any(CommandSource::Stop) || any(CommandSource::Hold)) return Driver::Hold;
  return Driver::None;
}

// A published board takes precedence. Before that, the engaged flag, the goal board and the
// intake's list count decide; without stats the list count is 0.
Driver current_source(const OperationSources& src, const arm::JointCommandSet& commands) {
  // What the command cycle's arbiter decided, once it has decided anything.
  if (src.trajectory && src.trajectory->board().published()) {
    const auto& board = src.trajectory->board();
    std::vector<trajectory::CommandSource> joints(board.joint_count());
    for (std::size_t j = 0; j < joints.size(); ++j) joints[j] = board.source(j);
    return arm_driver(joints);
  }
  const bool goal_running = src.goal_board && src.goal_board->goal().has_value();
  return command_source(src.trajectory && src.trajectory->engaged(), goal_running,
                        src.stats ? src.stats->intake.read().lists_taken : 0,
                        commands.last_command.has_value());
}

// Never connected in simulation. Otherwise it needs the Receiving stage, an open command
// connection and fresh feedback.
bool controller_connected(const StatusInputs& in) {
  return !in.simulate && in.link.status_stage == stats::StatusStage::Receiving && in.link.command_connected &&
         in.state && fresh(*in.state, in.now);
}

msg_conv::ArmStatusRecord make_arm_status(const StatusInputs& in) {
  msg_conv::ArmStatusRecord s;
  s.simulate_mode = in.simulate;
  s.connected = controller_connected(in);
  const arm::ArmState* state = in.state ? &*in.state : nullptr;
  // Controller-reported fields stay at their defaults in simulation or without a state copy.
  if (state && !in.simulate) {
    s.api_control_initialized = state->api_control_initialized;
    s.calibrated = state->calibrated;
    if (const auto& stop = state->parking_stop_detail) {
      s.emergency_stop = true;
      s.stop_category = stop->category;
      s.stop_reason = stop->reason;
    }
  }
  s.command_source = std::string(source_name(in.source));
  s.active_goal_id = in.active_goal_id;
  s.speed_scaling = in.speed_scaling;
  s.realtime_priority = in.realtime;

  // The joint count comes from the command set's mode list, not from the joint names or the state.
  const std::size_t n = in.commands.mode.size();
  // While the trajectory drives or holds, every joint reports Position mode, whatever the command
  // set holds.
  const bool trajectory_drives = in.source == Driver::Trajectory || in.source == Driver::Hold;
  std::string motor_errors;
  for (std::size_t i = 0; i < n; ++i) {
    s.joint_names.push_back(joint_label(in.joint_names, i));
    s.modes.emplace_back(trajectory_drives ? arm::mode_name(arm::ControlMode::Kind::Position)
                                           : arm::mode_name(in.commands.mode[i].kind));
    bool brake = i < in.commands.braking_state.size() && in.commands.braking_state[i];
    // Flags from the last brake message override the command set's flags. They are read as bit i,
    // so only the first 64 joints use them.
    if (in.brakes_sent && i < 64) brake = (*in.brakes_sent >> i) & 1U;
    s.brakes.push_back(brake);
    std::string error;
    float temperature = 0.0F;
    if (state && !in.simulate) {
      // A named motor error takes precedence over an unknown code. Only named errors join the
      // motion-blocked reason.
      if (i < state->motor_error.size() && state->motor_error[i]) {
        error = std::string(arm::motor_error_name(*state->motor_error[i]));
        join(motor_errors, s.joint_names.back() + " reports the motor error " + error);
      } else if (i < state->unknown_error_code.size() && state->unknown_error_code[i]) {
        error = fmt::format("unknown code {}", *state->unknown_error_code[i]);
      }
      if (i < state->motor_temperature.size() && state->motor_temperature[i]) {
        temperature = *state->motor_temperature[i];
      }
    }
    s.errors.push_back(std::move(error));
    s.temperatures.push_back(temperature);
  }

  // Why no motion is possible, in the order an operator fixes it.
  std::string blocked;
  // The link stages are checked in sequence and the first failing one is the only reason given.
  // Past them, state problems accumulate with join.
  if (in.simulate) {
    blocked = kSimulationRefusal;
  } else if (in.link.status_stage != stats::StatusStage::Receiving) {
    blocked = in.link.status_stage == stats::StatusStage::SeriesPrompt
                  ? "the series prompt waits for the operator's answer"
                  : "connecting to the arm controller";
  } else if (!in.link.command_connected) {
    blocked = "the command connection is not open yet";
  } else if (std::string offline = offline_reason(in.state, in.now); !offline.empty()) {
    blocked = std::move(offline);
  } else {
    // offline_reason returned empty here, so `state` holds a value with feedback.
    if (!state->api_control_initialized) join(blocked, "API control is not initialised");
    if (!state->calibrated) join(blocked, "the arm is not calibrated");
    if (s.emergency_stop) {
      join(blocked, fmt::format("emergency stop (category {}): {}", s.stop_category, s.stop_reason));
    }
    if (!motor_errors.empty()) join(blocked, motor_errors);
  }
  s.motion_possible = blocked.empty();
  s.motion_blocked_reason = std::move(blocked);
  return s;
}

// NaN, infinities, negatives and values above 1 are refused; both 0 and 1 are accepted.
std::optional<double> accept_speed_scaling(double factor) {
  if (!std::isfinite(factor) || factor < 0.0 || factor > 1.0) return std::nullopt;
  return factor;
}

// Checked in order: simulation, then offline, then API control not initialised, then already
// calibrated. The first match is the reply.
std::string calibrate_refusal(bool simulate, const std::optional<arm::ArmState>& state,
                              Clock::time_point now) {
  if (simulate) return kSimulationRefusal;
  if (std::string offline = offline_reason(state, now); !offline.empty()) return offline;
  if (!state->api_control_initialized) return "API control is not initialised";
  if (state->calibrated) return "the arm is already calibrated";
  return {};
}

std::string set_brakes_refusal(bool simulate, const std::optional<arm::ArmState>& state,
                               const arm::JointCommandSet& commands, bool positioned, Clock::time_point now) {
  if (simulate) return kSimulationRefusal;
  if (std::string offline = offline_reason(state, now); !offline.empty()) return offline;
  if (!state->api_control_initialized) return "API control is not initialised";
  // Either a previous command or arbiter positioning must exist, because brake flags only travel
  // with commands.
  if (!commands.last_command && !positioned) {
    return "nothing has commanded the arm yet: the brake flags go out with the first command";
  }
  return {};
}

// Topic and service creation blocks, so the whole opening runs on the blocking pool. Each callback
// captures its own copy of `src`.
rt::awaitable<void> operation_task(OperationSources src) {
  auto open = [src] {
    Opened o;
    o.status = take(ros1::RosPublisher<msg_conv::ArmStatusRecord>::create_blocking(kStatusTopic, true),
                    kStatusTopic);
    o.in_use = take(ros1::RosPublisher<double>::create_blocking(kSpeedScalingInUseTopic, true),
                    kSpeedScalingInUseTopic);
    o.scaling = take(ros1::RosSubscriber<double>::create_blocking(kSpeedScalingTopic), kSpeedScalingTopic);
    o.calibrate = take(ros1::ServiceServer::trigger_blocking(kCalibrateService,
                                                             [src] {
                                                               auto answer = answer_on_runtime(
                                                                   [src] { return calibrate(src); });
                                                               log_call(kCalibrateService, answer);
                                                               return answer;
                                                             }),
                       kCalibrateService);
    o.set_brakes =
        take(ros1::ServiceServer::set_bool_blocking(
                 kSetBrakesService,
                 [src](bool engage) {
                   auto answer = answer_on_runtime([src, engage] { return set_brakes(src, engage); });
                   log_call(std::string(kSetBrakesService) + (engage ? " true" : " false"), answer);
                   return answer;
                 }),
             kSetBrakesService);
    o.hold = take(ros1::ServiceServer::trigger_blocking(kHoldService,
                                                        [src] {
                                                          auto answer =
                                                              answer_on_runtime([src] { return hold(src); });
                                                          log_call(kHoldService, answer);
                                                          return answer;
                                                        }),
                  kHoldService);
    return o;
  };
  auto opening = rt::spawn_blocking(std::move(open));
  auto opened = co_await std::move(opening);
  // The servers live as long as the process (never destroyed, as the action server:
  // their threads may be in a call while the process ends).
  static auto* const servers = new std::vector<ros1::ServiceServer>();
  // Only servers that were advertised are moved into the process-lifetime list.
  for (auto* server : {&opened.calibrate, &opened.set_brakes, &opened.hold}) {
    if (*server) servers->push_back(std::move(**server));
  }
  // Speed scaling runs only when both its request subscription and its in-use publisher were
  // advertised.
  if (opened.scaling && opened.in_use) {
    rt::spawn(speed_scaling_task(std::move(*opened.scaling), std::move(*opened.in_use), src.operation),
              "speed_scaling_task");
  }
  // Without a status publisher the task returns at once; otherwise status_task loops for the life
  // of the process.
  if (opened.status) {
    auto publishing = status_task(std::move(src), std::move(*opened.status));
    co_await std::move(publishing);
  }
}

}  // namespace ros_handler
