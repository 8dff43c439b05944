/*
 * Exercises the command side of the arm interface, from text to motor targets. Mode names go in
 * through arm::parse_mode and come out through arm::to_json_text. The optional joint_params text
 * goes through arm::parse_extra_params, and both feed JointCommandSet::apply, which stores one
 * command per joint. arm::to_motor_target and arm::to_motor_targets turn the stored command, the
 * feedback angles and the pulses per rotation into proto::SingleMotorTarget values.
 * arm::to_brake_targets turns the brake flags into brake targets. Each check on logging reads a
 * LogSink created before the call it inspects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/unit/log_sink.hpp"
#include "src/interface/arm/control_mode.hpp"
#include "src/interface/arm/joint_command_set.hpp"

using arm::ControlMode;
using arm::JointCtlExtraParams;
using proto::SingleMotorTarget;

namespace {
// Shared limits for the position and truncation cases: kInf and kNaN drive the saturation paths,
// and kMax and kMin are the values the saturating int64 conversion clamps to.
constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

// ---------------------------------------------------------------- modes

TEST(ControlMode, ParsesExactlyTheFiveCommandModes) {
  // Each case pairs an input text with the mode arm::parse_mode must return, or std::nullopt where
  // the text must be refused.
  struct Case {
    const char* text;
    std::optional<ControlMode> mode;
  };
  const Case cases[] = {
      {"position_mode", ControlMode::position()},
      {"speed_mode", ControlMode::speed()},
      {"mit_mode", ControlMode::mit(0.0, 0.0)},
      {"torque_mode", ControlMode::torque()},
      {"timeout", ControlMode::timeout()},
      {"Position_mode", std::nullopt},
      {"POSITION_MODE", std::nullopt},
      {"lock_mode", std::nullopt},
      {"un_lock_mode", std::nullopt},
      {"", std::nullopt},
      {" position_mode", std::nullopt},
      {"position_mode ", std::nullopt},
      {"mit", std::nullopt},
  };
  // Matching is exact: a change of case, surrounding spaces, the empty text and a bare "mit" are
  // all refused. lock_mode and un_lock_mode have JSON forms below but are not accepted as
  // commands. "mit_mode" yields mit(0.0, 0.0); the gains arrive separately through the extra
  // parameters.
  for (const auto& c : cases) EXPECT_EQ(arm::parse_mode(c.text), c.mode) << '"' << c.text << '"';
}

TEST(ControlMode, JsonForms) {
  struct Case {
    ControlMode mode;
    const char* json;
  };
  // Plain modes serialize as a bare JSON string, and MIT as a nested object carrying its two
  // gains. The 0.1f case shows that a gain widened from a 32-bit float keeps its float error in
  // the text. NaN or infinite gains come out as null rather than as invalid JSON numbers.
  const Case cases[] = {
      {ControlMode::position(), R"("position_mode")"},
      {ControlMode::speed(), R"("speed_mode")"},
      {ControlMode::torque(), R"("torque_mode")"},
      {ControlMode::timeout(), R"("timeout")"},
      {ControlMode::unlock(), R"("un_lock_mode")"},
      {ControlMode::lock(), R"("lock_mode")"},
      {ControlMode::mit(20.0, 0.5), R"({"mit_mode":{"mit_param":[20.0,0.5]}})"},
      {ControlMode::mit(0.0, 0.0), R"({"mit_mode":{"mit_param":[0.0,0.0]}})"},
      {ControlMode::mit(static_cast<double>(0.1f), -3.0),
       R"({"mit_mode":{"mit_param":[0.10000000149011612,-3.0]}})"},
      {ControlMode::mit(kNaN, kInf), R"({"mit_mode":{"mit_param":[null,null]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(arm::to_json_text(c.mode), c.json);
  // A default-constructed ControlMode is lock_mode, the same mode init_joints gives every joint.
  EXPECT_EQ(ControlMode{}, ControlMode::lock());
}

// ---------------------------------------------------------------- extra_param

TEST(ExtraParams, AcceptedTexts) {
  struct Case {
    const char* text;
    JointCtlExtraParams expected;
    // Set where exactly one MIT gain is present: the parse still succeeds, but both gains are
    // dropped and a single "mit-params-not-match" error is logged.
    bool mismatch_logged;
  };
  // Two shapes are accepted: an object with any of braking_state, mit_kp and mit_kd, or an array
  // of exactly three values in that order, with null meaning absent in either shape. Integers,
  // exponents and values outside the int64 range are all read as doubles, so 1e1 becomes a kd of
  // 10.0 and 18446744073709551615 becomes the nearest double. Unknown keys may repeat, unlike the
  // known ones, which are refused in the next test.
  const Case cases[] = {
      {"{}", {}, false},
      {"[null, null, null]", {}, false},
      {R"({"braking_state": true})", {true, std::nullopt, std::nullopt}, false},
      {R"({"braking_state": false, "mit_kp": 20, "mit_kd": 0.5})", {false, 20.0, 0.5}, false},
      {R"( { "mit_kd" : 1e1 , "mit_kp" : -2 } )", {std::nullopt, -2.0, 10.0}, false},
      {R"({"braking_state": null, "mit_kp": null, "mit_kd": null})", {}, false},
      {"[true, 20, 0.5]", {true, 20.0, 0.5}, false},
      {"[false,null,null]", {false, std::nullopt, std::nullopt}, false},
      {" [ null , 1 , 2 ] \n\t", {std::nullopt, 1.0, 2.0}, false},
      // Unknown keys are skipped, whatever their value.
      {R"({"other": {"a": [1, {"b": null}], "mit_kp": "x"}, "braking_state": true, "x": [1,2,3,4]})",
       {true, std::nullopt, std::nullopt},
       false},
      {R"({"other": 1, "other": 2})", {}, false},
      {R"({"mit_kp": 18446744073709551615, "mit_kd": -9223372036854775808})",
       {std::nullopt, 18446744073709551615.0, -9223372036854775808.0},
       false},
      // The largest 32-bit floats are gains like any other.
      {R"({"mit_kp": 3.4028234663852886e38, "mit_kd": -3.4028234663852886e38})",
       {std::nullopt, 3.4028234663852886e38, -3.4028234663852886e38},
       false},
      // A single gain: both dropped, the brake flag kept.
      {R"({"mit_kp": 10})", {}, true},
      {R"({"braking_state": true, "mit_kp": 10})", {true, std::nullopt, std::nullopt}, true},
      {R"({"mit_kd": 10, "mit_kp": null})", {}, true},
      {"[true, null, 0.5]", {true, std::nullopt, std::nullopt}, true},
  };
  // A fresh LogSink per case, so the log checks below see only what this one parse reported.
  for (const auto& c : cases) {
    LogSink log;
    auto got = arm::parse_extra_params(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
    if (c.mismatch_logged) {
      EXPECT_EQ(log.error_texts(), std::vector<std::string>{"mit-params-not-match"}) << c.text;
      ASSERT_EQ(log.entries.size(), 1u);
      // The mismatch error is attributed to the arm module.
      EXPECT_EQ(log.entries[0].module, "arm");
    } else {
      EXPECT_TRUE(log.entries.empty()) << c.text;
    }
  }
}

TEST(ExtraParams, RejectedTextsLogTheReadersDescription) {
  struct Case {
    const char* text;
    const char* description_part;  // part of the description after the fixed prefix
  };
  // Each refused text makes parse_extra_params return std::nullopt and log exactly one error. The
  // cases cover wrong shapes and array lengths, a duplicated known key, the wrong value type for
  // each field, trailing input after a complete value, non-JSON syntax such as single quotes or
  // NaN, and a number too large for a double even under an ignored key.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"[true, 20]", "invalid length 2, expected an array of three elements"},
      {"[]", "invalid length 0"},
      {"[true, 20, 0.5, 1]", "trailing element"},
      {R"({"mit_kp": 1, "mit_kp": 2, "mit_kd": 3})", "duplicate field `mit_kp`"},
      {R"({"braking_state": true, "braking_state": true})", "duplicate field `braking_state`"},
      {R"({"braking_state": 1})",
       "invalid type: integer `1`, expected a boolean or null for `braking_state`"},
      {R"({"braking_state": "true"})", "invalid type: string \"true\""},
      {R"({"mit_kp": "10", "mit_kd": 1})",
       "invalid type: string \"10\", expected a number or null for `mit_kp`"},
      {R"({"mit_kd": true})", "expected a number or null for `mit_kd`"},
      {R"({"mit_kd": [1]})", "invalid type: array"},
      {"[1, 2, 3]", "expected a boolean or null for `braking_state`"},
      {"[true, {}, 3]", "invalid type: object, expected a number or null for `mit_kp`"},
      {"null", "invalid type: null, expected an object or an array of three elements"},
      {"true", "invalid type: boolean `true`"},
      {"5", "invalid type: integer `5`"},
      {R"("{}")", "invalid type: string"},
      {"{} x", "expected end of input"},
      {"{}{}", "expected end of input"},
      {"[null,null,null]]", "expected end of input"},
      {R"({"braking_state": true)", "unexpected end of input"},
      {R"({'braking_state': true})", "syntax error"},
      // A number too large for a double in a skipped value (a gain's is refused alone,
      // see below).
      {R"({"other": 1e999, "braking_state": true})", "number overflow"},
      {"{\"mit_kp\": NaN}", "syntax error"},
  };
  for (const auto& c : cases) {
    LogSink log;
    EXPECT_EQ(arm::parse_extra_params(c.text), std::nullopt) << c.text;
    auto errors = log.error_texts();
    ASSERT_EQ(errors.size(), 1u) << c.text;
    const std::string prefix = "Failed to parse joint_params: ";
    // rfind starting at position 0 returns 0 only when the message begins with the prefix.
    EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.description_part), std::string::npos) << c.text << " -> " << errors[0];
    // The message carries the reader's own description but must not contain a "[json.exception"
    // tag.
    EXPECT_EQ(errors[0].find("[json.exception"), std::string::npos) << errors[0];
  }
}

TEST(ExtraParams, GainBeyondTheFloatRangeCostsTheGainsOnly) {
  // Gains are stored as 32-bit floats: one beyond their range (or beyond a double's) is
  // refused, not made infinite, and takes the other gain with it; the brake flag stays.
  const std::string kp = "expected a gain within the 32-bit float range for `mit_kp`";
  const std::string kd = "expected a gain within the 32-bit float range for `mit_kd`";
  struct Case {
    std::string text;
    std::optional<bool> brake;
    std::string refusal;  // the logged description after "MIT gains ignored: "
    bool mismatch_logged = false;
  };
  // Each case gives the brake value expected to survive and the exact refusal text. When both
  // gains are out of range, as in [true, 1e999, 4e38], only mit_kp's refusal is reported. The
  // integer literal just above 3.4028234663852886e38, the largest float accepted in the previous
  // test, shows that the range check is not limited to exponent forms.
  const Case cases[] = {
      {R"({"mit_kp": 1e39, "mit_kd": 1})", std::nullopt, "invalid value: floating point `1e39`, " + kp},
      {R"({"braking_state": true, "mit_kp": 1e39, "mit_kd": 1})", true,
       "invalid value: floating point `1e39`, " + kp},
      {"[false, 1, -4e38]", false, "invalid value: floating point `-4e38`, " + kd},
      {R"({"mit_kp": 340282356779733661637539395458142568448, "mit_kd": 0.5, "braking_state": false})", false,
       "invalid value: floating point `340282356779733661637539395458142568448`, " + kp},
      // Too large for a double: the JSON reader itself gives up on such a number.
      {R"({"braking_state": false, "mit_kp": 1e999, "mit_kd": 1})", false,
       "invalid value: floating point `1e999`, " + kp},
      {R"({"mit_kd": -1e999, "braking_state": true, "mit_kp": 2})", true,
       "invalid value: floating point `-1e999`, " + kd},
      {"[true, 1e999, 1e999]", true, "invalid value: floating point `1e999`, " + kp},
      {"[true, 1e999, 4e38]", true, "invalid value: floating point `1e999`, " + kp},
      {"[true, 4e38, 1e999]", true, "invalid value: floating point `4e38`, " + kp},
      // A single gain, refused as well: both reported.
      {R"({"braking_state": true, "mit_kp": 1e39})", true, "invalid value: floating point `1e39`, " + kp,
       true},
      {R"({"mit_kd": 1e400})", std::nullopt, "invalid value: floating point `1e400`, " + kd, true},
  };
  for (const auto& c : cases) {
    LogSink log;
    auto got = arm::parse_extra_params(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    // Whatever the refusal, the result keeps only the brake flag from the text.
    EXPECT_EQ(*got, (JointCtlExtraParams{c.brake, std::nullopt, std::nullopt})) << c.text;
    std::vector<std::string> errors{"MIT gains ignored: " + c.refusal};
    // A lone gain logs two errors in this order: the refusal first, then the mismatch.
    if (c.mismatch_logged) errors.push_back("mit-params-not-match");
    EXPECT_EQ(log.error_texts(), errors) << c.text;
    for (const auto& e : log.entries) EXPECT_EQ(e.module, "arm");
  }

  // A gain of a megabyte of digits: refused, and the description does not repeat it.
  LogSink log;
  // A 1 followed by 2^20 zeros: far beyond a double's range, and over a megabyte of text.
  const auto got = arm::parse_extra_params("[true, 1" + std::string(1 << 20, '0') + ", 1]");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (JointCtlExtraParams{true, std::nullopt, std::nullopt}));
  const auto errors = log.error_texts();
  ASSERT_EQ(errors.size(), 1u);
  // The refusal quotes only the start of the number plus a byte count, which keeps the message
  // under 400 characters.
  EXPECT_LT(errors[0].size(), 400u);
  EXPECT_TRUE(errors[0].starts_with("MIT gains ignored: invalid value: floating point `1000")) << errors[0];
  EXPECT_NE(errors[0].find(" bytes in all)`, " + kp), std::string::npos) << errors[0];
}

TEST(ExtraParams, DescriptionOfAHugeTextIsShortened) {
  // The reader quotes the token it stopped in: for an unterminated string of a megabyte,
  // or a huge value of the wrong type, that is the whole text.
  const std::string big(1 << 20, 'y');
  // Three ways to produce a huge quoted token: an unterminated string, a megabyte string where a
  // boolean is expected, and an overflowing number under an ignored key. Each description is cut
  // to under 400 characters and states the token's full size with " bytes in all)".
  const std::pair<std::string, std::string> cases[] = {
      {"\"" + big, "missing closing quote"},
      {"{\"braking_state\": \"" + big + "\"}",
       "bytes in all)\", expected a boolean or null for `braking_state`"},
      {"{\"other\": 1" + std::string(1 << 20, '0') + "}", "number overflow"},
  };
  for (const auto& [text, part] : cases) {
    LogSink log;
    EXPECT_EQ(arm::parse_extra_params(text), std::nullopt);
    auto errors = log.error_texts();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_LT(errors[0].size(), 400u);
    EXPECT_NE(errors[0].find(" bytes in all)"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(part), std::string::npos) << errors[0];
  }
}

// ---------------------------------------------------------------- JointCommandSet

TEST(JointCommandSet, InitJointsGivesTheInitialEntries) {
  arm::JointCommandSet set;
  // init_joints resizes every per-joint list to the given count and resets it to lock_mode, zero
  // targets, zero gains and brake off. last_command is set beforehand to show that init_joints
  // leaves it as it was.
  set.last_command = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
  set.init_joints(3);
  EXPECT_EQ(set.mode, std::vector<ControlMode>(3, ControlMode::lock()));
  EXPECT_EQ(set.position, std::vector<double>(3, 0.0));
  EXPECT_EQ(set.velocity, std::vector<double>(3, 0.0));
  EXPECT_EQ(set.effort, std::vector<double>(3, 0.0));
  EXPECT_EQ(set.mit_kp, std::vector<float>(3, 0.0f));
  EXPECT_EQ(set.mit_kd, std::vector<float>(3, 0.0f));
  EXPECT_EQ(set.braking_state, std::vector<bool>(3, false));
  EXPECT_TRUE(set.last_command.has_value());  // not touched
}

TEST(JointCommandSet, ApplyWritesGainsOnlyForMitWithBothAndTheBrakeWhenGiven) {
  struct Case {
    ControlMode mode;
    std::optional<JointCtlExtraParams> extra;
    float kp, kd;  // expected gains after the command (were 1.5 / 2.5)
    bool brake;    // expected brake flag (was true)
  };
  // Joint 1 starts with gains 1.5 and 2.5 and the brake on. The gains change only for an MIT
  // command that carries both kp and kd. A given braking_state is stored for any mode, so a
  // position command with false clears the brake but keeps the gains.
  const Case cases[] = {
      {ControlMode::mit(), JointCtlExtraParams{std::nullopt, 20.0, 0.5}, 20.0f, 0.5f, true},
      {ControlMode::mit(), JointCtlExtraParams{false, 0.1, 0.2}, 0.1f, 0.2f, false},
      {ControlMode::mit(), JointCtlExtraParams{}, 1.5f, 2.5f, true},
      {ControlMode::mit(), std::nullopt, 1.5f, 2.5f, true},
      {ControlMode::position(), JointCtlExtraParams{false, 20.0, 0.5}, 1.5f, 2.5f, false},
      {ControlMode::torque(), JointCtlExtraParams{true, 20.0, 0.5}, 1.5f, 2.5f, true},
  };
  for (const auto& c : cases) {
    arm::JointCommandSet set;
    set.init_joints(2);
    set.mit_kp[1] = 1.5f;
    set.mit_kd[1] = 2.5f;
    set.braking_state[1] = true;
    // Taken before apply, so the stored last_command can be checked as no older than the call.
    const auto before = std::chrono::steady_clock::now();
    set.apply(1, c.mode, 0.25, -0.5, 3.0, c.extra);
    ASSERT_TRUE(set.last_command.has_value());
    EXPECT_GE(*set.last_command, before);
    EXPECT_EQ(set.mode[1], c.mode);
    EXPECT_EQ(set.position[1], 0.25);
    EXPECT_EQ(set.velocity[1], -0.5);
    EXPECT_EQ(set.effort[1], 3.0);
    EXPECT_EQ(set.mit_kp[1], c.kp);
    EXPECT_EQ(set.mit_kd[1], c.kd);
    EXPECT_EQ(set.braking_state[1], c.brake);
    // Joint 1 untouched.
    EXPECT_EQ(set.mode[0], ControlMode::lock());
    EXPECT_FALSE(set.braking_state[0]);
  }
  arm::JointCommandSet set;
  set.init_joints(2);
  // Index 2 is past the two joints: apply ignores it instead of resizing, and last_command stays
  // empty.
  set.apply(2, ControlMode::position(), 1, 1, 1, std::nullopt);  // outside: no change
  EXPECT_FALSE(set.last_command.has_value());
}

TEST(MotorTarget, PositionPulses) {
  struct Case {
    double pos;
    std::uint32_t ppr;
    std::int64_t pulses;
  };
  // The cases follow pulses = ppr * (0.5 + pos / 2pi), truncated toward zero and saturated to
  // int64, so 0 rad is half a turn. For 1.0 rad at ppr 10000: 1/2pi is about 0.159155, plus 0.5
  // and times 10000 gives 6591.55, hence 6591. -1.0 rad gives 3408.45, hence 3408, and -1e-9 at
  // ppr 4096 gives 2047.99…, hence 2047. With ppr 0 every angle gives 0, a NaN product gives 0,
  // and infinities saturate.
  const Case cases[] = {
      {0.0, 4096, 2048},
      {-0.0, 4096, 2048},
      {kPi / 2, 4096, 3072},
      {-kPi, 4096, 0},
      {kPi, 4096, 4096},
      {1.0, 10000, 6591},
      {-1.0, 10000, 3408},
      {0.0, 4095, 2047},  // ppr * 0.5 truncated
      {0.0, 4294967295u, 2147483647},
      {1.0, 0, 0},
      {-1e300, 0, 0},
      {kInf, 0, 0},  // inf * 0 is NaN -> 0
      {kNaN, 4096, 0},
      {kInf, 4096, kMax},
      {-kInf, 4096, kMin},
      {1e300, 4096, kMax},
      {-1e300, 4096, kMin},
      {-20.0 * kPi, 4096, -38912},  // ten turns below the zero angle
      {-1e-9, 4096, 2047},
  };
  // Each case builds a one-joint set holding a position command, so only the pulse conversion
  // varies.
  for (const auto& c : cases) {
    arm::JointCommandSet set;
    set.init_joints(1);
    set.apply(0, ControlMode::position(), c.pos, 0, 0, std::nullopt);
    EXPECT_EQ(arm::to_motor_target(set, 0, 0.0, c.ppr), SingleMotorTarget::make_position(c.pulses))
        << c.pos << " rad, ppr " << c.ppr;
  }
}

TEST(MotorTarget, SaturatingTruncation) {
  struct Case {
    double v;
    std::int64_t expected;
  };
  // Truncation is toward zero. 2^63 is the first double above int64 max and saturates, while
  // 9223372036854774784.0 (2^63 - 1024), the largest double below it, converts exactly. -2^63 is
  // exactly kMin and anything lower clamps to it. NaN of either sign gives 0.
  const Case cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {9223372036854775808.0, kMax},
      {9223372036854774784.0, 9223372036854774784},
      {-9223372036854775808.0, kMin},
      {-9223372036854777856.0, kMin},
      {kNaN, 0},
      {-kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(arm::saturating_to_i64(c.v), c.expected) << c.v;
}

TEST(MotorTarget, ByMode) {
  arm::JointCommandSet set;
  set.init_joints(6);
  set.apply(0, ControlMode::speed(), 1.0, 0.75, 9.0, std::nullopt);
  set.apply(1, ControlMode::mit(), 0.5, 0.2, 1.0, JointCtlExtraParams{std::nullopt, 10.0, 2.0});
  set.apply(2, ControlMode::torque(), 1.0, 2.0, -1.25, std::nullopt);
  set.apply(3, ControlMode::timeout(), 1.0, 2.0, 3.0, std::nullopt);
  set.apply(4, ControlMode::position(), 0.0, 2.0, 3.0, JointCtlExtraParams{true, 1.0, 1.0});
  // joint 6 stays in lock_mode
  set.mode[5] = ControlMode::lock();
  // Only joint 1 has a non-zero feedback angle, 0.4 rad, which its MIT torque uses.
  const std::vector<double> current{0, 0.4, 0, 0, 0, 0};
  const std::vector<std::uint32_t> ppr{4096, 4096, 4096, 4096, 4096, 4096};
  const auto targets = arm::to_motor_targets(set, current, ppr);
  ASSERT_EQ(targets.size(), 6u);
  // Speed mode sends only the commanded velocity; the position 1.0 and effort 9.0 are dropped.
  EXPECT_EQ(targets[0], SingleMotorTarget::make_speed(0.75));
  // effort 1.0 + (0.5 - 0.4) * kp 10 + 0.2 * kd 2 = 2.4 by hand; in doubles 0.5 - 0.4 is
  // 0.09999999999999998 and the sum still rounds to the double nearest 2.4.
  EXPECT_EQ(targets[1], SingleMotorTarget::make_torque(2.4));
  EXPECT_EQ(targets[2], SingleMotorTarget::make_torque(-1.25));
  // timeout, lock and unlock all produce the default-constructed target.
  EXPECT_EQ(targets[3], SingleMotorTarget{});
  // Position 0.0 rad at 4096 pulses per rotation is half a turn, 2048. The extra params on joint 4
  // set its brake but not its gains, because the mode is not MIT.
  EXPECT_EQ(targets[4], SingleMotorTarget::make_position(2048));
  EXPECT_EQ(targets[5], SingleMotorTarget{});
  set.mode[5] = ControlMode::unlock();
  EXPECT_EQ(arm::to_motor_target(set, 5, 0, 4096), SingleMotorTarget{});
  // Missing feedback entries count as 0: a position target of 0 pulses.
  EXPECT_EQ(arm::to_motor_targets(set, {}, {})[4], SingleMotorTarget::make_position(0));

  // Brake targets come only from braking_state, so joint 4, braked through its extra params, is
  // the only true one.
  const auto brakes = arm::to_brake_targets(set);
  ASSERT_EQ(brakes.size(), 6u);
  for (std::size_t i = 0; i < brakes.size(); ++i) {
    EXPECT_EQ(brakes[i], SingleMotorTarget::make_brake(i == 4)) << i;
  }
}

TEST(MotorTarget, MitGainsAre32BitFloats) {
  arm::JointCommandSet set;
  set.init_joints(1);
  // The gains pass through float storage, so a requested kp of 0.1 becomes the float nearest 0.1,
  // and the torque (pos - current) * kp carries that rounding.
  set.apply(0, ControlMode::mit(), 1.0, 0.0, 0.0, JointCtlExtraParams{std::nullopt, 0.1, 0.0});
  // (1.0 - 0.0) * kp, kp being 0.1 as a 32-bit float: 13421773 / 2^27 exactly.
  EXPECT_EQ(arm::to_motor_target(set, 0, 0.0, 0).torque, 0.100000001490116119384765625);
  EXPECT_NE(arm::to_motor_target(set, 0, 0.0, 0).torque, 0.1);
}
