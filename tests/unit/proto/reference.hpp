// Test helpers: conversion between the codec's records and the protoc-generated classes
// of proto/qor_arm.proto, and a deterministic generator of varied records.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "qor_arm.pb.h"

namespace reference {

namespace pb = qor::arm;

// ---- records -> generated classes ----

inline void to_pb(const proto::SingleMotorTarget& t, pb::SingleMotorTarget* out) {
  using C = proto::SingleMotorTarget::Case;
  // Case None sets nothing, which leaves the generated oneof unset. Every other case calls its
  // setter, and that selects the oneof member even for a zero value, the way a position of 0 is
  // still written in the encoder tests.
  switch (t.which) {
    case C::None: break;
    case C::Torque: out->set_torque(t.torque); break;
    case C::Speed: out->set_speed(t.speed); break;
    case C::Position: out->set_position(t.position); break;
    case C::Brake: out->set_brake(t.brake); break;
  }
}

// All three fields are set unconditionally, because the record has no presence flag for them.
inline void to_pb(const proto::ParkingStopDetail& d, pb::ParkingStopDetail* out) {
  out->set_reason(d.reason);
  out->set_category(d.category);
  out->set_is_remotely_clearable(d.is_remotely_clearable);
}

// Plain fields always go to the setters, while each std::optional field is set only when engaged,
// so has_...() on the generated side matches the record's presence.
inline void to_pb(const proto::MotorStatus& m, pb::MotorStatus* out) {
  out->set_torque(m.torque);
  out->set_speed(m.speed);
  out->set_position(m.position);
  out->set_pulse_per_rotation(m.pulse_per_rotation);
  out->set_wheel_radius(m.wheel_radius);
  // Error codes are appended one by one, which keeps their order and any duplicates.
  for (auto e : m.error) out->add_error(e);
  // mutable_current_target() creates the submessage before filling it, so an engaged but empty
  // target still becomes a present, empty submessage.
  if (m.current_target) to_pb(*m.current_target, out->mutable_current_target());
  if (m.driver_temperature) out->set_driver_temperature(*m.driver_temperature);
  if (m.motor_temperature) out->set_motor_temperature(*m.motor_temperature);
  if (m.voltage) out->set_voltage(*m.voltage);
}

// Motor statuses are appended in the record's order, one generated entry per element.
inline void to_pb(const proto::ArmStatus& s, pb::ArmStatus* out) {
  out->set_state(s.state);
  out->set_api_control_initialized(s.api_control_initialized);
  out->set_calibrated(s.calibrated);
  for (const auto& m : s.motor_status) to_pb(m, out->add_motor_status());
  if (s.parking_stop_detail) to_pb(*s.parking_stop_detail, out->mutable_parking_stop_detail());
}

// Same pattern as the motor status: scalars are always set and optional fields only when engaged.
inline void to_pb(const proto::BaseStatus& s, pb::BaseStatus* out) {
  out->set_state(s.state);
  out->set_api_control_initialized(s.api_control_initialized);
  out->set_battery_voltage(s.battery_voltage);
  out->set_battery_thousandth(s.battery_thousandth);
  for (const auto& m : s.motor_status) to_pb(m, out->add_motor_status());
  if (s.battery_charging) out->set_battery_charging(*s.battery_charging);
  if (s.parking_stop_detail) to_pb(*s.parking_stop_detail, out->mutable_parking_stop_detail());
  if (s.warning) out->set_warning(*s.warning);
  // The odometry submessage is created only when the record has one. All six components are then
  // copied, zeros included.
  if (s.estimated_odometry) {
    auto* o = out->mutable_estimated_odometry();
    o->set_speed_x(s.estimated_odometry->speed_x);
    o->set_speed_y(s.estimated_odometry->speed_y);
    o->set_speed_z(s.estimated_odometry->speed_z);
    o->set_pos_x(s.estimated_odometry->pos_x);
    o->set_pos_y(s.estimated_odometry->pos_y);
    o->set_pos_z(s.estimated_odometry->pos_z);
  }
}

inline void to_pb(const proto::LinearLiftStatus& s, pb::LinearLiftStatus* out) {
  out->set_calibrated(s.calibrated);
  out->set_state(s.state);
  out->set_max_pos(s.max_pos);
  out->set_current_pos(s.current_pos);
  out->set_pulse_per_rotation(s.pulse_per_rotation);
  out->set_max_speed(s.max_speed);
  out->set_speed(s.speed);
  if (s.parking_stop_detail) to_pb(*s.parking_stop_detail, out->mutable_parking_stop_detail());
  if (s.custom_button_pressed) out->set_custom_button_pressed(*s.custom_button_pressed);
}

inline void to_pb(const proto::RotateLiftStatus& s, pb::RotateLiftStatus* out) {
  out->set_calibrated(s.calibrated);
  out->set_state(s.state);
  for (const auto& m : s.motor_status) to_pb(m, out->add_motor_status());
  for (auto p : s.max_pos) out->add_max_pos(p);
  if (s.parking_stop_detail) to_pb(*s.parking_stop_detail, out->mutable_parking_stop_detail());
}

// Each of the three IMU parts is created only when engaged. An ImuData with none of them therefore
// stays an empty submessage once the caller has created it.
inline void to_pb(const proto::ImuData& d, pb::ImuData* out) {
  if (d.acceleration) {
    auto* a = out->mutable_acceleration();
    a->set_ax(d.acceleration->ax);
    a->set_ay(d.acceleration->ay);
    a->set_az(d.acceleration->az);
  }
  if (d.angular_velocity) {
    auto* w = out->mutable_angular_velocity();
    w->set_wx(d.angular_velocity->wx);
    w->set_wy(d.angular_velocity->wy);
    w->set_wz(d.angular_velocity->wz);
  }
  if (d.quaternion) {
    auto* q = out->mutable_quaternion();
    q->set_qx(d.quaternion->qx);
    q->set_qy(d.quaternion->qy);
    q->set_qz(d.quaternion->qz);
    q->set_qw(d.quaternion->qw);
  }
}

// Every stick, trigger and button is copied, since none of them is optional in the record.
inline void to_pb(const proto::GamepadRead& g, pb::GamepadRead* out) {
  out->set_left_stick_x(g.left_stick_x);
  out->set_left_stick_y(g.left_stick_y);
  out->set_right_stick_x(g.right_stick_x);
  out->set_right_stick_y(g.right_stick_y);
  out->set_left_bumper(g.left_bumper);
  out->set_right_bumper(g.right_bumper);
  out->set_left_trigger(g.left_trigger);
  out->set_right_trigger(g.right_trigger);
  out->set_a_button(g.a_button);
  out->set_b_button(g.b_button);
  out->set_x_button(g.x_button);
  out->set_y_button(g.y_button);
  out->set_select_button(g.select_button);
  out->set_start_button(g.start_button);
  out->set_left_stick_button(g.left_stick_button);
  out->set_right_stick_button(g.right_stick_button);
  out->set_dpad_up(g.dpad_up);
  out->set_dpad_down(g.dpad_down);
  out->set_dpad_left(g.dpad_left);
  out->set_dpad_right(g.dpad_right);
}

// At most one get_if branch can match because the variant holds a single alternative. When status
// holds none of the four types, the generated message gets no status at all.
inline pb::ApiUp to_pb(const proto::ApiUp& m) {
  pb::ApiUp out;
  out.set_robot_type(m.robot_type);
  if (auto* s = std::get_if<proto::BaseStatus>(&m.status)) to_pb(*s, out.mutable_base_status());
  if (auto* s = std::get_if<proto::LinearLiftStatus>(&m.status)) to_pb(*s, out.mutable_linear_lift_status());
  if (auto* s = std::get_if<proto::ArmStatus>(&m.status)) to_pb(*s, out.mutable_arm_status());
  if (auto* s = std::get_if<proto::RotateLiftStatus>(&m.status)) to_pb(*s, out.mutable_rotate_lift_status());
  // IMU and gamepad data are independent of the status and are converted only when present.
  if (m.imu_data) to_pb(*m.imu_data, out.mutable_imu_data());
  if (m.gamepad_read) to_pb(*m.gamepad_read, out.mutable_gamepad_read());
  return out;
}

// Appends one generated target per record target, in order. An empty list adds no entries, but the
// caller has already created the MotorTargets submessage.
inline void to_pb(const std::vector<proto::SingleMotorTarget>& targets, pb::MotorTargets* out) {
  for (const auto& t : targets) to_pb(t, out->add_targets());
}

// The matching generated command is created before its action is examined, so a command whose
// action is None still appears as an empty submessage, as in the "arm command without action"
// encoder row.
inline pb::ApiDown to_pb(const proto::ApiDown& m) {
  pb::ApiDown out;
  if (auto* c = std::get_if<proto::ArmCommand>(&m.command)) {
    auto* o = out.mutable_arm_command();
    using C = proto::ArmCommand::Case;
    switch (c->which) {
      case C::None: break;
      case C::InitRequest: o->set_init_request(c->flag); break;
      case C::ClearStop: o->set_clear_stop(c->flag); break;
      // mutable_motor_targets() runs even for an empty list, so a command with no targets still
      // produces an empty MotorTargets submessage.
      case C::MotorTargets: to_pb(c->targets, o->mutable_motor_targets()); break;
      case C::Calibrate: o->set_calibrate(c->flag); break;
    }
  }
  if (auto* c = std::get_if<proto::BaseCommand>(&m.command)) {
    auto* o = out.mutable_base_command();
    using C = proto::BaseCommand::Case;
    switch (c->which) {
      case C::None: break;
      case C::InitRequest: o->set_init_request(c->flag); break;
      case C::ClearStop: o->set_clear_stop(c->flag); break;
      case C::MotorTargets: to_pb(c->targets, o->mutable_motor_targets()); break;
      case C::Motion: {
        // The motion submessage is created before its own case is looked at, so Motion with case
        // None is kept as an empty motion.
        auto* mo = o->mutable_motion();
        using M = proto::BaseMotion::Case;
        switch (c->motion.which) {
          case M::None: break;
          case M::Speed:
            // Each mutable_speed() call returns the same submessage, so the three components land
            // together, and the speed submessage exists even when all three are zero.
            mo->mutable_speed()->set_speed_x(c->motion.speed.speed_x);
            mo->mutable_speed()->set_speed_y(c->motion.speed.speed_y);
            mo->mutable_speed()->set_speed_z(c->motion.speed.speed_z);
            break;
          // Stop and Release both take their value from the motion's single flag field.
          case M::Stop: mo->set_stop(c->motion.flag); break;
          case M::Release: mo->set_release(c->motion.flag); break;
        }
        break;
      }
    }
  }
  // Target position and max speed have their own record fields, while InitRequest and Calibrate
  // share flag.
  if (auto* c = std::get_if<proto::LinearLiftCommand>(&m.command)) {
    auto* o = out.mutable_linear_lift_command();
    using C = proto::LinearLiftCommand::Case;
    switch (c->which) {
      case C::None: break;
      case C::InitRequest: o->set_init_request(c->flag); break;
      case C::TargetPosition: o->set_target_position(c->target_position); break;
      case C::Calibrate: o->set_calibrate(c->flag); break;
      case C::MaxSpeed: o->set_max_speed(c->max_speed); break;
    }
  }
  // Rotate lift commands offer only InitRequest and MotorTargets.
  if (auto* c = std::get_if<proto::RotateLiftCommand>(&m.command)) {
    auto* o = out.mutable_rotate_lift_command();
    using C = proto::RotateLiftCommand::Case;
    switch (c->which) {
      case C::None: break;
      case C::InitRequest: o->set_init_request(c->flag); break;
      case C::MotorTargets: to_pb(c->targets, o->mutable_motor_targets()); break;
    }
  }
  return out;
}

// ---- generated classes -> records ----

inline proto::SingleMotorTarget from_pb(const pb::SingleMotorTarget& t) {
  // Any case not listed, including no target at all, yields a default target with case None, which
  // to_pb turns back into an unset oneof.
  switch (t.target_case()) {
    case pb::SingleMotorTarget::kTorque: return proto::SingleMotorTarget::make_torque(t.torque());
    case pb::SingleMotorTarget::kSpeed: return proto::SingleMotorTarget::make_speed(t.speed());
    case pb::SingleMotorTarget::kPosition: return proto::SingleMotorTarget::make_position(t.position());
    case pb::SingleMotorTarget::kBrake: return proto::SingleMotorTarget::make_brake(t.brake());
    default: return {};
  }
}

inline proto::ParkingStopDetail from_pb(const pb::ParkingStopDetail& d) {
  return {d.reason(), d.category(), d.is_remotely_clearable()};
}

// Plain and repeated fields are copied as they are. The four optional fields are engaged only when
// the generated message reports them present, which is the inverse of to_pb above.
inline proto::MotorStatus from_pb(const pb::MotorStatus& m) {
  proto::MotorStatus out;
  out.torque = m.torque();
  out.speed = m.speed();
  out.position = m.position();
  out.pulse_per_rotation = m.pulse_per_rotation();
  out.wheel_radius = m.wheel_radius();
  out.error.assign(m.error().begin(), m.error().end());
  if (m.has_current_target()) out.current_target = from_pb(m.current_target());
  if (m.has_driver_temperature()) out.driver_temperature = m.driver_temperature();
  if (m.has_motor_temperature()) out.motor_temperature = m.motor_temperature();
  if (m.has_voltage()) out.voltage = m.voltage();
  return out;
}

// Works for any range of generated MotorStatus messages, such as the repeated fields of the three
// status types, and keeps their order.
template <class R>
std::vector<proto::MotorStatus> motors_from_pb(const R& list) {
  std::vector<proto::MotorStatus> out;
  for (const auto& m : list) out.push_back(from_pb(m));
  return out;
}

// Only the status named by status_case() is converted. With no status set, out.status stays
// default-constructed.
inline proto::ApiUp from_pb(const pb::ApiUp& m) {
  proto::ApiUp out;
  out.robot_type = m.robot_type();
  switch (m.status_case()) {
    case pb::ApiUp::kBaseStatus: {
      const auto& s = m.base_status();
      proto::BaseStatus b;
      b.state = s.state();
      b.api_control_initialized = s.api_control_initialized();
      b.battery_voltage = s.battery_voltage();
      b.battery_thousandth = s.battery_thousandth();
      b.motor_status = motors_from_pb(s.motor_status());
      if (s.has_battery_charging()) b.battery_charging = s.battery_charging();
      if (s.has_parking_stop_detail()) b.parking_stop_detail = from_pb(s.parking_stop_detail());
      if (s.has_warning()) b.warning = s.warning();
      if (s.has_estimated_odometry()) {
        const auto& o = s.estimated_odometry();
        b.estimated_odometry = proto::BaseEstimatedOdometry{o.speed_x(), o.speed_y(), o.speed_z(),
                                                            o.pos_x(),   o.pos_y(),   o.pos_z()};
      }
      out.status = std::move(b);
      break;
    }
    case pb::ApiUp::kLinearLiftStatus: {
      const auto& s = m.linear_lift_status();
      proto::LinearLiftStatus l;
      l.calibrated = s.calibrated();
      l.state = s.state();
      l.max_pos = s.max_pos();
      l.current_pos = s.current_pos();
      l.pulse_per_rotation = s.pulse_per_rotation();
      l.max_speed = s.max_speed();
      l.speed = s.speed();
      if (s.has_parking_stop_detail()) l.parking_stop_detail = from_pb(s.parking_stop_detail());
      if (s.has_custom_button_pressed()) l.custom_button_pressed = s.custom_button_pressed();
      out.status = std::move(l);
      break;
    }
    case pb::ApiUp::kArmStatus: {
      const auto& s = m.arm_status();
      proto::ArmStatus a;
      a.state = s.state();
      a.api_control_initialized = s.api_control_initialized();
      a.calibrated = s.calibrated();
      a.motor_status = motors_from_pb(s.motor_status());
      if (s.has_parking_stop_detail()) a.parking_stop_detail = from_pb(s.parking_stop_detail());
      out.status = std::move(a);
      break;
    }
    case pb::ApiUp::kRotateLiftStatus: {
      const auto& s = m.rotate_lift_status();
      proto::RotateLiftStatus r;
      r.calibrated = s.calibrated();
      r.state = s.state();
      r.motor_status = motors_from_pb(s.motor_status());
      r.max_pos.assign(s.max_pos().begin(), s.max_pos().end());
      if (s.has_parking_stop_detail()) r.parking_stop_detail = from_pb(s.parking_stop_detail());
      out.status = std::move(r);
      break;
    }
    default: break;
  }
  // The IMU record is engaged whenever the generated message has imu_data, even if none of its
  // three parts is present.
  if (m.has_imu_data()) {
    const auto& d = m.imu_data();
    proto::ImuData i;
    if (d.has_acceleration())
      i.acceleration =
          proto::ImuAcceleration{d.acceleration().ax(), d.acceleration().ay(), d.acceleration().az()};
    if (d.has_angular_velocity())
      i.angular_velocity = proto::ImuAngularVelocity{d.angular_velocity().wx(), d.angular_velocity().wy(),
                                                     d.angular_velocity().wz()};
    if (d.has_quaternion())
      i.quaternion = proto::ImuQuaternion{d.quaternion().qx(), d.quaternion().qy(), d.quaternion().qz(),
                                          d.quaternion().qw()};
    out.imu_data = i;
  }
  // All twenty gamepad fields are copied whenever the gamepad submessage is present.
  if (m.has_gamepad_read()) {
    const auto& g = m.gamepad_read();
    proto::GamepadRead r;
    r.left_stick_x = g.left_stick_x();
    r.left_stick_y = g.left_stick_y();
    r.right_stick_x = g.right_stick_x();
    r.right_stick_y = g.right_stick_y();
    r.left_bumper = g.left_bumper();
    r.right_bumper = g.right_bumper();
    r.left_trigger = g.left_trigger();
    r.right_trigger = g.right_trigger();
    r.a_button = g.a_button();
    r.b_button = g.b_button();
    r.x_button = g.x_button();
    r.y_button = g.y_button();
    r.select_button = g.select_button();
    r.start_button = g.start_button();
    r.left_stick_button = g.left_stick_button();
    r.right_stick_button = g.right_stick_button();
    r.dpad_up = g.dpad_up();
    r.dpad_down = g.dpad_down();
    r.dpad_left = g.dpad_left();
    r.dpad_right = g.dpad_right();
    out.gamepad_read = r;
  }
  return out;
}

// Converts each generated target in order, and an empty list gives an empty vector.
inline std::vector<proto::SingleMotorTarget> targets_from_pb(const pb::MotorTargets& t) {
  std::vector<proto::SingleMotorTarget> out;
  for (const auto& x : t.targets()) out.push_back(from_pb(x));
  return out;
}

// The type of the command record follows command_case(), and the record is stored even when no
// action is set, so an empty generated command decodes to a record whose case is None. With no
// command at all, out.command stays default-constructed.
inline proto::ApiDown from_pb(const pb::ApiDown& m) {
  proto::ApiDown out;
  switch (m.command_case()) {
    case pb::ApiDown::kArmCommand: {
      const auto& c = m.arm_command();
      proto::ArmCommand a;
      switch (c.action_case()) {
        case pb::ArmCommand::kInitRequest:
          a.which = proto::ArmCommand::Case::InitRequest;
          a.flag = c.init_request();
          break;
        case pb::ArmCommand::kClearStop:
          a.which = proto::ArmCommand::Case::ClearStop;
          a.flag = c.clear_stop();
          break;
        case pb::ArmCommand::kMotorTargets:
          a.which = proto::ArmCommand::Case::MotorTargets;
          a.targets = targets_from_pb(c.motor_targets());
          break;
        case pb::ArmCommand::kCalibrate:
          a.which = proto::ArmCommand::Case::Calibrate;
          a.flag = c.calibrate();
          break;
        default: break;
      }
      out.command = std::move(a);
      break;
    }
    case pb::ApiDown::kBaseCommand: {
      const auto& c = m.base_command();
      proto::BaseCommand b;
      using C = proto::BaseCommand::Case;
      switch (c.action_case()) {
        case pb::BaseCommand::kInitRequest:
          b.which = C::InitRequest;
          b.flag = c.init_request();
          break;
        case pb::BaseCommand::kClearStop:
          b.which = C::ClearStop;
          b.flag = c.clear_stop();
          break;
        case pb::BaseCommand::kMotorTargets:
          b.which = C::MotorTargets;
          b.targets = targets_from_pb(c.motor_targets());
          break;
        // which is set to Motion before the inner switch, so a motion without speed, stop or
        // release still decodes as Motion with case None.
        case pb::BaseCommand::kMotion: {
          b.which = C::Motion;
          const auto& mo = c.motion();
          using M = proto::BaseMotion::Case;
          switch (mo.motion_case()) {
            case pb::BaseMotion::kSpeed:
              b.motion.which = M::Speed;
              // Speed components are copied as given, zeros and signs included.
              b.motion.speed = {mo.speed().speed_x(), mo.speed().speed_y(), mo.speed().speed_z()};
              break;
            case pb::BaseMotion::kStop:
              b.motion.which = M::Stop;
              b.motion.flag = mo.stop();
              break;
            case pb::BaseMotion::kRelease:
              b.motion.which = M::Release;
              b.motion.flag = mo.release();
              break;
            default: break;
          }
          break;
        }
        default: break;
      }
      out.command = std::move(b);
      break;
    }
    case pb::ApiDown::kLinearLiftCommand: {
      const auto& c = m.linear_lift_command();
      proto::LinearLiftCommand l;
      using C = proto::LinearLiftCommand::Case;
      switch (c.action_case()) {
        case pb::LinearLiftCommand::kInitRequest:
          l.which = C::InitRequest;
          l.flag = c.init_request();
          break;
        case pb::LinearLiftCommand::kTargetPosition:
          l.which = C::TargetPosition;
          l.target_position = c.target_position();
          break;
        case pb::LinearLiftCommand::kCalibrate:
          l.which = C::Calibrate;
          l.flag = c.calibrate();
          break;
        case pb::LinearLiftCommand::kMaxSpeed:
          l.which = C::MaxSpeed;
          l.max_speed = c.max_speed();
          break;
        default: break;
      }
      out.command = std::move(l);
      break;
    }
    case pb::ApiDown::kRotateLiftCommand: {
      const auto& c = m.rotate_lift_command();
      proto::RotateLiftCommand r;
      using C = proto::RotateLiftCommand::Case;
      switch (c.action_case()) {
        case pb::RotateLiftCommand::kInitRequest:
          r.which = C::InitRequest;
          r.flag = c.init_request();
          break;
        case pb::RotateLiftCommand::kMotorTargets:
          r.which = C::MotorTargets;
          r.targets = targets_from_pb(c.motor_targets());
          break;
        default: break;
      }
      out.command = std::move(r);
      break;
    }
    default: break;
  }
  return out;
}

// ---- deterministic generator of varied records (no NaN, so that == compares) ----

class Generator {
 public:
  // The whole sequence of values depends only on the seed and on the order of calls, so equal
  // seeds with equal call sequences give equal records.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Draws 0 to 99 and compares the result with percent. coin(40) is true for 40 of the 100
  // outcomes, coin(0) is never true and coin(100) always is.
  bool coin(int percent = 50) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // Both bounds are inclusive: count(4) returns 0 to 4, which is five outcomes, and count(0)
  // always returns 0.
  std::size_t count(std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng_); }

