/*
 * Converts between the layer's records and the ROS message types, field by field. Containers are
 * copied element by element because the messages use RosAllocator rather than std::allocator.
 * Stamps pass through from_ros_time and to_ros_time. Each to_ros writes into a message the caller
 * provides and returns nullopt on success or an error text. Only the JointState conversion can
 * fail, when its stamp lies outside what ros::Time holds.
 */
#include "ros_interface/msg_conv/complex_type_ros.hpp"

#include <cstdint>

namespace msg_conv {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Copies between std containers and the messages' containers (same elements, other
// allocator).
template <class To, class From>
To copy_as(const From& from) {
  // Range construction needs only convertible element types, so it copies the characters of a
  // string as well as the numbers of a vector.
  return To(from.begin(), from.end());
}

template <class To, class From>
To copy_strings(const From& from) {
  // Each string is rebuilt from its characters, because the two string element types also differ
  // in allocator and copy_as could not convert one into the other directly.
  To out;
  out.reserve(from.size());
  for (const auto& s : from) out.emplace_back(s.begin(), s.end());
  return out;
}

}  // namespace

// For example, sec 5 with nsec 1'500'000'000 gives 6.5 s after the epoch; the cast to the clock's
// duration drops anything finer than its tick.
system_clock::time_point from_ros_time(const ros::Time& t) {
  // Adding the two parts as durations carries nanoseconds >= 1e9 into the seconds.
  return system_clock::time_point{} +
         std::chrono::duration_cast<system_clock::duration>(seconds(t.sec) + nanoseconds(t.nsec));
}

