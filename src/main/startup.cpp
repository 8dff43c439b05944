// Start-up sequence of the node. The steps are numbered as the start-up order numbers them.
#include "src/main/startup.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/console.hpp"
#include "korv-panic/lib.hpp"
#include "src/main/language.hpp"
#include "src/main/node_name.hpp"
#include "src/main/shutdown.hpp"

namespace qor_main {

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

  // ---- Steps 8 to 16 (ROS layer): start the ROS client and read Params with
  // ros1::init(node_name); ros-init-finish; "Loaded param" log; the three topics;
  // arm_params::load; motor_cnt and joint names; ws_url; simulate flag, rate, calibration.
  (void)node_name;

  // ---- Steps 17 to 22 (device link): size ArmState and JointCommandSet, start
  // status_task and command_task (or the simulated joint state task), wait for the
  // first feedback, initial pose.

  // ---- Steps 23 to 25 (ROS bridge): joint command intake, feedback task,
  // "calculating joint_states...", joint state task.

  // 26. Only the tasks work from here on.
  co_await park();
}

}  // namespace qor_main
