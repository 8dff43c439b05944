// The node's start-up: a handful of steps, each a function below, run in the order the
// console shows them. The last one parks the start-up task for ever; from then on only
// the tasks it started work.
#include "src/main/startup.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/console.hpp"
#include "korv-panic/lib.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/mod.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "runtime/runtime.hpp"
#include "src/controller/controller.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/interface/arm/operation.hpp"
#include "src/interface/arm_params/arm_params.hpp"
#include "src/main/language.hpp"
#include "src/main/node_name.hpp"
#include "src/main/read_params.hpp"
#include "src/main/shutdown.hpp"
#include "src/motion/guard.hpp"
#include "src/interface/stats/node_stats.hpp"
#include "src/ros_handler/diagnostics.hpp"
#include "src/ros_handler/joint_cmd.hpp"
#include "src/ros_handler/operate.hpp"
#include "src/ros_handler/state_pub.hpp"
#include "src/ros_handler/trajectory_goals.hpp"
#include "src/trajectory/command.hpp"
#include "src/websocket_handler/websocket_handler.hpp"

namespace qor_main {
namespace {

using boost::asio::awaitable;

// Node log site of the parameter record.
constexpr console::LogSite kLogLoadedParam{"main", 158};

constexpr const char* kJointsCmdTopic = "/qortopic_arm/joints_cmd";
constexpr const char* kJointStatesTopic = "/qortopic_arm/joint_states";
constexpr const char* kJsonFeedbackTopic = "/qortopic_arm/json_feedback";

constexpr std::int64_t kDefaultRosRate = 100;  // joint states per second without ros_rate

// At Ctrl-C: how long the trajectory action may take to abort its goal, and the time then
// left to ROS's threads to send the result to the client.
constexpr std::chrono::milliseconds kShutdownAnswerLimit{1000};
constexpr std::chrono::milliseconds kShutdownResultGrace{300};

// The node's three topics, open before the arm configuration is settled.
struct Topics {
  ros1::RosSubscriber<msg_conv::ArmJointParamList> joints_cmd;
  ros1::RosPublisher<msg_conv::JointStateRecord> joint_states;
  ros1::RosPublisher<std::string> json_feedback;
};

// What the parameter record asks of the node, with the defaults filled in and checked.
struct Settings {
  std::string ws_url;                         // device address text; each device task parses it
  bool simulate = false;                      // the arm's state from /joint_states, no device
  bool auto_celebrate = false;                // ask the controller to calibrate the arm
  std::optional<std::string> init_pose_path;  // pose to drive to before commands are taken
  std::chrono::milliseconds joint_state_period{};
  // The trajectory action's settings (~trajectory/, ~limits/), one value per joint where
  // the setting is per joint; the command cycle takes max_acceleration from here.
  ros_handler::GoalSettings goals;
};

// The records the tasks share, created once the joint count is known: the two of the
// topic's road, the trajectory the command cycle follows while the trajectory action has
// the arm, and the counters the device link and the intake keep for the diagnostics.
struct Records {
  arm::SharedArmState arm_state;
  arm::SharedCommandSet command_set;
  std::shared_ptr<trajectory::TrajectoryCommand> trajectory;
  std::shared_ptr<stats::NodeStats> stats;
  // The trajectory action's running goal, as the diagnostics show it.
  std::shared_ptr<ros_handler::GoalBoard> goal_board;
  // What the operator's services and topics ask of the command cycle, and its answers.
  arm::SharedOperation operation;
  // The trajectory action's queue of goals, cancel requests and holds (the hold service
  // puts its calls there).
  std::shared_ptr<ros_handler::GoalQueue> goal_queue;
};

// Logging, the Ctrl-C handler, the console language and the crash reporter: what every
// later step needs to report and to stop. The Ctrl-C handler fails before the crash
// reporter exists, so its failure is a text on standard error and status 1.
void prepare_process() {
  // The general logging facility always filters at info, whatever the operator set.
  console::init_logging();
  if (auto error = set_ctrl_c_handler()) {
    fatal("Error setting Ctrl-C handler: " + *error);
  }
  const std::string lang_text = select_language();
  // From here on every fatal error ends in the crash reporter.
  korv_panic::install_crash_reporter({kProgramName, kProgramVersion, lang_text});
}

// Starts the ROS client under the node's name and reads the parameter record, between the
// ros-init-start and ros-init-finish notices, then logs the record once.
awaitable<arm_params::Params> start_ros_client(int argc, char** argv) {
  console::print_line("");
  console::print_line(console::colorize(console::translate("ros-init-start"), "green"));
  const std::string node_name = resolve_node_name(argc, argv);
  // Named first and awaited after (g++ 12, see runtime/awaitable.hpp).
  auto starting = start_ros(node_name, ros1::parse_command_line(argc, argv));
  auto started = co_await std::move(starting);
  if (auto* error = std::get_if<std::string>(&started)) fatal(std::move(*error));
  arm_params::Params params = std::get<arm_params::Params>(std::move(started));
  console::print_line(console::colorize(console::translate("ros-init-finish"), "green"));
  console::print_line("");
  console::ros_log(console::Level::Info, "Loaded param " + arm_params::dump(params), kLogLoadedParam);
  console::print_line("");
  co_return params;
}

// The opened topic, or the node stops with the ROS client's error.
template <class T>
T take_or_fatal(std::variant<T, std::string> created) {
  if (auto* error = std::get_if<std::string>(&created)) fatal(std::move(*error));
  return std::get<T>(std::move(created));
}

// Opens the three topics, one after the other. Joint commands that arrive before the
// intake runs wait in the subscriber's channel.
awaitable<Topics> open_topics() {
  auto subscribing = ros1::RosSubscriber<msg_conv::ArmJointParamList>::create(kJointsCmdTopic);
  auto subscribed = co_await std::move(subscribing);
  auto joints_cmd = take_or_fatal(std::move(subscribed));
  auto advertising_states = ros1::RosPublisher<msg_conv::JointStateRecord>::create(kJointStatesTopic);
  auto advertised_states = co_await std::move(advertising_states);
  auto joint_states = take_or_fatal(std::move(advertised_states));
  auto advertising_feedback = ros1::RosPublisher<std::string>::create(kJsonFeedbackTopic);
  auto advertised_feedback = co_await std::move(advertising_feedback);
  auto json_feedback = take_or_fatal(std::move(advertised_feedback));
  co_return Topics{std::move(joints_cmd), std::move(joint_states), std::move(json_feedback)};
}

// The settings of the parameter record. The device address is required in simulation
// too; the joint state rate must give a period of at least one whole millisecond.
Settings settle_settings(const arm_params::Params& params) {
  if (!params.ws_url) fatal("Have not set wesocket url");
  Settings settings;
  settings.ws_url = *params.ws_url;
  settings.simulate = params.simulate_mode.value_or(false);
  const auto period = ros_handler::joint_state_period(params.ros_rate.value_or(kDefaultRosRate));
  if (const auto* error = std::get_if<std::string>(&period)) fatal(*error);
  settings.joint_state_period = std::get<std::chrono::milliseconds>(period);
  settings.auto_celebrate = params.auto_celebrate.value_or(false);
  settings.init_pose_path = params.init_pose_path;
  return settings;
}

// The trajectory action's settings from ~trajectory/ and ~limits/ (defaults where not
// set), with one value per joint of `config` where a setting is per joint; a value that
// cannot be used ends the node.
awaitable<ros_handler::GoalSettings> read_goal_settings(arm_params::ArmConfig config) {
  auto call = [] { return read_trajectory_params(ros1::param_prefix()); };
  auto read = co_await rt::spawn_blocking(std::move(call));
  if (auto* error = std::get_if<std::string>(&read)) fatal(*error);
  const auto& p = std::get<TrajectoryParams>(read);
  ros_handler::GoalSettings goals;
  goals.stop_duration_s = p.stop_duration.value_or(goals.stop_duration_s);
  goals.stopped_velocity = p.stopped_velocity_tolerance.value_or(goals.stopped_velocity);
  goals.goal_time_s = p.goal_time_tolerance.value_or(goals.goal_time_s);
  const std::size_t joints = arm_params::driven_joint_limits(config).size();
  const auto settle = [&](const char* name, const std::optional<ros1::Numbers>& value, double fallback) {
    auto settled = per_joint(ros1::param_prefix(), name, value, joints, fallback);
    if (auto* error = std::get_if<std::string>(&settled)) fatal(*error);
    return std::get<std::vector<double>>(std::move(settled));
  };
  goals.goal_tolerance =
      settle("trajectory/goal_tolerance", p.goal_tolerance, ros_handler::kDefaultGoalTolerance);
  goals.max_acceleration =
      settle("limits/max_acceleration", p.max_acceleration, ros_handler::kDefaultMaxAcceleration);
  co_return goals;
}

// The shared records, sized for the configuration's joints before any task exists: one
// state entry and one command entry (locked, braking off) per joint, and no trajectory
// engaged.
Records create_records(const arm_params::ArmConfig& config) {
  arm::ArmState state;
  state.reset(config.motor_cnt);
  arm::JointCommandSet commands;
  commands.init_joints(config.motor_cnt);
  return {std::make_shared<rt::Shared<arm::ArmState>>(std::move(state)),
          std::make_shared<rt::Shared<arm::JointCommandSet>>(std::move(commands)),
          std::make_shared<trajectory::TrajectoryCommand>(trajectory::position_limits(config)),
          std::make_shared<stats::NodeStats>(),
          std::make_shared<ros_handler::GoalBoard>(),
          std::make_shared<arm::ArmOperation>(),
          std::make_shared<ros_handler::GoalQueue>()};
}

// What the status, the speed scaling and the services work on.
ros_handler::OperationSources operation_sources(const Settings& settings, const arm_params::ArmConfig& config,
                                                const Records& records) {
  ros_handler::OperationSources sources;
  sources.simulate = settings.simulate;
  for (const auto& joint : config.joints) sources.joint_names.push_back(joint.joint_name);
  sources.arm_state = records.arm_state;
  sources.command_set = records.command_set;
  sources.trajectory = records.trajectory;
  sources.stats = records.stats;
  sources.goal_board = records.goal_board;
  sources.operation = records.operation;
  sources.goals = records.goal_queue;
  sources.stopped_velocity = settings.goals.stopped_velocity;
  return sources;
}

// The diagnostics on /diagnostics, once a second from here on: the counters of the
// command cycle, the device link and the intake (with the drops of the joint command
// subscriber's queue), and copies of both records.
void start_diagnostics(const Settings& settings, const arm_params::ArmConfig& config, const Records& records,
                       const ros1::RosSubscriber<msg_conv::ArmJointParamList>& joints_cmd) {
  ros_handler::DiagnosticsSources sources;
  sources.hardware_id = settings.ws_url.empty() ? "none" : settings.ws_url;
  sources.simulate = settings.simulate;
  sources.auto_celebrate = settings.auto_celebrate;
  for (const auto& joint : config.joints) sources.joint_names.push_back(joint.joint_name);
  sources.arm_state = records.arm_state;
  sources.command_set = records.command_set;
  sources.stats = records.stats;
  sources.lists_dropped = [joints_cmd] { return joints_cmd.dropped(); };
  sources.active_goal = [board = records.goal_board] { return board->get(); };
  sources.command_source =
      [operation = operation_sources(settings, config, records)](const arm::JointCommandSet& commands) {
        return std::string(ros_handler::source_name(ros_handler::current_source(operation, commands)));
      };
  sources.drive = records.trajectory;
  rt::spawn(ros_handler::diagnostics_task(std::move(sources)), "diagnostics_task");
}

// What the output guard holds each joint to (its position and velocity limits and its
// maximum acceleration, ~limits/max_acceleration as the trajectory settings settled it),
// and whether the topic's position targets pass it too (~output_guard/topic_commands,
// default false; a value that cannot be used ends the node).
awaitable<motion::GuardSettings> guard_settings(const arm_params::ArmConfig& config,
                                                const ros_handler::GoalSettings& goals) {
  motion::GuardSettings settings;
  std::vector<std::string> names;
  for (const auto& joint : config.joints) names.push_back(joint.joint_name);
  settings.bounds =
      motion::joint_bounds(arm_params::driven_joint_limits(config), goals.max_acceleration, names);
  auto call = [] { return read_topic_guard_param(ros1::param_prefix()); };
  auto read = co_await rt::spawn_blocking(std::move(call));
  if (auto* error = std::get_if<std::string>(&read)) fatal(*error);
  settings.topic_commands = std::get<std::optional<bool>>(read).value_or(false);
  settings.stop_duration_s = goals.stop_duration_s;
  co_return settings;
}

// The device link and the arm's motion start-up: both connections (each device task
// parses the address and connects by itself), the wait for the first feedback (no time
// limit), then the initial pose when a pose file is set.
awaitable<void> bring_up_arm(Settings settings, arm_params::ArmConfig config, Records records) {
  auto reading = guard_settings(config, settings.goals);
  motion::GuardSettings guard = co_await std::move(reading);
  websocket_handler::start_status_task(settings.ws_url, config.series_code, records.arm_state, records.stats);
  websocket_handler::start_command_task(settings.ws_url, settings.auto_celebrate, records.arm_state,
                                        records.command_set, records.trajectory, records.stats,
                                        records.operation, std::move(guard));
  auto waiting = controller::wait_for_init(records.arm_state);
  co_await std::move(waiting);
  if (settings.init_pose_path) {
    auto moving = controller::move_to_init_pose(*settings.init_pose_path, config, records.arm_state,
                                                records.command_set);
    co_await std::move(moving);
  }
}

// The ROS bridge: the joint command intake, the feedback document, the trajectory action
// (which registers with the master by itself, without holding up the start-up), then the
// joint states.
void start_ros_bridge(Topics topics, const arm_params::ArmConfig& config, const Settings& settings,
                      const Records& records) {
  rt::spawn(
      ros_handler::joint_cmd_task(std::move(topics.joints_cmd), config, records.command_set,
                                  std::shared_ptr<stats::IntakeStats>(records.stats, &records.stats->intake),
                                  ros_handler::TrajectoryHandover{records.trajectory}),
      "joint_cmd_task");
  rt::spawn(ros_handler::feedback_task(std::move(topics.json_feedback), records.arm_state,
                                       records.command_set, records.trajectory),
            "feedback_task");
  rt::spawn(ros_handler::trajectory_action_task(config, records.arm_state, records.command_set,
                                                records.trajectory, !settings.simulate, records.goal_board,
                                                settings.goals, records.goal_queue),
            "trajectory_action_task");
  // On Ctrl-C a running goal is aborted, and its result reaches the client before the
  // process (and with it the action server) ends.
  set_shutdown_work([queue = records.goal_queue] {
    auto done = std::make_shared<std::promise<bool>>();
    auto answered = done->get_future();
    queue->on_shutdown(ros_handler::ShutdownRequest{done});
    if (answered.wait_for(kShutdownAnswerLimit) == std::future_status::ready && answered.get()) {
      // The result is on its way: ROS's own threads write it to the client's connection.
      std::this_thread::sleep_for(kShutdownResultGrace);
    }
  });
  console::print_line("calculating joint_states...");
  std::vector<std::string> joint_names;
  joint_names.reserve(config.joints.size());
  for (const auto& joint : config.joints) joint_names.push_back(joint.joint_name);
  rt::spawn(ros_handler::joint_state_task(std::move(topics.joint_states), std::move(joint_names),
                                          settings.joint_state_period, records.arm_state),
            "joint_state_task");
}

}  // namespace

awaitable<void> park() {
  // A timer that never expires: the task stays suspended, no thread runs for it.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  for (;;) {
    boost::system::error_code ec;
    co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

awaitable<void> startup(int argc, char** argv) {
  prepare_process();
  // Each step is named first and awaited after (g++ 12, see runtime/awaitable.hpp).
  auto starting = start_ros_client(argc, argv);
  const arm_params::Params params = co_await std::move(starting);
  auto opening = open_topics();
  Topics topics = co_await std::move(opening);
  // The arm configuration: may pause a few seconds, may stop the node.
  auto loading = arm_params::load(params);
  const arm_params::ArmConfig config = co_await std::move(loading);
  Settings settings = settle_settings(params);
  // Before the device link starts: the command cycle takes its acceleration limits from
  // here.
  auto reading = read_goal_settings(config);
  settings.goals = co_await std::move(reading);
  const Records records = create_records(config);
  start_diagnostics(settings, config, records, topics.joints_cmd);
  // The status, the speed scaling and the services, from now on (they say what stands in
  // the way of motion while the arm comes up).
  rt::spawn(ros_handler::operation_task(operation_sources(settings, config, records)), "operation_task");
  if (settings.simulate) {
    // The arm's state comes from /joint_states: no device link, no initial pose.
    rt::spawn(ros_handler::sim_joint_state_task(records.arm_state), "sim_joint_state_task");
    websocket_handler::start_arbiter_without_device(records.command_set, records.trajectory);
  } else {
    auto bringing_up = bring_up_arm(settings, config, records);
    co_await std::move(bringing_up);
  }
  start_ros_bridge(std::move(topics), config, settings, records);
  co_await park();
}

}  // namespace qor_main
