#include "src/websocket_handler/websocket_handler.hpp"

#include "runtime/awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <sched.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "korv-panic/lib.hpp"
#include "runtime/rt.hpp"
#include "src/func/utility/utility.hpp"
#include "src/interface/stats/node_stats.hpp"
#include "src/interface/arm/health.hpp"
#include "src/motion/arbiter.hpp"
#include "src/websocket_handler/command_cycle.hpp"
#include "src/websocket_handler/command_sender.hpp"
#include "src/websocket_handler/connect.hpp"
#include "src/websocket_handler/heartbeat.hpp"
#include "src/websocket_handler/link.hpp"
#include "src/websocket_handler/status.hpp"

namespace websocket_handler {

namespace {

namespace net = boost::asio;
using rt::awaitable;
using LinkPtr = std::shared_ptr<TcpLink>;
using StatsPtr = std::shared_ptr<stats::NodeStats>;

// SCHED_FIFO priority of the command cycle's thread (1 is the lowest real-time level).
constexpr int kCyclePriority = 10;
// The command cycle's period.
constexpr std::chrono::milliseconds kCyclePeriod{2};

// The command connection is emptied every this many cycles (20 ms).
constexpr int kDrainTicks = 10;
// Bytes that must wait on the command connection before it wakes its thread while the
// drain pauses: far more than the controller sends in a pause.
constexpr int kPausedLowWatermark = 16 * 1024;

// Opens a connection or ends the process with the failed-to-open-web-device text.
awaitable<LinkPtr> open_device(const std::string& ws_url) {
  const utility::DeviceAddress address = utility::build_ws_url(ws_url);
  // Named first and awaited after (g++ 12, see runtime/awaitable.hpp).
  auto connecting = connect(address);
  auto result = co_await std::move(connecting);
  if (auto* reason = std::get_if<std::string>(&result)) {
    fatal(console::translate("failed-to-open-web-device", {{"device", address.url()}, {"reason", *reason}}));
  }
  co_return std::get<LinkPtr>(std::move(result));
}

// Empties the command connection. Once its message stream has ended (closed or failed)
// nothing more can arrive, and the task ends instead of asking again.
//
// What the controller sends here is only read to be dropped, so it is read in batches:
// once the socket holds nothing more, the task waits until the command cycle kicks it
// (every kDrainTicks cycles, right after the cycle's sends, on the thread that is awake
// for the cycle anyway), and then takes everything that came meanwhile. While it waits,
// the socket's receive low-water mark is raised, so that the frames arriving meanwhile
// do not wake the thread either (an end of the connection still does). The reading thus
// never needs a wake-up of its own and never delays a target message. Undecodable
// frames are counted in `stats`.
awaitable<void> drain_task(LinkPtr link, std::shared_ptr<net::steady_timer> kick, StatsPtr stats) {
  auto& socket = beast::get_lowest_layer(link->ws).socket();
  while (!link->finished) {
    auto result = co_await capture_data_frame(*link);
    const auto* failure = std::get_if<ReceiveFailure>(&result);
    if (failure && failure->kind == ReceiveFailure::Kind::Undecodable) stats->link.count_undecodable();
    if (link->finished) break;
    boost::system::error_code ec;
    if (socket.available(ec) > 0 || ec) continue;
    socket.set_option(net::socket_base::receive_low_watermark(kPausedLowWatermark), ec);
    // Never expires: the cycle's kick cancels the wait.
    kick->expires_at(net::steady_timer::time_point::max());
    co_await kick->async_wait(net::redirect_error(rt::use_awaitable, ec));
    socket.set_option(net::socket_base::receive_low_watermark(1), ec);
  }
  stats->link.set_command_connected(false);
}

awaitable<void> status_task(std::string ws_url, std::int32_t series_code, arm::SharedArmState arm_state,
                            StatsPtr stats) {
  LinkPtr link = co_await open_device(ws_url);
  auto ex = co_await net::this_coro::executor;
  rt::spawn_on(ex, heartbeat_task(link), "heartbeat_task");

  stats->link.set_status_stage(stats::StatusStage::SeriesCheck);
  co_await check_arm_series(*link, *arm_state, series_code, stats->link);
  stats->link.set_status_stage(stats::StatusStage::Receiving);

  for (;;) {
    const auto failure = co_await receive_status(*link, *arm_state, stats->link);
    if (failure) capture_failed(*failure);
  }
}

// The brake flags of `msg` as a mask (bit j: joint j), when it is a brake message (motor
// targets that are brake flags).
std::optional<std::uint64_t> brake_mask_of(const proto::ApiDown& msg) {
  const auto* command = std::get_if<proto::ArmCommand>(&msg.command);
  if (!command || command->which != proto::ArmCommand::Case::MotorTargets || command->targets.empty())
    return std::nullopt;
  if (command->targets.front().which != proto::SingleMotorTarget::Case::Brake) return std::nullopt;
  return arm::ArmOperation::brake_mask(command->targets);
}

awaitable<void> command_task(std::string ws_url, bool auto_celebrate, arm::SharedArmState arm_state,
                             arm::SharedCommandSet command_set,
                             std::shared_ptr<trajectory::TrajectoryCommand> followed, StatsPtr stats,
                             arm::SharedOperation operation, motion::GuardSettings guard_settings) {
  // Whether this thread got real-time scheduling, for the status.
  operation->set_realtime(sched_getscheduler(0) == SCHED_FIFO);
  LinkPtr link = co_await open_device(ws_url);
  stats->link.set_command_connected(true);
  auto ex = co_await net::this_coro::executor;

  // The cycle hands its messages over without waiting on the network (newest wins, see
  // CommandSender); the kernel holds next to nothing unsent. A fatal error resets the
  // connection first, so that nothing queued reaches the arm after the node decided to end.
  auto sender = std::make_shared<CommandSender>(link);
  (void)sender->limit_socket();  // without the limits the sender still holds back, only later
  korv_panic::reset_on_fatal(beast::get_lowest_layer(link->ws).socket().native_handle());

  auto drain_kick = std::make_shared<net::steady_timer>(ex);
  rt::spawn_on(ex, drain_task(link, drain_kick, stats), "drain_task");

  rt::PeriodicTimer timer(ex, kCyclePeriod, rt::MissedTicks::Skip);
  int ticks_since_drain = 0;
  CommandCycle cycle(auto_celebrate, std::chrono::steady_clock::now());
  // Every position target the node computes passes the guard last (arbiter.hpp).
  motion::Guard guard(std::move(guard_settings.bounds), &stats->guard);
  motion::Arbiter arbiter(*followed, std::chrono::steady_clock::now(), &guard);
  arbiter.set_topic_guard(guard_settings.topic_commands);
  arbiter.set_stop_duration(guard_settings.stop_duration_s);
  // Kept from cycle to cycle: once their lists have their sizes, a cycle copies the two
  // records and builds its messages without allocating.
  arm::ArmState state;
  arm::JointCommandSet commands;
  CycleMessages out;
  // The flags of a brake message handed to the sender and not yet to the connection.
  std::optional<std::uint64_t> brake_owed;
  for (;;) {
    const auto due = timer.next_deadline();
    co_await timer.tick();
    const auto woke = std::chrono::steady_clock::now();
    out.clear();
    // A record whose lock another task holds right now is not waited for: the cycle goes
    // on with the copy it took last time (before the first status that copy has no
    // feedback, so nothing is sent, as while the series prompt holds the lock).
    if (!arm_state->try_copy_into(state)) stats->cycle.count_reused_copy();
    const auto now = std::chrono::steady_clock::now();
    arbiter.set_speed_scaling(operation->speed_scaling());
    arbiter.advance_clock(arm::arm_health(state, now), now);
    cycle.set_calibration_requested(operation->calibration_requested(now));
    if (cycle.begin(state, now, out)) {
      if (!command_set->try_copy_into(commands)) stats->cycle.count_reused_copy();
      // Who drives each joint (the arbiter, arbiter.hpp), then the messages.
      const auto drive = arbiter.decide(commands, now, state.position);
      cycle.finish(state, commands, drive, arbiter.idle(), arbiter.newly_positioned(), now, out);
    }
    const auto sending = std::chrono::steady_clock::now();
    for (const auto* msg : out) {
      if (const auto mask = brake_mask_of(*msg)) brake_owed = mask;
    }
    const bool held = sender->offer(out, sending) == CommandSender::Offer::Held;
    if (const auto& failure = sender->failure()) fatal(*failure);
    // A held brake message goes out with the next hand-over (the sender keeps the newest).
    if (!held && brake_owed) {
      operation->record_brake_mask(*brake_owed);
      brake_owed.reset();
    }
    stats->cycle.record({due, woke, sending, std::chrono::steady_clock::now(), timer.next_deadline(),
                         kCyclePeriod, held ? 0 : out.size(), held});
    if (++ticks_since_drain >= kDrainTicks) {
      ticks_since_drain = 0;
      drain_kick->cancel();
    }
  }
}

awaitable<void> arbiter_task(arm::SharedCommandSet command_set,
                             std::shared_ptr<trajectory::TrajectoryCommand> followed) {
  auto ex = co_await net::this_coro::executor;
  rt::PeriodicTimer timer(ex, kCyclePeriod, rt::MissedTicks::Skip);
  motion::Arbiter arbiter(*followed, std::chrono::steady_clock::now());
  arm::JointCommandSet commands;
  for (;;) {
    co_await timer.tick();
    co_await command_set->copy_into(commands);
    arbiter.cycle_without_device(commands, std::chrono::steady_clock::now());
  }
}

}  // namespace

void start_arbiter_without_device(arm::SharedCommandSet command_set,
                                  std::shared_ptr<trajectory::TrajectoryCommand> followed) {
  rt::spawn_on(net::make_strand(rt::executor()), arbiter_task(std::move(command_set), std::move(followed)),
               "arbiter_task");
}

std::string send_limit_text(std::chrono::milliseconds limit) {
  return "the arm controller stopped taking data: the message was not sent within " +
         std::to_string(limit.count()) + " ms";
}

std::string debug_form(const ReceiveFailure& failure) {
  switch (failure.kind) {
    case ReceiveFailure::Kind::Ended: return "Ended";
    case ReceiveFailure::Kind::Silent: return "Silent";
    case ReceiveFailure::Kind::Undecodable: return "Undecodable";
    case ReceiveFailure::Kind::Transport: return "Transport(" + failure.description + ")";
  }
  return "Unknown";
}

void capture_failed(const ReceiveFailure& failure) {
  fatal("capture_data_frame error: " + debug_form(failure) + "\n");
}

bool apply_arm_status(arm::ArmState& state, proto::ArmStatus status,
                      std::chrono::steady_clock::time_point now) {
  state.api_control_initialized = status.api_control_initialized;
  state.parking_stop_detail = std::move(status.parking_stop_detail);
  state.calibrated = status.calibrated;
  if (status.motor_status.size() != state.motor_cnt) return false;
  state.last_feedback = now;
  state.update(std::move(status.motor_status));
  return true;
}

void report_motor_count_mismatch(std::size_t reported) {
  console::ros_log(console::Level::Error,
                   console::translate("Motor-receive-not-match", {{"len", std::to_string(reported)}}),
                   kLogMotorCountMismatch);
}

void start_status_task(std::string ws_url, std::int32_t series_code, arm::SharedArmState arm_state,
                       std::shared_ptr<stats::NodeStats> stats) {
  rt::spawn_on(net::make_strand(rt::executor()),
               status_task(std::move(ws_url), series_code, std::move(arm_state), std::move(stats)),
               "status_task");
}

void start_command_task(std::string ws_url, bool auto_celebrate, arm::SharedArmState arm_state,
                        arm::SharedCommandSet command_set,
                        std::shared_ptr<trajectory::TrajectoryCommand> followed,
                        std::shared_ptr<stats::NodeStats> stats, arm::SharedOperation operation,
                        motion::GuardSettings guard_settings) {
  // The command cycle runs on a thread of its own, at a real-time priority when the
  // process may raise it, so that its 2 ms ticks never wait behind the shared workers.
  // Its connection (and the drain task) live there too. It lives as long as the process.
  static rt::DedicatedContext* const cycle_thread = new rt::DedicatedContext("qor-cycle", kCyclePriority);
  rt::spawn_on(
      cycle_thread->executor(),
      command_task(std::move(ws_url), auto_celebrate, std::move(arm_state), std::move(command_set),
                   std::move(followed), std::move(stats), std::move(operation), std::move(guard_settings)),
      "command_task");
}

}  // namespace websocket_handler
