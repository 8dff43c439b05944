/*
 * Builds each line of the record file as a one-line JSON object and holds those lines until they
 * are written out. Every line opens with begin()'s t, conn and kind fields. record_command,
 * record_event and record_undecodable then add their own fields and close the object with a
 * newline. Strings go through append_json_string and numbers through std::to_chars. Recorder
 * appends the lines to pending_, and flush() writes them to the descriptor opened in its
 * constructor.
 */
#include "sim/record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "console/text.hpp"

namespace sim {
namespace {

// 24 bytes hold any int64 in decimal (the longest, the minimum with its sign, is 20 characters),
// so to_chars cannot run out of room here.
void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// JSON has no NaN or infinity: those are written as strings.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += std::isnan(v) ? "\"nan\"" : (v > 0 ? "\"inf\"" : "\"-inf\"");
    return;
  }
  // 32 bytes fit the shortest round-trip form of any finite double: -1.7976931348623157e+308 is 24
  // characters.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Leaves the object open: callers append further ,"key":value pairs and then the closing brace and
// newline themselves.
void begin(std::string& out, std::int64_t t_ns, int conn, std::string_view kind) {
  out += "{\"t\":";
  append_int(out, t_ns);
  out += ",\"conn\":";
  append_int(out, conn);
  out += ",\"kind\":";
  append_json_string(out, kind);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static const char* const hex = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c >= 0x80) {
      const std::size_t n = console::utf8_sequence_length(text);
      if (n == 0) {
        out += "\\ufffd";
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, n));
        text.remove_prefix(n);
      }
      // Skips the one-byte remove_prefix below, because this branch has already consumed its
      // bytes.
      continue;
    } else {
      out += static_cast<char>(c);
    }
    text.remove_prefix(1);
  }
  out += '"';
}

std::string record_command(std::int64_t t_ns, int conn, const proto::ApiDown& command) {
  std::string out;
  out.reserve(128);
  const auto* arm = std::get_if<proto::ArmCommand>(&command.command);
  // A command that is not an ArmCommand records only which variant it holds, and an empty variant
  // is recorded as no_command.
  if (!arm) {
    if (std::holds_alternative<std::monostate>(command.command)) {
      begin(out, t_ns, conn, "no_command");
    } else {
      begin(out, t_ns, conn, "other_command");
      out += ",\"case\":";
      // Indexes 1 and 2 are written as they are; every other index is written as 4.
      append_int(out, command.command.index() == 1 ? 1 : command.command.index() == 2 ? 2 : 4);
    }
    out += "}\n";
    return out;
  }
  using Case = proto::ArmCommand::Case;
  // Writes the complete object, closing brace and newline included, so the cases that use it need
  // nothing more.
  auto flag = [&](std::string_view kind) {
    begin(out, t_ns, conn, kind);
    out += arm->flag ? ",\"value\":true}\n" : ",\"value\":false}\n";
  };
  switch (arm->which) {
    case Case::InitRequest: flag("init_request"); break;
    case Case::ClearStop: flag("clear_stop"); break;
    case Case::Calibrate: flag("calibrate"); break;
    case Case::None:
      begin(out, t_ns, conn, "no_action");
      out += "}\n";
      break;
    case Case::MotorTargets: {
      // About 24 bytes per target; reserve only grows capacity, so the earlier 128 is kept when it
      // is larger.
      out.reserve(64 + arm->targets.size() * 24);
      begin(out, t_ns, conn, "motor_targets");
      out += ",\"targets\":[";
      bool first = true;
      for (const auto& t : arm->targets) {
        if (!first) out += ',';
        first = false;
        switch (t.which) {
          // A target with no case is written as an empty object, so each entry keeps its place in
          // the array.
          case proto::SingleMotorTarget::Case::None: out += "{}"; break;
          case proto::SingleMotorTarget::Case::Position:
            out += "{\"position\":";
            append_int(out, t.position);
            out += '}';
            break;
          case proto::SingleMotorTarget::Case::Speed:
            out += "{\"speed\":";
            append_double(out, t.speed);
            out += '}';
            break;
          case proto::SingleMotorTarget::Case::Torque:
            out += "{\"torque\":";
            append_double(out, t.torque);
            out += '}';
            break;
          case proto::SingleMotorTarget::Case::Brake:
            out += t.brake ? "{\"brake\":true}" : "{\"brake\":false}";
            break;
        }
      }
      out += "]}\n";
      break;
    }
  }
  return out;
}

std::string record_event(std::int64_t t_ns, int conn, std::string_view kind, std::string_view key,
                         std::string_view value) {
  std::string out;
  begin(out, t_ns, conn, kind);
  // With an empty key the line carries only t, conn and kind, and value is ignored.
  if (!key.empty()) {
    out += ',';
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
  }
  out += "}\n";
  return out;
}

std::string record_undecodable(std::int64_t t_ns, int conn, std::string_view error, std::size_t size) {
  std::string out;
  begin(out, t_ns, conn, "undecodable");
  out += ",\"error\":";
  append_json_string(out, error);
  out += ",\"size\":";
  append_int(out, static_cast<std::int64_t>(size));
  out += "}\n";
  return out;
}

// O_TRUNC discards any earlier record at that path, and O_CLOEXEC keeps the descriptor out of
// child processes.
Recorder::Recorder(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open record file " + path);
}

Recorder::~Recorder() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

// Loops because write may take only part of the buffer; EINTR retries the same call. On any other
// error the rest is dropped, and pending_ is cleared in both cases, so a failed line is never
// retried by a later flush.
bool Recorder::flush() {
  std::string_view rest = pending_;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pending_.clear();
  return ok;
}

}  // namespace sim
