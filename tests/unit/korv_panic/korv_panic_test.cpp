/*
 * Crashes child processes under gtest death tests and checks what they leave behind. The child
 * installs the reporter with fixed metadata and then calls fatal, throws from a thread, or holds a
 * registered socket. The parent checks the child's stderr and the TOML report file written into a
 * per-test TMPDIR. The CrashTest fixture creates that directory, clears the colour and debug
 * variables the notice reacts to, and removes report files afterwards. Pure helpers such as
 * notice_text, to_toml, toml_string, format_backtrace, new_uuid_v4 and temp_dir are tested
 * directly, without a crash.
 */
#include "korv-panic/lib.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <toml++/toml.h>

namespace {

using korv_panic::BacktraceEntry;
using korv_panic::CrashMetadata;

// The program name, version and language given to every installation; "en" selects the English
// notice that the death-test patterns match.
const CrashMetadata kMeta{"qornode_arm", "1.0.0", "en"};

// Returns only entries named report-<UUID>.toml, with the directory prefixed. A directory that
// cannot be opened gives an empty list rather than an error.
std::vector<std::string> report_files(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // The pattern fixes the version nibble to 4 and the variant nibble to 8, 9, a or b, so only
      // names built from a version-4 UUID count.
      if (std::regex_match(
              name,
              std::regex(
                  R"(report-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.toml)"))) {
        files.push_back(dir + "/" + name);
      }
    }
    ::closedir(d);
  }
  return files;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own temporary directory, given to the crash in the child through TMPDIR.
class CrashTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fast style forks without re-executing the binary, so environment changes made in SetUp
    // and in the test body reach the child directly.
    GTEST_FLAG_SET(death_test_style, "fast");
    char tmpl[] = "/tmp/korv-panic-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place and returns the buffer, so dir_ copies the unique path
    // before tmpl goes out of scope.
    dir_ = ::mkdtemp(tmpl);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    // Unset so that values from the shell running the tests cannot switch the notice to colour,
    // plain or debug form.
    for (const char* v : {"KORV_PANIC_DEBUG", "CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"}) {
      ::unsetenv(v);
    }
  }
  // Only report files are deleted, and rmdir removes only an empty directory.
  void TearDown() override {
    for (const auto& f : report_files(dir_)) {
      std::remove(f.c_str());
    }
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

// Whether this test program carries line information for its own source: a stack taken
// here names this file when it does (a build with debug information), and names no file
// at all when it does not (Release). The report's stack can only show what is there.
__attribute__((noinline)) bool this_file_has_line_information() {
  const auto stack = korv_panic::capture_backtrace();
  return std::any_of(stack.begin(), stack.end(), [](const BacktraceEntry& e) {
    return e.file.find("korv_panic_test.cpp") != std::string::npos && e.line != 0;
  });
}

// noinline keeps this function as a frame of its own, which the first crash test expects as entry
// 1, directly after fatal.
[[noreturn]] __attribute__((noinline)) void raise_from_a_named_function() {
  korv_panic::install_crash_reporter(kMeta);
  fatal("No node name found");
}

// The pattern is the whole English notice with the report path inside dir_, and the final $ allows
// nothing after the closing blank line.
TEST_F(CrashTest, FatalWritesReportAndNoticeAndExitsWithOne) {
  EXPECT_EXIT(
      raise_from_a_named_function(), testing::ExitedWithCode(1),
      "qornode_arm had a problem and crashed with reason: \n\nNo node name found\nPlease check the crash "
      "reason to make sure you are using this program correctly\\.\n\nYou can check the FAQ section on the "
      "KORVANE official documentation site for potential causes\\.\n\nGenerated report file at \"" +
          dir_ + "/report-[-0-9a-f]+\\.toml\"\\. \n\n$");
  // This runs in the parent after the child exited; the child wrote into the same dir_ through
  // TMPDIR, so exactly one report must be there.
  const auto files = report_files(dir_);
  ASSERT_EQ(files.size(), 1U);
  const std::string text = read_all(files[0]);
  const toml::table report = toml::parse(text);
  EXPECT_EQ(report["name"].value<std::string>(), "qornode_arm");
  EXPECT_EQ(report["crate_version"].value<std::string>(), "1.0.0");
  EXPECT_EQ(report["cause"].value<std::string>(), "No node name found");
  EXPECT_EQ(report["method"].value<std::string>(), "Panic");
  // The operating system text depends on the host, so only its presence is checked.
  EXPECT_FALSE(report["operating_system"].value<std::string>().value_or("").empty());
  EXPECT_TRUE(
      std::regex_match(*report["explanation"].value<std::string>(),
                       std::regex("Panic occurred in file '.*korv_panic_test\\.cpp' at line [0-9]+\n")))
      << *report["explanation"].value<std::string>();
  // Keys in their fixed order.
  std::size_t last = 0;
  // Each key must start a line and sit no earlier than the previous key, which fixes the order of
  // the seven keys.
  for (const char* key : {"name = ", "operating_system = ", "crate_version = ", "explanation = ", "cause = ",
                          "method = ", "backtrace = "}) {
    const std::size_t at = text.find(std::string("\n") + key);
    // rfind(key, 0) == 0 tests whether the text begins with the key, since the first key has no
    // newline before it. Otherwise the newline-prefixed search result is used, which is npos when
    // the key is missing.
    const std::size_t pos = text.rfind(key, 0) == 0 ? 0 : at;
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GE(pos, last) << key;
    last = pos;
  }
  // The stack starts at the fatal-error entry point and goes outward through the raiser.
  const std::string trace = *report["backtrace"].value<std::string>();
  // Frame numbers are right-aligned in four columns and the hex address follows, the layout
  // checked in EntryLayout.
  EXPECT_TRUE(std::regex_search(trace, std::regex(R"(^   0: +0x[0-9a-f]+ - fatal\()"))) << trace;
  EXPECT_TRUE(std::regex_search(trace, std::regex(R"(\n   1: +0x[0-9a-f]+ - .*raise_from_a_named_function)")))
      << trace;
  // The raiser's file and line, wherever the program carries them.
  if (this_file_has_line_information()) {
    // The location line is indented by 24 spaces under its frame, as in EntryLayout.
    EXPECT_TRUE(std::regex_search(trace, std::regex(R"(\n {24}at .*korv_panic_test\.cpp:[0-9]+\n)")))
        << trace;
  } else {
    // Without debug information the report must not show any location in this file.
    EXPECT_EQ(trace.find("korv_panic_test.cpp"), std::string::npos) << trace;
  }
}

// The exception leaves a std::thread, which ends in std::terminate. The test expects the
// exception's message as the cause and a frame containing terminate_hook in the backtrace.
TEST_F(CrashTest, UncaughtExceptionOfAnyThreadIsAFatalError) {
  EXPECT_EXIT(
      {
        korv_panic::install_crash_reporter(kMeta);
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      testing::ExitedWithCode(1), "crashed with reason: \n\nworker gave up\n");
  const auto files = report_files(dir_);
  ASSERT_EQ(files.size(), 1U);
  const toml::table report = toml::parse(read_all(files[0]));
  EXPECT_EQ(report["cause"].value<std::string>(), "worker gave up");
  EXPECT_NE(report["backtrace"].value<std::string>()->find("terminate_hook"), std::string::npos);
}

// TMPDIR names a directory that does not exist, so no file can be created. The report text is then
// printed to stderr before the notice, and the notice shows the failed-store text as its path.
TEST_F(CrashTest, UnwritableTempDirPutsTheReportOnStderr) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  EXPECT_EXIT(
      {
        korv_panic::install_crash_reporter(kMeta);
        fatal("disk trouble");
      },
      testing::ExitedWithCode(1),
      "^name = \"qornode_arm\"\n.*cause = \"disk trouble\"\n.*\nqornode_arm had a problem.*"
      "Generated report file at \"<Failed to store file to disk>\"\\. \n\n$");
}

// KORV_PANIC_DEBUG being set, even to "0", replaces the notice with the report text prefixed by
// "Debug panic: ".
TEST_F(CrashTest, DebugFormShowsTheWholeReport) {
  ::setenv("KORV_PANIC_DEBUG", "0", 1);
  EXPECT_EXIT(
      {
        korv_panic::install_crash_reporter(kMeta);
        fatal("debugging");
      },
      testing::ExitedWithCode(1),
      "^Debug panic: name = \"qornode_arm\"\n.*cause = \"debugging\"\n.*backtrace = .*\n$");
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  // In the debug form a report that cannot be stored ends with the failure text on its own line.
  EXPECT_EXIT(
      {
        korv_panic::install_crash_reporter(kMeta);
        fatal("debugging");
      },
      testing::ExitedWithCode(1), "\nDebug panic: Failed to store file to disk\n$");
}

// CLICOLOR_FORCE=1 wraps the whole notice in the red and reset escape codes even though the
// child's stderr is a pipe.
TEST_F(CrashTest, NoticeIsRedOnlyWhenColourIsAccepted) {
  ::setenv("CLICOLOR_FORCE", "1", 1);
  EXPECT_EXIT(
      {
        korv_panic::install_crash_reporter(kMeta);
        fatal("red");
      },
      testing::ExitedWithCode(1), "^\x1b\\[31mqornode_arm had a problem.*\"\\. \n\n\x1b\\[0m$");
  ::unsetenv("CLICOLOR_FORCE");
  // Standard error of the child is a pipe: no colour.
  EXPECT_EXIT(
      {
        korv_panic::install_crash_reporter(kMeta);
        fatal("plain");
      },
      testing::ExitedWithCode(1), "^qornode_arm had a problem");
}

// Runs a crash whose standard error is a pseudo terminal (raw, so nothing is translated)
// and returns what the terminal received.
std::string notice_on_a_terminal() {
  // If no pseudo terminal can be had, the returned text matches neither pattern, so the calling
  // test fails and shows that text.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pseudo terminal";
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  // Raw mode stops the terminal turning \n into \r\n, which would break the plain pattern's exact
  // ending.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  // The child puts the slave on its stderr, so the notice goes to a terminal. The empty pattern
  // accepts any stderr text because the output is read from the master afterwards.
  EXPECT_EXIT(
      {
        ::dup2(slave, STDERR_FILENO);
        korv_panic::install_crash_reporter(kMeta);
        fatal("on a terminal");
      },
      testing::ExitedWithCode(1), "");
  // The master is read non-blocking because the slave is still open here, so no end of file comes.
  // The loop ends when read returns -1 with EAGAIN once the buffered output is drained.
  std::string got;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(slave);
  ::close(master);
  return got;
}

// Each case sets or unsets all four variables before its crash, so no case inherits settings from
// the one before.
TEST_F(CrashTest, NoticeOnATerminalIsRedUnlessTheTerminalIsDumb) {
  const std::regex red("^\x1b\\[31mqornode_arm had a problem[\\s\\S]*on a terminal[\\s\\S]*\x1b\\[0m$");
  const std::regex plain("^qornode_arm had a problem[\\s\\S]*on a terminal[\\s\\S]*\". \n\n$");
  struct Case {
    const char* term;
    const char* clicolor;        // nullptr: not set
    const char* no_color;        // nullptr: not set
    const char* clicolor_force;  // nullptr: not set
    bool red;
  };
  // An empty NO_COLOR still disables colour, so its presence counts rather than its value.
  // CLICOLOR=0 also disables colour.
  const Case cases[] = {
      {"xterm", nullptr, nullptr, nullptr, true}, {"dumb", nullptr, nullptr, nullptr, false},
      {"xterm", "0", nullptr, nullptr, false},    {"xterm", nullptr, "", nullptr, false},
      {"dumb", nullptr, nullptr, "1", true},  // forced colour wins over a dumb terminal
  };
  // TERM is saved and restored because SetUp does not clear it, and later tests in this process
  // still see it.
  const char* term = std::getenv("TERM");
  const std::optional<std::string> saved_term = term ? std::optional<std::string>(term) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TERM=") + c.term + " CLICOLOR=" + (c.clicolor ? c.clicolor : "(unset)") +
                 " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)") +
                 " CLICOLOR_FORCE=" + (c.clicolor_force ? c.clicolor_force : "(unset)"));
    const std::pair<const char*, const char*> env[] = {{"TERM", c.term},
                                                       {"CLICOLOR", c.clicolor},
                                                       {"NO_COLOR", c.no_color},
                                                       {"CLICOLOR_FORCE", c.clicolor_force}};
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    const std::string got = notice_on_a_terminal();
    EXPECT_TRUE(std::regex_match(got, c.red ? red : plain)) << got;
  }
  for (const char* v : {"CLICOLOR", "NO_COLOR", "CLICOLOR_FORCE"}) ::unsetenv(v);
  if (saved_term) {
    ::setenv("TERM", saved_term->c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}

// Without install_crash_reporter, fatal prints only its text and a newline, still exits with 1,
// and writes no report file.
TEST_F(CrashTest, FatalBeforeInstallationPrintsTheTextOnly) {
  EXPECT_EXIT(fatal("Error setting Ctrl-C handler: busy"), testing::ExitedWithCode(1),
              "^Error setting Ctrl-C handler: busy\n$");
  EXPECT_TRUE(report_files(dir_).empty());
}

// A connection whose peer does not read while the crashing process writes until its
// socket takes no more: what the peer gets afterwards, and how its reading ends.
struct PeerSees {
  long written = 0;   // bytes the crashing process wrote
  long received = 0;  // bytes the peer read once it read again
  int end_errno = 0;  // 0: an orderly end; else the error that ended the reading
};

// Small buffers on both ends and non-blocking sends until one fails fill both sockets. Part of the
// data waits at the peer and the rest stays queued in the child when fatal runs. The byte count
// returns through a pipe because the child exits. registered decides whether reset_on_fatal is
// called on the socket first.
PeerSees crash_with_data_queued(bool registered) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose a free port, which getsockname writes back into addr for the
  // child's connect.
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(::listen(listener, 1), 0);
  int counts[2];
  EXPECT_EQ(::pipe(counts), 0);

  EXPECT_EXIT(
      {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        ::fcntl(s, F_SETFL, O_NONBLOCK);
        const std::vector<char> chunk(512, 'x');
        long written = 0;
        for (;;) {
          // MSG_NOSIGNAL prevents SIGPIPE, and n <= 0 ends the loop once the buffers are full
          // (EAGAIN) or on any error.
          const ssize_t n = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          written += n;
        }
        (void)!::write(counts[1], &written, sizeof written);
        korv_panic::install_crash_reporter(kMeta);
        if (registered) korv_panic::reset_on_fatal(s);
        fatal("the link is gone");
      },
      testing::ExitedWithCode(1), "the link is gone");

  PeerSees seen;
  EXPECT_EQ(::read(counts[0], &seen.written, sizeof seen.written), static_cast<ssize_t>(sizeof seen.written));
  // The connection completed in the listen backlog while the child ran, so accept returns it even
  // though the child has already exited.
  const int conn = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(conn, 0);
  // The five-second timeout bounds the wait if neither an end nor a reset arrives; a timeout
  // leaves EAGAIN or EWOULDBLOCK in end_errno.
  timeval patience{5, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
    if (n > 0) {
      seen.received += n;
      continue;
    }
    // recv returning 0 is the orderly end; a negative return records errno, which is ECONNRESET
    // after a reset.
    seen.end_errno = n == 0 ? 0 : errno;
    break;
  }
  for (const int fd : {conn, listener, counts[0], counts[1]}) ::close(fd);
  return seen;
}

