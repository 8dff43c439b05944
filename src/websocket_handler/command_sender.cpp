#include "src/websocket_handler/command_sender.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <utility>

#include "proto/codec.hpp"

namespace websocket_handler {

namespace {

bool is_brake_message(const proto::ArmCommand& command) {
  if (command.which != proto::ArmCommand::Case::MotorTargets || command.targets.empty()) return false;
  for (const auto& t : command.targets) {
    if (t.which != proto::SingleMotorTarget::Case::Brake) return false;
  }
  return true;
}

}  // namespace

void* CommandSender::WriteMemory::allocate(std::size_t size) {
  if (size <= kBlock) {
    for (int i = 0; i < kBlocks; ++i) {
      if (!used_[i]) {
        used_[i] = true;
        return storage_[i];
      }
    }
  }
  return ::operator new(size);
}

void CommandSender::WriteMemory::deallocate(void* p) {
  for (int i = 0; i < kBlocks; ++i) {
    if (p == storage_[i]) {
      used_[i] = false;
      return;
    }
  }
  ::operator delete(p);
}

// The completion of one write; its allocation hooks give the write's operations the
// sender's memory.
struct CommandSender::WriteDone {
  std::shared_ptr<CommandSender> self;

  void operator()(boost::system::error_code ec, std::size_t) const {
    if (ec) {
      // Nothing more is written; the cycle ends the node with this.
      if (!self->failure_) self->failure_ = send_failure_text(ec.message());
      return;
    }
    self->write_next();
  }

  WriteMemory& memory() const { return self->memory_; }

  friend void* asio_handler_allocate(std::size_t size, WriteDone* h) { return h->memory().allocate(size); }
  friend void asio_handler_deallocate(void* p, std::size_t, WriteDone* h) { h->memory().deallocate(p); }
};

std::uint32_t in_flight_bound(std::chrono::microseconds rtt, std::uint32_t cycle_bytes,
                              const SenderLimits& limits) {
  const std::int64_t period = std::max<std::int64_t>(limits.cycle.count(), 1);
  const std::int64_t round_trip = std::max<std::int64_t>(rtt.count(), 0);
  // The cycle being handed over, and those handed over before it within one round trip:
  // the ones the link may not have acknowledged yet when every cycle goes out.
  const std::int64_t cycles = 1 + round_trip / period;
  const std::int64_t floor = std::int64_t{std::max(limits.min_cycles_in_flight, 1)} * cycle_bytes;
  const std::int64_t ceiling = std::max<std::int64_t>(limits.max_outstanding_bytes, floor);
  return static_cast<std::uint32_t>(std::clamp(cycles * cycle_bytes, floor, ceiling));
}

std::uint32_t client_frame_bytes(std::size_t payload) {
  // Two header bytes, the extended length (none up to 125 bytes, 2 up to 65535, else 8),
  // and the four bytes of the client's mask key.
  const std::size_t length = payload <= 125 ? 0 : payload <= 65535 ? 2 : 8;
  return static_cast<std::uint32_t>(2 + length + 4 + payload);
}

std::uint32_t CommandSender::Slots::frame_bytes(std::size_t clear_stop_bytes) const {
  std::uint32_t bytes = 0;
  if (clear_stop) bytes += client_frame_bytes(clear_stop_bytes);
  if (has_brake) bytes += client_frame_bytes(brake.size());
  if (has_last) bytes += client_frame_bytes(last.size());
  return bytes;
}

std::string link_stall_text(std::chrono::milliseconds limit) {
  return "the network link to the arm controller stalled: the command connection delivered nothing for " +
         std::to_string(limit.count()) + " ms";
}

std::string send_failure_text(const std::string& reason) {
  return "Failed to send command to the arm controller: " + reason;
}

CommandSender::CommandSender(std::shared_ptr<TcpLink> link, SenderLimits limits)
    : link_(std::move(link)),
      limits_(limits),
      fd_(beast::get_lowest_layer(link_->ws).socket().native_handle()) {
  proto::encode_into(proto::make_clear_stop(), clear_stop_bytes_);
  // Room for a message of a large arm from the start: a cycle never grows them.
  for (auto* bytes : {&pending_.brake, &pending_.last, &writing_.brake, &writing_.last}) bytes->reserve(1024);
  link_->ws.binary(true);
}

std::optional<std::string> CommandSender::limit_socket() {
  if (const int err = limit_send_queue(fd_, limits_.unsent_bytes, limits_.send_buffer); err != 0) {
    return "cannot limit the command connection's send queue: " + std::system_category().message(err);
  }
  return std::nullopt;
}

CommandSender::Offer CommandSender::offer(const CycleMessages& messages, Clock::time_point now) {
  take(messages);
  check_progress(now);
  if (pending_.any() && can_hand_over()) hand_over();
  return pending_.any() ? Offer::Held : Offer::Handed;
}

void CommandSender::take(const CycleMessages& messages) {
  for (const auto* msg : messages) {
    const auto* command = std::get_if<proto::ArmCommand>(&msg->command);
    if (command && command->which == proto::ArmCommand::Case::ClearStop) {
      pending_.clear_stop = true;
    } else if (command && is_brake_message(*command)) {
      proto::encode_into(*msg, pending_.brake);
      pending_.has_brake = true;
    } else {
      proto::encode_into(*msg, pending_.last);
      pending_.has_last = true;
    }
  }
}

void CommandSender::check_progress(Clock::time_point now) {
  queue_ = read_send_queue(fd_);
  if (!started_) {
    started_ = true;
    progress_at_ = now;
    if (queue_) acked_ = queue_->acked;
  }
  if (!queue_ || failure_) return;
  // Nothing waiting counts as progress, and so does every byte the peer acknowledged.
  if (queue_->outstanding == 0 || queue_->acked != acked_) {
    acked_ = queue_->acked;
    progress_at_ = now;
    return;
  }
  if (now - progress_at_ >= limits_.stall) failure_ = link_stall_text(limits_.stall);
}

bool CommandSender::can_hand_over() {
  if (write_step_ != 0 || failure_) return false;
  if (!queue_) return true;
  // Handed over, the cycle's messages join what is still unacknowledged: all of it within
  // the bound that follows the link's round trip.
  const std::uint32_t cycle_bytes = pending_.frame_bytes(clear_stop_bytes_.size());
  in_flight_limit_ = in_flight_bound(std::chrono::microseconds(queue_->rtt_us), cycle_bytes, limits_);
  return queue_->outstanding + cycle_bytes <= in_flight_limit_ &&
         queue_->unsent < static_cast<std::uint32_t>(limits_.unsent_bytes);
}

void CommandSender::hand_over() {
  std::swap(pending_, writing_);
  pending_.clear();
  write_step_ = 0;
  write_next();
}

void CommandSender::write_next() {
  const std::vector<std::uint8_t>* bytes = nullptr;
  while (!bytes && write_step_ < 3) {
    ++write_step_;
    if (write_step_ == 1 && writing_.clear_stop) bytes = &clear_stop_bytes_;
    if (write_step_ == 2 && writing_.has_brake) bytes = &writing_.brake;
    if (write_step_ == 3 && writing_.has_last) bytes = &writing_.last;
  }
  if (!bytes) {
    // Written: what the cycles left meanwhile goes out now if the connection takes it.
    write_step_ = 0;
    if (pending_.any()) {
      queue_ = read_send_queue(fd_);
      if (can_hand_over()) hand_over();
    }
    return;
  }
  link_->ws.async_write(boost::asio::buffer(*bytes), WriteDone{shared_from_this()});
}

}  // namespace websocket_handler
