/*
 * Builds a URDF robot model as text from the node's joints and the model options. write_urdf
 * checks every name it will write, the order of each joint's position limits and the parent frame,
 * and returns a UrdfError before producing any output. It then writes the materials, the optional
 * mount on the parent frame, base_link, one revolute joint and link per node joint shaped by
 * layout, and a fixed tool0. Each joint is placed where the previous link's rod ends, so the
 * segments chain from base to tool.
 */
#include "src/interface/arm_urdf/urdf.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <set>
#include <string_view>

namespace arm_urdf {
namespace {

constexpr const char* kArmMaterial = "qor_arm_orange";
constexpr const char* kJointMaterial = "qor_arm_grey";
// Used as the roll in hub to lay the z-aligned cylinder across the y axis.
constexpr double kQuarterTurn = 1.5707963267948966;

// A number in the shortest form that reads back to the same double.
std::string num(double v) { return fmt::format("{}", v); }

// A length rounded to a tenth of a millimetre, for shapes derived from others.
double tenth_mm(double v) { return std::round(v * 1e4) / 1e4; }

std::string xyz(double x, double y, double z) { return num(x) + " " + num(y) + " " + num(z); }

// Text for an XML attribute value between double quotes.
std::string attr(std::string_view s) {
  // Escapes all five XML special characters, e.g. a&b becomes a&amp;b; other bytes, UTF-8
  // included, pass through.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Bytes below 0x20 and DEL; names holding them are refused rather than written.
bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A cylinder (visual and collision) of the given radius from the link's origin to
// (x, 0, z), in the material.
std::string rod(double x, double z, double radius, const char* material) {
  // Length is the distance to (x, 0, z), the centre is the midpoint and the tilt about y is
  // atan2(x, z) from the z axis; x = 0, z = 0.3 gives length 0.3, centre 0 0 0.15, pitch 0.
  const double length = std::hypot(x, z);
  const std::string origin =
      fmt::format(R"(<origin xyz="{}" rpy="0 {} 0"/>)", xyz(x / 2, 0, z / 2), num(std::atan2(x, z)));
  const std::string geometry =
      fmt::format(R"(<geometry><cylinder radius="{}" length="{}"/></geometry>)", num(radius), num(length));
  // Visual and collision share origin and geometry; only the visual has a material.
  return fmt::format(
      "    <visual>{}{}<material name=\"{}\"/></visual>\n"
      "    <collision>{}{}</collision>\n",
      origin, geometry, material, origin, geometry);
}

// A short cylinder across a bending joint's axis (y), at the link's origin.
std::string hub(double radius) {
  // Radius 1.15 times and length 2.6 times the rod's radius, rounded to 0.1 mm; a 0.04 rod gives
  // 0.046 and 0.104.
  return fmt::format(
      "    <visual><origin xyz=\"0 0 0\" rpy=\"{} 0 0\"/><geometry><cylinder radius=\"{}\" length=\"{}\"/>"
      "</geometry><material name=\"{}\"/></visual>\n",
      num(kQuarterTurn), num(tenth_mm(radius * 1.15)), num(tenth_mm(radius * 2.6)), kJointMaterial);
}

std::string fixed_joint(const std::string& name, const std::string& parent, const std::string& child,
                        const std::string& origin_xyz, const std::string& origin_rpy) {
  return fmt::format(
      "  <joint name=\"{}\" type=\"fixed\">\n"
      "    <parent link=\"{}\"/>\n"
      "    <child link=\"{}\"/>\n"
      "    <origin xyz=\"{}\" rpy=\"{}\"/>\n"
      "  </joint>\n",
      attr(name), attr(parent), attr(child), origin_xyz, origin_rpy);
}

}  // namespace

// Hand-set chains for 1, 6 and 7 joints; otherwise axes alternate z, y, z, ..., the first segment
// reaches 0.12 and later ones 0.15, with the radius shrinking 0.005 per joint down to at least
// 0.025, e.g. 3 joints get radii 0.055, 0.05 and 0.045.
std::vector<Segment> layout(std::size_t joints) {
  if (joints == 1) return {{'z', 0.30, 0.0, 0.04}};
  if (joints == 6) {
    return {{'z', 0, 0.12, 0.055}, {'y', 0, 0.30, 0.045}, {'y', 0, 0.12, 0.04},
            {'z', 0, 0.16, 0.035}, {'y', 0, 0.08, 0.03},  {'z', 0, 0.04, 0.03}};
  }
  if (joints == 7) {
    return {{'z', 0, 0.12, 0.055}, {'y', 0, 0.16, 0.05}, {'z', 0, 0.16, 0.045}, {'y', 0, 0.14, 0.04},
            {'z', 0, 0.14, 0.035}, {'y', 0, 0.07, 0.03}, {'z', 0, 0.04, 0.03}};
  }
  std::vector<Segment> chain;
  for (std::size_t i = 0; i < joints; ++i) {
    chain.push_back({i % 2 == 0 ? 'z' : 'y', 0, i == 0 ? 0.12 : 0.15,
                     std::max(0.025, 0.055 - 0.005 * static_cast<double>(i))});
  }
  return chain;
}

std::variant<std::string, UrdfError> write_urdf(const std::vector<arm_params::JointParam>& joints,
                                                const ModelOptions& options) {
  const std::string& p = options.prefix;
  const std::string base = p + "base_link";
  const std::string tool = p + "tool0";

  // Names: the node's joints and the model's own joints and links, each once.
  std::set<std::string> joint_names{p + "tool0_joint"};
  // The mount joint's name is reserved only when that joint will be written.
  if (!options.parent.empty()) joint_names.insert(p + "base_mount_joint");
  for (const std::string* s : {&p, &options.parent, &options.robot_name}) {
    if (has_control_character(*s)) return UrdfError{fmt::format("a control character in \"{}\"", *s)};
  }
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto& j = joints[i];
    const auto which = [&] { return fmt::format("joint {} (\"{}\")", i + 1, j.joint_name); };
    if (j.joint_name.empty()) return UrdfError{fmt::format("joint {} has an empty name", i + 1)};
    if (has_control_character(j.joint_name)) return UrdfError{which() + ": a control character in its name"};
    // Names must differ from each other and from the model's own joints: with no prefix, a node
    // joint named tool0_joint is refused.
    if (!joint_names.insert(j.joint_name).second) return UrdfError{which() + ": its name is already taken"};
    if (j.joint_limit[0] > j.joint_limit[1])
      return UrdfError{which() + ": its lowest position is above its highest"};
  }
  std::vector<std::string> links{base, tool};
  for (std::size_t i = 0; i < joints.size(); ++i) links.push_back(fmt::format("{}link_{}", p, i + 1));
  // A parent named like one of the arm's links would make the tree loop; an empty parent never
  // matches, since every link name here is non-empty.
  if (std::find(links.begin(), links.end(), options.parent) != links.end()) {
    return UrdfError{fmt::format("the parent frame \"{}\" is a link of the arm itself", options.parent)};
  }

