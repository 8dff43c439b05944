/*
 * Turns the command line into SimOptions, or into a ParseExit carrying text and an exit status.
 * Options with values and bare flags sit in two maps of lambdas that all write into one
 * SimOptions; the loop looks each argument up, accepts both "--name value" and "--name=value" for
 * value options, and lets a later option overwrite an earlier one, except for the repeatable
 * faults, which append. The helpers parse numbers, seconds and windows and throw
 * std::invalid_argument, which parse_options catches once and turns into status 2 with a hint to
 * --help. The motor count is settled after the loop, so its default follows --robot-type wherever
 * that appears.
 */
#include "sim/options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

namespace sim {
namespace {

// Returned as-is by help_text() and on -h or --help.
const char* const kHelp = R"(Usage: qorsim_arm [OPTION]...
Arm controller simulator: a WebSocket server (no TLS, any request path) that plays the arm
controller for qornode_arm. It accepts any number of connections, streams ApiUp status
frames (one protobuf message per binary frame, arm_status case) on each, and obeys the
ApiDown arm commands it receives on any of them: initialisation, calibration and
clear-stop requests, motor targets and brake flags all act on one simulated arm.
When listening it prints one line on standard output:
  qorsim_arm listening on HOST:PORT
Connections and problems are reported on standard error. SIGINT or SIGTERM ends it with
status 0. Arguments of the form __name:=... or __log:=... (added by roslaunch) are ignored.

Times below are seconds (decimals allowed). A WINDOW is T (from T on, for ever) or T+D
(from T for D seconds). Arm times count from the opening of the first connection,
connection times from the opening of each connection; --time-base start counts all of
them from the simulator's start instead.

Server:
  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               port to listen on; 0 picks a free one, printed in the ready
                         line (default 0)
  --record FILE          write every message received to FILE, one JSON object a line
                         (format below)
  --quiet                no connection reports on standard error
  -h, --help             this text

Arm:
  --robot-type CODE      series code reported as robot_type (default 9)
  --motors N             motors reported per status (default: the series' joint count:
                         code 0: 1; 9, 11, 14: 6; 10, 12: 7; other codes: 6)
  --ppr N                encoder pulses per revolution, pulse_per_rotation (default 4096)
  --rate HZ              status frames per second on each connection (default 200)
  --max-speed RAD_S      fastest joint motion, rad/s, toward position targets, for
                         speed targets and under torque targets (default 2.0)
  --inertia KG_M2        moment of inertia of each joint under torque targets, kg m^2
                         (default 0.02)
  --friction NMS_RAD     viscous friction of each joint under torque targets,
                         N m s/rad (default 1.0)
  --joint-range RAD      a joint driven by torque targets stops at -RAD and +RAD
                         (default 3.14159, half a revolution either way)
  --start-pose A,B,...   joint angles at start, rad, one per motor (default all 0;
                         angle 0 is half a revolution, ppr/2 pulses)
  --state N              ArmStatus.state reported (default 0)

API control and calibration:
  Without options the arm starts not initialised and not calibrated, becomes
  initialised when it receives an init_request and calibrated when it receives a
  calibrate request.
  --initialized          api_control_initialized true from the start
  --init-after S         becomes initialised S s after the time base, without a request
  --init-delay S         becomes initialised S s after the first init_request (default 0)
  --never-init           never initialised; init requests are recorded and ignored
  --calibrated           calibrated true from the start
  --calibrate-after S    becomes calibrated S s after the time base, without a request
  --calibrate-delay S    becomes calibrated S s after the first calibrate request
                         (default 0)
  --never-calibrate      never calibrated; calibrate requests are recorded and ignored

Motion: once initialised, each joint follows its latest target: a position target
(pulses) is approached at --max-speed; a speed target moves the joint at that speed
(rad/s, bounded by --max-speed); a torque target (what the node sends in torque and
MIT mode) drives the joint as a rotating mass with viscous friction,
J dv/dt = torque - b v (J: --inertia, b: --friction), solved exactly in steps of at
most 1 ms, its speed bounded by --max-speed and its angle by --joint-range. Under a
constant torque the joint settles at speed torque/b; the torque is reported as the
motor's torque. An empty target holds the joint. A joint with its brake engaged
(brake flag true) holds. Every joint holds while an emergency stop is reported; a
joint that holds starts again from rest. Motor speed is reported in rad/s,
current_target is the joint's latest target.

Arm faults:
  --estop WINDOW         report a parking stop (parking_stop_detail) during WINDOW;
                         while it lasts every joint holds
  --estop-category N     its category (default 5)
  --estop-reason TEXT    its reason (default "simulated emergency stop")
  --estop-clearable yes|no
                         its is_remotely_clearable flag (default yes). A clear_stop
                         request ends a clearable stop at once; a stop that is not
                         clearable ignores it and lasts its window
  --motor-error J:CODE[@WINDOW]
                         motor J (from 1) reports error code CODE (0 CommunicationError,
                         1 OverCurrent, 2 OverVoltage, 3 UnderVoltage,
                         4 MotorOverTemperature, 5 DriverOverTemperature, 6 GeneralError,
                         or any other number) during WINDOW (default 0, for ever);
                         may be repeated
  --motor-count N[@WINDOW]
                         report N motors instead of --motors during WINDOW (default 0,
                         for ever); extra motors stand at angle 0; may be repeated
  --hold-joint J[@WINDOW]
                         joint J (from 1) stands still during WINDOW (default 0, for
                         ever) whatever its target; its target and torque are still
                         reported, its speed as 0; may be repeated
  --no-arm-status WINDOW frames carry robot_type but no status case during WINDOW

Connection faults (on every connection, or only on the one chosen by --fault-conn):
  --fault-conn N         apply the connection faults to the N-th accepted connection
                         only (1 = first); 0 = every connection (default 0)
  --stop-status WINDOW   send no status frames during WINDOW; pings are still answered
                         and commands still read
  --silence WINDOW       send nothing at all during WINDOW: no status frames, no pong,
                         no close; what arrives is still read and recorded
  --stop-reading WINDOW  read nothing during WINDOW: pings go unanswered and what the
                         client sends backs up in the connection; it is read (and
                         recorded, at the time it is read) when the window ends
  --flood WINDOW         during WINDOW send status frames back to back, as fast as the
                         connection takes them, instead of at --rate
  --close T              close the connection at T with a WebSocket close (code 1000)
  --drop T               drop the TCP connection at T without a WebSocket close
  --garbage T            send one binary frame of 11 bytes ff (not a valid ApiUp:
                         invalid varint) at T; may be repeated
  --truncated T          send the status frame cut to half its length at T (not a valid
                         ApiUp); may be repeated
  --oversized BYTES@T    send one valid status frame padded to BYTES bytes (an unknown
                         field 15 the decoder skips) at T; may be repeated
  --text T               send one text frame "qorsim_arm" at T; may be repeated
  --time-base connection|start
                         what the times count from (default connection, see above)

Record file (--record): one JSON object per line, written in order, flushed about every
10 ms and at exit. Every line has
  "t"     time it was received, CLOCK_MONOTONIC nanoseconds (Python: time.monotonic_ns())
  "conn"  connection id, 1 for the first accepted connection, then 2, 3, ...
  "kind"  what it is:
    "connect"        connection opened (handshake done); "peer": "ADDR:PORT"
    "disconnect"     connection ended; "reason": text
    "init_request"   ApiDown arm_command init_request; "value": true|false
    "clear_stop"     ApiDown arm_command clear_stop; "value": true|false
    "calibrate"      ApiDown arm_command calibrate; "value": true|false
    "motor_targets"  ApiDown arm_command motor_targets; "targets": a list, one object per
                     SingleMotorTarget: {"position": pulses}, {"speed": x}, {"torque": x},
                     {"brake": true|false} or {} for no case
    "no_action"      ApiDown arm_command without an action case
    "other_command"  ApiDown with another command case; "case": 1, 2 or 4
    "no_command"     ApiDown without a command case
    "undecodable"    binary frame that is not a valid ApiDown; "error": decoder text,
                     "size": bytes
    "text"           text frame; "text": its content
    "ping", "pong", "close"
                     control frames; "payload": their payload text (for close: the reason)
Example:
  {"t":81234567890123,"conn":2,"kind":"motor_targets","targets":[{"position":2048},{}]}
)";

// Parses a number of type T from the whole of `text`, or throws with a message naming `what`.
template <class T>
T number(std::string_view text, const std::string& what) {
  // Value-initialised so that a failed parse never leaves it indeterminate.
  T value{};
  const char* end = text.data() + text.size();
  // from_chars takes no leading whitespace or '+', rejects '-' for unsigned types and reports
  // out-of-range values; e.g. --port 70000 fails here.
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // p != end rejects trailing text such as "5s"; an empty value is rejected as well.
  if (ec != std::errc{} || p != end || text.empty()) {
    throw std::invalid_argument("invalid value for " + what + ": '" + std::string(text) + "'");
  }
  // from_chars accepts "inf" and "nan" for floating types, so they are rejected here.
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) {
      throw std::invalid_argument("invalid value for " + what + ": '" + std::string(text) + "'");
    }
  }
  return value;
}

