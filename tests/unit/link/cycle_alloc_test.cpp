// The command cycle's steady path allocates nothing: this binary replaces the global
// operator new with one that counts, and runs cycles as command_task does (copy both
// records into the kept copies, decide, encode each message into the kept buffer).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proto/codec.hpp"
#include "runtime/async_mutex.hpp"
#include "src/interface/arm/health.hpp"
#include "src/motion/arbiter.hpp"
#include "src/websocket_handler/command_cycle.hpp"
#include "src/websocket_handler/command_sender.hpp"
#include "tests/unit/support/counting_new.hpp"

namespace {

using namespace std::chrono_literals;
using websocket_handler::CommandCycle;
using websocket_handler::CommandSender;
using websocket_handler::CycleMessages;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kJoints = 6;
const Clock::time_point t0 = Clock::time_point{} + 1h;

using Counting = qor_test::CountingAllocations;

arm::ArmState arm_state(bool initialized, bool calibrated) {
  arm::ArmState s;
  s.reset(kJoints);
  s.pulse_per_rotation.assign(kJoints, 4096);
  s.api_control_initialized = initialized;
  s.calibrated = calibrated;
  s.last_feedback = t0;
  return s;
}

arm::JointCommandSet commanded() {
  arm::JointCommandSet c;
  c.init_joints(kJoints);
  c.mode.assign(kJoints, arm::ControlMode::position());
  c.last_command = t0;
  return c;
}

// A new status and a new command, of the same sizes, as the status task and the intake
// write them between two cycles.
void change(rt::Shared<arm::ArmState>& shared_state, rt::Shared<arm::JointCommandSet>& shared_commands,
            int k) {
  const std::size_t joint = static_cast<std::size_t>(k) % kJoints;
  auto state = shared_state.try_lock();
  ASSERT_TRUE(state);
  (*state)->position[joint] = 0.001 * k;
  (*state)->velocity[joint] = 0.5;
  (*state)->last_feedback = t0 + k * 2ms;
  state->release();
  auto commands = shared_commands.try_lock();
  ASSERT_TRUE(commands);
  if ((*commands)->last_command) {
    (*commands)->apply(joint, k % 2 ? arm::ControlMode::speed() : arm::ControlMode::position(), 0.002 * k,
                       0.1, 0.0, std::nullopt);
  }
}

struct SteadyCase {
  const char* name;
  bool initialized;
  bool calibrated;
  bool auto_celebrate;
  bool commands_stored;
  bool trajectory = false;  // a trajectory is engaged from the start (no joint command needed)
  bool goal = false;        // a goal is engaged halfway through the warm-up
  bool step = false;        // the goal is a step the output guard has to shape
};

// Runs `cycles` cycles 2 ms apart as command_task does; the shared records change
// between cycles as the status and intake tasks change them. Returns the allocations of
// the cycles after the first `warmup` ones, and the messages sent in those.
std::pair<long, std::size_t> run(const SteadyCase& c, int warmup, int cycles) {
  rt::Shared<arm::ArmState> shared_state(arm_state(c.initialized, c.calibrated));
  rt::Shared<arm::JointCommandSet> shared_commands(c.commands_stored ? commanded() : [] {
    arm::JointCommandSet s;
    s.init_joints(kJoints);
    return s;
  }());
  CommandCycle cycle(c.auto_celebrate, t0);
  trajectory::TrajectoryCommand record(std::vector<trajectory::PositionLimit>(kJoints, {-3.0, 3.0}));
  if (c.trajectory) {
    trajectory::CheckedGoal goal;
    goal.points.push_back({std::vector<double>(kJoints, 1.0), {}, {}, 100.0});
    const double start = record.time_at(t0);
    record.engage(std::get<trajectory::Trajectory>(trajectory::Trajectory::build(
                      goal, {std::vector<double>(kJoints, 0.0), {}, {}}, start, start)),
                  trajectory::TrajectoryKind::Goal, t0);
  }
  // The output guard, as command_task gives it to the arbiter.
  stats::GuardStats guard_stats;
  motion::Guard guard(std::vector<motion::JointBounds>(kJoints, {-3.0, 3.0, 4.5, 20.0, "joint"}),
                      &guard_stats);
  motion::Arbiter arbiter(record, t0, &guard);
  arm::ArmState state;
  arm::JointCommandSet commands;
  CycleMessages out;
  std::vector<std::uint8_t> scratch;
  long allocations = 0;
  std::size_t sent = 0;
  for (int k = 0; k < warmup + cycles; ++k) {
    const Clock::time_point now = t0 + k * 2ms;
    // What the other tasks write meanwhile: a fresh status, a fresh command.
    change(shared_state, shared_commands, k);
    // The trajectory action engages a goal (on its own task: not counted). The step is
    // engaged among the counted cycles: the guard shapes it there, until the commands
    // written meanwhile take its joints back one by one.
    if (c.goal && k == (c.step ? warmup + 10 : warmup / 2)) {
      trajectory::CheckedGoal goal;
      goal.points.push_back({std::vector<double>(kJoints, 1.0), {}, {}, c.step ? 0.001 : 100.0});
      const double start = record.time_at(now);
      record.engage(std::get<trajectory::Trajectory>(trajectory::Trajectory::build(
                        goal, {std::vector<double>(kJoints, 0.0), {}, {}}, start, start)),
                    trajectory::TrajectoryKind::Goal, now);
    }
    Counting counting;
    out.clear();
    EXPECT_TRUE(shared_state.try_copy_into(state));
    arbiter.advance_clock(arm::arm_health(state, now), now);
    if (cycle.begin(state, now, out)) {
      EXPECT_TRUE(shared_commands.try_copy_into(commands));
      const auto drive = arbiter.decide(commands, now, state.position);
      cycle.finish(state, commands, drive, arbiter.idle(), arbiter.newly_positioned(), now, out);
    }
    for (const auto* msg : out) proto::encode_into(*msg, scratch);
    if (k >= warmup) {
      allocations += counting.allocations();
      sent += out.size();
    }
  }
  // The step was shaped by the guard (the path whose allocations were counted).
  if (c.step) {
    EXPECT_GT(guard_stats.read().total_limited(), 5U) << c.name;
  }
  return {allocations, sent};
}

TEST(CommandCycleAllocations, SteadyCyclesAllocateNothing) {
  const SteadyCase cases[] = {
      {"targets, with a brake message every 100 ms", true, true, false, true},
      {"initialisation requests", false, false, false, true},
      {"calibration requests", true, false, true, true},
      {"no command stored yet: initialisation requests", true, true, false, false},
      {"trajectory targets, with brakes released every 100 ms", true, true, false, false, true},
      {"commands, then a goal", true, true, false, true, false, true},
      {"commands, then a step the guard shapes", true, true, false, true, false, true, true},
  };
  for (const auto& c : cases) {
    // 2 s of cycles after a warm-up that has sent each kind of message once.
    const auto [allocations, sent] = run(c, 60, 1000);
    EXPECT_EQ(allocations, 0) << c.name;
    EXPECT_GE(sent, 1000U) << c.name;
  }
}

TEST(CommandCycleAllocations, CopiesIntoKeptRecordsFollowChangesWithoutAllocating) {
  rt::Shared<arm::ArmState> shared_state(arm_state(true, true));
  rt::Shared<arm::JointCommandSet> shared_commands(commanded());
  arm::ArmState state;
  arm::JointCommandSet commands;
  ASSERT_TRUE(shared_state.try_copy_into(state));
  ASSERT_TRUE(shared_commands.try_copy_into(commands));
  long allocations = 0;
  for (int k = 0; k < 500; ++k) {
    change(shared_state, shared_commands, k);
    Counting counting;
    ASSERT_TRUE(shared_state.try_copy_into(state));
    ASSERT_TRUE(shared_commands.try_copy_into(commands));
    allocations += counting.allocations();
    ASSERT_EQ(state.position[k % kJoints], 0.001 * k);
    ASSERT_EQ(commands.mode[k % kJoints].kind,
              k % 2 ? arm::ControlMode::Kind::Speed : arm::ControlMode::Kind::Position);
  }
  EXPECT_EQ(allocations, 0);
}

TEST(CommandCycleAllocations, TheCounterSeesTheAllocationsOfAFreshCopy) {
  // The same cycle with a fresh record copy and a fresh message list, as it was done
  // before: allocations are counted, so a zero above means none were made.
  rt::Shared<arm::ArmState> shared_state(arm_state(true, true));
  CommandCycle cycle(false, t0);
  trajectory::TrajectoryCommand record(std::vector<trajectory::PositionLimit>(kJoints, {-3.0, 3.0}));
  motion::Arbiter arbiter(record, t0);
  const arm::JointCommandSet commands = commanded();
  Counting counting;
  arm::ArmState state;
  ASSERT_TRUE(shared_state.try_copy_into(state));
  CycleMessages out;
  if (cycle.begin(state, t0 + 2ms, out)) {
    cycle.finish(state, commands, arbiter.decide(commands, t0 + 2ms), false, false, t0 + 2ms, out);
  }
  EXPECT_GT(counting.allocations(), 5);
}

}  // namespace

