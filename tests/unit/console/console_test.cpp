/*
 * Tests of the console module. They cover the message catalogue and translate, with its language
 * fallback and %{name} placeholders, and the colour decision read once per process from
 * CLICOLOR_FORCE and NO_COLOR. They also cover the ros_log lines and the rosout sink, whole-line
 * output from many threads, the spdlog setup and UTF-8 validation. Tests that depend on the colour
 * decision run their body through EXPECT_IN_FRESH_PROCESS, a death test that passes when the body
 * returns true. LanguageScope sets a language for one case and puts the previous one back on
 * leaving.
 */
#include "console/console.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "console/catalogue.hpp"

namespace {

using console::Args;

// Runs `body` in a fresh process (the colour decision is made once per process) and
// expects it to exit with status 0.
#define EXPECT_IN_FRESH_PROCESS(body)                                            \
  do {                                                                           \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                              \
    EXPECT_EXIT({ std::exit((body) ? 0 : 1); }, testing::ExitedWithCode(0), ""); \
  } while (0)

class LanguageScope {
 public:
  // The current language is saved before the new tag is set, and the destructor restores it, so
  // each loop pass leaves the process language as it found it.
  explicit LanguageScope(std::string tag) : saved_(console::current_language()) {
    console::set_language(std::move(tag));
  }
  ~LanguageScope() { console::set_language(saved_); }