double seconds(std::string_view text, const std::string& what) {
  double v = number<double>(text, what);
  // "-0" is not below 0 and is accepted.
  if (v < 0) throw std::invalid_argument(what + " must not be negative: '" + std::string(text) + "'");
  return v;
}

Window window(std::string_view text, const std::string& what) {
  Window w;
  // "2.5+1" gives at 2.5 and duration 1; "2.5" leaves duration as Window default-constructs it;
  // "+1" fails because the part before '+' is empty.
  auto plus = text.find('+');
  w.at = seconds(text.substr(0, plus), what);
  if (plus != std::string_view::npos) w.duration = seconds(text.substr(plus + 1), what);
  return w;
}

// "VALUE" or "VALUE@WINDOW": splits off the window (default: from 0, for ever).
std::pair<std::string_view, Window> with_window(std::string_view text, const std::string& what) {
  // Only the first '@' splits; e.g. "3:1@2+5" gives "3:1" and a window from 2 s for 5 s.
  auto at = text.find('@');
  if (at == std::string_view::npos) return {text, Window{}};
  return {text.substr(0, at), window(text.substr(at + 1), what)};
}

bool yes_no(std::string_view text, const std::string& what) {
  // Three spellings each way; anything else, including "Yes", throws.
  if (text == "yes" || text == "true" || text == "1") return true;
  if (text == "no" || text == "false" || text == "0") return false;
  throw std::invalid_argument("invalid value for " + what + " (yes or no): '" + std::string(text) + "'");
}

}  // namespace