std::optional<ros::Time> to_ros_time(system_clock::time_point t) {
  const auto since_epoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // A time before 1970 has no unsigned ROS stamp.
  if (since_epoch < 0) return std::nullopt;
  // For example, 5'250'000'000 ns splits into sec 5 and nsec 250'000'000.
  const std::int64_t sec = since_epoch / 1'000'000'000;
  // The seconds must fit the 32-bit sec field, so 2^32 s or more fails.
  if (sec > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  ros::Time out;
  out.sec = static_cast<std::uint32_t>(sec);
  // since_epoch is non-negative here, so the remainder lies in 0..999'999'999.
  out.nsec = static_cast<std::uint32_t>(since_epoch % 1'000'000'000);
  return out;
}

JointStateRecord from_ros(const JointStateMsg& m) {
  JointStateRecord r;
  r.seq = m.header.seq;
  r.stamp = from_ros_time(m.header.stamp);
  r.frame_id = copy_as<std::string>(m.header.frame_id);
  r.name = copy_strings<std::vector<std::string>>(m.name);
  r.position = copy_as<std::vector<double>>(m.position);
  r.velocity = copy_as<std::vector<double>>(m.velocity);
  r.effort = copy_as<std::vector<double>>(m.effort);
  return r;
}

std::string from_ros(const StringMsg& m) { return copy_as<std::string>(m.data); }

ArmJointParamList from_ros(const JointParamListMsg& m) {
  ArmJointParamList out;
  out.reserve(m.joints.size());
  for (const auto& j : m.joints) {
    // Builds one record per joint in the message's order; the braced initializer follows the
    // record's member order: mode, position, velocity, effort, extra_param.
    out.push_back(ArmJointParamRecord{copy_as<std::string>(j.mode), j.position, j.velocity, j.effort,
                                      copy_as<std::string>(j.extra_param)});
  }
  return out;
}

std::optional<std::string> to_ros(const JointStateRecord& r, JointStateMsg& out) {
  // The stamp is checked before any field is written, so on failure out is left exactly as the
  // caller passed it.
  const auto stamp = to_ros_time(r.stamp);
  if (!stamp) return std::string("joint state stamp outside the ROS time range (1970 + 2^32 s)");
  out.header.seq = r.seq;
  out.header.stamp = *stamp;
  out.header.frame_id = copy_as<decltype(out.header.frame_id)>(r.frame_id);
  out.name = copy_strings<decltype(out.name)>(r.name);
  out.position = copy_as<decltype(out.position)>(r.position);
  out.velocity = copy_as<decltype(out.velocity)>(r.velocity);
  out.effort = copy_as<decltype(out.effort)>(r.effort);
  return std::nullopt;
}

std::optional<std::string> to_ros(const std::string& r, StringMsg& out) {
  out.data = copy_as<decltype(out.data)>(r);
  return std::nullopt;
}

std::optional<std::string> to_ros(const ArmJointParamList& r, JointParamListMsg& out) {
  // Clears first so that a reused message ends with exactly one entry per record.
  out.joints.clear();
  out.joints.reserve(r.size());
  for (const auto& j : r) {
    JointParamMsg m;
    m.mode = copy_as<decltype(m.mode)>(j.mode);
    m.position = j.position;
    m.velocity = j.velocity;
    m.effort = j.effort;
    m.extra_param = copy_as<decltype(m.extra_param)>(j.extra_param);
    out.joints.push_back(std::move(m));
  }
  return std::nullopt;
}

double from_ros(const Float64Msg& m) { return m.data; }

std::optional<std::string> to_ros(double r, Float64Msg& out) {
  out.data = r;
  return std::nullopt;
}

ArmStatusRecord from_ros(const ArmStatusMsg& m) {
  ArmStatusRecord r;
  r.simulate_mode = m.simulate_mode;
  r.connected = m.connected;
  r.api_control_initialized = m.api_control_initialized;
  r.calibrated = m.calibrated;
  r.emergency_stop = m.emergency_stop;
  r.stop_category = m.stop_category;
  r.stop_reason = copy_as<std::string>(m.stop_reason);
  r.motion_possible = m.motion_possible;
  r.motion_blocked_reason = copy_as<std::string>(m.motion_blocked_reason);
  r.command_source = copy_as<std::string>(m.command_source);
  r.active_goal_id = m.active_goal_id;
  r.speed_scaling = m.speed_scaling;
  r.realtime_priority = m.realtime_priority;
  r.joint_names = copy_strings<std::vector<std::string>>(m.joint_names);
  r.modes = copy_strings<std::vector<std::string>>(m.modes);
  // assign copies element by element across the two differing container types.
  r.brakes.assign(m.brakes.begin(), m.brakes.end());
  r.errors = copy_strings<std::vector<std::string>>(m.errors);
  r.temperatures = copy_as<std::vector<float>>(m.temperatures);
  return r;
}

// Every field but the header is copied; this function leaves the header untouched.
std::optional<std::string> to_ros(const ArmStatusRecord& r, ArmStatusMsg& out) {
  out.simulate_mode = r.simulate_mode;
  out.connected = r.connected;
  out.api_control_initialized = r.api_control_initialized;
  out.calibrated = r.calibrated;
  out.emergency_stop = r.emergency_stop;
  out.stop_category = r.stop_category;
  out.stop_reason = copy_as<decltype(out.stop_reason)>(r.stop_reason);
  out.motion_possible = r.motion_possible;
  out.motion_blocked_reason = copy_as<decltype(out.motion_blocked_reason)>(r.motion_blocked_reason);
  out.command_source = copy_as<decltype(out.command_source)>(r.command_source);
  out.active_goal_id = r.active_goal_id;
  out.speed_scaling = r.speed_scaling;
  out.realtime_priority = r.realtime_priority;
  out.joint_names = copy_strings<decltype(out.joint_names)>(r.joint_names);
  out.modes = copy_strings<decltype(out.modes)>(r.modes);
  out.brakes.assign(r.brakes.begin(), r.brakes.end());
  out.errors = copy_strings<decltype(out.errors)>(r.errors);
  out.temperatures = copy_as<decltype(out.temperatures)>(r.temperatures);
  return std::nullopt;
}

}  // namespace msg_conv
