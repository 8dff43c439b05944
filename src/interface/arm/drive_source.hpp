#pragma once
// Who drives a joint: the one name the node has for it. The arbiter (motion/arbiter.hpp)
// decides it per joint every cycle and publishes it on the drive board; the joint command
// set records which of the first three wrote a joint's command; the status's
// `command_source` and the diagnostics show source_name() of it.
#include <cstdint>

namespace arm {

enum class DriveSource : std::uint8_t {
  None,         // nothing commanded yet: the cycle asks for control
  InitialPose,  // the start-up move to the initial pose
  Topic,        // the joint command topic
  Trajectory,   // a trajectory goal
  Stop,         // a stop ramp after a goal ended
  Hold,         // holding a position the node chose (after a ramp, a goal, or a takeover)
};

// "none", "initial_pose", "topic", "trajectory", "stop", "hold".
constexpr const char* source_name(DriveSource source) noexcept {
  switch (source) {
    case DriveSource::None: return "none";
    case DriveSource::InitialPose: return "initial_pose";
    case DriveSource::Topic: return "topic";
    case DriveSource::Trajectory: return "trajectory";
    case DriveSource::Stop: return "stop";
    case DriveSource::Hold: return "hold";
  }
  return "none";
}

}  // namespace arm
