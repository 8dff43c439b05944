// What the kernel holds of a TCP socket's outgoing data. Apart from the link's Beast and
// Asio headers: it reads the kernel's own TCP records.
#pragma once

#include <cstdint>
#include <optional>

namespace websocket_handler {

struct SendQueue {
  std::uint64_t acked = 0;        // bytes the peer has acknowledged since the connection opened
  std::uint32_t unsent = 0;       // bytes written and not sent yet
  std::uint32_t outstanding = 0;  // bytes written and not acknowledged yet (the unsent ones too)
  std::uint32_t rtt_us = 0;       // the kernel's smoothed round trip (tcpi_rtt), 0 before a sample
};

/// Reads the send queue and round trip of the connected TCP socket `fd` (one TCP_INFO read
/// and one SIOCOUTQ); nothing when the socket cannot tell (not TCP, closed).
std::optional<SendQueue> read_send_queue(int fd);

/// Keeps the kernel from holding more than about `unsent_bytes` written but unsent bytes
/// (TCP_NOTSENT_LOWAT) and sets the socket's send buffer to `buffer_bytes` (SO_SNDBUF, which
/// the kernel doubles), which bounds what is in flight. Returns the failure's errno, 0 on
/// success.
int limit_send_queue(int fd, int unsent_bytes, int buffer_bytes);

}  // namespace websocket_handler
