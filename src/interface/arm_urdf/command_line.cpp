/*
 * Turns arm_urdf's arguments into a Request and carries it out. parse_command_line reads options
 * left to right, each option taking the next argument as its value, and turns help and usage
 * errors into a ParseExit with status 0 or 2. run settles the joints from the series table and the
 * joint file, checks each joint's limits, passes them with the model options to write_urdf, and
 * writes the model to standard output or a file, returning 0 or 1.
 */
#include "src/interface/arm_urdf/command_line.hpp"

#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "src/interface/arm_params/arm_params.hpp"
#include "src/interface/arm_params/joint_file.hpp"

namespace arm_urdf {
namespace {

const char* const kHelp = R"(Usage: arm_urdf (--series CODE | --joints FILE) [OPTION]...
Writes the robot model (URDF) of an arm driven by qornode_arm: one revolute joint per joint
of the node, with the node's joint names, order, position limits and velocity limits, taken
from the node's own series table or custom joint file; the links are simple shapes (a
schematic, not the arm's real geometry).

  --series CODE       series code of the arm (0, 9, 10, 11, 12, 14), as the node's arm_series
  --joints FILE       custom joint configuration file, as the node's param_overwrite: its
                      joints replace the series' joints (empty: none)
  --prefix P          put P before every link name (the TF frames: Pbase_link, Plink_1, ...,
                      Ptool0); the joints keep the node's names (empty: none)
  --parent FRAME      make FRAME the model's root, with base_link fixed in it (empty: none,
                      base_link is the root)
  --origin "X Y Z [ROLL PITCH YAW]"
                      where base_link sits in FRAME (m, rad; default 0 0 0 0 0 0)
  --name NAME         robot name (default: the series' name, or custom_arm with --joints)
  -o, --output FILE   write the model to FILE instead of standard output
  -h, --help          show this text

Exit status: 0, 1 when the model cannot be made (unknown series, unreadable or refused
joint file), 2 for a usage error.
)";

// The whole text must be a base-10 integer: 12 and -3 pass, while 12x, +12, an empty value and
// out-of-range numbers fail.
std::int64_t parse_integer(const std::string& option, const std::string& text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(fmt::format("{} needs an integer, not '{}'", option, text));
  }
  return v;
}

std::array<double, 6> parse_origin(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> values;
  std::string word;
  while (in >> word) {
    double v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) {
      throw std::invalid_argument(fmt::format("--origin: '{}' is not a number", word));
    }
    values.push_back(v);
  }
  if (values.size() != 3 && values.size() != 6) {
    throw std::invalid_argument("--origin needs \"X Y Z\" or \"X Y Z ROLL PITCH YAW\"");
  }
  std::array<double, 6> origin{};
  // Words are split on white space and each must be wholly a double; "0 0 0.5" gives {0, 0, 0.5,
  // 0, 0, 0}, the zero-initialised array supplying the angles.
  std::copy(values.begin(), values.end(), origin.begin());
  return origin;
}

}  // namespace

std::variant<Request, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  Request r;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Help wins wherever it stands, unless an earlier option has already thrown.
      if (a == "-h" || a == "--help") return ParseExit{0, kHelp};
      // Takes the next argument as this option's value by advancing i, even one starting with a
      // dash; an option with nothing after it throws.
      const auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      // A repeated option overwrites the earlier one.
      if (a == "--series") {
        r.series = parse_integer(a, value());
      } else if (a == "--joints") {
        r.joint_file = value();
      } else if (a == "--prefix") {
        r.model.prefix = value();
      } else if (a == "--parent") {
        r.model.parent = value();
      } else if (a == "--origin") {
        r.model.origin = parse_origin(value());
      } else if (a == "--name") {
        r.name = value();
      } else if (a == "-o" || a == "--output") {
        r.output = value();
      } else {
        throw std::invalid_argument("unknown option '" + a + "'");
      }
    }
    // An empty --joints value counts as no file; with both given, run lets the file's joints
    // replace the series'.
    if (!r.series && r.joint_file.empty()) throw std::invalid_argument("give --series or --joints");
  } catch (const std::invalid_argument& e) {
    return ParseExit{2, std::string("arm_urdf: ") + e.what() + "\nTry 'arm_urdf --help'.\n"};
  }
  return r;
}

int run(const Request& request, std::ostream& out, std::ostream& err) {
  std::vector<arm_params::JointParam> joints;
  std::string name = "custom_arm";
  // An unknown series stops the run even when a joint file follows; the series name survives only
  // without a file.
  if (request.series) {
    auto table = arm_params::arm_configs();
    auto entry = table.find(*request.series);
    if (entry == table.end()) {
      err << "arm_urdf: No arm config found for series: " << *request.series << "\n";
      return 1;
    }
    joints = entry->second.joints;
    name = entry->second.name;
  }
  if (!request.joint_file.empty()) {
    auto loaded = arm_params::load_joint_file(request.joint_file);
    if (auto* error = std::get_if<std::string>(&loaded)) {
      err << "arm_urdf: " << request.joint_file << ": " << *error << "\n";
      return 1;
    }
    joints = std::get<arm_params::JointParams>(std::move(loaded)).joints;
    name = "custom_arm";
    // The node refuses the same file at start.
    for (std::size_t i = 0; i < joints.size(); ++i) {
      // Each joint is checked alone with a count of 1, so the message can name it by its one-based
      // number.
      if (auto key = arm_params::limits_error({joints[i]}, 1)) {
        err << fmt::format("arm_urdf: {}: joint {} (\"{}\"): {} ({})\n", request.joint_file, i + 1,
                           joints[i].joint_name,
                           *key == "limits-order-error" ? "its lowest position is above its highest"
                                                        : "a velocity bound is negative",
                           *key);
        return 1;
      }
    }
  }
  ModelOptions model = request.model;
  // --name overrides both the series' name and custom_arm.
  model.robot_name = request.name.value_or(name);
  auto urdf = write_urdf(joints, model);
  // write_urdf's refusals are prefixed with the file name only when a joint file was given.
  if (auto* error = std::get_if<UrdfError>(&urdf)) {
    err << "arm_urdf: " << (request.joint_file.empty() ? "" : request.joint_file + ": ") << error->text
        << "\n";
    return 1;
  }
  if (request.output.empty()) {
    out << std::get<std::string>(urdf) << std::flush;
    // Status 1 when the stream has failed, checked after the flush.
    return out ? 0 : 1;
  }
  // Truncates an existing file; binary mode stores the text byte for byte.
  std::ofstream file(request.output, std::ios::binary | std::ios::trunc);
  file << std::get<std::string>(urdf);
  // Closing before the check makes a failure while flushing the file count too.
  file.close();
  if (!file) {
    err << "arm_urdf: cannot write " << request.output << "\n";
    return 1;
  }
  return 0;
}

}  // namespace arm_urdf
