/*
 * Builds the arm commands the node sends, each one the ArmCommand case of an ApiDown; the three
 * bool actions share one helper that sets their flag to true.
 */
#include "proto/messages.hpp"

#include <utility>

namespace proto {
namespace {

ApiDown arm_request(ArmCommand::Case which) {
  ArmCommand command;
  command.which = which;
  command.flag = true;
  return ApiDown{std::move(command)};
}

}  // namespace

ApiDown make_init_request() { return arm_request(ArmCommand::Case::InitRequest); }

ApiDown make_clear_stop() { return arm_request(ArmCommand::Case::ClearStop); }

ApiDown make_calibrate() { return arm_request(ArmCommand::Case::Calibrate); }

ApiDown make_motor_targets(std::vector<SingleMotorTarget> targets) {
  ArmCommand command;
  command.which = ArmCommand::Case::MotorTargets;
  // flag stays false; only targets matters here.
  command.targets = std::move(targets);
  return ApiDown{std::move(command)};
}

}  // namespace proto
