#pragma once
// Conversions between the layer's records and the ROS message types. Internal to
// ros_interface (includes ROS headers); the rest of the node sees complex_type.hpp.
#include <memory>
#include <optional>
#include <string>

#include <qorpkg_arm_msgs/QormsgArmJointParamList.h>
#include <qorpkg_arm_msgs/QormsgArmStatus.h>
#include <ros/time.h>
#include <sensor_msgs/JointState.h>
#include <rosgraph_msgs/Log.h>
#include <std_msgs/Float64.h>
#include <std_msgs/String.h>

#include "ros_interface/msg_conv/complex_type.hpp"

namespace msg_conv {

// Container allocator of the ROS messages used here. The generated message headers
// name `ContainerAllocator::rebind<T>::other`, which std::allocator no longer has in
// C++20; this allocator is std::allocator with that member back.
template <class T>
struct RosAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = RosAllocator<U>;
  };
  RosAllocator() = default;
  template <class U>
  RosAllocator(const RosAllocator<U>&) noexcept {}
};

using JointStateMsg = sensor_msgs::JointState_<RosAllocator<void>>;
using StringMsg = std_msgs::String_<RosAllocator<void>>;
using JointParamMsg = qorpkg_arm_msgs::QormsgArmJointParam_<RosAllocator<void>>;
using JointParamListMsg = qorpkg_arm_msgs::QormsgArmJointParamList_<RosAllocator<void>>;
using LogMsg = rosgraph_msgs::Log_<RosAllocator<void>>;
using ArmStatusMsg = qorpkg_arm_msgs::QormsgArmStatus_<RosAllocator<void>>;
using Float64Msg = std_msgs::Float64_<RosAllocator<void>>;

// The ROS message type that carries record type M.
template <class M>
struct RosType;
template <>
struct RosType<JointStateRecord> {
  using type = JointStateMsg;
};
template <>
struct RosType<std::string> {
  using type = StringMsg;
};
template <>
struct RosType<ArmJointParamList> {
  using type = JointParamListMsg;
};
template <>
struct RosType<ArmStatusRecord> {
  using type = ArmStatusMsg;
};
template <>
struct RosType<double> {
  using type = Float64Msg;
};
template <class M>
using RosTypeOf = typename RosType<M>::type;

// Wall-clock time of a ROS stamp: 1970-01-01 + sec + nsec (nsec >= 1e9 carries over).
std::chrono::system_clock::time_point from_ros_time(const ros::Time& t);
// ROS stamp of a wall-clock time; nullopt when it lies before 1970 or 2^32 s or more after.
std::optional<ros::Time> to_ros_time(std::chrono::system_clock::time_point t);

JointStateRecord from_ros(const JointStateMsg& m);
std::string from_ros(const StringMsg& m);
ArmJointParamList from_ros(const JointParamListMsg& m);
double from_ros(const Float64Msg& m);
ArmStatusRecord from_ros(const ArmStatusMsg& m);

// Record -> ROS message. Fails (with a text) only for a stamp ROS cannot represent.
std::optional<std::string> to_ros(const JointStateRecord& r, JointStateMsg& out);
std::optional<std::string> to_ros(const std::string& r, StringMsg& out);
std::optional<std::string> to_ros(const ArmJointParamList& r, JointParamListMsg& out);
std::optional<std::string> to_ros(double r, Float64Msg& out);
// The header's stamp is left for the publisher to fill.
std::optional<std::string> to_ros(const ArmStatusRecord& r, ArmStatusMsg& out);

}  // namespace msg_conv