  std::int32_t int32() {
    static constexpr std::int32_t special[] = {0,
                                               1,
                                               -1,
                                               127,
                                               128,
                                               16383,
                                               16384,
                                               -559,
                                               std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()};
    // 40 percent of draws pick one of the listed edge values. count(size - 1) reaches every index
    // of the table.
    if (coin(40)) return special[count(std::size(special) - 1)];
    // Otherwise a 64-bit draw is shifted right by 0 to 31 bits and its low 32 bits are kept.
    return static_cast<std::int32_t>(rng_() >> (rng_() % 32));
  }
  // Reuses int32(), so negative values wrap modulo 2^32: -1 becomes 4294967295.
  std::uint32_t uint32() { return static_cast<std::uint32_t>(int32()); }
  std::int64_t int64() {
    static constexpr std::int64_t special[] = {0,
                                               1,
                                               -1,
                                               2048,
                                               -559,
                                               std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max()};
    if (coin(40)) return special[count(std::size(special) - 1)];
    // Shifting a 64-bit draw right by k leaves at most 64 - k significant bits, so values range
    // from near full width down to small numbers.
    return static_cast<std::int64_t>(rng_() >> (rng_() % 64));
  }
  // No NaN is ever returned, so records built from these values can be compared with ==. The edge
  // values include both zeros, both infinities and the largest double.
  double real() {
    static constexpr double special[] = {0.0,
                                         -0.0,
                                         1.5,
                                         -2.967,
                                         1e-300,
                                         5e-324,
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::max()};
    if (coin(40)) return special[count(std::size(special) - 1)];
    // Otherwise the value is uniform in [-1e4, 1e4).
    return std::uniform_real_distribution<double>(-1e4, 1e4)(rng_);
  }
  // Narrows real() to float, so the same mix of edge and uniform values is used at float
  // precision.
  float real32() { return static_cast<float>(real()); }
  // Builds a string from the listed pieces, which include a blank and escaped byte sequences of
  // different lengths. One string in ten has 150 pieces and the rest have 0 to 8, so empty strings
  // occur.
  std::string text() {
    static const char* pieces[] = {"a",    "stop", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                   "\x7f", "0"};
    std::string s;
    const std::size_t n = coin(10) ? 150 : count(8);
    for (std::size_t i = 0; i < n; ++i) s += pieces[count(std::size(pieces) - 1)];
    return s;
  }