namespace {

// The hand-over of a cycle's messages to a real loopback connection whose peer reads:
// offering a cycle (encoding into the kept payloads, reading the kernel's send queue,
// starting the writes, whose operations take the sender's own memory) allocates nothing.
TEST(CommandCycleAllocations, HandingOverToTheConnectionAllocatesNothing) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  boost::beast::websocket::stream<tcp::socket> server(ioc);
  auto link = std::make_shared<websocket_handler::TcpLink>(ioc.get_executor());
  long allocations = 0;
  int handed = 0;
  bool done = false;
  auto serve = [&]() -> net::awaitable<void> {
    co_await acceptor.async_accept(server.next_layer(), net::use_awaitable);
    co_await server.async_accept(net::use_awaitable);
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) {
      buffer.clear();
      co_await server.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    }
  };
  auto client = [&]() -> net::awaitable<void> {
    co_await boost::beast::get_lowest_layer(link->ws).async_connect(acceptor.local_endpoint(),
                                                                    net::use_awaitable);
    co_await link->ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
    auto sender = std::make_shared<websocket_handler::CommandSender>(link);
    (void)sender->limit_socket();
    CycleMessages out;
    net::steady_timer tick(ioc);
    for (int k = 0; k < 600; ++k) {
      out.clear();
      if (k % 50 == 0) out.add_clear_stop();
      if (k % 25 == 0) out.add_brake().assign(kJoints, proto::SingleMotorTarget::make_brake(k % 2 == 0));
      out.add_targets().assign(kJoints, proto::SingleMotorTarget::make_position(k));
      {
        Counting counting;
        const auto offer = sender->offer(out, Clock::now());
        if (k >= 100) {
          allocations += counting.allocations();
          handed += offer == CommandSender::Offer::Handed ? 1 : 0;
        }
      }
      tick.expires_after(2ms);
      co_await tick.async_wait(net::use_awaitable);
    }
    done = true;
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(link->ws).socket().close(ec);
    server.next_layer().close(ec);
  };
  net::co_spawn(ioc, serve(), net::detached);
  net::co_spawn(ioc, client(), net::detached);
  ioc.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(done);
  EXPECT_GT(handed, 400);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
