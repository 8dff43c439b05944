/*
 * Unit tests of the arm_params interface: the built-in table of six arm series, the compact JSON
 * and multi-line dump texts, the limit checker, and the coroutine load that picks either a
 * built-in or a file-given joint set. run_load drives load to completion on a private io_context.
 * A LogSink installed before the call collects the log output of load. The custom-file case writes
 * a temporary JSON file and removes it after load. It then checks that load waited through both
 * pauses before accepting the file.
 */
#include <chrono>
#include <cmath>
#include <utility>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "console/console.hpp"
#include "src/interface/arm_params/arm_params.hpp"
#include "tests/unit/log_sink.hpp"

namespace arm_params {
namespace {

ArmConfig run_load(const Params& p) {
  boost::asio::io_context io;
  std::optional<ArmConfig> result;
  boost::asio::co_spawn(io, load(p), [&](std::exception_ptr e, ArmConfig c) {
    if (e) std::rethrow_exception(e);
    result = std::move(c);
  });
  io.run();
  return *result;
}

TEST(ArmConfigs, TableHasTheSixSeriesWithTheirJoints) {
  // One expected series: its code, name, kind and the position range of each joint. The number of
  // ranges is also the expected motor count.
  struct Row {
    std::int64_t code;
    const char* name;
    std::uint8_t kind;
    std::vector<std::array<double, 2>> ranges;
  };
  // Position ranges shared by several rows. The upper bound of pi is written with eleven decimals,
  // the same text the compact JSON test expects.
  const std::array<double, 2> a{-2.967, 2.967}, b{-1.57, 1.57}, c{-2.792526, 2.792526},
      pi{-1.047, 3.14159265359};
  const std::vector<Row> rows = {
      {0, "vela310a_6dof", 0, {{-3.15, 3.15}}},
      {9, "vela310a_6dof", 0, {a, b, pi, c, b, a}},
      {10, "vela310a_7dof", 2, {a, b, c, pi, c, b, a}},
      {11, "vela310b_6dof", 0, {a, b, b, c, b, a}},
      {12, "vela310b_7dof", 2, {a, b, c, b, c, b, a}},
      {14, "vela_k6z", 0, {a, {-1.57, 2.094}, {-0.393, 3.14159265359}, a, {-1.6, 1.6}, b}},
  };
  const auto table = arm_configs();
  // Equal sizes plus a successful lookup of every row mean the table holds these six codes and no
  // others.
  ASSERT_EQ(table.size(), rows.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    ASSERT_TRUE(table.contains(row.code));
    const ArmConfig& cfg = table.at(row.code);
    EXPECT_EQ(cfg.name, row.name);
    EXPECT_EQ(cfg.series_code, row.code);
    EXPECT_EQ(cfg.kind, row.kind);
    EXPECT_EQ(cfg.motor_cnt, row.ranges.size());
    // Every motor byte is 128, with one byte per joint.
    EXPECT_EQ(cfg.motor_bytes, std::vector<std::uint8_t>(row.ranges.size(), 128));
    ASSERT_EQ(cfg.joints.size(), row.ranges.size());
    for (std::size_t i = 0; i < row.ranges.size(); ++i) {
      const auto& j = cfg.joints[i];
      EXPECT_EQ(j.joint_name, "joint_" + std::to_string(i + 1));
      EXPECT_EQ(j.joint_limit[0], row.ranges[i][0]);
      EXPECT_EQ(j.joint_limit[1], row.ranges[i][1]);
      // Entries 2 and 3 are the velocity bounds, and they are the same -4.5 and 4.5 in every
      // series.
      EXPECT_EQ(j.joint_limit[2], -4.5);
      EXPECT_EQ(j.joint_limit[3], 4.5);
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so signbit tells them apart: entry 4 must be
      // negative zero and entry 5 positive zero.
      EXPECT_EQ(j.joint_limit[4], 0.0);
      EXPECT_TRUE(std::signbit(j.joint_limit[4]));
      EXPECT_FALSE(std::signbit(j.joint_limit[5]));
    }
  }
  // Codes in the gaps of the table, and a negative code, are absent.
  for (std::int64_t missing : {1, 8, 13, 15, -1}) EXPECT_FALSE(table.contains(missing)) << missing;
}

// Doubles are written in a round-trip form, so 3.14159265359 keeps all its digits. Negative zero
// keeps its sign as -0.0, while positive zero is written 0.0.
TEST(ArmConfigs, CompactJsonOfSeries9IsTheReferenceText) {
  EXPECT_EQ(to_compact_json(JointParams{arm_configs().at(9).joints}),
            R"({"joints":[{"joint_name":"joint_1","joint_limit":[-2.967,2.967,-4.5,4.5,-0.0,0.0]},)"
            R"({"joint_name":"joint_2","joint_limit":[-1.57,1.57,-4.5,4.5,-0.0,0.0]},)"
            R"({"joint_name":"joint_3","joint_limit":[-1.047,3.14159265359,-4.5,4.5,-0.0,0.0]},)"
            R"({"joint_name":"joint_4","joint_limit":[-2.792526,2.792526,-4.5,4.5,-0.0,0.0]},)"
            R"({"joint_name":"joint_5","joint_limit":[-1.57,1.57,-4.5,4.5,-0.0,0.0]},)"
            R"({"joint_name":"joint_6","joint_limit":[-2.967,2.967,-4.5,4.5,-0.0,0.0]}]})");
}

// An unset optional field prints as None. A set one prints as Some( with the value on its own
// line, indented four more spaces. The fields always appear in this fixed order.
TEST(ParamsDump, MatchesTheMultiLineForm) {
  Params p;
  p.ws_url = "192.168.1.10:8080";
  p.arm_series = 9;
  p.simulate_mode = false;
  EXPECT_EQ(dump(p),
            "Params {\n"
            "    ws_url: Some(\n"
            "        \"192.168.1.10:8080\",\n"
            "    ),\n"
            "    arm_series: 9,\n"
            "    ros_rate: None,\n"
            "    auto_celebrate: None,\n"
            "    init_pose_path: None,\n"
            "    param_overwrite: None,\n"
            "    simulate_mode: Some(\n"
            "        false,\n"
            "    ),\n"
            "}");
}

TEST(ParamsDump, WritesNegativeIntegersAndEscapesStrings) {
  Params p;
  p.arm_series = -3;
  p.ros_rate = -50;
  p.auto_celebrate = true;
  p.init_pose_path = std::string("a\\b\"c\td\re\nf") + std::string(1, '\0') + "g\x01h\x7f" + "\xc3\xa9";
  const std::string text = dump(p);
  EXPECT_NE(text.find("    arm_series: -3,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    ros_rate: Some(\n        -50,\n    ),\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    auto_celebrate: Some(\n        true,\n    ),\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("a\\b\"c\td\re\nf\0g\u{1}h\u{7f}é")"), std::string::npos) << text;
}

// Whole numbers keep a .0, 1e-5 and 1.5e16 are written in exponent form, and 0.1 is not. An empty
// list prints as [] on the same line as its field.
TEST(JointParamsDump, NestsRecordsAndLists) {
  JointParams jp{{JointParam{"j1", {1.0, -0.0, 4.5, 1e-5, 1.5e16, 0.1}}}};
  EXPECT_EQ(dump(jp),
            "JointParams {\n"
            "    joints: [\n"
            "        JointParam {\n"
            "            joint_name: \"j1\",\n"
            "            joint_limit: [\n"
            "                1.0,\n"
            "                -0.0,\n"
            "                4.5,\n"
            "                1e-5,\n"
            "                1.5e16,\n"
            "                0.1,\n"
            "            ],\n"
            "        },\n"
            "    ],\n"
            "}");
  EXPECT_EQ(dump(JointParams{}), "JointParams {\n    joints: [],\n}");
}

TEST(CheckLimits, FirstViolationAmongTheCountedJoints) {
  auto joint = [](std::array<double, 6> l) { return JointParam{"j", l}; };
  // Each case gives the joints, how many of them limits_error looks at, and the key it must
  // return, or nullopt when all counted joints pass.
  struct Case {
    std::vector<JointParam> joints;
    std::size_t count;
    std::optional<std::string> expected;
  };
  // The cases trace the rules. A lower position above the upper gives limits-order-error, and
  // either velocity bound below zero gives limits-vel-negative. Joints past count are ignored, the
  // first failing joint is the one reported, and within one joint the order check comes first.
  const std::vector<Case> cases = {
      {{joint({-1, 1, 0, 4.5, -0.0, 0})}, 1, std::nullopt},
      {{joint({1.0, -1.0, 0.0, 2.0, 0.0, 0.0})}, 1, "limits-order-error"},
      {{joint({-1.0, 1.0, -4.5, 4.5, -0.0, 0.0})}, 1, "limits-vel-negative"},
      {{joint({-1.0, 1.0, 0.0, -0.1, 0.0, 0.0})}, 1, "limits-vel-negative"},
      {{joint({-1.0, 1.0, -0.0, -0.0, 0.0, 0.0})}, 1, std::nullopt},  // negative zero is not below 0
      {{joint({1, 1, 0, 0, 0, 0})}, 1, std::nullopt},                 // equal bounds are fine
      {{joint({-1, 1, 0, 1, 0, 0}), joint({2, 1, -1, 1, 0, 0})}, 1, std::nullopt},           // beyond count
      {{joint({-1, 1, -1, 1, 0, 0}), joint({2, 1, 0, 1, 0, 0})}, 2, "limits-vel-negative"},  // first wins
      {{joint({2, 1, -1, 1, 0, 0})}, 1, "limits-order-error"},  // order checked before velocity
      {{}, 0, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(limits_error(cases[i].joints, cases[i].count), cases[i].expected) << "case " << i;
  }
}

// Series 12 has no override file, so load logs two Info entries under module arm_params: first the
// translated default-config notice coloured green, then the joint set as compact JSON.
TEST(Load, BuiltInSeriesLogsDefaultAndJson) {
  LogSink log;
  Params p;
  p.arm_series = 12;
  const ArmConfig cfg = run_load(p);
  EXPECT_EQ(cfg.name, "vela310b_7dof");
  EXPECT_EQ(cfg.motor_cnt, 7);
  EXPECT_EQ(cfg.kind, 2);
  // take returns the entries gathered so far. Getting exactly two means load logs nothing else on
  // this path.
  const auto entries = log.take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].module, "arm_params");
  EXPECT_EQ(entries[0].line, 147);
  EXPECT_EQ(entries[0].level, console::Level::Info);
  EXPECT_EQ(entries[0].text, console::colorize(console::translate("use-default-joint-config"), "green"));
  EXPECT_EQ(entries[1].line, 149);
  EXPECT_EQ(entries[1].text, to_compact_json(JointParams{cfg.joints}));
  EXPECT_NE(entries[1].text.find("joint_7"), std::string::npos);
}

TEST(Load, SeriesZeroIsOneJoint) {
  LogSink log;
  Params p;
  p.arm_series = 0;
  const ArmConfig cfg = run_load(p);
  EXPECT_EQ(cfg.name, "vela310a_6dof");
  EXPECT_EQ(cfg.motor_cnt, 1);
  ASSERT_EQ(cfg.joints.size(), 1u);
  EXPECT_EQ(cfg.joints[0].joint_limit[0], -3.15);
}

TEST(Load, CustomFileWithOtherJointCountWinsAfterBothPauses) {
  // The process id keeps the file name distinct between test processes run at the same time.
  const auto path =
      std::filesystem::temp_directory_path() / ("qor-joints-" + std::to_string(::getpid()) + ".json");
  // The file has three joints while series 9 has six, so load warns about the length before
  // accepting the file.
  std::ofstream(path) << R"({"joints":[{"joint_name":"a","joint_limit":[-1,1,0,2,0,0]},)"
                         R"({"joint_name":"b","joint_limit":[-1.5,1.5,0.0,4.5,-0.0,0.0]},)"
                         R"({"joint_name":"c","joint_limit":[0,0.5,0,1,0,0]}]})";
  LogSink log;
  Params p;
  p.arm_series = 9;
  p.param_overwrite = path.string();
  const auto start = std::chrono::steady_clock::now();
  const ArmConfig cfg = run_load(p);
  const auto took = std::chrono::steady_clock::now() - start;
  // The file is removed before any check, so a failing expectation leaves nothing behind.
  std::filesystem::remove(path);
  // The bound sits 100 ms under the sum of the two pauses.
  EXPECT_GE(took, std::chrono::milliseconds(4900));  // 3 s after the warning + 2 s after accepting
  // A file-given set takes the name custom_arm and kind 4, while series_code stays at the
  // requested 9. motor_cnt follows the file's three joints, but motor_bytes keeps six entries, as
  // many as series 9 has joints.
  EXPECT_EQ(cfg.name, "custom_arm");
  EXPECT_EQ(cfg.motor_cnt, 3);
  EXPECT_EQ(cfg.series_code, 9);
  EXPECT_EQ(cfg.kind, 4);
  EXPECT_EQ(cfg.motor_bytes.size(), 6u);
  ASSERT_EQ(cfg.joints.size(), 3u);
  EXPECT_EQ(cfg.joints[1].joint_name, "b");
  const auto entries = log.take();
  // Here the texts are the bare keys, which the catalogue has no entry for. The accepted set is
  // logged as the multi-line dump rather than as compact JSON.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, console::Level::Warn);
  EXPECT_EQ(entries[0].line, 156);
  EXPECT_EQ(entries[0].text, "joint_config-length-not-match");
  EXPECT_EQ(entries[1].line, 162);
  EXPECT_EQ(entries[1].text, "use-custom-joint-config");
  EXPECT_EQ(entries[2].line, 164);
  EXPECT_EQ(entries[2].text.rfind("JointParams {\n    joints: [\n        JointParam {\n", 0), 0u)
      << entries[2].text;
}

}  // namespace
}  // namespace arm_params
