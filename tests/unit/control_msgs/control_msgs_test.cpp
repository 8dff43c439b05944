// control_msgs as the build provides it (generated here, or an installed package):
// every type of the FollowJointTrajectory action must carry the MD5 sum ROS 1
// publishes, or stock clients (MoveIt, rqt, actionlib) refuse to connect.
#include <string>
#include <type_traits>
#include <vector>

#include <actionlib/server/action_server.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <control_msgs/JointTolerance.h>
#include <gtest/gtest.h>

#include "src/trajectory/goal.hpp"

namespace {

struct Identity {
  std::string datatype;
  std::string md5;
};

template <class M>
Identity identity() {
  return {ros::message_traits::DataType<M>::value(), ros::message_traits::MD5Sum<M>::value()};
}

TEST(ControlMsgs, Md5SumsEqualThePublishedOnes) {
  using namespace control_msgs;
  const std::vector<std::pair<Identity, Identity>> types = {
      {identity<FollowJointTrajectoryAction>(),
       {"control_msgs/FollowJointTrajectoryAction", "bc4f9b743838566551c0390c65f1a248"}},
      {identity<FollowJointTrajectoryActionGoal>(),
       {"control_msgs/FollowJointTrajectoryActionGoal", "cff5c1d533bf2f82dd0138d57f4304bb"}},
      {identity<FollowJointTrajectoryActionResult>(),
       {"control_msgs/FollowJointTrajectoryActionResult", "c4fb3b000dc9da4fd99699380efcc5d9"}},
      {identity<FollowJointTrajectoryActionFeedback>(),
       {"control_msgs/FollowJointTrajectoryActionFeedback", "d8920dc4eae9fc107e00999cce4be641"}},
      {identity<FollowJointTrajectoryGoal>(),
       {"control_msgs/FollowJointTrajectoryGoal", "69636787b6ecbde4d61d711979bc7ecb"}},
      {identity<FollowJointTrajectoryResult>(),
       {"control_msgs/FollowJointTrajectoryResult", "493383b18409bfb604b4e26c676401d2"}},
      {identity<FollowJointTrajectoryFeedback>(),
       {"control_msgs/FollowJointTrajectoryFeedback", "10817c60c2486ef6b33e97dcd87f4474"}},
      {identity<JointTolerance>(), {"control_msgs/JointTolerance", "f544fe9c16cf04547e135dd6063ff5be"}},
  };
  for (const auto& [got, published] : types) {
    EXPECT_EQ(got.datatype, published.datatype);
    EXPECT_EQ(got.md5, published.md5) << published.datatype;
  }
}

TEST(ControlMsgs, ResultCodesAreTheTrajectoryLibrarysCodes) {
  using R = control_msgs::FollowJointTrajectoryResult;
  using trajectory::ErrorCode;
  EXPECT_EQ(R::SUCCESSFUL, static_cast<int>(ErrorCode::Successful));
  EXPECT_EQ(R::INVALID_GOAL, static_cast<int>(ErrorCode::InvalidGoal));
  EXPECT_EQ(R::INVALID_JOINTS, static_cast<int>(ErrorCode::InvalidJoints));
  EXPECT_EQ(R::OLD_HEADER_TIMESTAMP, static_cast<int>(ErrorCode::OldHeaderTimestamp));
  EXPECT_EQ(R::PATH_TOLERANCE_VIOLATED, static_cast<int>(ErrorCode::PathToleranceViolated));
  EXPECT_EQ(R::GOAL_TOLERANCE_VIOLATED, static_cast<int>(ErrorCode::GoalToleranceViolated));
}

// actionlib's server takes the generated action as its type: the goal, result and
// feedback it derives are the generated ones.
TEST(ControlMsgs, ActionlibServerAcceptsTheAction) {
  using Server = actionlib::ActionServer<control_msgs::FollowJointTrajectoryAction>;
  static_assert(std::is_same_v<Server::Goal, control_msgs::FollowJointTrajectoryGoal>);
  static_assert(std::is_same_v<Server::Result, control_msgs::FollowJointTrajectoryResult>);
  static_assert(std::is_same_v<Server::Feedback, control_msgs::FollowJointTrajectoryFeedback>);
  // A goal survives the wire form: the tolerances follow the trajectory.
  control_msgs::FollowJointTrajectoryActionGoal goal;
  goal.goal.trajectory.joint_names = {"joint_2", "joint_1"};
  goal.goal.trajectory.points.resize(1);
  goal.goal.trajectory.points[0].positions = {0.5, -0.25};
  goal.goal.trajectory.points[0].time_from_start = ros::Duration(1.5);
  control_msgs::JointTolerance tol;
  tol.name = "joint_1";
  tol.position = 0.1;
  tol.acceleration = -1.0;
  goal.goal.path_tolerance = {tol};
  goal.goal.goal_time_tolerance = ros::Duration(0.5);
  std::vector<uint8_t> buffer(ros::serialization::serializationLength(goal));
  ros::serialization::OStream out(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ros::serialization::serialize(out, goal);
  control_msgs::FollowJointTrajectoryActionGoal back;
  ros::serialization::IStream in(buffer.data(), static_cast<uint32_t>(buffer.size()));
  ros::serialization::deserialize(in, back);
  EXPECT_EQ(back, goal);
}

}  // namespace
