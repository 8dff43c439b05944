/*
 * Builds the node's /diagnostics statuses and runs the task that publishes them. Each tick,
 * diagnostics_task copies ArmState and the joint command set, reads every counter into a
 * NodeReading and pushes it into a stats::Window. The window's newest reading becomes the
 * since-start figures and its change becomes the windowed figures. cycle_status, link_status,
 * joints_status and intake_status each turn the resulting DiagnosticsView into one record, with
 * key/value pairs, a level and a message. make_statuses returns them in the same order as
 * status_names, and the publisher was advertised with that list of names.
 */
#include "src/ros_handler/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "console/console.hpp"
#include "runtime/timer.hpp"
#include "src/interface/arm/health.hpp"
#include "src/interface/stats/window.hpp"
#include "src/ros_handler/joint_cmd.hpp"

namespace ros_handler {
namespace {

using Clock = std::chrono::steady_clock;
using ros1::DiagnosticLevel;
using ros1::DiagnosticStatusRecord;

// Node log site of a failure to advertise /diagnostics.
constexpr console::LogSite kLogNotPublished{kModule, 317};
// How long the task tries to copy ArmState before it takes its previous copy: the record
// is held for minutes while the series prompt waits for the operator.
constexpr int kCopyAttempts = 50;
// With 50 attempts and a 1 ms wait after each failed one, a tick spends at most about 50 ms on the
// copy before it falls back to the previous one.
constexpr std::chrono::milliseconds kCopyRetry{1};
// Commands held back this long (the connection took none of the cycles' messages) make the
// command cycle's status WARN, and this long ERROR.
constexpr std::chrono::milliseconds kHeldWarn{20};
// The held-back time is measured from all.held_since to the view's now. For example, 0.3 s gives
// Warn and 0.6 s gives Error.
constexpr std::chrono::milliseconds kHeldError{500};

// Takes microseconds and prints milliseconds with three decimals: 1500 becomes "1.500 ms", and no
// value becomes "none".
std::string ms_text(std::optional<std::uint64_t> us) {
  if (!us) return "none";
  return fmt::format("{:.3f} ms", static_cast<double>(*us) / 1000.0);
}

// Overload for durations such as the worst overrun: 2'500'000 ns becomes "2.500 ms".
std::string ms_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f} ms", std::chrono::duration<double, std::milli>(d).count());
}

// Prints seconds with three decimals and no unit; the keys that use it carry the unit.
std::string seconds_text(Clock::duration d) {
  return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}

