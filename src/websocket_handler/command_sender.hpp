// Hands the command cycle's messages to the command connection without ever waiting on
// the network: newest wins.
//
// Heavy (Beast): include only in the device link's sources and their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/websocket_handler/command_cycle.hpp"
#include "src/websocket_handler/connect.hpp"
#include "src/websocket_handler/send_queue.hpp"

namespace websocket_handler {

/// How much the command connection may hold, and how long it may make no progress.
struct SenderLimits {
  /// The command cycle's period: the round trip is counted in cycles.
  std::chrono::microseconds cycle{2000};
  /// Bytes written and not yet acknowledged (sent or not) that the connection may hold
  /// once a cycle's messages are handed over: the cycle being handed over and those
  /// handed over within one measured round trip before it (in_flight_bound), at least this
  /// many cycles' worth. What TCP delivers after a stall before the newest command is what was
  /// in flight when it began, so on a link that acknowledges within a cycle that is about
  /// two target messages.
  int min_cycles_in_flight = 2;
  /// ... and at most this many bytes (unless min_cycles_in_flight cycles need more): 28
  /// target messages of a 6-joint arm (40 bytes each on the connection), so that at 100 ms
  /// of delay each way about 120 a second reach the arm, every list of a 100 Hz commander
  /// (as many as the fixed 1 kB bound before it let through). Behind a slow link the round
  /// trip grows with what the node itself has queued there, and the bound with it, up to
  /// this: what the node adds to the targets' age there is this many bytes' sending time
  /// at most.
  int max_outstanding_bytes = 1152;
  /// A cycle is handed over only while fewer bytes than this are written and not yet sent;
  /// also the socket's TCP_NOTSENT_LOWAT.
  int unsent_bytes = 256;
  /// SO_SNDBUF of the command socket (the kernel doubles it, and charges each small segment
  /// about a kilobyte): a second bound on what is in flight, above the first.
  int send_buffer = 16384;
  /// Bytes wait in the connection and none has been acknowledged for this long: the link
  /// to the arm controller has stalled and the node ends (link_stall_text). Longer than the
  /// 3 s silence limit of the status connection plus TCP's retry after a blackout, so that
  /// in a blackout the status silence ends the node, as documented, and this limit only
  /// ends a command connection that stalls alone.
  std::chrono::milliseconds stall{4000};
};

/// The bytes the command connection may hold written and not yet acknowledged once a
/// cycle of `cycle_bytes` (its messages as WebSocket frames) is handed over, on a link whose
/// round trip is `rtt` (0: not measured yet): the bandwidth-delay product at the cycle's
/// own rate, the cycle being handed over and those handed over within one round trip
/// before it, (1 + floor(rtt / cycle)) x cycle_bytes, clamped to
/// [min_cycles_in_flight x cycle_bytes, max_outstanding_bytes].
std::uint32_t in_flight_bound(std::chrono::microseconds rtt, std::uint32_t cycle_bytes,
                              const SenderLimits& limits);

/// The bytes a WebSocket client frame of `payload` bytes takes on the connection (header
/// and mask key included).
std::uint32_t client_frame_bytes(std::size_t payload);

/// The crash text of a command connection that made no progress for `limit`.
std::string link_stall_text(std::chrono::milliseconds limit);

/// The crash text of a write on the command connection that failed with `reason`.
std::string send_failure_text(const std::string& reason);

/// The command connection's sending side, for command_task.
///
/// Every cycle `offer`s its messages and returns at once. They are handed to the
/// connection when nothing is being written and what the kernel holds unacknowledged leaves
/// room for them within the in-flight bound (in_flight_bound, from the round trip the kernel
/// measures, read with the send queue at each offer); otherwise they wait, and the next
/// cycle's messages replace them: what goes out at the next writable moment is the newest
/// cycle's, not a queue of old ones. Brake messages and
/// clear-stop requests are never lost on the way: a clear-stop request that was replaced
/// still goes out with the next hand-over, and so does the newest brake message, in the
/// cycle's order (clear-stop request, brake message, then the newest cycle's last message).
///
/// @par Thread Safety
/// Every member on the link's executor (the cycle's thread) only.
class CommandSender : public std::enable_shared_from_this<CommandSender> {
 public:
  using Clock = std::chrono::steady_clock;

  CommandSender(std::shared_ptr<TcpLink> link, SenderLimits limits = {});

  /// Limits the socket's send queue (SenderLimits). Returns why it failed, if it did.
  std::optional<std::string> limit_socket();

  enum class Offer {
    Handed,  // written to the connection now (with anything owed from earlier cycles)
    Held,    // kept: the connection is still busy; replaced by the next cycle's messages
  };

  /// Offers one cycle's messages (in sending order); never waits. An empty set hands over
  /// whatever is held, if it can.
  Offer offer(const CycleMessages& messages, Clock::time_point now);

  /// Why the connection cannot go on: a write that failed, or no progress for the stall
  /// limit (checked at each offer). The crash text; nothing while all is well.
  const std::optional<std::string>& failure() const { return failure_; }

  /// Messages waiting to be handed over.
  bool holding() const { return pending_.any(); }

  const SenderLimits& limits() const { return limits_; }

  /// The in-flight bound the last hand-over check applied (0 before the first).
  std::uint32_t in_flight_limit() const { return in_flight_limit_; }

 private:
  // A cycle's messages as encoded payloads, by their place in the sending order.
  struct Slots {
    bool clear_stop = false;
    bool has_brake = false;
    bool has_last = false;
    std::vector<std::uint8_t> brake;
    std::vector<std::uint8_t> last;  // initialisation, calibration or target message
    bool any() const { return clear_stop || has_brake || has_last; }
    // What they take on the connection as frames (clear_stop_bytes: the request's payload).
    std::uint32_t frame_bytes(std::size_t clear_stop_bytes) const;
    void clear() { clear_stop = has_brake = has_last = false; }
  };

  // Memory for the operations of the one write in flight, so that a write allocates
  // nothing once the cycle runs: Asio and Beast take the memory of an operation through
  // the completion handler (WriteDone), which takes it from here. Larger or more requests
  // than it holds go to the heap.
  class WriteMemory {
   public:
    void* allocate(std::size_t size);
    void deallocate(void* p);

   private:
    static constexpr std::size_t kBlock = 2048;
    static constexpr int kBlocks = 4;
    alignas(std::max_align_t) unsigned char storage_[kBlocks][kBlock];
    bool used_[kBlocks] = {};
  };
  struct WriteDone;

  void take(const CycleMessages& messages);
  void check_progress(Clock::time_point now);
  bool can_hand_over();
  void hand_over();
  void write_next();

  std::shared_ptr<TcpLink> link_;
  SenderLimits limits_;
  int fd_;
  Slots pending_;
  Slots writing_;
  WriteMemory memory_;
  std::vector<std::uint8_t> clear_stop_bytes_;
  int write_step_ = 0;  // 0: not writing; 1 clear-stop, 2 brake, 3 last
  std::optional<SendQueue> queue_;
  std::uint32_t in_flight_limit_ = 0;
  std::uint64_t acked_ = 0;
  Clock::time_point progress_at_{};
  bool started_ = false;
  std::optional<std::string> failure_;
};

}  // namespace websocket_handler