TEST_F(CrashTest, FatalResetsRegisteredSocketsSoWhatTheyStillHeldNeverArrives) {
  // Registered: the peer gets what was already in its own buffer, then a reset; the rest
  // (queued in the crashing process's socket) never comes.
  const PeerSees reset = crash_with_data_queued(true);
  EXPECT_GT(reset.written, 0);
  EXPECT_LT(reset.received, reset.written);
  EXPECT_EQ(reset.end_errno, ECONNRESET);
  // Not registered: the orderly close at exit still delivers everything, after the end.
  const PeerSees orderly = crash_with_data_queued(false);
  EXPECT_EQ(orderly.received, orderly.written);
  EXPECT_EQ(orderly.end_errno, 0);
}

TEST(Notice, LanguageChoosesTheParagraphs) {
  const std::string zh = korv_panic::notice_text({"qornode_arm", "1.0.0", "zh_CN.UTF-8"},
                                                 "No node name found", std::string("/tmp/report-x.toml"));
  EXPECT_EQ(
      zh,
      "qornode_arm 因为下列原因意外退出: \n\nNo node name found\n请检查崩溃原因，确保您正确使用本程序。\n\n"
      "您可以前往 KORVANE 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n生成报告文件于 "
      "\"/tmp/report-x.toml\". \n\n");
  // Uppercase, a one-letter prefix and an empty code all fall back to English. A missing cause
  // reads Unknown panic and a missing path reads the failed-store text.
  for (const char* lang : {"z", "en", "ZH_CN.UTF-8", ""}) {
    EXPECT_EQ(
        korv_panic::notice_text({"qornode_arm", "1.0.0", lang}, std::nullopt, std::nullopt),
        "qornode_arm had a problem and crashed with reason: \n\nUnknown panic\nPlease check the crash reason "
        "to "
        "make sure you are using this program correctly.\n\nYou can check the FAQ section on the KORVANE "
        "official documentation site for potential causes.\n\nGenerated report file at \"<Failed to store "
        "file "
        "to disk>\". \n\n")
        << lang;
  }
}

