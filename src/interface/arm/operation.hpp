#pragma once
// ArmOperation: what the operator's services and topics ask of the 2 ms command cycle,
// and what the cycle reports back to them. Lock-free, so that the cycle reads and writes
// it without waiting and without allocating; every other task may use it from any
// thread.
//
// Start-up creates one and hands it to the command cycle, the services, the speed
// scaling intake and the status publication.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "proto/messages.hpp"

namespace arm {

class ArmOperation {
 public:
  using Clock = std::chrono::steady_clock;

  // ---- speed scaling (/qortopic_arm/speed_scaling)
  // The factor by which trajectory time advances, in [0, 1]; 1 at start.
  double speed_scaling() const noexcept { return speed_scaling_.load(std::memory_order_acquire); }
  void set_speed_scaling(double factor) noexcept { speed_scaling_.store(factor, std::memory_order_release); }

  // ---- calibration (/qortopic_arm/calibrate)
  // The cycle asks the controller to calibrate, as with auto_celebrate, from now until
  // `until` or until end_calibration_request().
  void request_calibration(Clock::time_point until) noexcept {
    calibrate_until_ns_.store(until.time_since_epoch().count(), std::memory_order_release);
  }
  void end_calibration_request() noexcept { calibrate_until_ns_.store(0, std::memory_order_release); }
  bool calibration_requested(Clock::time_point now) const noexcept {
    const auto until = calibrate_until_ns_.load(std::memory_order_acquire);
    return until != 0 && now.time_since_epoch().count() < until;
  }

  // ---- brake messages sent by the cycle (/qortopic_arm/set_brakes waits for one)
  struct BrakeReport {
    std::uint64_t count = 0;    // brake messages sent so far
    std::uint64_t engaged = 0;  // bit j: joint j+1's brake engaged in a message numbered >= count
  };
  /// The cycle, once a brake message whose flags are `mask` (bit j: joint j; joints beyond
  /// 64 are not reported) has been handed to the connection.
  void record_brake_mask(std::uint64_t mask) noexcept {
    brake_mask_.store(mask, std::memory_order_release);
    brake_count_.fetch_add(1, std::memory_order_acq_rel);
  }
  static std::uint64_t brake_mask(std::span<const proto::SingleMotorTarget> brakes) noexcept {
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < brakes.size() && j < 64; ++j) {
      if (brakes[j].brake) mask |= std::uint64_t{1} << j;
    }
    return mask;
  }
  BrakeReport brakes_sent() const noexcept {
    BrakeReport r;
    r.count = brake_count_.load(std::memory_order_acquire);
    r.engaged = brake_mask_.load(std::memory_order_acquire);
    return r;
  }

  // ---- the cycle's scheduling
  void set_realtime(bool realtime) noexcept { realtime_.store(realtime, std::memory_order_release); }
  bool realtime() const noexcept { return realtime_.load(std::memory_order_acquire); }

 private:
  std::atomic<double> speed_scaling_{1.0};
  std::atomic<Clock::rep> calibrate_until_ns_{0};
  std::atomic<std::uint64_t> brake_count_{0};
  std::atomic<std::uint64_t> brake_mask_{0};
  std::atomic<bool> realtime_{false};
};

// The bit mask of BrakeReport::engaged for `joints` joints all engaged (or none).
inline std::uint64_t all_brakes(std::size_t joints, bool engaged) noexcept {
  if (!engaged) return 0;
  return joints >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << joints) - 1;
}

using SharedOperation = std::shared_ptr<ArmOperation>;

}  // namespace arm