  // count(4) has five outcomes, so each target kind, and also no target at all in the default
  // branch, comes out about one time in five.
  proto::SingleMotorTarget target() {
    switch (count(4)) {
      case 0: return proto::SingleMotorTarget::make_torque(real());
      case 1: return proto::SingleMotorTarget::make_speed(real());
      case 2: return proto::SingleMotorTarget::make_position(int64());
      case 3: return proto::SingleMotorTarget::make_brake(coin());
      default: return {};
    }
  }
  std::vector<proto::SingleMotorTarget> targets() {
    // One time in ten the list may hold up to 20 targets, otherwise up to 8. Each slot is then
    // replaced by a fresh target.
    std::vector<proto::SingleMotorTarget> v(count(coin(10) ? 20 : 8));
    for (auto& t : v) t = target();
    return v;
  }
  // A braced list evaluates left to right, so the reason text, the category and the clearable flag
  // are always drawn in that order, which keeps the sequence repeatable.
  proto::ParkingStopDetail stop_detail() { return {text(), int32(), coin()}; }
  // Calls make only on a successful coin flip, so each optional is engaged about half the time.
  // When the flip fails, make draws no values.
  template <class T, class F>
  std::optional<T> maybe(F make) {
    if (coin()) return make();
    return std::nullopt;
  }
  std::vector<std::int32_t> int32s() {
    // Holds up to five values, possibly none.
    std::vector<std::int32_t> v(count(5));
    for (auto& x : v) x = int32();
    return v;
  }
  proto::MotorStatus motor() {
    proto::MotorStatus m;
    m.torque = real();
    m.speed = real();
    m.position = int64();
    m.pulse_per_rotation = uint32();
    // Four times in five the wheel radius is exactly 0.0.
    m.wheel_radius = coin(80) ? 0.0 : real();
    m.error = int32s();
    // Each optional field gets its own coin flip, so any mix of present and absent fields can
    // occur.
    m.current_target = maybe<proto::SingleMotorTarget>([&] { return target(); });
    m.driver_temperature = maybe<float>([&] { return real32(); });
    m.motor_temperature = maybe<float>([&] { return real32(); });
    m.voltage = maybe<float>([&] { return real32(); });
    return m;
  }
  std::vector<proto::MotorStatus> motors() {
    std::vector<proto::MotorStatus> v(count(9));
    for (auto& m : v) m = motor();
    return v;
  }
  // robot_type is drawn first, then the status kind. count(4) gives 0 for no status, 1 to 3 for
  // base, linear lift and rotate lift, and 4 reaches the default branch for the arm.
  proto::ApiUp api_up() {
    proto::ApiUp m;
    m.robot_type = int32();
    switch (count(4)) {
      case 0: break;
      case 1: {
        proto::BaseStatus b;
        b.state = int32();
        b.api_control_initialized = coin();
        b.battery_voltage = real32();
        b.battery_thousandth = int32();
        b.motor_status = motors();
        b.battery_charging = maybe<bool>([&] { return coin(); });
        b.parking_stop_detail = maybe<proto::ParkingStopDetail>([&] { return stop_detail(); });
        b.warning = maybe<std::int32_t>([&] { return int32(); });
        b.estimated_odometry = maybe<proto::BaseEstimatedOdometry>([&] {
          return proto::BaseEstimatedOdometry{real32(), real32(), real32(), real(), real(), real()};
        });
        m.status = std::move(b);
        break;
      }
      case 2: {
        proto::LinearLiftStatus l;
        l.calibrated = coin();
        l.state = int32();
        l.max_pos = int64();
        l.current_pos = int64();
        l.pulse_per_rotation = int32();
        l.max_speed = int32();
        l.speed = int32();
        l.parking_stop_detail = maybe<proto::ParkingStopDetail>([&] { return stop_detail(); });
        l.custom_button_pressed = maybe<bool>([&] { return coin(); });
        m.status = std::move(l);
        break;
      }
      case 3: {
        proto::RotateLiftStatus r;
        r.calibrated = coin();
        r.state = int32();
        r.motor_status = motors();
        r.max_pos = int32s();
        r.parking_stop_detail = maybe<proto::ParkingStopDetail>([&] { return stop_detail(); });
        m.status = std::move(r);
        break;
      }
      default: {
        proto::ArmStatus a;
        a.state = int32();
        a.api_control_initialized = coin();
        a.calibrated = coin();
        a.motor_status = motors();
        a.parking_stop_detail = maybe<proto::ParkingStopDetail>([&] { return stop_detail(); });
        m.status = std::move(a);
        break;
      }
    }
    // Both the whole IMU record and each of its three parts are optional, so an engaged ImuData
    // can still be empty.
    m.imu_data = maybe<proto::ImuData>([&] {
      proto::ImuData d;
      d.acceleration = maybe<proto::ImuAcceleration>([&] {
        return proto::ImuAcceleration{real32(), real32(), real32()};
      });
      d.angular_velocity = maybe<proto::ImuAngularVelocity>([&] {
        return proto::ImuAngularVelocity{real32(), real32(), real32()};
      });
      d.quaternion = maybe<proto::ImuQuaternion>([&] {
        return proto::ImuQuaternion{real32(), real32(), real32(), real32()};
      });
      return d;
    });
    m.gamepad_read = maybe<proto::GamepadRead>([&] {
      proto::GamepadRead g;
      g.left_stick_x = real32();
      g.left_stick_y = real32();
      g.right_stick_x = real32();
      g.right_stick_y = real32();
      g.left_trigger = real32();
      g.right_trigger = real32();
      // The fourteen buttons, bumpers and d-pad entries each get their own coin flip, in the
      // listed order.
      for (bool* b : {&g.left_bumper, &g.right_bumper, &g.a_button, &g.b_button, &g.x_button, &g.y_button,
                      &g.select_button, &g.start_button, &g.left_stick_button, &g.right_stick_button,
                      &g.dpad_up, &g.dpad_down, &g.dpad_left, &g.dpad_right})
        *b = coin();
      return g;
    });
    return m;
  }