// Each string goes through to_toml and is parsed back with toml++, so quotes, backslashes, control
// characters, triple quotes and a trailing quote must all round-trip exactly.
TEST(Toml, EveryStringReadsBackAndKeysKeepTheirOrder) {
  korv_panic::Report r;
  r.name = "qornode_arm";
  r.operating_system = "Debian GNU/Linux 12 (bookworm) [64-bit]";
  r.crate_version = "1.0.0";
  r.explanation = "Panic occurred in file 'src/main/startup.cpp' at line 42\n";
  r.cause = "quote \" backslash \\ tab \t bell \x07 cr \r";
  r.method = "Panic";
  r.backtrace = "   0:     0x1 - fatal()\n                        at a.cpp:1\n''' triple\nends with '";
  const toml::table t = toml::parse(korv_panic::to_toml(r));
  EXPECT_EQ(t["name"].value<std::string>(), r.name);
  EXPECT_EQ(t["explanation"].value<std::string>(), r.explanation);
  EXPECT_EQ(t["cause"].value<std::string>(), r.cause);
  EXPECT_EQ(t["backtrace"].value<std::string>(), r.backtrace);
  const std::string multi = "line one\nline 'two'\n";
  // Text with newlines is written as a literal multi-line string whose opening ''' is followed by
  // a newline. TOML drops that newline on reading, so the value parses back unchanged.
  EXPECT_EQ(korv_panic::toml_string(multi), "'''\nline one\nline 'two'\n'''");
  EXPECT_EQ(toml::parse("k = " + korv_panic::toml_string(multi))["k"].value<std::string>(), multi);
  // Bytes that are not UTF-8 become U+FFFD instead of breaking the document.
  EXPECT_EQ(toml::parse("k = " + korv_panic::toml_string("a\xff"
                                                         "b"))["k"]
                .value<std::string>(),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(toml::parse("k = " + korv_panic::toml_string("设备已离线"))["k"].value<std::string>(),
            "设备已离线");
}

TEST(Backtrace, EntryLayout) {
  const std::vector<BacktraceEntry> entries = {
      {0x55d5c1234567, std::string("fatal(std::string, std::source_location)"), "/src/korv-panic/lib.cpp", 7},
      {0x7f00aa, std::string("<unknown>"), "", 0},
      {0x10, std::nullopt, "", 0},
  };
  // The address is right-aligned in an 18-character field and a name given as <unknown> prints as
  // is. A missing name becomes <unresolved>, and the "at" line appears only when a file is
  // present.
  EXPECT_EQ(korv_panic::format_backtrace(entries),
            "   0:     0x55d5c1234567 - fatal(std::string, std::source_location)\n"
            "                        at /src/korv-panic/lib.cpp:7\n"
            "   1:           0x7f00aa - <unknown>\n"
            "   2:               0x10 - <unresolved>\n");
}

// Two calls differing shows only that ids are not fixed. temp_dir follows TMPDIR and falls back to
// /tmp when it is unset.
TEST(ReportFile, NameAndDirectory) {
  const std::string id = korv_panic::new_uuid_v4();
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(id, korv_panic::new_uuid_v4());
  ::unsetenv("TMPDIR");
  EXPECT_EQ(korv_panic::temp_dir(), "/tmp");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(korv_panic::temp_dir(), "/var/tmp");
}

}  // namespace
