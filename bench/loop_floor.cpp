// loop_floor: the least a program must do for the node's job on this machine, with the
// same kernel interfaces and nothing else. The live loop benchmark runs it beside the
// node, in the same run, as the floor of the node's processor use and wake-ups.
//
// The job, as the node does it with the arm at steady state:
//   - every 2 ms, on absolute deadlines (a late wake-up skips to the next multiple of the
//     period), one WebSocket binary frame with the motor target message of the latest
//     joint command (position targets in encoder pulses), and the brake message about
//     every 100 ms, on one TCP connection to the controller;
//   - the controller's status frames read and decoded as they arrive on a second
//     connection (the joint angles and pulses per revolution come from them);
//   - joint command lists taken from /qortopic_arm/joints_cmd (roscpp subscriber);
//   - sensor_msgs/JointState published on /qortopic_arm/joint_states at 100 Hz.
//
// What makes it the least: every event wakes one thread and no other. A tick wakes the
// cycle thread, which also publishes every fifth tick's joint state and, every tenth
// tick, empties the command connection (what the controller sends there is only
// dropped) without waiting; a status frame wakes the status reader; a command list is
// handed to its callback on roscpp's own receiving thread (no spinner, no callback
// queue). Frames are masked with the key 0 (the payload goes out as it is), the opening
// handshake's answer is not checked, nothing is logged, checked or recorded.
//
// Usage: loop_floor IPV4_ADDRESS:PORT [REALTIME_PRIORITY] [ROS remappings]
//   REALTIME_PRIORITY > 0 asks SCHED_FIFO at that priority for the cycle thread (kept at
//   the normal scheduling when refused). Runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <qorpkg_arm_msgs/QormsgArmJointParamList.h>
#include <ros/callback_queue_interface.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>

#include "proto/codec.hpp"
#include "proto/messages.hpp"

namespace {

// The generated message headers name `ContainerAllocator::rebind<T>::other`, which
// std::allocator no longer has in C++20: std::allocator with that member back.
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
using JointState = sensor_msgs::JointState_<RosAllocator<void>>;
using CommandList = qorpkg_arm_msgs::QormsgArmJointParamList_<RosAllocator<void>>;

constexpr std::int64_t kPeriodNs = 2'000'000;
constexpr int kPublishTicks = 5;  // joint states at 100 Hz
constexpr int kDrainTicks = 10;   // the command connection emptied every 20 ms
constexpr int kBrakeTicks = 51;   // the brake message about every 102 ms
constexpr std::uint32_t kDefaultPpr = 4096;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

// What the status reader and the command callback hand to the cycle.
struct Latest {
  std::mutex m;
  std::vector<double> command;     // joint positions, rad
  std::vector<double> angle;       // measured joint angles, rad
  std::vector<double> speed;       // measured joint speeds
  std::vector<double> torque;      // measured joint efforts
  std::vector<std::uint32_t> ppr;  // pulses per revolution
};

Latest g_latest;

// Passes every callback on at once, on the thread that adds it: roscpp's receiving thread.
class InlineQueue final : public ros::CallbackQueueInterface {
 public:
  void addCallback(const ros::CallbackInterfacePtr& callback, uint64_t) override { callback->call(); }
  void removeByID(uint64_t) override {}
};

int connect_to(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("loop_floor: connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  // The answer ends with an empty line; what follows it is already frames.
  std::string answer;
  char c = 0;
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::read(fd, &c, 1) != 1) {
      std::fprintf(stderr, "loop_floor: no handshake answer\n");
      std::exit(1);
    }
    answer += c;
  }
  return fd;
}

// One masked binary frame (key 0) of `payload` into `out`.
void frame_into(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(0x82);
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  }
  out.insert(out.end(), 4, 0);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Reads the status connection for ever: each binary frame is decoded and its motors'
// angles, speeds, torques and pulses per revolution kept for the cycle.
void read_status(int fd) {
  pthread_setname_np(pthread_self(), "floor-status");
  std::vector<std::uint8_t> buf;
  std::size_t have = 0;
  buf.resize(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (;;) {
      if (have - at < 2) break;
      const std::uint8_t opcode = buf[at] & 0x0f;
      std::size_t len = buf[at + 1] & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        if (have - at < 4) break;
        len = (std::size_t{buf[at + 2]} << 8) | buf[at + 3];
        head = 4;
      } else if (len == 127) {
        if (have - at < 10) break;
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | buf[at + 2 + k];
        head = 10;
      }
      if (have - at < head + len) break;
      if (opcode == 2) {
        auto decoded = proto::decode_api_up({buf.data() + at + head, len});
        if (auto* up = std::get_if<proto::ApiUp>(&decoded)) {
          if (auto* arm = std::get_if<proto::ArmStatus>(&up->status)) {
            std::lock_guard lock(g_latest.m);
            const std::size_t joints = arm->motor_status.size();
            g_latest.angle.resize(joints);
            g_latest.speed.resize(joints);
            g_latest.torque.resize(joints);
            g_latest.ppr.resize(joints);
            for (std::size_t i = 0; i < joints; ++i) {
              const auto& m = arm->motor_status[i];
              const double ppr = m.pulse_per_rotation ? m.pulse_per_rotation : kDefaultPpr;
              g_latest.angle[i] = (static_cast<double>(m.position) - ppr * 0.5) / ppr * 2 * std::numbers::pi;
              g_latest.speed[i] = m.speed;
              g_latest.torque[i] = m.torque;
              g_latest.ppr[i] = m.pulse_per_rotation;
            }
          }
        }
      }
      at += head + len;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    if (have == buf.size()) buf.resize(buf.size() * 2);
  }
}

