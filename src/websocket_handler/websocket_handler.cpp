#include "src/websocket_handler/websocket_handler.hpp"

#include "runtime/awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "console/console.hpp"
#include "console/output.hpp"
#include "korv-panic/lib.hpp"
#include "runtime/rt.hpp"
#include "src/func/utility/utility.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/websocket_handler/command_cycle.hpp"
#include "src/websocket_handler/link.hpp"

namespace websocket_handler {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using rt::awaitable;
using rt::use_awaitable;
using TcpLink = Link<beast::tcp_stream>;
using LinkPtr = std::shared_ptr<TcpLink>;

// SCHED_FIFO priority of the command cycle's thread (1 is the lowest real-time level).
constexpr int kCyclePriority = 10;

constexpr std::chrono::milliseconds kCyclePeriod{2};

// How often the command connection's send limit is checked: a command that cannot be
// sent fails between kSendLimit and kSendLimit + this after it started.
constexpr std::chrono::milliseconds kWriteCheckPeriod{100};

// The command connection is emptied every this many ticks of the command cycle (20 ms).
constexpr int kDrainTicks = 10;
// Bytes that must wait on the command connection before it wakes its thread while the
// drain pauses: far more than the controller sends in a pause.
constexpr int kPausedLowWatermark = 16 * 1024;

// Node log lines of the device link.
constexpr int kLineMotorCountMismatch = 77;
constexpr int kLineSeriesMismatch = 394;
constexpr int kLineSeriesMatch = 405;

// Host and port of a "ws://host:port" URL as build_ws_url writes it.
std::pair<std::string, std::string> host_and_port(const std::string& url)
{
  const std::string rest = url.substr(std::string("ws://").size());
  const auto colon = rest.rfind(':');
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// Resolves, connects and performs the client opening handshake on "/"; the result is the
// open connection or the error's description.
awaitable<std::variant<LinkPtr, std::string>> connect(const std::string& url)
{
  auto ex = co_await net::this_coro::executor;
  const auto [host, port] = host_and_port(url);
  boost::system::error_code ec;

  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, port, net::redirect_error(use_awaitable, ec));
  if (ec) co_return ec.message();

  auto link = std::make_shared<TcpLink>(ex);
  co_await beast::get_lowest_layer(link->ws).async_connect(endpoints, net::redirect_error(use_awaitable, ec));
  if (ec) co_return ec.message();
  // Every command is one small frame that must leave at once: without this, Nagle's
  // algorithm holds a frame back until the previous one is acknowledged, which the
  // controller does only with its next status frame.
  beast::get_lowest_layer(link->ws).socket().set_option(tcp::no_delay(true), ec);
  if (ec) co_return ec.message();

  co_await link->ws.async_handshake(host + ":" + port, "/", net::redirect_error(use_awaitable, ec));
  if (ec) co_return ec.message();

  link->watch_control_frames();
  co_return link;
}

// Opens a connection or ends the process with the failed-to-open-web-device text.
awaitable<LinkPtr> open_device(const std::string& ws_url)
{
  const std::string url = utility::build_ws_url(ws_url);
  auto result = co_await connect(url);
  if (auto* reason = std::get_if<std::string>(&result)) {
    fatal(console::translate("failed-to-open-web-device", {{"device", url}, {"reason", *reason}}));
  }
  co_return std::get<LinkPtr>(std::move(result));
}

[[noreturn]] void capture_failed(const ReceiveFailure& failure)
{
  fatal("capture_data_frame error: " + debug_form(failure) + "\n");
}

// Pings the status connection every second (missed ticks follow at once); a failed ping
// ends only this task. A ping the controller does not take within the send limit is a
// failed ping too: it is left in flight and the connection stays open, guarded from then
// on by the silence limit of its capture loop.
awaitable<void> heartbeat_task(LinkPtr link)
{
  rt::PeriodicTimer timer(co_await net::this_coro::executor, std::chrono::seconds(1), rt::MissedTicks::CatchUp);
  for (;;) {
    co_await timer.tick();
    const std::string failure = co_await send_ping(*link);
    if (!failure.empty()) {
      console::eprint_line("Heartbeat failed: " + failure);
      co_return;
    }
  }
}

// Empties the command connection. Once its message stream has ended (closed or failed)
// nothing more can arrive, and the task ends instead of asking again.
//
// What the controller sends here is only read to be dropped, so it is read in batches:
// once the socket holds nothing more, the task pauses until a later tick of the command
// cycle (every kDrainTicks ticks), when the cycle's thread is awake anyway, and then
// takes everything that came meanwhile. During the pause the socket's receive low-water
// mark is raised, so that the frames arriving meanwhile do not wake the thread either
// (an end of the connection still does).
awaitable<void> drain_task(LinkPtr link, std::shared_ptr<const rt::PeriodicTimer> cycle_timer)
{
  auto& socket = beast::get_lowest_layer(link->ws).socket();
  net::steady_timer pause(co_await net::this_coro::executor);
  while (!link->finished) {
    (void)co_await capture_data_frame(*link);
    if (link->finished) break;
    boost::system::error_code ec;
    if (socket.available(ec) > 0 || ec) continue;
    const auto next_tick = cycle_timer->next_deadline();
    pause.expires_at(next_tick == rt::PeriodicTimer::Clock::time_point{}
                         ? rt::PeriodicTimer::Clock::now() + kDrainTicks * kCyclePeriod
                         : next_tick + (kDrainTicks - 1) * kCyclePeriod);
    socket.set_option(net::socket_base::receive_low_watermark(kPausedLowWatermark), ec);
    co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
    socket.set_option(net::socket_base::receive_low_watermark(1), ec);
  }
}

// Waits for the first frame with a status and compares its robot_type with the configured
// series; a mismatch is put to the operator while ArmState stays locked.
awaitable<void> check_arm_series(TcpLink& link)
{
  proto::ApiUp frame;
  for (;;) {
    auto result = co_await capture_data_frame(link);
    if (auto* failure = std::get_if<ReceiveFailure>(&result)) {
      // Silence and undecodable frames are waited out; a connection that has ended can
      // never deliver the frame (and is never reopened).
      if (link.finished) capture_failed(*failure);
      continue;
    }
    frame = std::get<proto::ApiUp>(std::move(result));
    if (!std::holds_alternative<std::monostate>(frame.status)) break;
  }

  auto state = co_await arm::arm_state().lock();
  const std::int32_t expected = state->arm_config ? state->arm_config->series_code : 0;
  state->robot_type = frame.robot_type;
  const std::int32_t actual = *state->robot_type;
  if (expected != actual) {
    // The one console write with the state locked: the operator answers the prompt
    // first, so it is written (after everything queued before it) before the answer is read.
    const std::string text = console::translate(
        "arm-series-not-match", {{"expected", std::to_string(expected)}, {"actual", std::to_string(actual)}});
    console::ros_log_now(console::Level::Error, console::colorize(text, "yellow"), kModule, kLineSeriesMismatch);
    co_await utility::confirm_continue();
  }
  state.release();
  if (expected == actual) {
    console::ros_log(console::Level::Info, console::colorize(console::translate("arm-series-match"), "green"),
                     kModule, kLineSeriesMatch);
  }
}

awaitable<void> status_task(std::string ws_url)
{
  LinkPtr link = co_await open_device(ws_url);
  auto ex = co_await net::this_coro::executor;
  rt::spawn_on(ex, heartbeat_task(link), "heartbeat_task");

  co_await check_arm_series(*link);

  for (;;) {
    auto result = co_await capture_data_frame(*link);
    if (auto* failure = std::get_if<ReceiveFailure>(&result)) capture_failed(*failure);
    auto& frame = std::get<proto::ApiUp>(result);
    auto* status = std::get_if<proto::ArmStatus>(&frame.status);

    if (!status) continue;
    bool count_matches = false;
    {
      auto state = co_await arm::arm_state().lock();
      state->api_control_initialized = status->api_control_initialized;
      state->parking_stop_detail = std::move(status->parking_stop_detail);
      state->calibrated = status->calibrated;
      count_matches = status->motor_status.size() == state->motor_cnt;
      if (count_matches) {
        state->last_feedback = std::chrono::steady_clock::now();
        state->update(std::move(status->motor_status));
      }
    }
    // Reported with the state unlocked: the command cycle never waits on the console.
    if (!count_matches) {
      console::ros_log(console::Level::Error,
                       console::translate("Motor-receive-not-match",
                                          {{"len", std::to_string(status->motor_status.size())}}),
                       kModule, kLineMotorCountMismatch);
    }
  }
}

awaitable<void> send_down(TcpLink& link, const proto::ApiDown& msg, std::vector<std::uint8_t>& scratch,
                          WriteWatch<beast::tcp_stream>& watch)
{
  const std::string failure = co_await send_message(link, msg, scratch, watch);
  if (!failure.empty()) fatal("Failed to send command to the arm controller: " + failure);
}

awaitable<void> command_task(std::string ws_url, bool auto_celebrate)
{
  LinkPtr link = co_await open_device(ws_url);
  auto ex = co_await net::this_coro::executor;

  // The send limit of every command, checked a few times a second instead of a timer
  // per command.
  auto watch = std::make_shared<WriteWatch<beast::tcp_stream>>(link, kSendLimit, kWriteCheckPeriod);
  watch->start();

  auto timer = std::make_shared<rt::PeriodicTimer>(ex, kCyclePeriod, rt::MissedTicks::Skip);
  rt::spawn_on(ex, drain_task(link, timer), "drain_task");
  CommandCycle cycle(auto_celebrate, std::chrono::steady_clock::now());
  // Kept from cycle to cycle: once their lists have their sizes, a cycle copies the two
  // records and builds its messages without allocating.
  arm::ArmState state;
  arm::JointCommandSet commands;
  CycleMessages out;
  std::vector<std::uint8_t> scratch;
  for (;;) {
    co_await timer->tick();
    out.clear();
    if (!arm::arm_state().try_copy_into(state)) co_await arm::arm_state().copy_into(state);
    if (cycle.begin(state, std::chrono::steady_clock::now(), out)) {
      if (!arm::joint_command_set().try_copy_into(commands)) co_await arm::joint_command_set().copy_into(commands);
      cycle.finish(state, commands, std::chrono::steady_clock::now(), out);
    }
    for (const auto* msg : out) co_await send_down(*link, *msg, scratch, *watch);
  }
}

}  // namespace

