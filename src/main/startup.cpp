// Start-up sequence of the node. The steps are numbered as the start-up order numbers them.
#include "src/main/startup.hpp"

#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/console.hpp"
#include "korv-panic/lib.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "runtime/runtime.hpp"
#include "src/controller/controller.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/interface/arm_params/arm_params.hpp"
#include "src/ros_handler/joint_cmd.hpp"
#include "src/ros_handler/state_pub.hpp"
#include "src/main/language.hpp"
#include "src/main/node_name.hpp"
#include "src/main/read_params.hpp"
#include "src/main/shutdown.hpp"
#include "src/websocket_handler/websocket_handler.hpp"

namespace qor_main {
namespace {

constexpr const char* kModule = "main";

constexpr const char* kJointsCmdTopic = "/qortopic_arm/joints_cmd";
constexpr const char* kJointStatesTopic = "/qortopic_arm/joint_states";
constexpr const char* kJsonFeedbackTopic = "/qortopic_arm/json_feedback";

constexpr std::int64_t kDefaultRosRate = 100;
constexpr std::int64_t kMinRosRate = 1;
constexpr std::int64_t kMaxRosRate = 1000;

// The opened topic, or the node stops with the ROS client's error.
template <class T>
T take_or_fatal(std::variant<T, std::string> created)
{
  if (auto* error = std::get_if<std::string>(&created)) fatal(std::move(*error));
  return std::get<T>(std::move(created));
}

}  // namespace

boost::asio::awaitable<void> park()
{
  // A timer that never expires: the task stays suspended, no thread runs for it.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  for (;;) {
    boost::system::error_code ec;
    co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

boost::asio::awaitable<void> startup(int argc, char** argv)
{
  // 1. The general logging facility always filters at info, whatever the operator set.
  console::init_logging();

  // 2. Ctrl-C handler. Its failure comes before the crash reporter: text on stderr, status 1.
  if (auto error = set_ctrl_c_handler()) {
    fatal("Error setting Ctrl-C handler: " + *error);
  }

  // 3. Console language.
  const std::string lang_text = select_language();

  // 4. From here on every fatal error ends in the crash reporter.
  korv_panic::install_crash_reporter({kProgramName, kProgramVersion, lang_text});

  // 5, 6.
  console::print_line("");
  console::print_line(console::colorize(console::translate("ros-init-start"), "green"));

  // 7. Node name.
  const std::string node_name = resolve_node_name(argc, argv);

  // 8. Start the ROS client under the node name and read the parameter record. Named
  // first and awaited after (g++ 12, see runtime/awaitable.hpp).
  auto starting = start_ros(node_name);
  auto started = co_await std::move(starting);
  if (auto* error = std::get_if<std::string>(&started)) fatal(std::move(*error));
  const arm_params::Params params = std::get<arm_params::Params>(std::move(started));

  // 9, 10, 11.
  console::print_line(console::colorize(console::translate("ros-init-finish"), "green"));
  console::print_line("");
  console::ros_log(console::Level::Info, "Loaded param " + arm_params::dump(params), kModule, 158);
  console::print_line("");

  // 12. The three topics, one after the other.
  auto subscribing = ros1::RosSubscriber<msg_conv::ArmJointParamList>::create(kJointsCmdTopic);
  auto subscribed = co_await std::move(subscribing);
  auto joints_cmd_sub = take_or_fatal(std::move(subscribed));
  auto advertising_states = ros1::RosPublisher<msg_conv::JointStateRecord>::create(kJointStatesTopic);
  auto advertised_states = co_await std::move(advertising_states);
  auto joint_state_pub = take_or_fatal(std::move(advertised_states));
  auto advertising_feedback = ros1::RosPublisher<std::string>::create(kJsonFeedbackTopic);
  auto advertised_feedback = co_await std::move(advertising_feedback);
  auto feedback_pub = take_or_fatal(std::move(advertised_feedback));

  // 13. Arm configuration (may pause a few seconds, may stop the node).
  auto loading = arm_params::load(params);
  const arm_params::ArmConfig arm_config = co_await std::move(loading);

  // 14. Joint count and joint names, in joint order.
  const std::uint8_t motor_cnt = arm_config.motor_cnt;
  std::vector<std::string> joint_names;
  joint_names.reserve(arm_config.joints.size());
  for (const auto& joint : arm_config.joints) joint_names.push_back(joint.joint_name);

  // 15. Device address; required in simulation too.
  if (!params.ws_url) fatal("Have not set wesocket url");
  const std::string ws_url = *params.ws_url;

  // 16. Flags and rate, with their defaults. The joint state period is 1000 / ros_rate
  // whole milliseconds, so only 1 to 1000 Hz give a usable period.
  const bool simulate = params.simulate_mode.value_or(false);
  const std::int64_t ros_rate = params.ros_rate.value_or(kDefaultRosRate);
  if (ros_rate < kMinRosRate || ros_rate > kMaxRosRate) {
    fatal(fmt::format("Invalid ros_rate {}: the joint state rate must be within {}..{} Hz", ros_rate, kMinRosRate,
                      kMaxRosRate));
  }
  const bool auto_celebrate = params.auto_celebrate.value_or(false);

  // 17. Size ArmState for the settled configuration, before any task exists.
  {
    auto state = co_await arm::arm_state().lock();
    state->reset(arm_config);
  }

  // 18. One command entry per joint.
  {
    auto commands = co_await arm::joint_command_set().lock();
    commands->init_joints(motor_cnt);
  }

  // 19. In simulation the arm's state comes from /joint_states instead of the device;
  // the device link and the initial pose are left out.
  if (simulate) {
    rt::spawn(ros_handler::sim_joint_state_task(), "sim_joint_state_task");
  } else {
    // 20. The two device connections; each task builds the URL and connects by itself.
    websocket_handler::start_status_task(ws_url);
    websocket_handler::start_command_task(ws_url, auto_celebrate);

    // 21. First feedback from the arm controller (no time limit).
    co_await controller::wait_for_init();

    // 22. Initial pose, when a pose file is set. Named first and awaited after (g++ 12,
    // see runtime/awaitable.hpp).
    if (params.init_pose_path) {
      auto moving = controller::move_to_init_pose(*params.init_pose_path, motor_cnt);
      co_await std::move(moving);
    }
  }

  // 23. Joint command intake, then the feedback task.
  rt::spawn(ros_handler::joint_cmd_task(std::move(joints_cmd_sub)), "joint_cmd_task");
  rt::spawn(ros_handler::feedback_task(std::move(feedback_pub)), "feedback_task");

  // 24.
  console::print_line("calculating joint_states...");

  // 25. Joint states at ros_rate (checked at step 16, so the period is at least 1 ms).
  const auto period = ros_handler::joint_state_period(ros_rate);
  if (const auto* error = std::get_if<std::string>(&period)) fatal(*error);
  rt::spawn(ros_handler::joint_state_task(std::move(joint_state_pub), joint_names,
                                          std::get<std::chrono::milliseconds>(period)),
            "joint_state_task");

  // 26. Only the tasks work from here on.
  co_await park();
}

}  // namespace qor_main
