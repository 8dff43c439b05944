/*
 * Tests of write_urdf and the arm_urdf command line. The model text is read back with small
 * helpers. joint_elements cuts out each joint element by plain search, joints_of pulls out the
 * name, type, frames, origin, axis and limits of each, and links_of lists the link names in order.
 * written calls write_urdf and turns an error into a non-fatal failure. The command-line test runs
 * parse_command_line and run on string streams against JSON files in a temporary directory, then
 * checks the exit status and the text on each stream.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "src/interface/arm_params/arm_params.hpp"
#include "src/interface/arm_urdf/command_line.hpp"
#include "src/interface/arm_urdf/urdf.hpp"

namespace arm_urdf {
namespace {

// One <joint> element of a model, as written.
struct Joint {
  std::string name, type, parent, child, origin, axis;
  std::map<std::string, std::string> limit;
};

std::string attribute(const std::string& element, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(element, m, std::regex("\\b" + name + "=\"([^\"]*)\""))) return "<none>";
  return m[1];
}

// The elements <joint ...>...</joint> of a model, in order (found by plain search:
// std::regex recurses per character and would run out of stack on a whole model).
std::vector<std::string> joint_elements(const std::string& urdf) {
  std::vector<std::string> found;
  // Each search resumes one past the previous start. An element runs up to the next </joint>,
  // which is left out, and an unterminated element ends the scan.
  for (std::size_t at = urdf.find("<joint "); at != std::string::npos; at = urdf.find("<joint ", at + 1)) {
    const std::size_t end = urdf.find("</joint>", at);
    if (end == std::string::npos) break;
    found.push_back(urdf.substr(at, end - at));
  }
  return found;
}

std::vector<Joint> joints_of(const std::string& urdf) {
  std::vector<Joint> found;
  for (const std::string& element : joint_elements(urdf)) {
    const auto tag = [&](const std::string& name) {
      const std::size_t at = element.find("<" + name + " ");
      return at == std::string::npos ? std::string() : element.substr(at, element.find('>', at) - at + 1);
    };
    // head is only the joint's own opening tag, so name and type are taken from it and not from a
    // child tag.
    const std::string head = element.substr(0, element.find('>') + 1);
    Joint j{attribute(head, "name"),
            attribute(head, "type"),
            attribute(tag("parent"), "link"),
            attribute(tag("child"), "link"),
            attribute(tag("origin"), "xyz"),
            attribute(tag("axis"), "xyz"),
            {}};
    // A joint without a <limit> keeps an empty map, so limit.at on the fixed tool joint would
    // throw.
    if (const std::string limit = tag("limit"); !limit.empty()) {
      for (const char* key : {"lower", "upper", "velocity", "effort"}) j.limit[key] = attribute(limit, key);
    }
    found.push_back(j);
  }
  return found;
}

std::vector<std::string> links_of(const std::string& urdf) {
  std::vector<std::string> found;
  // Names come out in document order, including the parent frame when one is given.
  const std::regex element(R"re(<link name="([^"]*)")re");
  for (auto it = std::sregex_iterator(urdf.begin(), urdf.end(), element); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

std::string written(const std::vector<arm_params::JointParam>& joints, const ModelOptions& options = {}) {
  // On an error the test is marked failed but continues with an empty text. joints_of then finds
  // no joints, and the size checks that follow fail.
  auto urdf = write_urdf(joints, options);
  if (auto* e = std::get_if<UrdfError>(&urdf)) ADD_FAILURE() << e->text;
  return std::get_if<std::string>(&urdf) ? std::get<std::string>(urdf) : std::string();
}

TEST(ArmUrdf, EverySeriesHasTheNodesJointsAndLimitsExactly) {
  // Each built-in series must give a chain base_link, link_1 … link_N of revolute joints named as
  // in the table, followed by a fixed tool0_joint to tool0. The links are base_link, the N link_i
  // and tool0, N + 2 in all.
  for (const auto& [code, config] : arm_params::arm_configs()) {
    SCOPED_TRACE(code);
    ModelOptions options;
    options.robot_name = config.name;
    const std::string urdf = written(config.joints, options);
    EXPECT_NE(urdf.find("<robot name=\"" + config.name + "\">"), std::string::npos);
    const auto joints = joints_of(urdf);
    ASSERT_EQ(joints.size(), config.joints.size() + 1);  // and the tool flange
    std::string parent = "base_link";
    for (std::size_t i = 0; i < config.joints.size(); ++i) {
      const auto& j = joints[i];
      const auto& limit = config.joints[i].joint_limit;
      EXPECT_EQ(j.name, config.joints[i].joint_name);
      EXPECT_EQ(j.type, "revolute");
      EXPECT_EQ(j.parent, parent);
      EXPECT_EQ(j.child, "link_" + std::to_string(i + 1));
      // The numbers read back to the very doubles of the table.
      EXPECT_EQ(std::stod(j.limit.at("lower")), limit[0]);
      EXPECT_EQ(std::stod(j.limit.at("upper")), limit[1]);
      // Velocity is 4.5 because the table's bounds are -4.5 and 4.5, and the larger of the two is
      // written.
      EXPECT_EQ(std::stod(j.limit.at("velocity")), 4.5);
      // effort is written as the integer text 0.
      EXPECT_EQ(j.limit.at("effort"), "0");
      parent = j.child;
    }
    EXPECT_EQ(joints.back().name, "tool0_joint");
    EXPECT_EQ(joints.back().type, "fixed");
    EXPECT_EQ(joints.back().parent, parent);
    EXPECT_EQ(joints.back().child, "tool0");
    EXPECT_EQ(links_of(urdf).size(), config.joints.size() + 2);
  }
  // Series 9's third upper bound keeps all eleven decimals in the text itself, not only once read
  // back as a double.
  EXPECT_EQ(joints_of(written(arm_params::arm_configs().at(9).joints))[2].limit.at("upper"), "3.14159265359");
}

TEST(ArmUrdf, LayoutFollowsTheJointCount) {
  // axes spells each joint's axis, y for 0 1 0 and z for 0 0 1, so one string checks the whole
  // layout.
  struct Row {
    std::size_t joints;
    std::string axes;  // of the joints, in order
  };
  // Six joints give zyyzyz. The other counts alternate z and y starting from z, so 1 gives z, 3
  // gives zyz, and 7 and 9 alternate to the end. Zero joints still give one joint, the tool
  // flange.
  for (const Row& row :
       std::vector<Row>{{0, ""}, {1, "z"}, {3, "zyz"}, {6, "zyyzyz"}, {7, "zyzyzyz"}, {9, "zyzyzyzyz"}}) {
    SCOPED_TRACE(row.joints);
    std::vector<arm_params::JointParam> joints;
    for (std::size_t i = 0; i < row.joints; ++i)
      joints.push_back({"j" + std::to_string(i), {-1, 1, 0, 1, 0, 0}});
    const auto written_joints = joints_of(written(joints));
    ASSERT_EQ(written_joints.size(), row.joints + 1);
    std::string axes;
    for (std::size_t i = 0; i < row.joints; ++i) {
      axes += written_joints[i].axis == "0 1 0" ? 'y' : written_joints[i].axis == "0 0 1" ? 'z' : '?';
    }
    EXPECT_EQ(axes, row.axes);
    // The chain starts on top of the base.
    if (row.joints > 0) {
      EXPECT_EQ(written_joints[0].origin, "0 0 0.1");
    }
  }
}

TEST(ArmUrdf, CustomJointsKeepTheirNamesAndTheLargerVelocityBound) {
  // elbow's bounds 3 and 1.5 give velocity 3, and shoulder's 0 and 2 give 2, the larger in each
  // case. Whole numbers are written without a decimal point, and the five XML special characters
  // in a name become entities.
  const std::vector<arm_params::JointParam> joints = {
      {"shoulder", {-1, 1, 0, 2, 0, 0}},
      {"elbow <&\"'>", {-0.5, 2.5, 3, 1.5, 0, 0}},
      {"wrist", {0, 0, 0, 0, 0, 0}},
  };
  const std::string urdf = written(joints);
  const auto j = joints_of(urdf);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].name, "shoulder");
  EXPECT_EQ(j[1].name, "elbow &lt;&amp;&quot;&apos;&gt;");
  EXPECT_EQ(j[0].limit.at("velocity"), "2");
  EXPECT_EQ(j[1].limit.at("velocity"), "3");
  EXPECT_EQ(j[1].limit.at("lower"), "-0.5");
  EXPECT_EQ(j[2].limit.at("upper"), "0");
}

TEST(ArmUrdf, PrefixNamesEveryFrameAndParentPlacesTheBase) {
  // With a parent frame, a base_mount_joint links the parent to the prefixed base_link. Its origin
  // takes xyz from the first three values and rpy from the last three. Every link except the
  // parent, which comes first, gets the prefix. So do the mount and tool joints, but the table's
  // joints keep their own names.
  ModelOptions options;
  options.prefix = "left_";
  options.parent = "world";
  options.origin = {0, 0.4, 0, 0, 0, 1.5};
  const auto config = arm_params::arm_configs().at(10);
  const std::string urdf = written(config.joints, options);
  const auto links = links_of(urdf);
  EXPECT_EQ(links.front(), "world");
  for (std::size_t i = 1; i < links.size(); ++i) EXPECT_EQ(links[i].rfind("left_", 0), 0u) << links[i];
  const auto joints = joints_of(urdf);
  // The mount joint adds one more: the N table joints, the mount and the tool flange.
  ASSERT_EQ(joints.size(), config.joints.size() + 2);
  EXPECT_EQ(joints[0].name, "left_base_mount_joint");
  EXPECT_EQ(joints[0].parent, "world");
  EXPECT_EQ(joints[0].child, "left_base_link");
  EXPECT_EQ(joints[0].origin, "0 0.4 0");
  EXPECT_NE(urdf.find("rpy=\"0 0 1.5\""), std::string::npos);
  for (std::size_t i = 0; i < config.joints.size(); ++i)
    EXPECT_EQ(joints[i + 1].name, config.joints[i].joint_name);
  EXPECT_EQ(joints.back().name, "left_tool0_joint");
  EXPECT_EQ(joints.back().child, "left_tool0");
}

TEST(ArmUrdf, RefusesWhatWouldMakeAnInvalidModelOrWhatTheNodeRefuses) {
  struct Row {
    std::vector<arm_params::JointParam> joints;
    ModelOptions options;
    std::string error;
  };
  // A parent named link_1 is refused because that name is already a link of the arm.
  ModelOptions parent_is_own_link;
  parent_is_own_link.parent = "link_1";
  ModelOptions prefixed;
  prefixed.prefix = "a_";
  // Errors name the joint by its position counted from 1 and, where it has a name, by that name in
  // quotes. A name equal to the tool joint's, with or without the prefix, counts as taken.
  const std::vector<Row> rows = {
      {{{"", {-1, 1, 0, 1, 0, 0}}}, {}, "joint 1 has an empty name"},
      {{{"j", {-1, 1, 0, 1, 0, 0}}, {"j", {-1, 1, 0, 1, 0, 0}}},
       {},
       "joint 2 (\"j\"): its name is already taken"},
      {{{"tool0_joint", {-1, 1, 0, 1, 0, 0}}}, {}, "its name is already taken"},
      {{{"a_tool0_joint", {-1, 1, 0, 1, 0, 0}}}, prefixed, "its name is already taken"},
      {{{"j\n", {-1, 1, 0, 1, 0, 0}}}, {}, "a control character in its name"},
      {{{"j", {1, -1, 0, 1, 0, 0}}}, {}, "joint 1 (\"j\"): its lowest position is above its highest"},
      {{{"j", {-1, 1, 0, 1, 0, 0}}},
       parent_is_own_link,
       "the parent frame \"link_1\" is a link of the arm itself"},
  };
  for (const Row& row : rows) {
    auto urdf = write_urdf(row.joints, row.options);
    ASSERT_TRUE(std::holds_alternative<UrdfError>(urdf)) << row.error;
    EXPECT_NE(std::get<UrdfError>(urdf).text.find(row.error), std::string::npos)
        << std::get<UrdfError>(urdf).text;
  }
  // The built-in joints' negative lowest velocity is the table's own: only a file is
  // refused for it (by the command line, as the node refuses it).
  EXPECT_TRUE(std::holds_alternative<std::string>(write_urdf(arm_params::arm_configs().at(9).joints, {})));
}

struct Outcome {
  int status;
  std::string out, err;
};

// A ParseExit stops before run: its status is returned, with its text as the error stream and
// nothing on the output stream. Otherwise run writes to string streams, and their texts are
// returned along with its status.
Outcome run_command_line(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (auto* stop = std::get_if<ParseExit>(&parsed)) return {stop->status, "", stop->text};
  std::ostringstream out, err;
  int status = run(std::get<Request>(parsed), out, err);
  return {status, out.str(), err.str()};
}

TEST(ArmUrdfCommandLine, StatusAndMessages) {
  // A directory per process id holds the JSON files of the cases and is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("arm_urdf_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  // good has two valid joints and refused has a negative lower velocity. inverted has its second
  // joint's positions reversed, and broken has only five limits.
  const std::string good = file("good.json", R"({"joints":[["a",[-1,1,0,2,0,0]],["b",[-2,2,0,1,0,0]]]})");
  const std::string refused = file("refused.json", R"({"joints":[["a",[-1,1,-1,2,0,0]]]})");
  const std::string inverted =
      file("inverted.json", R"({"joints":[["a",[-1,1,0,2,0,0]],["b",[1,-1,0,2,0,0]]]})");
  const std::string broken = file("broken.json", R"({"joints":[["a",[-1,1,0,2,0]]]})");
  // Each row gives the arguments, the expected status, and fragments that the output and error
  // texts must contain. An empty fragment always matches, since find of an empty string returns 0.
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string in_out, in_err;
  };
  // Status 0 is success, 1 is a failure to build the model with the message on the error stream,
  // and 2 is a usage error. --help exits 0 with the usage on the error stream. An empty --joints
  // falls back to the series table. A file overrides the table and names the robot custom_arm, yet
  // an unknown series still fails even with a file given. Refused files are reported with their
  // path first and the key in parentheses.
  const std::vector<Row> rows = {
      {{"--series", "12"}, 0, "<robot name=\"vela310b_7dof\">", ""},
      {{"--series", "9", "--name", "cell_arm", "--prefix", "r_"}, 0, "<link name=\"r_link_6\">", ""},
      {{"--series", "9", "--joints", ""}, 0, "<robot name=\"vela310a_6dof\">", ""},
      {{"--series", "9", "--joints", good}, 0, "<robot name=\"custom_arm\">", ""},
      {{"--joints", good, "--parent", "world", "--origin", "1 2 3"},
       0,
       "<origin xyz=\"1 2 3\" rpy=\"0 0 0\"/>",
       ""},
      {{"--series", "13"}, 1, "", "arm_urdf: No arm config found for series: 13\n"},
      {{"--series", "13", "--joints", good}, 1, "", "No arm config found for series: 13"},
      {{"--joints", refused},
       1,
       "",
       refused + ": joint 1 (\"a\"): a velocity bound is negative (limits-vel-negative)"},
      {{"--joints", inverted},
       1,
       "",
       ": joint 2 (\"b\"): its lowest position is above its highest (limits-order-error)"},
      {{"--joints", broken}, 1, "", "invalid length 5"},
      {{"--joints", (dir / "missing.json").string()}, 1, "", "missing.json: "},
      {{}, 2, "", "arm_urdf: give --series or --joints\n"},
      {{"--series"}, 2, "", "--series needs a value"},
      {{"--series", "9x"}, 2, "", "--series needs an integer, not '9x'"},
      {{"--series", "9", "--origin", "1 2"}, 2, "", "--origin needs \"X Y Z\""},
      {{"--series", "9", "--origin", "1 2 z"}, 2, "", "--origin: 'z' is not a number"},
      {{"--series", "9", "--frobnicate"}, 2, "", "unknown option '--frobnicate'"},
      {{"--help"}, 0, "", "Usage: arm_urdf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const Outcome r = run_command_line(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.out.find(row.in_out), std::string::npos);
    EXPECT_NE(r.err.find(row.in_err), std::string::npos) << r.err;
    // On failure the output stream must stay empty.
    if (row.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  // -o writes the same text to a file.
  const Outcome to_stdout = run_command_line({"--series", "10"});
  EXPECT_EQ(run_command_line({"--series", "10", "-o", (dir / "arm.urdf").string()}).status, 0);
  std::ifstream in(dir / "arm.urdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), to_stdout.out);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace arm_urdf
