// control_msgs as the build provides it (generated here, or an installed package):
// every type of the FollowJointTrajectory action must carry the MD5 sum ROS 1
// publishes, or stock clients (MoveIt, rqt, actionlib) refuse to connect.
//
// The message templates are instantiated with the ROS layer's RosAllocator: Debian's
// headers of the messages the action embeds (std_msgs, actionlib_msgs,
// trajectory_msgs) name std::allocator<void>::rebind, which C++20 no longer has.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <control_msgs/FollowJointTrajectoryAction.h>
#include <control_msgs/JointTolerance.h>
#include <gtest/gtest.h>
#include <ros/serialization.h>

#include "ros_interface/msg_conv/complex_type_ros.hpp"
#include "src/trajectory/goal.hpp"

namespace {

using msg_conv::RosAllocator;
using Action = control_msgs::FollowJointTrajectoryAction_<RosAllocator<void>>;
using ActionGoal = control_msgs::FollowJointTrajectoryActionGoal_<RosAllocator<void>>;
using ActionResult = control_msgs::FollowJointTrajectoryActionResult_<RosAllocator<void>>;
using ActionFeedback = control_msgs::FollowJointTrajectoryActionFeedback_<RosAllocator<void>>;
using Goal = control_msgs::FollowJointTrajectoryGoal_<RosAllocator<void>>;
using Result = control_msgs::FollowJointTrajectoryResult_<RosAllocator<void>>;
using Feedback = control_msgs::FollowJointTrajectoryFeedback_<RosAllocator<void>>;
using JointTolerance = control_msgs::JointTolerance_<RosAllocator<void>>;

// A message type's name and MD5 sum as the ROS message traits report them.
struct Identity {
  std::string datatype;
  std::string md5;
};

// Reads both traits for M, which here is always a template instantiated with RosAllocator.
template <class M>
Identity identity() {
  return {ros::message_traits::DataType<M>::value(), ros::message_traits::MD5Sum<M>::value()};
}

TEST(ControlMsgs, Md5SumsEqualThePublishedOnes) {
  // Each of the eight action and tolerance types is paired with the name and sum it must carry.
  const std::vector<std::pair<Identity, Identity>> types = {
      {identity<Action>(), {"control_msgs/FollowJointTrajectoryAction", "bc4f9b743838566551c0390c65f1a248"}},
      {identity<ActionGoal>(),
       {"control_msgs/FollowJointTrajectoryActionGoal", "cff5c1d533bf2f82dd0138d57f4304bb"}},
      {identity<ActionResult>(),
       {"control_msgs/FollowJointTrajectoryActionResult", "c4fb3b000dc9da4fd99699380efcc5d9"}},
      {identity<ActionFeedback>(),
       {"control_msgs/FollowJointTrajectoryActionFeedback", "d8920dc4eae9fc107e00999cce4be641"}},
      {identity<Goal>(), {"control_msgs/FollowJointTrajectoryGoal", "69636787b6ecbde4d61d711979bc7ecb"}},
      {identity<Result>(), {"control_msgs/FollowJointTrajectoryResult", "493383b18409bfb604b4e26c676401d2"}},
      {identity<Feedback>(),
       {"control_msgs/FollowJointTrajectoryFeedback", "10817c60c2486ef6b33e97dcd87f4474"}},
      {identity<JointTolerance>(), {"control_msgs/JointTolerance", "f544fe9c16cf04547e135dd6063ff5be"}},
  };
  for (const auto& [got, published] : types) {
    EXPECT_EQ(got.datatype, published.datatype);
    // The datatype is streamed in so a failing sum names its type.
    EXPECT_EQ(got.md5, published.md5) << published.datatype;
  }
}

// The trajectory library's ErrorCode values must equal the Result constants numerically, so a
// static_cast in either direction keeps the meaning.
TEST(ControlMsgs, ResultCodesAreTheTrajectoryLibrarysCodes) {
  using trajectory::ErrorCode;
  EXPECT_EQ(Result::SUCCESSFUL, static_cast<int>(ErrorCode::Successful));
  EXPECT_EQ(Result::INVALID_GOAL, static_cast<int>(ErrorCode::InvalidGoal));
  EXPECT_EQ(Result::INVALID_JOINTS, static_cast<int>(ErrorCode::InvalidJoints));
  EXPECT_EQ(Result::OLD_HEADER_TIMESTAMP, static_cast<int>(ErrorCode::OldHeaderTimestamp));
  EXPECT_EQ(Result::PATH_TOLERANCE_VIOLATED, static_cast<int>(ErrorCode::PathToleranceViolated));
  EXPECT_EQ(Result::GOAL_TOLERANCE_VIOLATED, static_cast<int>(ErrorCode::GoalToleranceViolated));
}

// Round trip through the wire form. The joint names are deliberately unsorted, one point has no
// velocities and the other does, and one tolerance is negative, so order, empty arrays and signs
// must all survive.
TEST(ControlMsgs, AGoalSurvivesTheWireForm) {
  ActionGoal goal;
  goal.header.stamp = ros::Time(12, 500);
  goal.goal_id.id = "client-1";
  goal.goal.trajectory.joint_names = {"joint_2", "joint_1"};
  goal.goal.trajectory.points.resize(2);
  goal.goal.trajectory.points[0].positions = {0.5, -0.25};
  goal.goal.trajectory.points[0].time_from_start = ros::Duration(0.75);
  goal.goal.trajectory.points[1].positions = {0.25, 0.0};
  goal.goal.trajectory.points[1].velocities = {0.0, 0.0};
  goal.goal.trajectory.points[1].time_from_start = ros::Duration(1.5);
  JointTolerance tol;
  tol.name = "joint_1";
  tol.position = 0.1;
  tol.acceleration = -1.0;
  goal.goal.path_tolerance = {tol};
  goal.goal.goal_time_tolerance = ros::Duration(0.5);

  // serializationLength sizes the buffer exactly, so serialize fills it to the end and deserialize
  // reads all of it.
  std::vector<std::uint8_t> buffer(ros::serialization::serializationLength(goal));
  ros::serialization::OStream out(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  ros::serialization::serialize(out, goal);
  ActionGoal back;
  ros::serialization::IStream in(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  ros::serialization::deserialize(in, back);
  // Compared with the generated operator==. The negative acceleration is also checked directly
  // below.
  EXPECT_EQ(back, goal);
  EXPECT_EQ(back.goal.path_tolerance.at(0).acceleration, -1.0);
}

}  // namespace