  // Base speed floats are never -0.0 here: the command encoder leaves -0.0 out (see the
  // encoder tests), while libprotobuf writes it.
  float command_float() {
    // -0.0f == 0.0f is true, so both zeros come back as +0.0f while every other value passes
    // through unchanged.
    const float f = real32();
    return f == 0.0f ? 0.0f : f;
  }

  // count(4) picks no command for 0, base for 1, linear lift for 2, rotate lift for 3 and the arm
  // for 4, each about a fifth of the time.
  proto::ApiDown api_down() {
    proto::ApiDown m;
    switch (count(4)) {
      case 0: break;
      case 1: {
        proto::BaseCommand b;
        using C = proto::BaseCommand::Case;
        // Here outcomes 3 and 4 both land in the default branch, so Motion is chosen two times in
        // five. InitRequest and ClearStop share outcome 1, split by a coin.
        switch (count(4)) {
          case 0: break;
          case 1:
            b.which = coin() ? C::InitRequest : C::ClearStop;
            b.flag = coin();
            break;
          case 2:
            b.which = C::MotorTargets;
            b.targets = targets();
            break;
          default: {
            b.which = C::Motion;
            using M = proto::BaseMotion::Case;
            // count(3) gives 0 for no motion case, 1 for speed, 2 for stop and 3 for release.
            switch (count(3)) {
              case 0: break;
              case 1:
                b.motion.which = M::Speed;
                b.motion.speed = {command_float(), command_float(), command_float()};
                break;
              case 2:
                b.motion.which = M::Stop;
                b.motion.flag = coin();
                break;
              default:
                b.motion.which = M::Release;
                b.motion.flag = coin();
                break;
            }
          }
        }
        m.command = std::move(b);
        break;
      }
      case 2: {
        proto::LinearLiftCommand l;
        using C = proto::LinearLiftCommand::Case;
        // Outcome 4 falls to the default branch and selects MaxSpeed. uint32() can give wrapped
        // negative edge values there.
        switch (count(4)) {
          case 0: break;
          case 1:
            l.which = C::InitRequest;
            l.flag = coin();
            break;
          case 2:
            l.which = C::TargetPosition;
            l.target_position = int64();
            break;
          case 3:
            l.which = C::Calibrate;
            l.flag = coin();
            break;
          default:
            l.which = C::MaxSpeed;
            l.max_speed = uint32();
            break;
        }
        m.command = std::move(l);
        break;
      }
      case 3: {
        proto::RotateLiftCommand r;
        using C = proto::RotateLiftCommand::Case;
        // count(2) gives 0 to leave the case None, 1 for InitRequest and 2 for MotorTargets.
        switch (count(2)) {
          case 0: break;
          case 1:
            r.which = C::InitRequest;
            r.flag = coin();
            break;
          default:
            r.which = C::MotorTargets;
            r.targets = targets();
            break;
        }
        m.command = std::move(r);
        break;
      }
      default: {
        proto::ArmCommand a;
        using C = proto::ArmCommand::Case;
        // Outcome 4 falls to the default branch and selects MotorTargets.
        switch (count(4)) {
          case 0: break;
          case 1:
            a.which = C::InitRequest;
            a.flag = coin();
            break;
          case 2:
            a.which = C::ClearStop;
            a.flag = coin();
            break;
          case 3:
            a.which = C::Calibrate;
            a.flag = coin();
            break;
          default:
            a.which = C::MotorTargets;
            a.targets = targets();
            break;
        }
        m.command = std::move(a);
        break;
      }
    }
    return m;
  }

 private:
  // Every value the generator produces comes from this one engine, which is why the order of calls
  // decides the records.
  std::mt19937_64 rng_;
};

}  // namespace reference
