/*
 * Unit tests for the joint-command intake: the limit table read from an arm config, the per-joint
 * clamping and checks in check_joint, and how JointCommandIntake applies lists and silences to a
 * shared JointCommandSet. Most intake tests build the set with start_up and hand it to the intake.
 * They drive on_list and on_silence through run, then read the set back with commands and compare
 * what a LogSink captured. Counters come from an IntakeStats the intake is pointed at with
 * count_into before any list is sent. The last tests check ErrorThrottle directly, and check that
 * throttling keeps the first line of each burst unchanged.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/log_sink.hpp"
#include "run.hpp"
#include "runtime/channel.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/ros_handler/joint_cmd.hpp"
#include "src/trajectory/command.hpp"

using arm::ControlMode;
using console::Level;
using msg_conv::ArmJointParamList;
using msg_conv::ArmJointParamRecord;
using ros_handler::JointLimit;
using Entry = LogSink::Entry;

namespace {

// Message texts without colour sequences, whatever the terminal.
const bool kNoColour = [] {
  setenv("NO_COLOR", "1", 1);
  unsetenv("CLICOLOR_FORCE");
  return true;
}();

// Non-finite inputs used both for the NaN pass-through in the clamps and for the refusals in
// check_joint.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Symmetric limits of ±2.967 for position and ±4.5 for velocity, shared by most cases; the field
// order follows config_of's reads: min_pos, max_pos, min_vel, max_vel.
const JointLimit kBuiltIn{-2.967, 2.967, -4.5, 4.5};

// Builds an ArmConfig with one joint per limit, named joint1, joint2 and so on, whose six-entry
// limit starts with the four limit values and ends in two zeros; motor_cnt is narrowed to uint8_t.
arm_params::ArmConfig config_of(std::vector<JointLimit> limits) {
  arm_params::ArmConfig c;
  c.name = "test_arm";
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const auto& l = limits[i];
    c.joints.push_back(
        {"joint" + std::to_string(i + 1), {l.min_pos, l.max_pos, l.min_vel, l.max_vel, 0.0, 0.0}});
  }
  c.motor_cnt = static_cast<std::uint8_t>(limits.size());
  return c;
}

// A JointCommandSet sized as start-up sizes it, as the intake is handed it.
arm::SharedCommandSet start_up(std::size_t joints) {
  arm::JointCommandSet set;
  set.init_joints(joints);
  return std::make_shared<rt::Shared<arm::JointCommandSet>>(std::move(set));
}

// The coroutine fills out by reference, and out is returned only after run has driven it, so the
// copy is read once it is complete.
arm::JointCommandSet commands(const arm::SharedCommandSet& shared) {
  arm::JointCommandSet out;
  run([&out, &shared]() -> boost::asio::awaitable<void> { out = co_await shared->copy(); }());
  return out;
}

// One position_mode record per value, with zero velocity and effort, all carrying the same extra
// text; the default is an empty JSON object.
ArmJointParamList positions(std::vector<double> p, std::string extra = "{}") {
  ArmJointParamList list;
  for (double v : p) list.push_back({"position_mode", v, 0.0, 0.0, extra});
  return list;
}

// Expected entries from the ros_handler module; the line argument must equal the line field the
// sink records for that message.
Entry warn(std::string text, int line) { return {Level::Warn, std::move(text), "ros_handler", line}; }
Entry error(std::string text, int line) { return {Level::Error, std::move(text), "ros_handler", line}; }

}  // namespace

TEST(JointLimits, TableTakesTheFirstFourNumbersOfEveryJoint) {
  auto config = config_of({{-1, 1, -2, 2}, {-3, 3, 0, 4}});
  config.joints[1].joint_limit[4] = 9.0;
  // Setting the fifth entry of joint 2 to 9 must not reach the table, so only the first four
  // entries per joint are kept.
  EXPECT_EQ(ros_handler::limits_table(config), (std::vector<JointLimit>{{-1, 1, -2, 2}, {-3, 3, 0, 4}}));
}

// Each input goes through both clamps; 2.967 itself is not flagged, so the bounds are inclusive,
// while ±10 and ±inf hit both the position and the velocity bounds.
TEST(JointLimits, ClampToTheNearerBoundAndLetNaNPass) {
  struct Case {
    double in;
    double pos;
    bool pos_limited;
    double vel;
    bool vel_limited;
  };
  const Case cases[] = {
      {0.5, 0.5, false, 0.5, false},     {3.5, 2.967, true, 3.5, false},
      {-3.0, -2.967, true, -3.0, false}, {2.967, 2.967, false, 2.967, false},
      {10, 2.967, true, 4.5, true},      {-10, -2.967, true, -4.5, true},
      {kInf, 2.967, true, 4.5, true},    {-kInf, -2.967, true, -4.5, true},
  };
  for (const auto& c : cases) {
    const auto p = ros_handler::limit_position(c.in, kBuiltIn);
    const auto v = ros_handler::limit_velocity(c.in, kBuiltIn);
    EXPECT_EQ(p.value, c.pos) << c.in;
    EXPECT_EQ(p.limited, c.pos_limited) << c.in;
    EXPECT_EQ(v.value, c.vel) << c.in;
    EXPECT_EQ(v.limited, c.vel_limited) << c.in;
  }
  // NaN never compares equal, so the value is checked with isnan and the flag separately.
  EXPECT_TRUE(std::isnan(ros_handler::limit_position(kNaN, kBuiltIn).value));
  EXPECT_FALSE(ros_handler::limit_velocity(kNaN, kBuiltIn).limited);
}

// Reports print numbers in shortest form, such as 2.967 and 1e20 written out in full. A velocity
// report names only the bound crossed: [4.5] above, [-4.5] or [0] below. Case five clamps its
// velocity even in position mode. The last case lies inside every bound and logs nothing.
TEST(CheckJoint, LimitsAndReportsWithShortestNumbers) {
  struct Case {
    std::size_t joint;
    ArmJointParamRecord element;
    JointLimit limit;
    double pos;
    double vel;
    std::vector<Entry> log;
  };
  const Case cases[] = {
      {0,
       {"position_mode", 3.5, 0.0, 0.0, "{}"},
       kBuiltIn,
       2.967,
       0.0,
       {warn("Motor 1: Position was limited in [-2.967, 2.967]", 105)}},
      {0,
       {"speed_mode", 0.0, 10.0, 0.0, "{}"},
       kBuiltIn,
       0.0,
       4.5,
       {warn("Motor 1: Velocity was limited in [4.5]", 118)}},
      {2,
       {"speed_mode", 0.0, -10.0, 0.0, "{}"},
       kBuiltIn,
       0.0,
       -4.5,
       {warn("Motor 3: Velocity was limited in [-4.5]", 124)}},
      {0,
       {"speed_mode", 0.0, -1.0, 0.0, "{}"},
       {-1, 1, 0, 2},
       0.0,
       0.0,
       {warn("Motor 1: Velocity was limited in [0]", 124)}},
      {5,
       {"position_mode", -7.0, 5.0, 0.0, "{}"},
       {-2, 100000000000000000000.0, -4.5, 4.5},
       -2.0,
       4.5,
       {warn("Motor 6: Position was limited in [-2, 100000000000000000000]", 105),
        warn("Motor 6: Velocity was limited in [4.5]", 118)}},
      {1, {"position_mode", -1.0, -4.0, 0.0, "{}"}, kBuiltIn, -1.0, -4.0, {}},
  };
  for (const auto& c : cases) {
    LogSink sink;
    const auto cmd = ros_handler::check_joint(c.joint, c.element, c.limit);
    // ASSERT_TRUE ends the test on a refusal, because cmd is dereferenced next.
    ASSERT_TRUE(cmd) << c.element.mode;
    EXPECT_EQ(cmd->position, c.pos);
    EXPECT_EQ(cmd->velocity, c.vel);
    EXPECT_EQ(sink.take(), c.log);
  }
}

// With both gains there is no error. braking_state alone is read but lacks gains, giving
// no-mit-params. An empty extra only logs the parse failure. Gains of 1e39 or 1e999 are dropped
// with MIT gains ignored and then no-mit-params, yet braking_state still comes through.
TEST(CheckJoint, MitWithoutGainsIsReportedOnlyWhenExtraParamsWereRead) {
  struct Case {
    const char* extra;
    std::vector<std::string> errors;
    std::optional<bool> brake;
  };
  const Case cases[] = {
      {R"({"mit_kp":20,"mit_kd":0.5})", {}, std::nullopt},
      {R"({"braking_state":true})", {"no-mit-params"}, true},
      {"", {"Failed to parse joint_params: "}, std::nullopt},
      // A gain beyond the 32-bit float range costs the gains, never the brake flag.
      {R"({"braking_state":true,"mit_kp":1e39,"mit_kd":0.5})",
       {"MIT gains ignored: ", "no-mit-params"},
       true},
      {R"({"mit_kp":1e999,"mit_kd":0.5,"braking_state":false})",
       {"MIT gains ignored: ", "no-mit-params"},
       false},
  };
  for (const auto& c : cases) {
    LogSink sink;
    const auto cmd = ros_handler::check_joint(0, {"mit_mode", 0.1, 0.2, 0.3, c.extra}, kBuiltIn);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->mode, ControlMode::mit());
    const auto log = sink.take();
    // Only the start of each error text is compared, so whatever follows the prefix may vary.
    ASSERT_EQ(log.size(), c.errors.size()) << c.extra;
    for (std::size_t k = 0; k < log.size(); ++k) {
      EXPECT_EQ(log[k].level, Level::Error);
      EXPECT_TRUE(log[k].text.starts_with(c.errors[k])) << log[k].text;
    }
    // brake is nullopt both when extra is absent and when it carries no braking_state.
    EXPECT_EQ(cmd->extra ? cmd->extra->braking_state : std::nullopt, c.brake) << c.extra;
  }
}

// Mode names match case-sensitively, so Position_mode fails, and lock_mode and the empty name are
// refused. Non-finite fields are listed in the order position, velocity, effort and joined by
// commas. Joint index 1 is reported as Motor 2.
TEST(CheckJoint, RejectsUnknownModesAndNonFiniteValues) {
  struct Case {
    ArmJointParamRecord element;
    std::string error;
  };
  const Case cases[] = {
      {{"Position_mode", 0.0, 0.0, 0.0, "{}"}, "Invalid ControlMode value: Position_mode"},
      {{"lock_mode", 0.0, 0.0, 0.0, "{}"}, "Invalid ControlMode value: lock_mode"},
      {{"", 0.0, 0.0, 0.0, "{}"}, "Invalid ControlMode value: "},
      {{"position_mode", kNaN, 0.0, 0.0, "{}"}, "Motor 2: position is NaN; the joint command is ignored"},
      {{"speed_mode", 0.0, kInf, 0.0, "{}"}, "Motor 2: velocity is inf; the joint command is ignored"},
      {{"mit_mode", -kInf, 0.0, kNaN, "{}"},
       "Motor 2: position is -inf, effort is NaN; the joint command is ignored"},
  };
  for (const auto& c : cases) {
    LogSink sink;
    EXPECT_FALSE(ros_handler::check_joint(1, c.element, kBuiltIn)) << c.error;
    const auto log = sink.take();
    ASSERT_EQ(log.size(), 1u) << c.error;
    EXPECT_EQ(log[0].level, Level::Error);
    EXPECT_EQ(log[0].text, c.error);
  }
}

// Fifteen mode and field cases are each run with NaN, +inf and -inf, on a fresh intake each time.
// A refused joint keeps its earlier target and its set brake. A taken joint gets the new target,
// and its brake is released by the extra's false.
TEST(Intake, NonFiniteValueRefusesTheJointOnlyWhenItsModeSendsIt) {
  using proto::SingleMotorTarget;
  // Joint 1 first holds position 0.5 (2373 pulses) with its brake set. Then it gets a
  // command of position 0.25, velocity 0.5, effort 1.0, gains 10 and 2 and the brake
  // released, with one field replaced by NaN, +inf or -inf; joint 2 gets position 0.25.
  const SingleMotorTarget kept = SingleMotorTarget::make_position(2373);
  const SingleMotorTarget position = SingleMotorTarget::make_position(2210);
  const SingleMotorTarget speed = SingleMotorTarget::make_speed(0.5);
  const SingleMotorTarget torque = SingleMotorTarget::make_torque(1.0);
  struct Case {
    const char* mode;
    const char* field;
    bool taken;
    SingleMotorTarget target;  // joint 1's target once the list is applied
  };
  // A joint is refused only when the bad field is one its mode uses: position for position_mode,
  // velocity for speed_mode, effort for torque_mode, all three for mit_mode, none for timeout.
  const Case cases[] = {
      {"position_mode", "position", false, kept},
      {"position_mode", "velocity", true, position},
      {"position_mode", "effort", true, position},
      {"speed_mode", "position", true, speed},
      {"speed_mode", "velocity", false, kept},
      {"speed_mode", "effort", true, speed},
      {"torque_mode", "position", true, torque},
      {"torque_mode", "velocity", true, torque},
      {"torque_mode", "effort", false, kept},
      {"mit_mode", "position", false, kept},
      {"mit_mode", "velocity", false, kept},
      {"mit_mode", "effort", false, kept},
      {"timeout", "position", true, {}},
      {"timeout", "velocity", true, {}},
      {"timeout", "effort", true, {}},
  };
  const std::pair<double, const char*> values[] = {{kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"}};
  for (const auto& c : cases) {
    for (const auto& [value, text] : values) {
      const std::string field = c.field;
      const std::string what = std::string(c.mode) + " with " + field + " " + text;
      const auto shared = start_up(2);
      auto intake = ros_handler::JointCommandIntake(std::vector<JointLimit>(2, kBuiltIn), 2, shared);
      // The array extra sets braking_state true and leaves both gains null, giving joint 1 the
      // kept target with its brake on.
      run(intake.on_list(positions({0.5, 0.5}, "[true, null, null]")));
      // The sink starts after the first list, so that list's Connected line is not captured.
      LogSink sink;
      ArmJointParamRecord bad{c.mode, 0.25, 0.5, 1.0, "[false, 10, 2]"};
      (field == "position" ? bad.position : field == "velocity" ? bad.velocity : bad.effort) = value;
      run(intake.on_list({bad, {"position_mode", 0.25, 0.0, 0.0, "{}"}}));

      // Both joints share gear 0.2 and 4096 counts, so joint 2's plain position gives the same
      // target as a taken position_mode joint 1.
      const auto set = commands(shared);
      const auto targets = arm::to_motor_targets(set, {0.2, 0.2}, {4096, 4096});
      EXPECT_EQ(targets[0], c.target) << what;
      EXPECT_EQ(targets[1], position) << what;
      EXPECT_EQ(set.braking_state[0], !c.taken) << what;
      std::vector<Entry> log;
      // A refusal logs one ERROR. A taken joint still clamps an infinite position or velocity with
      // a WARN, while NaN values and any effort are stored silently.
      if (!c.taken) {
        log.push_back(error("Motor 1: " + field + " is " + text + "; the joint command is ignored", 77));
      } else if (field == "position" && !std::isnan(value)) {
        // An unused value still goes through the limits: clamped and reported.
        log.push_back(warn("Motor 1: Position was limited in [-2.967, 2.967]", 105));
        EXPECT_EQ(set.position[0], value > 0 ? 2.967 : -2.967) << what;
      } else if (field == "velocity" && !std::isnan(value)) {
        log.push_back(value > 0 ? warn("Motor 1: Velocity was limited in [4.5]", 118)
                                : warn("Motor 1: Velocity was limited in [-4.5]", 124));
        EXPECT_EQ(set.velocity[0], value > 0 ? 4.5 : -4.5) << what;
      } else if (field == "position") {
        EXPECT_TRUE(std::isnan(set.position[0])) << what;  // NaN passes unchanged
      } else if (field == "velocity") {
        EXPECT_TRUE(std::isnan(set.velocity[0])) << what;
      } else {
        // Effort has no limit, so ±inf is stored as sent.
        EXPECT_TRUE(std::isnan(value) ? std::isnan(set.effort[0]) : set.effort[0] == value) << what;
      }
      EXPECT_EQ(sink.take(), log) << what;
    }
  }
}

// The first list logs Connected although a length of 3 is wrong for 6 joints. Both wrong-length
// lists count as taken and as refused, and neither writes a joint, so every mode stays lock and
// last_command stays unset.
TEST(Intake, FirstListConnectsEvenWhenItsLengthIsWrong) {
  const auto shared = start_up(6);
  LogSink sink;
  auto intake = ros_handler::JointCommandIntake(std::vector<JointLimit>(6, kBuiltIn), 6, shared);
  const auto counts = std::make_shared<stats::IntakeStats>();
  intake.count_into(counts);
  run(intake.on_list(positions({1, 1, 1})));
  run(intake.on_list(positions({1, 1, 1, 1, 1, 1, 1})));
  EXPECT_EQ(counts->read().lists_taken, 2u);
  EXPECT_EQ(counts->read().lists_refused, 2u);
  EXPECT_EQ(sink.take(), (std::vector<Entry>{{Level::Info, "Connected", "ros_handler", 58},
                                             error("invaid-joints-cmd-length", 65),
                                             error("invaid-joints-cmd-length", 65)}));
  const auto set = commands(shared);
  EXPECT_FALSE(set.last_command);
  EXPECT_EQ(set.mode, std::vector<ControlMode>(6, ControlMode::lock()));
}

// The second list refuses the bogus mode and the NaN position, so joints 1 and 2 keep their
// first-list values. Joint 3 switches from torque to position 4, clamped to 2.967, and its effort
// falls back to the record's 0.
TEST(Intake, AppliesJointByJointAndLeavesRejectedJointsAlone) {
  const auto shared = start_up(3);
  auto intake = ros_handler::JointCommandIntake(std::vector<JointLimit>(3, kBuiltIn), 3, shared);
  const auto counts = std::make_shared<stats::IntakeStats>();
  intake.count_into(counts);
  run(intake.on_list({{"mit_mode", 0.5, 0.2, 1.0, "[true, 20, 0.5]"},
                      {"speed_mode", 0.0, 9.0, 0.0, R"({"braking_state":false})"},
                      {"torque_mode", 0.0, 0.0, 2.0, ""}}));
  run(intake.on_list({{"bogus", 1.0, 1.0, 1.0, "[false, 1, 1]"},
                      {"position_mode", kNaN, 0.0, 0.0, "{}"},
                      {"position_mode", 4.0, 0.0, 0.0, "{}"}}));
  const auto set = commands(shared);
  EXPECT_EQ(set.mode,
            (std::vector<ControlMode>{ControlMode::mit(), ControlMode::speed(), ControlMode::position()}));
  EXPECT_EQ(set.position, (std::vector<double>{0.5, 0.0, 2.967}));
  EXPECT_EQ(set.velocity, (std::vector<double>{0.2, 4.5, 0.0}));
  EXPECT_EQ(set.effort, (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(set.mit_kp, (std::vector<float>{20.0f, 0.0f, 0.0f}));
  EXPECT_EQ(set.mit_kd, (std::vector<float>{0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(set.braking_state, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(set.last_command);
  // Two lists; the unknown mode and the NaN position refused; velocity 9 and position 4
  // limited.
  const auto c = counts->read();
  EXPECT_EQ(c.lists_taken, 2u);
  EXPECT_EQ(c.lists_refused, 0u);
  EXPECT_EQ(c.joints_refused, 2u);
  EXPECT_EQ(c.values_limited, 2u);
}

// Before the first list, on_silence neither brakes nor warns. After it, each silence sets every
// brake and warns once, and a later list with no braking_state does not clear the flags.
TEST(Intake, SilenceBrakesEveryJointOnlyAfterTheFirstList) {
  const auto shared = start_up(3);
  LogSink sink;
  auto intake = ros_handler::JointCommandIntake(std::vector<JointLimit>(3, kBuiltIn), 3, shared);
  run(intake.on_silence());
  EXPECT_EQ(commands(shared).braking_state, std::vector<bool>(3, false));
  EXPECT_TRUE(sink.take().empty());

  run(intake.on_list(positions({0, 0, 0}, R"({"braking_state":false})")));
  // Drops the Connected line from the first list.
  sink.take();
  run(intake.on_silence());
  run(intake.on_silence());
  EXPECT_EQ(commands(shared).braking_state, std::vector<bool>(3, true));
  EXPECT_EQ(sink.take(), (std::vector<Entry>{warn("joints_cmd message timeout", 153),
                                             warn("joints_cmd message timeout", 153)}));
  // A later command without braking_state leaves the flags set.
  run(intake.on_list(positions({0, 0, 0})));
  EXPECT_EQ(commands(shared).braking_state, std::vector<bool>(3, true));
}

TEST(Intake, LoopWaitsSilentlyUntilTheFirstListThenWarnsOnEverySilence) {
  const auto shared = start_up(2);
  LogSink sink;
  struct Done {};
  rt::BoundedChannel<ArmJointParamList> channel(5);
  int waits = 0;
  // next counts its calls: on the third it queues a list before receiving, and on the sixth it
  // throws Done, which is the only way out of run_intake here.
  auto next = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<std::optional<ArmJointParamList>> {
    ++waits;
    if (waits == 3) channel.try_send(positions({0.1, 0.2}));
    if (waits == 6) throw Done{};
    co_return co_await channel.recv_for(d);
  };
  // This constructor takes the config itself and gets the limits and joint count from it.
  auto intake = ros_handler::JointCommandIntake(config_of(std::vector<JointLimit>(2, kBuiltIn)), shared);
  EXPECT_THROW(run(ros_handler::run_intake(next, std::move(intake), std::chrono::milliseconds(5))), Done);
  // waits 1, 2: silent; 3: the list; 4, 5: two timeouts.
  EXPECT_EQ(sink.take(),
            (std::vector<Entry>{{Level::Info, "Waiting the commander to connect to the arm controller....",
                                 "ros_handler", 31},
                                {Level::Info, "Connected", "ros_handler", 58},
                                warn("joints_cmd message timeout", 153),
                                warn("joints_cmd message timeout", 153)}));
  EXPECT_EQ(commands(shared).position, (std::vector<double>{0.1, 0.2}));
}

namespace {

// A trajectory record for three built-in joints.
std::shared_ptr<trajectory::TrajectoryCommand> trajectory_record() {
  // Three position limits equal to kBuiltIn's position bounds.
  return std::make_shared<trajectory::TrajectoryCommand>(
      std::vector<trajectory::PositionLimit>(3, {-2.967, 2.967}));
}

}  // namespace

TEST(Intake, ListsWriteOnlyTheirAcceptedJointsAndLeaveTheTrajectoryToTheArbiter) {
  // The intake writes the accepted joints (a new revision each, origin topic) and
  // nothing else; who drives the arm is the command cycle's arbiter's to decide. A list
  // it refuses writes nothing at all.
  struct Case {
    const char* name;
    ArmJointParamList list;
    std::vector<std::uint64_t> revision;
  };
  const Case cases[] = {
      {"wrong length", positions({1, 1}), {0, 0, 0}},
      {"every joint refused",
       {{"bogus", 0.5, 0.0, 0.0, "{}"},
        {"bogus", 0.5, 0.0, 0.0, "{}"},
        {"position_mode", std::nan(""), 0.0, 0.0, "{}"}},
       {0, 0, 0}},
      {"one joint refused",
       {{"speed_mode", 0.0, 1.0, 0.0, "{}"},
        {"bogus", 0.5, 0.0, 0.0, "{}"},
        {"position_mode", 0.4, 0.0, 0.0, "{}"}},
       {1, 0, 1}},
  };
  for (const auto& c : cases) {
    const auto shared = start_up(3);
    const auto record = trajectory_record();
    // The record is already driving a hold before the list, and must still be driving afterwards
    // whatever the list holds.
    record->engage(trajectory::Trajectory::hold(std::vector<double>{0.7, 0.7, 0.7}, 0.0));
    LogSink sink;
    auto intake = ros_handler::JointCommandIntake(std::vector<JointLimit>(3, kBuiltIn), 3, shared,
                                                  ros_handler::TrajectoryHandover{record});
    run(intake.on_list(c.list));
    EXPECT_TRUE(record->driving()) << c.name;
    const auto set = commands(shared);
    // Revision 1 with origin Topic marks a joint this list wrote once; 0 with origin None marks
    // one left untouched.
    EXPECT_EQ(set.revision, c.revision) << c.name;
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(set.origin[j], c.revision[j] ? arm::CommandOrigin::Topic : arm::CommandOrigin::None)
          << c.name;
    }
  }
}

// After an accepted list, silence brakes and warns. Once a goal has been engaged, silences do
// neither. A wrong-length list does not re-arm the brake, but the next accepted list does.
TEST(Intake, AGoalDisarmsTheSilenceBrakeUntilTheNextList) {
  const auto shared = start_up(3);
  const auto record = trajectory_record();
  LogSink sink;
  auto intake = ros_handler::JointCommandIntake(std::vector<JointLimit>(3, kBuiltIn), 3, shared,
                                                ros_handler::TrajectoryHandover{record});
  run(intake.on_list(positions({0, 0, 0}, R"({"braking_state":false})")));
  sink.take();
  // No goal yet: silence brakes as ever.
  run(intake.on_silence());
  EXPECT_EQ(commands(shared).braking_state, std::vector<bool>(3, true));
  EXPECT_EQ(sink.take(), (std::vector<Entry>{warn("joints_cmd message timeout", 153)}));

  run(intake.on_list(positions({0, 0, 0}, R"({"braking_state":false})")));
  record->engage(trajectory::Trajectory::hold(std::vector<double>{0.0, 0.0, 0.0}, 0.0));  // a goal
  record->engage(trajectory::Trajectory::hold(std::vector<double>{0.1, 0.0, 0.0}, 0.0));  // it ends, holding
  sink.take();
  run(intake.on_silence());
  run(intake.on_silence());
  EXPECT_EQ(commands(shared).braking_state, std::vector<bool>(3, false));
  EXPECT_TRUE(sink.take().empty());
  EXPECT_TRUE(record->engaged());

  // A list the intake refuses does not arm it.
  run(intake.on_list(positions({0, 0})));
  sink.take();
  run(intake.on_silence());
  EXPECT_EQ(commands(shared).braking_state, std::vector<bool>(3, false));
  EXPECT_TRUE(sink.take().empty());

  // The next accepted list arms it again.
  run(intake.on_list(positions({0, 0, 0})));
  sink.take();
  run(intake.on_silence());
  EXPECT_EQ(commands(shared).braking_state, std::vector<bool>(3, true));
  EXPECT_EQ(sink.take(), (std::vector<Entry>{warn("joints_cmd message timeout", 153)}));
}

namespace {

// Repeated ERROR lines for the same joint and reason: the first of a burst as ever, then
// one a second at most, carrying how many were held back; other joints and reasons apart.
TEST(Intake, RepeatedErrorsAreThrottledToOneASecondWithACount) {
  using namespace std::chrono_literals;
  ros_handler::ErrorThrottle throttle;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  std::string suffix;
  // let says whether to log the line and writes into suffix the text to append.
  EXPECT_TRUE(throttle.let(3, 69, t0, suffix));
  EXPECT_EQ(suffix, "");
  EXPECT_TRUE(throttle.let(4, 69, t0 + 1ms, suffix));  // another joint
  EXPECT_TRUE(throttle.let(3, 77, t0 + 2ms, suffix));  // another reason
  // Ninety-nine repeats every 10 ms inside the first second are all held back.
  for (int k = 1; k < 100; ++k) EXPECT_FALSE(throttle.let(3, 69, t0 + k * 10ms, suffix)) << k;
  // At exactly 1000 ms the next repeat is let through, carrying the 99 held back.
  EXPECT_TRUE(throttle.let(3, 69, t0 + 1000ms, suffix));
  EXPECT_EQ(suffix, " [99 more like this in the last 1 s]");
  // At 1500 ms one repeat is held; at 2600 ms, 1.6 s after the last line went out, it is let
  // through with a count of 1.
  EXPECT_FALSE(throttle.let(3, 69, t0 + 1500ms, suffix));
  EXPECT_TRUE(throttle.let(3, 69, t0 + 2600ms, suffix));
  EXPECT_EQ(suffix, " [1 more like this in the last 1.6 s]");
  // After a quiet second the next burst starts with the plain line.
  EXPECT_TRUE(throttle.let(3, 69, t0 + 4000ms, suffix));
  EXPECT_EQ(suffix, "");
}

TEST(Intake, ABurstOfRefusedJointsWritesItsFirstLinesUnchanged) {
  // A list with joints 4-6 in an unknown mode at 100 Hz for half a second: one line per
  // joint, byte for byte as before; the lists are still taken and counted.
  const auto shared = start_up(6);
  auto intake = ros_handler::JointCommandIntake(std::vector<JointLimit>(6, kBuiltIn), 6, shared);
  const auto counts = std::make_shared<stats::IntakeStats>();
  intake.count_into(counts);
  // This valid list is sent before the sink exists, so its Connected line is not captured.
  run(intake.on_list(positions({0, 0, 0, 0, 0, 0})));
  LogSink sink;
  ArmJointParamList list;
  for (int j = 0; j < 3; ++j) list.push_back({"position_mode", 0.1, 0.0, 0.0, "{}"});
  for (int j = 0; j < 3; ++j) list.push_back({"bogus_mode", 0.0, 0.0, 0.0, "{}"});
  for (int k = 0; k < 50; ++k) run(intake.on_list(list));
  // Fifty lists of three refusals give 150 refused joints but only three ERROR lines, the first
  // for each of joints 4 to 6.
  EXPECT_EQ(sink.error_texts(), std::vector<std::string>(3, "Invalid ControlMode value: bogus_mode"));
  EXPECT_EQ(counts->read().joints_refused, 150u);
  // Joints 1 to 3 are still applied from the lists despite the refused joints beside them.
  EXPECT_EQ(commands(shared).position[0], 0.1);
}

}  // namespace
