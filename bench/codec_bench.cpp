// The device message codec against libprotobuf (protoc-generated classes of the same
// schema), on the two messages of the hot paths:
// - decoding the status frame of a 7-joint arm (every MotorStatus field set), as the
//   status task does for every frame;
// - encoding the 7-joint motor target command, as the command task does every 2 ms.
// Each pair works on the same bytes / the same message in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/codec.hpp"
#include "qor_arm.pb.h"

namespace {

constexpr int kJoints = 7;

proto::ApiUp status_frame() {
  proto::ArmStatus arm;
  arm.state = 2;
  arm.api_control_initialized = true;
  arm.calibrated = true;
  for (int i = 0; i < kJoints; ++i) {
    proto::MotorStatus m;
    m.torque = 0.731 * (i + 1) - 2.0;
    m.speed = -0.0125 * (i + 3);
    m.position = 262144 / 2 + 1733 * (i - 3);
    m.pulse_per_rotation = 262144;
    m.wheel_radius = 0.05;
    m.error = {255};
    m.current_target = proto::SingleMotorTarget::make_position(262144 / 2 + 1700 * (i - 3));
    m.driver_temperature = 36.5f + static_cast<float>(i);
    m.motor_temperature = 41.25f + static_cast<float>(i);
    m.voltage = 24.1f;
    arm.motor_status.push_back(m);
  }
  proto::ApiUp up;
  up.robot_type = 21;
  up.status = std::move(arm);
  return up;
}

proto::ApiDown target_command() {
  std::vector<proto::SingleMotorTarget> targets;
  for (int i = 0; i < kJoints - 2; ++i)
    targets.push_back(proto::SingleMotorTarget::make_position(131072 + 911 * i));
  targets.push_back(proto::SingleMotorTarget::make_speed(0.35));
  targets.push_back(proto::SingleMotorTarget::make_torque(-1.25));
  return proto::make_motor_targets(std::move(targets));
}

qor::arm::ApiDown target_command_pb(const proto::ApiDown& m) {
  qor::arm::ApiDown out;
  auto* list = out.mutable_arm_command()->mutable_motor_targets();
  for (const auto& t : std::get<proto::ArmCommand>(m.command).targets) {
    auto* x = list->add_targets();
    switch (t.which) {
      case proto::SingleMotorTarget::Case::Torque: x->set_torque(t.torque); break;
      case proto::SingleMotorTarget::Case::Speed: x->set_speed(t.speed); break;
      case proto::SingleMotorTarget::Case::Position: x->set_position(t.position); break;
      case proto::SingleMotorTarget::Case::Brake: x->set_brake(t.brake); break;
      case proto::SingleMotorTarget::Case::None: break;
    }
  }
  return out;
}

const std::vector<std::uint8_t>& status_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    auto b = proto::encode(status_frame());
    // Both decoders must read these bytes as the same frame.
    qor::arm::ApiUp check;
    if (!check.ParseFromArray(b.data(), static_cast<int>(b.size())) ||
        check.arm_status().motor_status_size() != kJoints)
      std::abort();
    return b;
  }();
  return bytes;
}

// ---- decode: 7-joint status frame ----

void BM_DecodeStatus_Ours(benchmark::State& state) {
  const auto& bytes = status_bytes();
  for (auto _ : state) {
    auto r = proto::decode_api_up(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// A fresh message per frame, as the decoded record is moved on to its consumer.
void BM_DecodeStatus_Libprotobuf(benchmark::State& state) {
  const auto& bytes = status_bytes();
  for (auto _ : state) {
    qor::arm::ApiUp m;
    bool ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// libprotobuf's best case: one message object reused, its allocations kept across frames.
void BM_DecodeStatus_LibprotobufReused(benchmark::State& state) {
  const auto& bytes = status_bytes();
  qor::arm::ApiUp m;
  for (auto _ : state) {
    bool ok = m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// ---- encode: 7-joint motor target command ----

void BM_EncodeTargets_OursInto(benchmark::State& state) {
  const proto::ApiDown cmd = target_command();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    proto::encode_into(cmd, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_EncodeTargets_OursFresh(benchmark::State& state) {
  const proto::ApiDown cmd = target_command();
  for (auto _ : state) {
    auto out = proto::encode(cmd);
    benchmark::DoNotOptimize(out.data());
  }
}

// Serialising an already built message into a reused buffer.
void BM_EncodeTargets_LibprotobufInto(benchmark::State& state) {
  const qor::arm::ApiDown cmd = target_command_pb(target_command());
  std::vector<std::uint8_t> out;
  if (std::string s; !cmd.SerializeToString(&s) ||
                     std::vector<std::uint8_t>(s.begin(), s.end()) != proto::encode(target_command()))
    std::abort();  // same bytes as ours
  for (auto _ : state) {
    out.resize(cmd.ByteSizeLong());
    cmd.SerializeWithCachedSizesToArray(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

// What the command task would do with libprotobuf: build the message from the targets,
// then serialise it.
void BM_EncodeTargets_LibprotobufBuildAndSerialize(benchmark::State& state) {
  const proto::ApiDown cmd = target_command();
  std::string out;
  for (auto _ : state) {
    const qor::arm::ApiDown m = target_command_pb(cmd);
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_DecodeStatus_Ours);
BENCHMARK(BM_DecodeStatus_Libprotobuf);
BENCHMARK(BM_DecodeStatus_LibprotobufReused);
BENCHMARK(BM_EncodeTargets_OursInto);
BENCHMARK(BM_EncodeTargets_OursFresh);
BENCHMARK(BM_EncodeTargets_LibprotobufInto);
BENCHMARK(BM_EncodeTargets_LibprotobufBuildAndSerialize);

BENCHMARK_MAIN();