// Joint counts by series code; unknown codes give no value and parse_options falls back to 6.
std::optional<int> series_motor_count(std::int32_t code) {
  switch (code) {
    case 0: return 1;
    case 9:
    case 11:
    case 14: return 6;
    case 10:
    case 12: return 7;
    default: return std::nullopt;
  }
}

std::string help_text() { return kHelp; }

std::variant<SimOptions, ParseExit> parse_options(const std::vector<std::string>& args) {
  SimOptions o;
  // Kept apart from o.motors so the default can be chosen from the final robot type once every
  // argument is read.
  std::optional<int> motors;
  using Handler = std::function<void(const std::string& value)>;
  using Flag = std::function<void()>;
  // Options that take a value; each lambda parses into o and throws std::invalid_argument on a bad
  // value.
  std::map<std::string, Handler> with_value = {
      {"--host", [&](const std::string& v) { o.host = v; }},
      {"--port", [&](const std::string& v) { o.port = number<std::uint16_t>(v, "--port"); }},
      {"--record", [&](const std::string& v) { o.record_path = v; }},
      {"--robot-type", [&](const std::string& v) { o.robot_type = number<std::int32_t>(v, "--robot-type"); }},
      {"--motors",
       [&](const std::string& v) {
         motors = number<int>(v, "--motors");
         // Accepted counts are 1 to 64.
         if (*motors < 1 || *motors > 64) throw std::invalid_argument("--motors must be from 1 to 64");
       }},
      {"--ppr", [&](const std::string& v) { o.pulse_per_rotation = number<std::uint32_t>(v, "--ppr"); }},
      {"--rate",
       [&](const std::string& v) {
         o.rate_hz = number<double>(v, "--rate");
         // Accepted rates are above 0 and at most 100000.
         if (o.rate_hz <= 0 || o.rate_hz > 100000) throw std::invalid_argument("--rate must be above 0");
       }},
      {"--max-speed",
       [&](const std::string& v) {
         o.max_speed = number<double>(v, "--max-speed");
         // 0 is accepted; then every step in advance() and drive() is clamped to zero and no joint
         // moves.
         if (o.max_speed < 0) throw std::invalid_argument("--max-speed must not be negative");
       }},
      {"--inertia",
       [&](const std::string& v) {
         o.inertia = number<double>(v, "--inertia");
         // drive() divides by the inertia, so it must be positive.
         if (o.inertia <= 0) throw std::invalid_argument("--inertia must be above 0");
       }},
      {"--friction",
       [&](const std::string& v) {
         o.friction = number<double>(v, "--friction");
         // 0 selects the frictionless path in drive().
         if (o.friction < 0) throw std::invalid_argument("--friction must not be negative");
       }},
      {"--joint-range",
       [&](const std::string& v) {
         o.joint_range = number<double>(v, "--joint-range");
         if (o.joint_range <= 0) throw std::invalid_argument("--joint-range must be above 0");
       }},
      {"--start-pose",
       [&](const std::string& v) {
         // Each --start-pose replaces the previous list rather than extending it.
         o.start_pose.clear();
         std::string_view rest = v;
         while (true) {
           auto comma = rest.find(',');
           // An empty field, as in "1,,2" or a trailing comma, throws here.
           o.start_pose.push_back(number<double>(rest.substr(0, comma), "--start-pose"));
           if (comma == std::string_view::npos) break;
           rest = rest.substr(comma + 1);
         }
       }},
      {"--state", [&](const std::string& v) { o.state = number<std::int32_t>(v, "--state"); }},
      {"--init-after",
       [&](const std::string& v) {
         // --init-after, --init-delay, --initialized and --never-init all overwrite o.init, so the
         // last one given wins; the same holds for the calibration options.
         o.init = {FlagPolicy::Mode::After, seconds(v, "--init-after")};
       }},
      {"--init-delay",
       [&](const std::string& v) {
         o.init = {FlagPolicy::Mode::OnRequest, seconds(v, "--init-delay")};
       }},
      {"--calibrate-after",
       [&](const std::string& v) {
         o.calibration = {FlagPolicy::Mode::After, seconds(v, "--calibrate-after")};
       }},
      {"--calibrate-delay",
       [&](const std::string& v) {
         o.calibration = {FlagPolicy::Mode::OnRequest, seconds(v, "--calibrate-delay")};
       }},
      {"--estop", [&](const std::string& v) { o.estop = window(v, "--estop"); }},
      {"--estop-category",
       [&](const std::string& v) { o.estop_category = number<std::int32_t>(v, "--estop-category"); }},
      {"--estop-reason", [&](const std::string& v) { o.estop_reason = v; }},
      {"--estop-clearable",
       [&](const std::string& v) { o.estop_clearable = yes_no(v, "--estop-clearable"); }},
      {"--motor-error",
       [&](const std::string& v) {
         // e.g. "2:1@3+4" gives joint 2, code 1, from 3 s for 4 s.
         auto [arg, when] = with_window(v, "--motor-error");
         auto colon = arg.find(':');
         if (colon == std::string_view::npos) {
           throw std::invalid_argument("--motor-error wants JOINT:CODE[@WINDOW], got '" + v + "'");
         }
         MotorErrorFault f;
         f.joint = number<int>(arg.substr(0, colon), "--motor-error joint");
         // No upper bound is checked; a joint above the reported motor count never matches in
         // status().
         if (f.joint < 1) throw std::invalid_argument("--motor-error joint counts from 1");
         f.code = number<std::int32_t>(arg.substr(colon + 1), "--motor-error code");
         f.when = when;
         o.motor_errors.push_back(f);
       }},
      {"--motor-count",
       [&](const std::string& v) {
         auto [arg, when] = with_window(v, "--motor-count");
         MotorCountFault f;
         f.count = number<int>(arg, "--motor-count");
         // 0 is accepted and gives an empty motor list for that window.
         if (f.count < 0 || f.count > 64) throw std::invalid_argument("--motor-count must be from 0 to 64");
         f.when = when;
         o.motor_counts.push_back(f);
       }},
      {"--hold-joint",
       [&](const std::string& v) {
         auto [arg, when] = with_window(v, "--hold-joint");
         HoldFault f;
         f.joint = number<int>(arg, "--hold-joint joint");
         // No upper bound is checked; a joint number beyond the joints never matches in held().
         if (f.joint < 1) throw std::invalid_argument("--hold-joint joint counts from 1");
         f.when = when;
         o.holds.push_back(f);
       }},
      {"--no-arm-status", [&](const std::string& v) { o.no_arm_status = window(v, "--no-arm-status"); }},
      {"--fault-conn",
       [&](const std::string& v) {
         o.fault_conn = number<int>(v, "--fault-conn");
         // 0 selects every connection.
         if (o.fault_conn < 0) throw std::invalid_argument("--fault-conn must not be negative");
       }},
      {"--stop-status", [&](const std::string& v) { o.stop_status = window(v, "--stop-status"); }},
      {"--silence", [&](const std::string& v) { o.silence = window(v, "--silence"); }},
      {"--stop-reading", [&](const std::string& v) { o.stop_reading = window(v, "--stop-reading"); }},
      {"--flood", [&](const std::string& v) { o.flood = window(v, "--flood"); }},
      {"--close", [&](const std::string& v) { o.close_at = seconds(v, "--close"); }},
      {"--drop", [&](const std::string& v) { o.drop_at = seconds(v, "--drop"); }},
      {"--garbage", [&](const std::string& v) { o.garbage_at.push_back(seconds(v, "--garbage")); }},
      {"--truncated", [&](const std::string& v) { o.truncated_at.push_back(seconds(v, "--truncated")); }},
      {"--text", [&](const std::string& v) { o.text_at.push_back(seconds(v, "--text")); }},
      {"--oversized",
       [&](const std::string& v) {
         // Splits at the first '@'; T here is a single time, so a "+D" part fails in seconds().
         auto at = v.find('@');
         if (at == std::string::npos)
           throw std::invalid_argument("--oversized wants BYTES@T, got '" + v + "'");
         OversizedFault f;
         f.bytes = number<std::size_t>(std::string_view(v).substr(0, at), "--oversized bytes");
         // Capped at 2^30 bytes.
         if (f.bytes > (std::size_t{1} << 30)) throw std::invalid_argument("--oversized: at most 1 GiB");
         f.at = seconds(std::string_view(v).substr(at + 1), "--oversized time");
         o.oversized.push_back(f);
       }},
      {"--time-base",
       [&](const std::string& v) {
         // Only these two exact words are accepted.
         if (v == "connection") {
           o.time_base = TimeBase::Connection;
         } else if (v == "start") {
           o.time_base = TimeBase::Start;
         } else {
           throw std::invalid_argument("--time-base is connection or start, got '" + v + "'");
         }
       }},
  };
  // Options without a value; given one, as in "--quiet=1", they throw.
  std::map<std::string, Flag> flags = {
      {"--quiet", [&] { o.quiet = true; }},
      {"--initialized",
       [&] {
         // The delay is not used by FromStart or Never.
         o.init = {FlagPolicy::Mode::FromStart, 0};
       }},
      {"--never-init",
       [&] {
         o.init = {FlagPolicy::Mode::Never, 0};
       }},
      {"--calibrated",
       [&] {
         o.calibration = {FlagPolicy::Mode::FromStart, 0};
       }},
      {"--never-calibrate",
       [&] {
         o.calibration = {FlagPolicy::Mode::Never, 0};
       }},
  };

  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Help wins over later arguments, which are not checked; an error in an earlier argument has
      // already thrown.
      if (a == "-h" || a == "--help") return ParseExit{0, kHelp};
      // roslaunch appends __name:=... and __log:=...; they are not ours.
      if (a.rfind("__", 0) == 0 && a.find(":=") != std::string::npos) continue;
      std::string name = a;
      std::optional<std::string> value;
      // Only arguments starting with "--" split at '=', and only at the first one, so
      // "--estop-reason=a=b" gives "a=b"; "-h=1" stays whole and is unknown.
      if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
      }
      if (auto f = flags.find(name); f != flags.end()) {
        // An empty value still counts, so "--quiet=" throws too.
        if (value) throw std::invalid_argument(name + " takes no value");
        f->second();
      } else if (auto h = with_value.find(name); h != with_value.end()) {
        if (!value) {
          if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
          // The next argument is taken even if it starts with "--"; e.g. "--host --quiet" sets
          // host to "--quiet".
          value = args[++i];
        }
        h->second(*value);
      } else {
        throw std::invalid_argument("unknown argument '" + a + "'");
      }
    }
    if (motors) {
      o.motors = *motors;
    } else {
      // e.g. --robot-type 10 without --motors gives 7 motors, an unknown code 6.
      o.motors = series_motor_count(o.robot_type).value_or(6);
    }
    // Checked after the count is settled, so a --motors given after --start-pose is still
    // compared.
    if (!o.start_pose.empty() && static_cast<int>(o.start_pose.size()) != o.motors) {
      throw std::invalid_argument("--start-pose has " + std::to_string(o.start_pose.size()) + " angles for " +
                                  std::to_string(o.motors) + " motors");
    }
  } catch (const std::invalid_argument& e) {
    // Every std::invalid_argument from the helpers and lambdas ends here with status 2; other
    // exceptions propagate.
    return ParseExit{2, std::string("qorsim_arm: ") + e.what() + "\nTry 'qorsim_arm --help'.\n"};
  }
  return o;
}

}  // namespace sim
