#include "src/trajectory/command.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace trajectory {

std::vector<PositionLimit> position_limits(const arm_params::ArmConfig& config) {
  const std::size_t n = std::min<std::size_t>(config.motor_cnt, config.joints.size());
  std::vector<PositionLimit> out;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j)
    out.push_back({config.joints[j].joint_limit[0], config.joints[j].joint_limit[1]});
  return out;
}

TrajectoryCommand::TrajectoryCommand(std::vector<PositionLimit> limits) : limits_(std::move(limits)) {}

template <class Fill>
void TrajectoryCommand::publish(Fill&& fill) {
  const unsigned next = 1U - current_.load();
  // Only a reader that took the slot before the previous switch can still be on it;
  // it leaves after one sample.
  while (readers_[next].load() != 0) std::this_thread::yield();
  fill(slots_[next]);
  current_.store(next);
}

std::uint64_t TrajectoryCommand::engage(Trajectory trajectory) {
  if (trajectory.joint_count() != joint_count()) return 0;
  std::lock_guard lock(write_mutex_);
  const std::uint64_t generation = generation_.load() + 1;
  publish([&](Slot& s) {
    s.trajectory = std::move(trajectory);  // frees what the slot held, here, off the cycle
    s.generation = generation;
    s.engaged = true;
  });
  generation_.store(generation);
  engaged_.store(true);
  return generation;
}

bool TrajectoryCommand::release() {
  std::lock_guard lock(write_mutex_);
  if (!slots_[current_.load()].engaged) return false;
  publish([&](Slot& s) {
    s.trajectory = Trajectory();
    s.generation = generation_.load();
    s.engaged = false;
  });
  engaged_.store(false);
  return true;
}

bool TrajectoryCommand::sample(double time_s, std::span<double> position, std::span<double> velocity,
                               std::span<double> acceleration) const noexcept {
  unsigned i = current_.load();
  for (;;) {
    readers_[i].fetch_add(1);
    const unsigned again = current_.load();
    if (again == i) break;
    // A writer switched slots in between: step off the old one and take the new one.
    readers_[i].fetch_sub(1);
    i = again;
  }
  const Slot& s = slots_[i];
  const bool engaged = s.engaged;
  if (engaged) {
    s.trajectory.sample(time_s, position, velocity, acceleration);
  }
  readers_[i].fetch_sub(1);
  if (engaged) clamp(position);
  return engaged;
}

void TrajectoryCommand::clamp(std::span<double> position) const noexcept {
  const std::size_t n = std::min(position.size(), limits_.size());
  for (std::size_t j = 0; j < n; ++j) {
    const auto& l = limits_[j];
    if (position[j] < l.min) position[j] = l.min;
    if (position[j] > l.max) position[j] = l.max;
  }
}

}  // namespace trajectory