std::string send_limit_text(std::chrono::milliseconds limit)
{
  return "the arm controller stopped taking data: the message was not sent within " + std::to_string(limit.count()) +
         " ms";
}

std::string debug_form(const ReceiveFailure& failure)
{
  switch (failure.kind) {
    case ReceiveFailure::Kind::Ended:
      return "Ended";
    case ReceiveFailure::Kind::Silent:
      return "Silent";
    case ReceiveFailure::Kind::Undecodable:
      return "Undecodable";
    case ReceiveFailure::Kind::Transport:
      return "Transport(" + failure.description + ")";
  }
  return "Unknown";
}

void start_status_task(std::string ws_url)
{
  rt::spawn_on(net::make_strand(rt::executor()), status_task(std::move(ws_url)), "status_task");
}

void start_command_task(std::string ws_url, bool auto_celebrate)
{
  // The command cycle runs on a thread of its own, at a real-time priority when the
  // process may raise it, so that its 2 ms ticks never wait behind the shared workers.
  // Its connection (and the drain task) live there too. It lives as long as the process.
  static rt::DedicatedContext* const cycle_thread = new rt::DedicatedContext("qor-cycle", kCyclePriority);
  rt::spawn_on(cycle_thread->executor(), command_task(std::move(ws_url), auto_celebrate), "command_task");
}

}  // namespace websocket_handler