void on_command(const boost::shared_ptr<const CommandList>& list) {
  std::lock_guard lock(g_latest.m);
  g_latest.command.resize(list->joints.size());
  for (std::size_t i = 0; i < list->joints.size(); ++i) g_latest.command[i] = list->joints[i].position;
}

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "qor_loop_floor", ros::init_options::NoSigintHandler);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IPV4_ADDRESS:PORT [REALTIME_PRIORITY] [ROS remappings]\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const int priority = argc > 2 ? std::atoi(argv[2]) : 0;
  const auto colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const int port = std::atoi(address.c_str() + colon + 1);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  ros::NodeHandle node;
  InlineQueue inline_queue;
  ros::SubscribeOptions options = ros::SubscribeOptions::create<CommandList>(
      "/qortopic_arm/joints_cmd", 1000, on_command, ros::VoidPtr(), &inline_queue);
  options.transport_hints = ros::TransportHints().tcpNoDelay();
  ros::Subscriber commands = node.subscribe(options);
  ros::Publisher states = node.advertise<JointState>("/qortopic_arm/joint_states", 5);

  const int command_fd = connect_to(host, port);
  const int status_fd = connect_to(host, port);
  std::thread(read_status, status_fd).detach();

  // roscpp's threads, started by now, keep the program's name.
  pthread_setname_np(pthread_self(), "floor-cycle");
  if (priority > 0) {
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }

  JointState state;
  state.header.frame_id = "base_link";
  proto::ApiDown message = proto::make_motor_targets({});
  proto::ApiDown brake_message = proto::make_motor_targets({});
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> dropped(1 << 16);
  std::vector<double> command;
  std::vector<std::uint32_t> ppr;
  std::int64_t next = now_ns();
  for (std::uint64_t tick = 0; !g_stop.load(std::memory_order_relaxed); ++tick) {
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(next / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(next % 1'000'000'000);
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) continue;
    const std::int64_t now = now_ns();
    next += kPeriodNs;
    if (next <= now) next += ((now - next) / kPeriodNs + 1) * kPeriodNs;

    bool publish = tick % kPublishTicks == 0;
    {
      std::lock_guard lock(g_latest.m);
      command = g_latest.command;
      ppr = g_latest.ppr;
      if (publish) {
        state.position.assign(g_latest.angle.begin(), g_latest.angle.end());
        state.velocity.assign(g_latest.speed.begin(), g_latest.speed.end());
        state.effort.assign(g_latest.torque.begin(), g_latest.torque.end());
      }
    }
    if (tick % kBrakeTicks == 0) {
      std::get<proto::ArmCommand>(brake_message.command)
          .targets.assign(command.size(), proto::SingleMotorTarget::make_brake(false));
      proto::encode_into(brake_message, payload);
      frame_into(payload, frame);
      (void)!::send(command_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    auto& targets = std::get<proto::ArmCommand>(message.command).targets;
    targets.resize(command.size());
    for (std::size_t i = 0; i < command.size(); ++i) {
      const double p = i < ppr.size() && ppr[i] ? ppr[i] : kDefaultPpr;
      targets[i] = proto::SingleMotorTarget::make_position(
          static_cast<std::int64_t>(command[i] * 0.5 / std::numbers::pi * p + p * 0.5));
    }
    proto::encode_into(message, payload);
    frame_into(payload, frame);
    (void)!::send(command_fd, frame.data(), frame.size(), MSG_NOSIGNAL);

    if (publish && !state.position.empty()) {
      state.name.resize(state.position.size());
      for (std::size_t i = 0; i < state.name.size(); ++i) {
        if (state.name[i].empty()) state.name[i] = "joint" + std::to_string(i + 1);
      }
      state.header.stamp = ros::Time::now();
      states.publish(state);
    }
    if (tick % kDrainTicks == 0) {
      while (::recv(command_fd, dropped.data(), dropped.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }
  std::fflush(nullptr);
  ::_exit(0);
}