 private:
  std::string saved_;
};

TEST(Catalogue, BothLanguagesHoldTheSameTwentyTwoKeys) {
  const auto& cat = console::catalogue();
  // There are exactly two languages. Equal sizes plus every en key being present in zh-CN mean
  // both hold the same key set.
  ASSERT_EQ(cat.size(), 2U);
  const auto& en = cat.at("en");
  const auto& zh = cat.at("zh-CN");
  // The node's 21 texts and "waiting-for-master".
  ASSERT_EQ(en.size(), 22U);
  ASSERT_EQ(zh.size(), 22U);
  for (const auto& [key, text] : en) {
    EXPECT_TRUE(zh.count(key)) << key;
  }
}

TEST(Catalogue, KeysWithoutEntryAreAbsentFromBothLanguages) {
  const char* keys[] = {"Connected",
                        "invaid-joints-cmd-length",
                        "no-mit-params",
                        "no-can-message-for-too-long",
                        "mit-params-not-match",
                        "limits-vel-negative",
                        "limits-order-error",
                        "use-custom-joint-config",
                        "joint_config-length-not-match",
                        "Error-loading-joint_config",
                        "finished init pose",
                        "Ctrl-C received, exiting..."};
  // For these keys translate returns the key itself, as the Translate cases show.
  for (const auto& [tag, messages] : console::catalogue()) {
    for (const char* key : keys) {
      EXPECT_FALSE(messages.count(key)) << tag << " " << key;
    }
  }
}

struct TranslateCase {
  const char* language;
  const char* key;
  Args args;
  const char* text;
};

TEST(Translate, LooksUpFillsAndFallsBack) {
  // Tag matching, as the cases trace it: an exact tag wins, and zh-CN-x-test still finds zh-CN.
  // en-US and fr-FR fall back to English, and a bare zh matches nothing and also gets English.
  // %{name} takes its value from args, and a placeholder with no argument, such as min_pos in the
  // English pos-limit, stays in the text.
  const TranslateCase cases[] = {
      {"en", "device-offline", {}, "Device offline"},
      {"zh-CN", "device-offline", {}, "设备已离线"},
      {"en-US", "device-offline", {}, "Device offline"},
      {"zh", "device-offline", {}, "Device offline"},
      {"zh-CN-x-test", "device-offline", {}, "设备已离线"},
      {"fr-FR", "init-pose", {}, "Moving to initial position..."},
      {"en", "Connected", {}, "Connected"},
      {"zh-CN", "Connected", {}, "Connected"},
      {"en-US", "invaid-joints-cmd-length", {}, "invaid-joints-cmd-length"},
      {"zh-CN", "Ctrl-C received, exiting...", {}, "Ctrl-C received, exiting..."},
      {"en-US", "Timeout", {{"something", "joints_cmd message"}}, "joints_cmd message timeout"},
      {"zh-CN", "Timeout", {{"something", "joints_cmd message"}}, "joints_cmd message超时"},
      {"en-US",
       "waiting-for-connection",
       {{"something", "joint_cmd"}},
       "Waiting the commander to connect to the arm controller...."},
      {"en", "pos-limit", {{"motor", "2"}}, "Motor 2: Position was limited in [%{min_pos}, %{max_pos}]"},
      {"zh-CN",
       "pos-limit",
       {{"motor", "2"}, {"min_pos", "-2.967"}, {"max_pos", "2.967"}},
       "Motor 2：位置已限制在[-2.967, 2.967]"},
      {"en-US",
       "state-emergency-stop",
       {{"reason", "button"}, {"clearable", "true"}, {"category", "5"}},
       "\nEmergency stop occur: The reason is: button\n is_remotely_clearable: true\n Category: 5 \n"},
      {"zh-CN",
       "state-motor-error",
       {{"motor_id", "3"}, {"error", "OverCurrent"}},
       "电机错误发生：id：3 错误：OverCurrent \n"},
      {"zh-CN", "Invalid-input", {}, "输入无效，请按y或进行确认。"},
      {"en-US",
       "arm-series-not-match",
       {{"expected", "1"}, {"actual", "2"}},
       "Arm series not match, expected: 1, actual: 2. Please check the drive package and your robotic arm "
       "model. \n"
       " If it was intentional on your part, you can enter 'y' to continue running, but we will no longer be "
       "responsible for what happens. \n If you are not sure what happened, please enter 'n' to end the run "
       "and "
       "contact us."},
      {"zh-CN",
       "failed-to-open-web-device",
       {{"device", "ws://1.2.3.4:8080"}, {"reason", "refused"}},
       "无法连接到ws://1.2.3.4:8080，原因：refused，请检查设备连接状态和权限。"},
  };
  for (const auto& c : cases) {
    LanguageScope scope(c.language);
    EXPECT_EQ(console::translate(c.key, c.args), c.text) << c.language << " " << c.key;
  }
}

TEST(Translate, ReplacedTextIsNotScannedAgain) {
  // Filling is a single pass. %{x} becomes the text %{y}, which is not filled again, while the
  // later %{y} is filled. The unclosed %{z is kept as written.
  EXPECT_EQ(console::fill_placeholders("a %{x} b %{y} %{z", {{"x", "%{y}"}, {"y", "Y"}}), "a %{y} b Y %{z");
  // Only the inner %{x} is a placeholder, so the outer %{ and } stay around its value. An empty
  // name, %{}, is left alone.
  EXPECT_EQ(console::fill_placeholders("%{%{x}}", {{"x", "1"}}), "%{1}");
  EXPECT_EQ(console::fill_placeholders("%{}", {}), "%{}");
}

TEST(Colour, NoColorTurnsColourOffUnlessForced) {
  // Standard output of a death test is not a terminal: only a forced colour colours.
  struct Case {
    const char* clicolor_force;  // nullptr: not set
    const char* no_color;        // nullptr: not set
    const char* colour;
    const char* coloured;  // what colorize("x", colour) gives
    bool enabled;
  };
  // With no terminal, only CLICOLOR_FORCE=1 gives colour, and it does so even over NO_COLOR=1. An
  // empty NO_COLOR, or CLICOLOR_FORCE=0, leaves colour off.
  const Case cases[] = {
      {nullptr, "", "red", "x", false},
      {"1", "1", "red", "\x1b[31mx\x1b[0m", true},
      {"0", nullptr, "green", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("CLICOLOR_FORCE=") + (c.clicolor_force ? c.clicolor_force : "(unset)") +
                 " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    // The lambda is called inside the death test's statement, so the environment changes happen
    // only in the child process.
    EXPECT_IN_FRESH_PROCESS(([&c] {
      const std::pair<const char*, const char*> env[] = {{"CLICOLOR_FORCE", c.clicolor_force},
                                                         {"NO_COLOR", c.no_color}};
      for (const auto& [name, value] : env) {
        if (value) {
          ::setenv(name, value, 1);
        } else {
          ::unsetenv(name);
        }
      }
      return console::colorize("x", c.colour) == c.coloured && console::colour_enabled() == c.enabled;
    }()));
  }
}

TEST(Colour, DecisionIsMadeOncePerProcess) {
  EXPECT_IN_FRESH_PROCESS(([] {
    ::setenv("CLICOLOR_FORCE", "1", 1);
    // The first call fixes the answer. After the environment is changed to forbid colour, the
    // second call still returns true.
    const bool first = console::colour_enabled();
    ::unsetenv("CLICOLOR_FORCE");
    ::setenv("NO_COLOR", "1", 1);
    return first && console::colour_enabled();
  }()));
}

TEST(Colour, CodesOfEveryName) {
  EXPECT_IN_FRESH_PROCESS(([] {
    ::setenv("CLICOLOR_FORCE", "1", 1);
    // Green, yellow, cyan and red use SGR codes 32, 33, 36 and 31, each closed by the reset code
    // 0.
    return console::colorize("t", "green") == "\x1b[32mt\x1b[0m" &&
           console::colorize("t", "yellow") == "\x1b[33mt\x1b[0m" &&
           console::colorize("t", "cyan") == "\x1b[36mt\x1b[0m" &&
           console::colorize("t", "red") == "\x1b[31mt\x1b[0m";
  }()));
}

TEST(RosLog, ColouredLineRestoresItsColourAfterInnerResets) {
  // A line is the prefix [LEVEL @ module:line]: followed by the text, wrapped in the level's
  // colour: 37 for Info, 33 for Warn, 31 for Error. After each reset inside the text the level
  // colour is written again, so the b after the inner reset is still yellow. A reset at the very
  // end of the text is followed by the level code and then the closing reset.
  EXPECT_IN_FRESH_PROCESS(([] {
    ::setenv("CLICOLOR_FORCE", "1", 1);
    const std::string inner = console::colorize("Ctrl-C received, exiting...", "green");
    return console::ros_log_line(console::Level::Info, inner, "main", 246) ==
               "\x1b[37m[INFO @ main:246]: \x1b[32mCtrl-C received, exiting...\x1b[0m\x1b[37m\x1b[0m" &&
           console::ros_log_line(console::Level::Warn, "a" + inner + "b", "m", 1) ==
               "\x1b[33m[WARN @ m:1]: a\x1b[32mCtrl-C received, exiting...\x1b[0m\x1b[33mb\x1b[0m" &&
           console::ros_log_line(console::Level::Error, "e", "m", 2) == "\x1b[31m[ERROR @ m:2]: e\x1b[0m";
  }()));
}

TEST(RosLog, WritesInfoOnStdoutWarnAndErrorOnStderrAndFeedsTheSink) {
  struct Entry {
    console::Level level;
    std::string text, module;
    int line;
  };
  std::vector<Entry> seen;
  // The sink refers to the local seen, so it is cleared before any check can end the test.
  console::set_rosout_sink([&](console::Level l, const std::string& t, const std::string& m, int n) {
    seen.push_back({l, t, m, n});
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  console::ros_log(console::Level::Info, "hello", "main", 158);
  console::ros_log(console::Level::Warn, "careful", "ros_handler::subscriber", 42);
  console::ros_log(console::Level::Error, "broken", "websocket_handler", 7);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  console::set_rosout_sink(nullptr);
  // Plain, as standard output of a test is not a terminal; coloured where the environment
  // forces colour (CLICOLOR_FORCE=1). Either way the lines are checked.
  if (console::colour_enabled()) {
    EXPECT_EQ(out, "\x1b[37m[INFO @ main:158]: hello\x1b[0m\n");
    EXPECT_EQ(err,
              "\x1b[33m[WARN @ ros_handler::subscriber:42]: careful\x1b[0m\n"
              "\x1b[31m[ERROR @ websocket_handler:7]: broken\x1b[0m\n");
  } else {
    EXPECT_EQ(out, "[INFO @ main:158]: hello\n");
    EXPECT_EQ(err, "[WARN @ ros_handler::subscriber:42]: careful\n[ERROR @ websocket_handler:7]: broken\n");
  }
  // The sink receives the bare text, module and line of each call, without prefix or colour, in
  // call order.
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[1].level, console::Level::Warn);
  EXPECT_EQ(seen[1].text, "careful");
  EXPECT_EQ(seen[1].module, "ros_handler::subscriber");
  EXPECT_EQ(seen[1].line, 42);
  // Without a sink the terminal line is still written.
  testing::internal::CaptureStdout();
  console::ros_log(console::Level::Info, "alone", "main", 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("alone"), std::string::npos);
}

TEST(Output, LinesOfDifferentThreadsNeverInterleave) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  // Eight threads each write 50 lines of 3009 characters, 400 lines in all. Each line is thread-,
  // a digit, a colon and 3000 copies of one letter.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string line =
          "thread-" + std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        console::print_line(line);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::istringstream in(testing::internal::GetCapturedStdout());
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // A line of another length, or one whose letters stop matching, would mean two writes had
    // interleaved.
    ASSERT_EQ(line.size(), 3009U) << line.substr(0, 40);
    ASSERT_EQ(line.substr(0, 7), "thread-");
    // The digit after thread- gives the letter, so thread 3 fills its line with d.
    const char fill = static_cast<char>('a' + (line[7] - '0'));
    EXPECT_EQ(line.find_first_not_of(fill, 9), std::string::npos) << line.substr(0, 40);
  }
  EXPECT_EQ(count, 400);
}

TEST(Logging, FilterIsForcedToInfo) {
  ::setenv("SPDLOG_LEVEL", "debug", 1);
  // init_logging rewrites SPDLOG_LEVEL to info even though debug was asked for, and entries below
  // Info are then dropped.
  console::init_logging();
  EXPECT_STREQ(std::getenv("SPDLOG_LEVEL"), "info");
  testing::internal::CaptureStderr();
  console::log_info("qornode_arm::func::utility", "Invalid input, please enter y or n.");
  // spdlog::get returns a null pointer for an unknown name, so this line relies on log_info having
  // created the logger of that name.
  spdlog::get("qornode_arm::func::utility")->debug("hidden debug entry");
  console::log_warn("qornode_arm::ros_handler", "a warning");
  const std::string err = testing::internal::GetCapturedStderr();
  // Each entry starts with [, a UTC time with microseconds, the level left-aligned in five columns
  // and the logger name, then ] and the text.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z INFO  )"
                      R"(qornode_arm::func::utility\] Invalid input, please enter y or n\.\n)")))
      << err;
  EXPECT_NE(err.find("WARN  qornode_arm::ros_handler] a warning\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
}

TEST(Text, Utf8Validation) {
  // ASCII text, multi-byte Chinese text and the empty string pass. A lone 0xff byte is never valid
  // UTF-8.
  EXPECT_TRUE(console::is_valid_utf8("zh_CN.UTF-8"));
  EXPECT_TRUE(console::is_valid_utf8("设备已离线"));
  EXPECT_TRUE(console::is_valid_utf8(""));
  EXPECT_FALSE(console::is_valid_utf8("\xff"));
  EXPECT_FALSE(console::is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(console::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(console::is_valid_utf8("\xe8\xae"));      // cut short
}

}  // namespace
