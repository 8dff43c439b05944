// Report record, TOML text, stack trace and report file of the crash reporter.
#include "korv-panic/report.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

// Defined before the include so that backward.hpp resolves symbols through libdw, which supplies
// the inliner chains and source lines that capture_backtrace reads.
#define BACKWARD_HAS_DW 1
#include <backward.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "console/text.hpp"

namespace korv_panic {

namespace {

// Decodes `text` as UTF-8; every byte that does not start a well-formed sequence becomes U+FFFD.
std::vector<std::uint32_t> code_points(std::string_view text) {
  // Each code point takes at least one byte, so the byte count is an upper bound for the reserve.
  std::vector<std::uint32_t> cps;
  cps.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) cps.push_back(console::next_code_point(text, i));
  return cps;
}

// C0 controls and DEL, which a TOML string may not hold raw (tab aside).
bool is_control(std::uint32_t cp) { return cp < 0x20 || cp == 0x7F; }

std::string basic_string(const std::vector<std::uint32_t>& cps) {
  std::string out = "\"";
  for (std::uint32_t cp : cps) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(cp)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
          out += buf;
        } else {
          console::append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// Returns the value of the first line that starts with exactly `key=`, so "NAME" does not match
// "PRETTY_NAME=". One pair of matching quotes is stripped (VERSION_ID="12" gives 12); escapes
// inside are left as they are. A missing key and an empty value both give "".
std::string read_os_release_value(const std::string& content, std::string_view key) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) {
      end = content.size();
    }
    std::string_view line(content.data() + pos, end - pos);
    // The length test keeps line[key.size()] inside the line.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view value = line.substr(key.size() + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    // After the last line pos passes the end and the loop stops.
    pos = end + 1;
  }
  return {};
}

// Marks the frame where the fatal path starts: a symbol named exactly "fatal", a demangled
// signature starting "fatal(", or any name containing the terminate hook.
bool is_entry_point(const std::string& name) {
  return name == "fatal" || name.rfind("fatal(", 0) == 0 ||
         name.find("korv_panic::detail::terminate_hook") != std::string::npos;
}

}  // namespace

// ---- TOML -----------------------------------------------------------------

std::string toml_string(std::string_view text) {
  // A multi-line literal string is used only when the text has a newline and can be written raw:
  // no control other than newline and tab, no run of three apostrophes, and no trailing
  // apostrophe. So "a\nb" gives '''<newline>a<newline>b''', while "a\r\nb" or any text without a
  // newline becomes a basic string.
  const std::vector<std::uint32_t> cps = code_points(text);
  bool has_newline = false;
  bool literal_ok = true;
  int quotes = 0;
  for (std::uint32_t cp : cps) {
    has_newline = has_newline || cp == '\n';
    if (is_control(cp) && cp != '\n' && cp != '\t') {
      literal_ok = false;
    }
    // Counts consecutive apostrophes; any other code point resets the run.
    quotes = cp == '\'' ? quotes + 1 : 0;
    if (quotes >= 3) {
      literal_ok = false;
    }
  }
  // A final apostrophe would run into the closing ''' and change where the string ends.
  if (!cps.empty() && cps.back() == '\'') {
    literal_ok = false;
  }
  if (!has_newline || !literal_ok) {
    return basic_string(cps);
  }
  // Multi-line literal string: the newline right after the opening quotes is not part of it.
  std::string out = "'''\n";
  for (std::uint32_t cp : cps) {
    console::append_utf8(out, cp);
  }
  out += "'''";
  return out;
}

// Writes one "key = value" line per field in the fixed order below; every key is written, an empty
// field as "".
std::string to_toml(const Report& report) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"name", &report.name},
      {"operating_system", &report.operating_system},
      {"crate_version", &report.crate_version},
      {"explanation", &report.explanation},
      {"cause", &report.cause},
      {"method", &report.method},
      {"backtrace", &report.backtrace},
  };
  std::string out;
  for (const auto& [key, value] : fields) {
    out += key;
    out += " = ";
    out += toml_string(*value);
    out += '\n';
  }
  return out;
}

// ---- operating system -----------------------------------------------------

std::string operating_system() {
  // The bitness tag comes from the pointer size of this build.
  const std::string bitness = sizeof(void*) == 8 ? "[64-bit]" : "[32-bit]";
  // When the file is missing, content stays empty, NAME is not found and the uname fallback is
  // used.
  std::ifstream in("/etc/os-release");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string name = read_os_release_value(content, "NAME");
  if (!name.empty()) {
    std::string text = name;
    const std::string version = read_os_release_value(content, "VERSION_ID");
    const std::string codename = read_os_release_value(content, "VERSION_CODENAME");
    if (!version.empty()) {
      text += " " + version;
    }
    if (!codename.empty()) {
      text += " (" + codename + ")";
    }
    return text + " " + bitness;
  }
  // Fallback: kernel sysname and release, e.g. "<sysname> <release> [64-bit]".
  struct utsname uts {};
  if (uname(&uts) == 0) {
    return std::string(uts.sysname) + " " + uts.release + " " + bitness;
  }
  return "Unknown " + bitness;
}

// ---- stack trace ----------------------------------------------------------

