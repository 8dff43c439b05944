/*
 * Checks the controller's start-up pose helpers. It covers one bounded step per tick from the
 * measured joint positions towards a target, the arrival test, and the bracketed text form of a
 * pose. It also covers reading a pose from a JSON array file and checking a pose against joint
 * position limits. Bad pose files are expected to end the process with exit code 1 and the shown
 * message on stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/controller/controller.hpp"
#include "src/controller/pose_file.hpp"

namespace {

// With every joint 1.0 away, each result equals that joint's own step size: 0.1 for the first two
// joints, 0.125 for the third and 0.05 for the rest.
TEST(InitPose, FirstStepFromZeroTowardsOneIsLimitedPerJoint) {
  const std::vector<double> measured(6, 0.0), target(6, 1.0);
  EXPECT_EQ(controller::init_pose_step(measured, target),
            (std::vector<double>{0.1, 0.1, 0.125, 0.05, 0.05, 0.05}));
}

TEST(InitPose, StepsTowardsTheTargetFromTheMeasuredPositionInBothDirections) {
  const std::vector<double> measured{0.5, -0.2, 0.0, 1.0, 0.0, 0.3};
  const std::vector<double> target{0.45, -0.5, -1.0, 1.0, 0.02, 0.0};
  const auto step = controller::init_pose_step(measured, target);
  const std::vector<double> expected{0.45, -0.3, -0.125, 1.0, 0.02, 0.25};
  ASSERT_EQ(step.size(), expected.size());
  for (std::size_t i = 0; i < step.size(); ++i) EXPECT_DOUBLE_EQ(step[i], expected[i]) << i;
}

// A difference of exactly 0.1 fails while 0.05 on every joint passes, so the tolerance bound is
// exclusive.
TEST(InitPose, ArrivalNeedsEveryJointStrictlyWithinTolerance) {
  EXPECT_TRUE(controller::init_pose_reached({0.0, 0.0}, {0.0, 0.0}));
  EXPECT_TRUE(controller::init_pose_reached({0.95, -0.05}, {1.0, 0.0}));
  EXPECT_FALSE(controller::init_pose_reached({0.0, 0.0}, {0.0, 0.3}));
  EXPECT_FALSE(controller::init_pose_reached({0.0, 0.0}, {0.0, 0.1}));  // 0.1 away is not arrived
}

// The step comes from the measured position, not the previous command, so a joint that never moves
// gets the same 0.05 increment every tick and never counts as arrived.
TEST(InitPose, JointThatDoesNotMoveIsCommandedOneStepAhead) {
  const std::vector<double> stuck{0.0, 0.0, 0.0, 0.0};
  const std::vector<double> target{0.0, 0.0, 0.0, 0.3};
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(controller::init_pose_step(stuck, target)[3], 0.05);
    EXPECT_FALSE(controller::init_pose_reached(stuck, target));
  }
}

// Each number keeps one decimal place, so zero prints as 0.0, and an empty pose prints as [].
TEST(InitPose, LoggedFormOfThePose) {
  EXPECT_EQ(controller::pose_text({0.0, 0.5, -0.3, 0.0, 1.2, 0.0}), "[0.0, 0.5, -0.3, 0.0, 1.2, 0.0]");
  EXPECT_EQ(controller::pose_text({}), "[]");
}

class PoseFile : public testing::Test {
 protected:
  // Binary mode keeps the text byte for byte, and each call overwrites the same pose.json.
  std::string write(const std::string& text) {
    const auto path = std::filesystem::path(testing::TempDir()) / "pose.json";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
};

TEST_F(PoseFile, ArrayOfNumbersIsRead) {
  EXPECT_EQ(controller::read_init_pose(write("[0.0, 1, -0.5e0]\n  "), 3),
            (std::vector<double>{0.0, 1.0, -0.5}));
}

using PoseFileDeathTest = PoseFile;

// Covers a wrong count, trailing text after the array, a non-number element named by its index, a
// non-array document and a missing file.
TEST_F(PoseFileDeathTest, BadFilesAreFatal) {
  EXPECT_EXIT(controller::read_init_pose(write("[0.0, 1.0]"), 3), testing::ExitedWithCode(1),
              "pose length is not equal to motor_cnt");
  EXPECT_EXIT(controller::read_init_pose(write("[0.0, 1.0] x"), 2), testing::ExitedWithCode(1),
              "Failed to parse the initial pose file .*parse error");
  EXPECT_EXIT(controller::read_init_pose(write("[0.0, true]"), 2), testing::ExitedWithCode(1),
              "expected an array of numbers, found boolean at index 1");
  EXPECT_EXIT(controller::read_init_pose(write("{\"a\": 1}"), 1), testing::ExitedWithCode(1),
              "expected an array of numbers, found object");
  EXPECT_EXIT(controller::read_init_pose("/nonexistent/pose.json", 1), testing::ExitedWithCode(1),
              "Failed to read the initial pose file /nonexistent/pose.json: No such file or directory");
}

// Only the first two limit values act as position bounds. Both bounds are included, and the first
// offending joint is named, numbered from 1, with numbers in shortest form (3, -2). Pose entries
// beyond the configured joints are not checked.
TEST(InitPoseLimits, FirstJointOutsideItsPositionLimitsIsNamed) {
  auto joint = [](double low, double high) {
    arm_params::JointParam j;
    j.joint_limit = {low, high, -1.0, 1.0, 0.0, 0.0};
    return j;
  };
  const std::vector<arm_params::JointParam> joints{joint(-2.0, 2.0), joint(-1.5, 1.5),
                                                   joint(-1.047, 3.14159265359)};
  struct Case {
    std::vector<double> pose;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {{0.0, 0.0, 0.0}, std::nullopt},
      {{-2.0, 1.5, 3.14159265359}, std::nullopt},  // bounds included
      {{0.0, 0.0, 4.5}, "Initial pose joint 3: 4.5 is outside the joint limits [-1.047, 3.14159265359]"},
      {{0.0, -1.5000001, 9.0}, "Initial pose joint 2: -1.5000001 is outside the joint limits [-1.5, 1.5]"},
      {{3.0, 0.0, 0.0}, "Initial pose joint 1: 3 is outside the joint limits [-2, 2]"},
      {{0.0, 0.0, 0.0, 99.0}, std::nullopt},  // a joint without configuration is not checked
  };
  for (const auto& c : cases) EXPECT_EQ(controller::init_pose_limits_error(c.pose, joints), c.error);
}

}  // namespace
