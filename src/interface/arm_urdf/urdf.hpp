#pragma once
// The arm's robot model: a URDF of a serial chain of revolute joints, one per joint of the
// node's arm configuration (names, order, position and velocity limits as the node uses
// them), with simple link shapes. A schematic to see the arm in RViz and to give TF a tree;
// the layout depends only on the number of joints (see layout()).
#include <array>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "src/interface/arm_params/arm_config.hpp"

namespace arm_urdf {

struct ModelOptions {
  std::string robot_name = "arm";
  // Put before every link name (so before every TF frame) and before the model's own fixed
  // joints; the arm's joints keep the node's names, which its joint states carry.
  std::string prefix;
  // Empty: base_link is the model's root. Otherwise a link of this name (not prefixed) is
  // the root, and a fixed joint places base_link in it at `origin`.
  std::string parent;
  std::array<double, 6> origin{};  // x, y, z (m), roll, pitch, yaw (rad) of base_link in parent
};

// One link of the chain: the joint that moves it, and the link's extent up to the next
// joint (or to the tool flange for the last link).
struct Segment {
  char axis = 'z';     // 'z': turns about the link's own long axis; 'y': bends the chain
  double reach_x = 0;  // where the next joint sits in this link's frame, m (the zero pose)
  double reach_z = 0;  //   (the chain lies in the x-z plane)
  double radius = 0;   // of the link's cylinder, m
};

// Base: a cylinder of this radius and height; joint 1 sits on top of it.
inline constexpr double kBaseRadius = 0.08;
inline constexpr double kBaseHeight = 0.10;

// The schematic layout for an arm of `joints` joints, upright in the zero pose:
// 6 joints: a six-axis arm (turn, bend, bend, turn, bend, turn) with a 0.30 m upper arm;
// 7 joints: turn and bend alternating, as in a seven-axis arm;
// 1 joint: a turning bar of 0.30 m; any other count: turn and bend alternating, 0.15 m apart.
std::vector<Segment> layout(std::size_t joints);

struct UrdfError {
  std::string text;
};

// The URDF text of the arm whose joints are `joints`, in joint order. Refuses an inverted
// position range, empty or repeated names, and names with control characters.
std::variant<std::string, UrdfError> write_urdf(const std::vector<arm_params::JointParam>& joints,
                                                const ModelOptions& options);

}  // namespace arm_urdf