std::vector<BacktraceEntry> capture_backtrace() {
  backward::StackTrace stack;
  // Captures at most 128 frames of this thread.
  stack.load_here(128);
  backward::TraceResolver resolver;
  resolver.load_stacktrace(stack);

  std::vector<BacktraceEntry> entries;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const backward::ResolvedTrace trace = resolver.resolve(stack[i]);
    const auto address = reinterpret_cast<std::uintptr_t>(trace.addr);
    if (address == 0 || address == UINTPTR_MAX) {
      continue;  // the unwinder's end marker
    }
    const auto named = [](const std::string& n) { return n.empty() ? std::string("<unknown>") : n; };
    // A frame with no symbol information keeps only its address; format_backtrace shows it as
    // "<unresolved>".
    if (trace.object_function.empty() && trace.source.function.empty() && trace.source.filename.empty()) {
      entries.push_back({address, std::nullopt, {}, 0});
      continue;
    }
    // The object-file symbol is preferred; the debug-info function name is used when it is empty.
    const std::string outer = !trace.object_function.empty() ? trace.object_function : trace.source.function;
    const auto& inl = trace.inliners;  // innermost inlined call first
    if (inl.empty()) {
      entries.push_back({address, named(outer), trace.source.filename, trace.source.line});
      continue;
    }
    // The innermost inlined function at the frame's own line, then each caller at the
    // line of its call, out to the function that holds the frame.
    entries.push_back({address, named(inl[0].function), trace.source.filename, trace.source.line});
    for (std::size_t k = 1; k < inl.size(); ++k) {
      entries.push_back({address, named(inl[k].function), inl[k - 1].filename, inl[k - 1].line});
    }
    entries.push_back({address, named(outer), inl.back().filename, inl.back().line});
  }
  // Everything before the first entry-point entry is the reporter's own frames and is dropped;
  // with no entry point found the whole stack is kept.
  const auto first = std::find_if(entries.begin(), entries.end(),
                                  [](const BacktraceEntry& e) { return e.name && is_entry_point(*e.name); });
  if (first != entries.end()) {
    entries.erase(entries.begin(), first);
  }
  return entries;
}

// The head "%4zu: %18s - " is 6 + 18 characters before " - ", so the 24-space indent puts "at"
// right under the separator. A location line appears only when both file and line are known.
std::string format_backtrace(const std::vector<BacktraceEntry>& entries) {
  std::string out;
  char head[64];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const BacktraceEntry& e = entries[i];
    char addr[24];
    std::snprintf(addr, sizeof addr, "0x%lx", static_cast<unsigned long>(e.address));
    std::snprintf(head, sizeof head, "%4zu: %18s - ", i, addr);
    out += head;
    out += e.name ? *e.name : std::string("<unresolved>");
    out += '\n';
    if (!e.file.empty() && e.line != 0) {
      out += std::string(24, ' ');
      out += "at ";
      out += e.file;
      out += ':';
      out += std::to_string(e.line);
      out += '\n';
    }
  }
  return out;
}

// ---- report file ----------------------------------------------------------

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

std::string new_uuid_v4() {
  // Boost's generator throws when the system entropy source fails; the fallback builds the same
  // kind of value by hand.
  try {
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
  } catch (const std::exception&) {
    // No entropy source from the system: fall back to std::random_device.
    std::random_device rd;
    unsigned char b[16];
    for (auto& x : b) {
      x = static_cast<unsigned char>(rd());
    }
    // Sets the version nibble to 4 and the RFC 4122 variant bits 10, as a version 4 UUID requires.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
  }
}

namespace {

bool write_file(const std::string& path, const std::string& text) {
  // Creates or truncates the file with mode 0644 (less the umask) and close-on-exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried; any other error or a zero-byte write closes and fails. A
    // partly written file stays on disk.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close also counts as failure, since buffered data may not have been stored.
  return ::close(fd) == 0;
}

// Source file names are shown relative to the source tree when they lie inside it.
std::string display_file(std::string_view file) {
  constexpr std::string_view root = QOR_SOURCE_ROOT;
  // Strips the source-root prefix only when the name is strictly longer than it, so a name equal
  // to the root is kept whole.
  if (file.size() > root.size() && file.substr(0, root.size()) == root) {
    file.remove_prefix(root.size());
  }
  return std::string(file);
}

}  // namespace

std::optional<std::string> write_crash_report(const CrashMetadata& meta,
                                              const std::optional<std::string>& message,
                                              std::string_view file, unsigned line,
                                              const std::vector<BacktraceEntry>& stack) {
  Report report;
  report.name = meta.name;
  report.operating_system = operating_system();
  report.crate_version = meta.version;
  report.explanation =
      "Panic occurred in file '" + display_file(file) + "' at line " + std::to_string(line) + "\n";
  report.cause = message ? *message : std::string("Unknown");
  report.backtrace = format_backtrace(stack);
  const std::string toml = to_toml(report);

  std::string dir = temp_dir();
  // temp_dir never returns an empty string, so back() has a character to read.
  if (dir.back() != '/') {
    dir += '/';
  }
  // A fresh random UUID per report keeps one crash's file from overwriting another's.
  const std::string path = dir + "report-" + new_uuid_v4() + ".toml";
  if (write_file(path, toml)) {
    return path;
  }
  // No file: the report goes to standard error instead (a failure there is ignored).
  std::fwrite(toml.data(), 1, toml.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return std::nullopt;
}

}  // namespace korv_panic