// Turns a fraction into a percentage with two decimals: 0.0123 becomes "1.23 %".
std::string share_text(double share) { return fmt::format("{:.2f} %", share * 100.0); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

// A span of zero or less gives a rate of 0 instead of a division by zero.
double per_second(std::uint64_t count, Clock::duration span) {
  const double s = std::chrono::duration<double>(span).count();
  return s > 0 ? static_cast<double>(count) / s : 0.0;
}

// The key names the window as kDiagnosticsWindow seconds. This matches the window's length because
// each period is one second, for example "Missed slots (10 s)".
std::string window_key(const char* what) { return fmt::format("{} ({} s)", what, kDiagnosticsWindow); }

// Joints without a configured name are numbered from one, so index 0 becomes "joint1".
std::string joint_label(const DiagnosticsView& v, std::size_t i) {
  if (i < v.joint_names.size()) return v.joint_names[i];
  return fmt::format("joint{}", i + 1);
}

// Separates the parts with "; ", with no separator before the first part.
void join(std::string& into, const std::string& more) {
  if (!into.empty()) into += "; ";
  into += more;
}

// Truncates toward zero, so 1.9 ms becomes 1.
long long whole_ms_since(Clock::time_point since, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace

// Gives the change of every counter between two readings. lists_dropped is subtracted directly, so
// earlier must not be later than this reading.
NodeReading NodeReading::since(const NodeReading& earlier) const {
  return {cycle.since(earlier.cycle), link.since(earlier.link), intake.since(earlier.intake),
          lists_dropped - earlier.lists_dropped, guard.since(earlier.guard)};
}

// Adds another reading's changes field by field; it is the counterpart of since().
void NodeReading::add(const NodeReading& next) {
  cycle.add(next.cycle);
  link.add(next.link);
  intake.add(next.intake);
  lists_dropped += next.lists_dropped;
  guard.add(next.guard);
}

// Must stay in step with make_statuses. The publisher is advertised with these names, and the
// records are published in the same order.
std::vector<std::string> status_names(bool simulate) {
  if (simulate) return {kJointsStatusName, kIntakeStatusName};
  return {kCycleStatusName, kLinkStatusName, kJointsStatusName, kIntakeStatusName};
}

// Reports the 2 ms schedule. The level comes from the windowed missed share and can be raised when
// commands have been held back for a while.
DiagnosticStatusRecord cycle_status(const DiagnosticsView& v) {
  const auto& all = v.total.cycle;
  const auto& recent = v.recent.cycle;
  DiagnosticStatusRecord s;
  s.values = {
      {"Cycles", std::to_string(all.cycles)},
      {"Cycles sent", std::to_string(all.cycles_sent)},
      {window_key("Missed slots"), std::to_string(recent.missed_slots)},
      {window_key("Missed share"), share_text(recent.missed_share())},
      {"Missed slots since start", std::to_string(all.missed_slots)},
      {"Missed share since start", share_text(all.missed_share())},
      {window_key("Period p50"), ms_text(recent.period.percentile(0.5))},
      {window_key("Period p99"), ms_text(recent.period.percentile(0.99))},
      {window_key("Period max"), ms_text(recent.period.max())},
      {window_key("Wake-up delay p99"), ms_text(recent.wake_delay.percentile(0.99))},
      {window_key("Send time p99"), ms_text(recent.send_time.percentile(0.99))},
      {"Overruns since start", std::to_string(all.overruns)},
      {"Worst overrun since start", all.overruns > 0 ? ms_text(all.worst_overrun) : "none"},
      {"Last overrun (s ago)", all.last_overrun ? seconds_text(v.now - *all.last_overrun) : "never"},
      {"Window (s)", seconds_text(v.window)},
      {"Record copies reused since start", std::to_string(all.reused_copies)},
      {window_key("Cycles held back"), std::to_string(recent.held_cycles)},
      {"Cycles held back since start", std::to_string(all.held_cycles)},
      {"Commands held back for (s)", all.held_since ? seconds_text(v.now - *all.held_since) : "no"},
      {"Targets limited by the output guard since start", std::to_string(v.total.guard.total_limited())},
      {window_key("Targets limited by the output guard"), std::to_string(v.recent.guard.total_limited())},
  };

  // Before the first cycle the status is Ok whatever the counters say, and the message only tells
  // whether the command connection is up.
  if (all.cycles == 0) {
    s.level = DiagnosticLevel::Ok;
    s.message = v.total.link.command_connected ? "starting" : "waiting for the command connection";
    return s;
  }
  // The level follows the windowed share. For example, 0.05 is above kMissedShareWarn (0.01) but
  // not above kMissedShareError (0.10), which gives Warn.
  const double share = recent.missed_share();
  s.level = share > kMissedShareError  ? DiagnosticLevel::Error
            : share > kMissedShareWarn ? DiagnosticLevel::Warn
                                       : DiagnosticLevel::Ok;
  s.message = fmt::format("{} of the 2 ms slots missed in the last {:.0f} s", share_text(share),
                          std::chrono::duration<double>(v.window).count());
  // Adds that nothing has been sent yet, without changing the level.
  if (all.cycles_sent == 0) s.message += ", nothing sent yet: no status from the controller";
  // The command connection takes nothing: each cycle's command replaces the last one
  // held, and the arm gets none of them until the link takes data again.
  if (all.held_since && v.now - *all.held_since >= kHeldWarn) {
    // This only applies when commands have been held back for at least kHeldWarn.
    const auto held_for = v.now - *all.held_since;
    // Takes the larger of the level from the missed share and the level from the held-back time,
    // and the held-back text goes in front of the missed-share message.
    s.level = std::max(s.level, held_for >= kHeldError ? DiagnosticLevel::Error : DiagnosticLevel::Warn);
    s.message = fmt::format(
        "commands not handed over for {:.1f} s: the network link to the arm controller takes no data; {}",
        std::chrono::duration<double>(held_for).count(), s.message);
  }
  return s;
}

// Reports both connections, the latest feedback and the controller's flags. The message is chosen
// by stage first, then errors, then warnings, and Ok is left last.
DiagnosticStatusRecord link_status(const DiagnosticsView& v) {
  const auto& link = v.total.link;
  DiagnosticStatusRecord s;

  // The Connecting stage keeps the default text "connecting".
  const char* status_connection = "connecting";
  switch (link.status_stage) {
    case stats::StatusStage::Connecting: break;
    case stats::StatusStage::SeriesCheck: status_connection = "up, checking the arm series"; break;
    case stats::StatusStage::SeriesPrompt:
      status_connection = "up, series prompt waiting for the operator";
      break;
    case stats::StatusStage::Receiving: status_connection = "up"; break;
  }
  // Every stage after Connecting counts as an open status connection.
  const bool status_up = link.status_stage != stats::StatusStage::Connecting;
  s.values = {
      {"Status connection", status_connection},
      {"Command connection", link.command_connected ? "up" : "connecting"},
      {"Both connections up", bool_text(status_up && link.command_connected)},
  };

  // Null when no copy of ArmState has been taken yet.
  const arm::ArmState* state = v.state ? &*v.state : nullptr;
  // fed is false both when there is no copy and when no feedback has arrived yet.
  const bool fed = state && state->last_feedback;
  s.values.emplace_back("Seconds since last feedback",
                        fed ? seconds_text(v.now - *state->last_feedback) : "none yet");
  s.values.emplace_back(window_key("Status frames per second"),
                        fmt::format("{:.1f}", per_second(v.recent.link.status_frames, v.window)));
  s.values.emplace_back("Frames refused, undecodable", std::to_string(link.undecodable));
  s.values.emplace_back("Frames refused, wrong motor count", std::to_string(link.wrong_motor_count));
  // The motor count of the last refused frame is listed only after at least one frame was refused
  // for it.
  if (link.wrong_motor_count > 0) {
    s.values.emplace_back("Motors in the last refused frame", std::to_string(link.last_motor_count));
  }
  // Without a copy these values are left out rather than shown as defaults.
  if (state) {
    s.values.emplace_back("Robot type",
                          state->robot_type ? std::to_string(*state->robot_type) : "not reported yet");
    s.values.emplace_back("API control initialised", bool_text(state->api_control_initialized));
    s.values.emplace_back("Calibrated", bool_text(state->calibrated));
    const auto& stop = state->parking_stop_detail;
    s.values.emplace_back("Emergency stop", stop ? "active" : "none");
    if (stop) {
      s.values.emplace_back("Stop category", std::to_string(stop->category));
      s.values.emplace_back("Stop reason", stop->reason);
      s.values.emplace_back("Stop clearable", bool_text(stop->is_remotely_clearable));
    }
  }

  // Every stage except Receiving returns here, before the arm's health is judged. Connecting and
  // SeriesCheck warn, and the waiting series prompt is an error.
  switch (link.status_stage) {
    case stats::StatusStage::Connecting:
      s.level = DiagnosticLevel::Warn;
      s.message = "connecting to the arm controller";
      return s;
    case stats::StatusStage::SeriesCheck:
      s.level = DiagnosticLevel::Warn;
      s.message = "waiting for the first status frame to check the arm series";
      return s;
    case stats::StatusStage::SeriesPrompt:
      s.level = DiagnosticLevel::Error;
      s.message =
          "the controller reports another arm series: waiting for the operator's answer on the console";
      return s;
    case stats::StatusStage::Receiving: break;
  }

  std::string errors;
  // The arm's health, as the command cycle and the trajectory goals judge it.
  const arm::ArmHealth health = state ? arm::arm_health(*state, v.now) : arm::ArmHealth{};
  if (!fed) {
    errors = "offline: no usable status frame yet";
  } else if (!health.online) {
    errors = fmt::format("offline: no usable status frame for {:.1f} s",
                         std::chrono::duration<double>(v.now - *state->last_feedback).count());
  }
  // The motor-count hint is added only to an offline error, and only when frames were refused for
  // their motor count within the window.
  if (!errors.empty() && v.recent.link.wrong_motor_count > 0) {
    errors += fmt::format(" (the controller reports {} motors, {} configured)", link.last_motor_count,
                          state ? state->motor_cnt : 0);
  }
  // An emergency stop is added to any offline text, so one message can carry both.
  if (health.stop) {
    const auto& stop = *health.stop;
    join(errors, fmt::format("emergency stop: {} (category {}, {})", stop.reason, stop.category,
                             stop.is_remotely_clearable ? "clearable" : "not clearable"));
  }
  if (!errors.empty()) {
    s.level = DiagnosticLevel::Error;
    s.message = errors;
    return s;
  }

  // state is non-null from here on, because without feedback the errors branch above has already
  // returned.
  std::string warnings;
  if (!link.command_connected) join(warnings, "command connection not open yet");
  if (!state->api_control_initialized) join(warnings, "API control not initialised yet");
  // A missing calibration only warns when auto_celebrate is set.
  if (!state->calibrated && v.auto_celebrate) join(warnings, "not calibrated yet");
  if (!warnings.empty()) {
    s.level = DiagnosticLevel::Warn;
    s.message = warnings;
    return s;
  }
  s.level = DiagnosticLevel::Ok;
  // The age is in whole milliseconds, truncated by whole_ms_since.
  s.message = fmt::format("connected, last feedback {} ms ago", whole_ms_since(*state->last_feedback, v.now));
  return s;
}

// The joint count comes from the command set's mode list, so ArmState vectors that are shorter
// just leave their entries out.
DiagnosticStatusRecord joints_status(const DiagnosticsView& v) {
  DiagnosticStatusRecord s;
  const arm::ArmState* state = v.state ? &*v.state : nullptr;
  const std::size_t count = v.commands.mode.size();
  std::string errors;
  std::string warnings;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = joint_label(v, i);
    s.values.emplace_back(name + " mode", std::string(arm::mode_name(v.commands.mode[i].kind)));
    // A joint with no braking entry is shown as released.
    const bool brake = i < v.commands.braking_state.size() && v.commands.braking_state[i];
    s.values.emplace_back(name + " brake", brake ? "engaged" : "released");
    if (state && i < state->position.size()) {
      s.values.emplace_back(name + " position (rad)", fmt::format("{:.4f}", state->position[i]));
    }
    // In simulation, temperature, motor errors and the guard counters are skipped for every joint.
    if (v.simulate) continue;

    std::string temperature = "not reported";
    if (state && i < state->motor_temperature.size() && state->motor_temperature[i]) {
      temperature = fmt::format("{:.1f}", *state->motor_temperature[i]);
    }
    s.values.emplace_back(name + " motor temperature", temperature);
    std::string error = "none";
    // A known motor error takes precedence. An unknown code is listed only when there is none, and
    // it only warns.
    if (state && i < state->motor_error.size() && state->motor_error[i]) {
      error = std::string(arm::motor_error_name(*state->motor_error[i]));
      join(errors, fmt::format("joint {} ({}): {}", i + 1, name, error));
    } else if (state && i < state->unknown_error_code.size() && state->unknown_error_code[i]) {
      const std::int32_t code = *state->unknown_error_code[i];
      error = fmt::format("unknown code {}", code);
      join(warnings, fmt::format("joint {} ({}): unknown error code {}", i + 1, name, code));
    }
    s.values.emplace_back(name + " error", error);
    // The output guard: cycles in which it changed the joint's target, and targets that
    // were not numbers (the last good one held).
    if (i < stats::kMaxGuardJoints) {
      // Joints at kMaxGuardJoints and beyond have no guard counters, so these two values are left
      // out for them.
      s.values.emplace_back(name + " cycles limited by the output guard",
                            std::to_string(v.total.guard.limited[i]));
      s.values.emplace_back(name + " targets not finite, last good one held",
                            std::to_string(v.total.guard.not_finite[i]));
    }
  }

  // A motor error is checked first, then an unknown code, then simulation, then missing feedback.
  // The last three branches leave the level as the record starts it.
  if (!errors.empty()) {
    s.level = DiagnosticLevel::Error;
    s.message = "motor error on " + errors;
  } else if (!warnings.empty()) {
    s.level = DiagnosticLevel::Warn;
    s.message = "motor reports " + warnings;
  } else if (v.simulate) {
    s.message = fmt::format("{} joints, simulation: positions from /joint_states", count);
  } else if (!state || !state->last_feedback) {
    s.message = fmt::format("{} joints, no status from the controller yet", count);
  } else {
    s.message = fmt::format("{} joints, no motor error", count);
  }
  return s;
}

// Reports what the joint command intake took, refused and dropped, along with what drives the arm.
DiagnosticStatusRecord intake_status(const DiagnosticsView& v) {
  const auto& all = v.total.intake;
  const auto& recent = v.recent.intake;
  DiagnosticStatusRecord s;
  s.values = {
      {"Lists taken", std::to_string(all.lists_taken)},
      {window_key("Lists taken"), std::to_string(recent.lists_taken)},
      {"Lists refused, wrong length", std::to_string(all.lists_refused)},
      {"Joint commands refused", std::to_string(all.joints_refused)},
      {"Values limited", std::to_string(all.values_limited)},
      {"Lists dropped, queue full", std::to_string(v.total.lists_dropped)},
      {window_key("Lists dropped, queue full"), std::to_string(v.recent.lists_dropped)},
      {"Seconds since last command",
       v.commands.last_command ? seconds_text(v.now - *v.commands.last_command) : "none yet"},
  };
  // An absent goal leaves the entry out, since the node has no action. An empty goal shows "none".
  if (v.active_goal) s.values.emplace_back("Active goal", v.active_goal->empty() ? "none" : *v.active_goal);
  if (!v.command_source.empty()) s.values.emplace_back("Command source", v.command_source);

  // Dropped lists in the window take precedence over every source message and are the only case
  // that warns.
  if (v.recent.lists_dropped > 0) {
    s.level = DiagnosticLevel::Warn;
    s.message = fmt::format("{} lists dropped in the last {:.0f} s: the intake's queue was full",
                            v.recent.lists_dropped, std::chrono::duration<double>(v.window).count());
  } else if (v.command_source == "trajectory") {
    s.message = "a trajectory goal drives the arm";
    if (v.active_goal && !v.active_goal->empty()) s.message += " (" + *v.active_goal + ")";
  } else if (v.command_source == "hold") {
    s.message = "the joints hold still (after a trajectory goal or a hold)";
  } else if (v.command_source == "initial_pose") {
    s.message = "the initial pose drives the arm; waiting for the first joint command list";
  } else if (all.lists_taken == 0) {
    s.message = "waiting for the first joint command list";
  } else {
    s.message = fmt::format("{} lists taken in the last {:.0f} s", recent.lists_taken,
                            std::chrono::duration<double>(v.window).count());
  }
  return s;
}

// Returns the records in the order of status_names(v.simulate).
std::vector<DiagnosticStatusRecord> make_statuses(const DiagnosticsView& v) {
  if (v.simulate) return {joints_status(v), intake_status(v)};
  return {cycle_status(v), link_status(v), joints_status(v), intake_status(v)};
}

// The task first advertises and then loops once per kDiagnosticsPeriod. Every record is rebuilt
// from fresh copies and readings on each tick.
rt::awaitable<void> diagnostics_task(DiagnosticsSources src) {
  // create_blocking runs through rt::spawn_blocking so that advertising does not hold up the
  // task's executor.
  auto advertise = [hardware_id = src.hardware_id, names = status_names(src.simulate)] {
    return ros1::DiagnosticsPublisher::create_blocking(hardware_id, names);
  };
  auto creating = rt::spawn_blocking(std::move(advertise));
  auto created = co_await std::move(creating);
  // The result holds either the publisher or an error text. On an error, only this task ends.
  if (auto* error = std::get_if<std::string>(&created)) {
    console::ros_log(console::Level::Error, "Diagnostics are not published: " + *error, kLogNotPublished);
    co_return;
  }
  auto publisher = std::get<ros1::DiagnosticsPublisher>(std::move(created));

  auto ex = co_await boost::asio::this_coro::executor;
  // Ticks that were missed are skipped rather than caught up, so at most one publication follows a
  // delay.
  rt::PeriodicTimer timer(ex, kDiagnosticsPeriod, rt::MissedTicks::Skip);
  boost::asio::steady_timer retry(ex);
  // The window holds the last kDiagnosticsWindow readings. newest() gives the since-start totals
  // and change() the windowed figures.
  stats::Window<NodeReading> window(kDiagnosticsWindow);
  std::optional<arm::ArmState> last_state;
  for (;;) {
    co_await timer.tick();
    // ArmState stays locked while the series prompt waits for the operator: never wait
    // for it, take the previous copy instead.
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
      // try_copy never waits for the lock. When all attempts fail, last_state keeps the previous
      // copy, or stays empty before the first one.
      if (auto copy = src.arm_state->try_copy()) {
        last_state = std::move(copy);
        break;
      }
      retry.expires_after(kCopyRetry);
      co_await retry.async_wait(rt::use_awaitable);
    }
    DiagnosticsView view;
    view.commands = co_await src.command_set->copy();
    // When a drive record is given, its board's brake flags replace the commands' flags, so the
    // brakes shown are those the command cycle sends.
    if (src.drive) src.drive->board().overlay_brakes(view.commands.braking_state);
    // now is taken after both copies, so every age in the records is measured from the moment the
    // copies were ready.
    view.now = Clock::now();
    // The reading is pushed before total and recent are read, so they already include this tick.
    window.push(view.now,
                NodeReading{src.stats->cycle.read(), src.stats->link.read(), src.stats->intake.read(),
                            src.lists_dropped ? src.lists_dropped() : 0, src.stats->guard.read()});
    view.simulate = src.simulate;
    view.auto_celebrate = src.auto_celebrate;
    view.joint_names = src.joint_names;
    // Copies the last good ArmState, which may be from an earlier tick when the lock was held.
    view.state = last_state;
    view.total = window.newest();
    view.recent = window.change();
    view.window = window.length();
    if (src.active_goal) view.active_goal = src.active_goal();
    if (src.command_source) view.command_source = src.command_source(view.commands);
    // Hands over the records for this tick, in the order the publisher was advertised with.
    publisher.publish(make_statuses(view));
  }
}

}  // namespace ros_handler
