// What capture_data_frame yields: a decoded status frame or why there is none.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "proto/messages.hpp"

namespace websocket_handler {

/// The device link's entries go to the node log under this module name.
inline constexpr const char* kModule = "websocket_handler";

/// How long capture_data_frame waits for a message of any kind.
inline constexpr std::chrono::milliseconds kSilenceLimit{3000};

/// How long one WebSocket write (a command, a ping) may take to be handed to the
/// connection. A controller that stops reading lets the TCP buffers fill, after which a
/// write never completes: at this limit a command's connection is closed and the write
/// fails; a ping is given up but left in flight (see send_ping).
inline constexpr std::chrono::milliseconds kSendLimit{1000};

/// Largest incoming WebSocket message the node accepts (a status frame is far smaller);
/// a larger one is a transport error of the connection.
inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;

/// Why capture_data_frame returned no status frame.
struct ReceiveFailure {
  enum class Kind {
    Ended,        // the connection's message stream ended
    Silent,       // no message of any kind within the silence limit
    Undecodable,  // a binary payload was not a valid ApiUp
    Transport,    // the WebSocket layer reported an error (see description)
  };
  Kind kind = Kind::Ended;
  std::string description;  // Transport: the error's description

  bool operator==(const ReceiveFailure&) const = default;
};

/// "Ended", "Silent", "Undecodable", or "Transport(<description>)".
std::string debug_form(const ReceiveFailure& failure);

using CaptureResult = std::variant<proto::ApiUp, ReceiveFailure>;

}  // namespace websocket_handler
