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
  return To(from.begin(), from.end());
}

template <class To, class From>
To copy_strings(const From& from) {
  To out;
  out.reserve(from.size());
  for (const auto& s : from) out.emplace_back(s.begin(), s.end());
  return out;
}

}  // namespace

system_clock::time_point from_ros_time(const ros::Time& t) {
  // Adding the two parts as durations carries nanoseconds >= 1e9 into the seconds.
  return system_clock::time_point{} +
         std::chrono::duration_cast<system_clock::duration>(seconds(t.sec) + nanoseconds(t.nsec));
}

std::optional<ros::Time> to_ros_time(system_clock::time_point t) {
  const auto since_epoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  if (since_epoch < 0) return std::nullopt;
  const std::int64_t sec = since_epoch / 1'000'000'000;
  if (sec > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  ros::Time out;
  out.sec = static_cast<std::uint32_t>(sec);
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
    out.push_back(ArmJointParamRecord{copy_as<std::string>(j.mode), j.position, j.velocity, j.effort,
                                      copy_as<std::string>(j.extra_param)});
  }
  return out;
}

std::optional<std::string> to_ros(const JointStateRecord& r, JointStateMsg& out) {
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

}  // namespace msg_conv
