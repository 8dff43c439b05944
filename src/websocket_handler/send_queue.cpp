/*
 * Reads a TCP socket's send-queue figures straight from the kernel, one TCP_INFO read then one
 * SIOCOUTQ query, giving nothing if either fails, and caps a socket's unsent bytes and send
 * buffer, stopping at the first refused option.
 */
#include "src/websocket_handler/send_queue.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace websocket_handler {

std::optional<SendQueue> read_send_queue(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  int outstanding = 0;
  if (::ioctl(fd, SIOCOUTQ, &outstanding) != 0) return std::nullopt;
  SendQueue q;
  q.acked = info.tcpi_bytes_acked;
  q.unsent = info.tcpi_notsent_bytes;
  // A negative count is stored as 0 rather than cast into the unsigned field.
  q.outstanding = outstanding > 0 ? static_cast<std::uint32_t>(outstanding) : 0;
  q.rtt_us = info.tcpi_rtt;
  return q;
}

int limit_send_queue(int fd, int unsent_bytes, int buffer_bytes) {
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_bytes, sizeof unsent_bytes) != 0) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes) != 0) return errno;
  return 0;
}

}  // namespace websocket_handler