  std::string out = fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<!-- Written by arm_urdf from the node's joint configuration: joint names, order and\n"
      "     limits are the node's; the shapes are a schematic, not the arm's real geometry. -->\n"
      "<robot name=\"{}\">\n"
      "  <material name=\"{}\"><color rgba=\"0.95 0.45 0.05 1\"/></material>\n"
      "  <material name=\"{}\"><color rgba=\"0.3 0.3 0.33 1\"/></material>\n",
      attr(options.robot_name), kArmMaterial, kJointMaterial);

  // With a parent, it becomes the root as an empty link and base_link hangs from it at the origin,
  // xyz then rpy.
  if (!options.parent.empty()) {
    const auto& o = options.origin;
    out += fmt::format("  <link name=\"{}\"/>\n", attr(options.parent));
    out += fixed_joint(p + "base_mount_joint", options.parent, base, xyz(o[0], o[1], o[2]),
                       xyz(o[3], o[4], o[5]));
  }
  out += fmt::format("  <link name=\"{}\">\n", attr(base));
  out += rod(0, kBaseHeight, kBaseRadius, kJointMaterial);
  out += "  </link>\n";

  // layout gives one segment per joint, so chain[i] exists for every i below.
  const auto chain = layout(joints.size());
  std::string parent = base;
  double at_x = 0, at_z = kBaseHeight;  // where the next joint sits in the parent link
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto& j = joints[i];
    const Segment& s = chain[i];
    const std::string link = fmt::format("{}link_{}", p, i + 1);
    // URDF takes one velocity bound, so the larger magnitude of joint_limit[2] and joint_limit[3]
    // is used: -2.5 and 2.0 give 2.5.
    const double velocity = std::max(std::fabs(j.joint_limit[2]), std::fabs(j.joint_limit[3]));
    out += fmt::format(
        "  <joint name=\"{}\" type=\"revolute\">\n"
        "    <parent link=\"{}\"/>\n"
        "    <child link=\"{}\"/>\n"
        "    <origin xyz=\"{}\" rpy=\"0 0 0\"/>\n"
        "    <axis xyz=\"{}\"/>\n"
        "    <limit lower=\"{}\" upper=\"{}\" velocity=\"{}\" effort=\"0\"/>\n"
        "  </joint>\n",
        attr(j.joint_name), attr(parent), attr(link), xyz(at_x, 0, at_z), s.axis == 'y' ? "0 1 0" : "0 0 1",
        num(j.joint_limit[0]), num(j.joint_limit[1]), num(velocity));
    out += fmt::format("  <link name=\"{}\">\n", attr(link));
    if (s.axis == 'y') out += hub(s.radius);
    out += rod(s.reach_x, s.reach_z, s.radius, kArmMaterial);
    out += "  </link>\n";
    // The next joint sits at this link's rod end, expressed in this link's frame.
    parent = link;
    at_x = s.reach_x;
    at_z = s.reach_z;
  }
  // With no joints, tool0 sits on top of the base rod.
  out += fixed_joint(p + "tool0_joint", parent, tool, xyz(at_x, 0, at_z), "0 0 0");
  out += fmt::format("  <link name=\"{}\"/>\n</robot>\n", attr(tool));
  return out;
}

}  // namespace arm_urdf
