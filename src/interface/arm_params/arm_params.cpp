/*
 * Settles the arm configuration at start. arm_configs builds the built-in table keyed by series
 * code. load picks the entry for params.arm_series and either keeps it or replaces its joints with
 * a joint file, checking the limits and logging each choice. Every failure (unknown series,
 * unreadable file, too many joints, bad limits) goes to fatal. The JSON and dump writers only
 * format joints for the node log, and pause spaces the log lines out.
 */
#include "src/interface/arm_params/arm_params.hpp"

#include <array>
#include <chrono>
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/console.hpp"
#include "console/format.hpp"
#include "korv-panic/lib.hpp"
#include "src/interface/arm_params/dump.hpp"

namespace arm_params {
namespace {

constexpr const char* kModule = "arm_params";

// Node log sites of the settling of the arm configuration.
constexpr console::LogSite kLogUseDefault{kModule, 147};
constexpr console::LogSite kLogDefaultJoints{kModule, 149};
constexpr console::LogSite kLogLengthMismatch{kModule, 156};
constexpr console::LogSite kLogUseCustom{kModule, 162};
constexpr console::LogSite kLogCustomJoints{kModule, 164};

// Position ranges [lowest, highest] of one series, joint by joint.
using Ranges = std::vector<std::array<double, 2>>;

// Builds one series entry. Its joints are named joint_1, joint_2, and so on, each with the given
// position range, a velocity range of [-4.5, 4.5] and zero in the last two limit slots. Each joint
// also gets one motor byte of 128, and motor_cnt is the number of ranges.
ArmConfig make_config(std::string name, std::int32_t code, std::uint8_t kind, const Ranges& ranges) {
  ArmConfig c;
  c.name = std::move(name);
  c.series_code = code;
  c.kind = kind;
  c.motor_cnt = static_cast<std::uint8_t>(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    c.joints.push_back(
        JointParam{fmt::format("joint_{}", i + 1), {ranges[i][0], ranges[i][1], -4.5, 4.5, -0.0, 0.0}});
    c.motor_bytes.push_back(128);
  }
  return c;
}

// Suspends only this coroutine on a steady timer, so other work on the executor keeps running
// meanwhile.
boost::asio::awaitable<void> pause(std::chrono::seconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// JSON string as a compact writer escapes it.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::map<std::int64_t, ArmConfig> arm_configs() {
  // Each key equals the series_code of its entry, and a, b and c are ranges shared by several
  // series.
  const std::array<double, 2> a = {-2.967, 2.967}, b = {-1.57, 1.57}, c = {-2.792526, 2.792526};
  std::map<std::int64_t, ArmConfig> t;
  t.emplace(0, make_config("vela310a_6dof", 0, 0, {{-3.15, 3.15}}));
  t.emplace(9, make_config("vela310a_6dof", 9, 0, {a, b, {-1.047, 3.14159265359}, c, b, a}));
  t.emplace(10, make_config("vela310a_7dof", 10, 2, {a, b, c, {-1.047, 3.14159265359}, c, b, a}));
  t.emplace(11, make_config("vela310b_6dof", 11, 0, {a, b, b, c, b, a}));
  t.emplace(12, make_config("vela310b_7dof", 12, 2, {a, b, c, b, c, b, a}));
  t.emplace(14,
            make_config("vela_k6z", 14, 0, {a, {-1.57, 2.094}, {-0.393, 3.14159265359}, a, {-1.6, 1.6}, b}));
  return t;
}

std::optional<std::string> limits_error(const std::vector<JointParam>& joints, std::size_t count) {
  for (std::size_t i = 0; i < count && i < joints.size(); ++i) {
    const auto l = JointLimits::of(joints[i]);
    // The checks stop at the first failing joint, test order before velocity, and return a
    // translation key rather than text; check_limits translates it for fatal.
    if (l.min_pos > l.max_pos) return "limits-order-error";
    if (l.min_vel < 0 || l.max_vel < 0) return "limits-vel-negative";  // -0.0 is not below 0
  }
  return std::nullopt;
}

void check_limits(const std::vector<JointParam>& joints, std::size_t count) {
  if (auto key = limits_error(joints, count)) fatal(console::translate(*key));
}

std::string to_compact_json(const JointParams& joints) {
  std::string out = "{\"joints\":[";
  for (std::size_t i = 0; i < joints.joints.size(); ++i) {
    const auto& j = joints.joints[i];
    // Produces e.g. {"joints":[{"joint_name":"joint_1","joint_limit":[...]}]} with no spaces.
    if (i) out += ',';
    out += "{\"joint_name\":" + json_string(j.joint_name) + ",\"joint_limit\":[";
    for (std::size_t k = 0; k < j.joint_limit.size(); ++k) {
      if (k) out += ',';
      out += console::fmt_json_double(j.joint_limit[k]);
    }
    out += "]}";
  }
  return out + "]}";
}

std::string dump(const JointParams& joints) {
  using namespace dump_form;
  std::vector<std::string> items;
  for (const auto& j : joints.joints) {
    std::vector<std::string> limits;
    for (double v : j.joint_limit) limits.push_back(floating(v));
    // Each joint record sits at depth 2 (record 0, list 1, element 2).
    items.push_back(
        record("JointParam", {{"joint_name", string(j.joint_name)}, {"joint_limit", list(limits, 3)}}, 2));
  }
  return record("JointParams", {{"joints", list(items, 1)}}, 0);
}

boost::asio::awaitable<ArmConfig> load(Params params) {
  auto table = arm_configs();
  auto entry = table.find(params.arm_series);
  // The table is built anew on each call, so moving the entry out leaves nothing shared.
  if (entry == table.end()) fatal(fmt::format("No arm config found for series: {}", params.arm_series));
  ArmConfig config = std::move(entry->second);
  // count starts at the series' joint count; it is what the limit check and the custom motor_cnt
  // use.
  std::size_t count = config.motor_cnt;

  if (!params.param_overwrite) {
    console::ros_log(console::Level::Info,
                     console::colorize(console::translate("use-default-joint-config"), "green"),
                     kLogUseDefault);
    console::ros_log(console::Level::Info, to_compact_json(JointParams{config.joints}), kLogDefaultJoints);
    co_return config;
  }

  auto loaded = load_joint_file(*params.param_overwrite);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    fatal(console::translate("Error-loading-joint_config") + *error);
  }
  auto file = std::get<JointParams>(std::move(loaded));
  if (file.joints.size() > 255) {
    // motor_cnt is an 8-bit count: refuse what it cannot hold instead of wrapping.
    fatal(console::translate("Error-loading-joint_config") +
          fmt::format("{} joints in the file, at most 255 are supported", file.joints.size()));
  }
  // Example: series 9 (6 joints) with a 7-joint file gives a warning, a 3 s pause and count 7, so
  // all 7 joints are checked and driven.
  if (file.joints.size() != count) {
    count = file.joints.size();
    console::ros_log(console::Level::Warn, console::translate("joint_config-length-not-match"),
                     kLogLengthMismatch);
    co_await pause(std::chrono::seconds(3));
  }
  // Only the first count joints are checked, which after the adjustment above is every joint of
  // the file.
  check_limits(file.joints, count);
  console::ros_log(console::Level::Info, console::translate("use-custom-joint-config"), kLogUseCustom);
  co_await pause(std::chrono::seconds(2));
  console::ros_log(console::Level::Info, dump(file), kLogCustomJoints);

  // The custom entry keeps the table entry's motor_bytes and series_code, so their length and code
  // come from params.arm_series even when the file has a different joint count.
  ArmConfig custom;
  custom.name = "custom_arm";
  custom.motor_bytes = config.motor_bytes;
  custom.joints = std::move(file.joints);
  custom.series_code = config.series_code;
  custom.kind = 4;
  custom.motor_cnt = static_cast<std::uint8_t>(count);
  co_return custom;
}

}  // namespace arm_params
