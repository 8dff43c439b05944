// actionlib's C++ server takes the generated action: its goal, result and feedback
// types are the generated ones, and a server links against Debian's libactionlib.
//
// This file is built as C++17: actionlib's headers use actionlib_msgs::GoalID and
// friends with std::allocator<void>, whose rebind member C++20 removed, so a
// translation unit that includes them cannot be C++20 (the ROS layer's RosAllocator
// does not reach into actionlib's own types).
#include <type_traits>

#include <actionlib/server/action_server.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <gtest/gtest.h>

namespace {

using Server = actionlib::ActionServer<control_msgs::FollowJointTrajectoryAction>;
static_assert(std::is_same_v<Server::Goal, control_msgs::FollowJointTrajectoryGoal>);
static_assert(std::is_same_v<Server::Result, control_msgs::FollowJointTrajectoryResult>);
static_assert(std::is_same_v<Server::Feedback, control_msgs::FollowJointTrajectoryFeedback>);
static_assert(std::is_same_v<Server::ActionGoal, control_msgs::FollowJointTrajectoryActionGoal>);

TEST(ControlMsgsActionlib, ServerTypesComeFromTheGeneratedAction) {
  // Constructing a server needs a running master; taking its constructor's address
  // makes the compiler instantiate it and the linker resolve libactionlib.
  auto make = [](ros::NodeHandle& nh) {
    return std::make_unique<Server>(nh, "follow_joint_trajectory", false);
  };
  EXPECT_NE(+make, nullptr);
  control_msgs::FollowJointTrajectoryResult result;
  result.error_code = control_msgs::FollowJointTrajectoryResult::PATH_TOLERANCE_VIOLATED;
  EXPECT_EQ(result.error_code, -4);
}

}  // namespace
