// Built as C++17: diagnostic_updater's headers use Debian's diagnostic_msgs headers, whose
// std::allocator<void>::rebind is gone in C++20.
#include "ros_interface/ros1/diagnostics.hpp"

#include <exception>
#include <mutex>

#include <diagnostic_updater/diagnostic_updater.h>
#include <ros/node_handle.h>

namespace ros1 {

struct DiagnosticsPublisher::Impl {
  Impl() : updater(ros::NodeHandle(), ros::NodeHandle("~")) {}
  diagnostic_updater::Updater updater;
  std::mutex m;
  std::vector<DiagnosticStatusRecord> current;  // what the update in progress publishes
};

std::variant<DiagnosticsPublisher, std::string> DiagnosticsPublisher::create_blocking(
    std::string hardware_id, std::vector<std::string> names) {
  try {
    auto impl = std::make_shared<Impl>();
    impl->updater.setHardwareID(hardware_id);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The updater calls each task while it builds the array; the task copies its
      // record of the update in progress. The updater lives inside Impl, so a raw
      // pointer back to it is safe.
      Impl* self = impl.get();
      impl->updater.add(names[i], [self, i](diagnostic_updater::DiagnosticStatusWrapper& status) {
        if (i >= self->current.size()) {
          status.summary(diagnostic_msgs::DiagnosticStatus::ERROR, "no status");
          return;
        }
        const DiagnosticStatusRecord& record = self->current[i];
        status.summary(static_cast<unsigned char>(record.level), record.message);
        for (const auto& [key, value] : record.values) status.add(key, value);
      });
    }
    return DiagnosticsPublisher(std::move(impl));
  } catch (const std::exception& e) {
    return std::string("Failed to advertise /diagnostics: ") + e.what();
  }
}

void DiagnosticsPublisher::publish(std::vector<DiagnosticStatusRecord> statuses) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->current = std::move(statuses);
  impl_->updater.force_update();
}

}  // namespace ros1
