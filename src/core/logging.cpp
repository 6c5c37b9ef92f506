/*
 * Writes the program's log records to a per-run file, an optional error file and the console, and
 * funnels exceptions from anywhere into them. AppLogger is built once on first use: it picks its
 * folder with resolve_log_dir, prunes old logs, opens run_latest.log and a fault report file, and
 * writes a startup block. log builds the record body and write_record writes it under the logger's
 * mutex with the home folder masked. The free log_* functions catch everything so logging never
 * throws to a caller, and error paths call ensure_error_file first. start_thread names threads and
 * logs what escapes them.
 */
#include "core/logging.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/fs_util.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/text_util.h"

namespace kivo {

// Set by the fault handler module: where a fatal signal writes its report.
void set_fault_report_fd(int fd);

namespace {

// The trailing return covers values outside the four named levels, which a switch over the enum
// still allows.
const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// tool_id is used only when a tool is registered; an exception while asking falls back to the
// default name.
std::string logger_name() {
  try {
    if (tool_registered()) return tool_id();
  } catch (...) {
  }
  return "KIVO";
}

// Parses an integer setting from the environment: empty or unparsable means the default.
long env_int(const char* name, long fallback) {
  auto v = env_get(name);
  if (!v) return fallback;
  const std::string s = trim(*v);
  if (s.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(s.c_str(), &end, 10);
  // Trailing characters or out-of-range values give the fallback: "30d" is rejected, while " 30 "
  // is trimmed and accepted.
  if (errno != 0 || end != s.c_str() + s.size()) return fallback;
  return n;
}

// Keys already reported by log_swallowed_exception_once; the set only grows for the life of the
// process.
std::mutex g_once_mutex;
std::set<std::string> g_once_keys;

// Per-thread name from set_current_thread_name; empty until that is called on the thread.
thread_local std::string t_thread_name;

}  // namespace

fs::path resolve_log_dir() {
  // An explicit folder (KIVO_LOG_DIR) wins: used by test runs so parallel processes keep apart.
  if (auto v = env_get("KIVO_LOG_DIR"); v && !trim(*v).empty()) {
    const fs::path dir = trim(*v);
    // If the named folder cannot be created, the usual choices below are tried.
    if (ensure_dir(dir)) return dir;
  }
  const fs::path beside = app_dir() / "info_log";
  if (ensure_dir(beside) && dir_is_writable(beside)) return beside;
  // An installation folder the user cannot write (under /usr, say): keep logs per user.
  fs::path fallback;
  if (auto state = env_get("XDG_STATE_HOME"); state && !trim(*state).empty()) {
    // E.g. XDG_STATE_HOME=/s gives /s/<logger name>/info_log.
    fallback = fs::path(trim(*state)) / logger_name() / "info_log";
  } else if (auto home = home_dir()) {
    fallback = *home / ".local" / "state" / logger_name() / "info_log";
  } else {
    // A relative path, resolved against the working directory.
    fallback = fs::path("info_log");
  }
  // The result is ignored: the path is returned even if it could not be made, and the file opens
  // in it then fail, leaving null handles that the writers skip.
  ensure_dir(fallback);
  return fallback;
}

AppLogger& AppLogger::instance() {
  // Function-local static initialisation runs exactly once, even with concurrent first callers.
  static AppLogger* logger = [] {
    Options o;
    o.log_dir = resolve_log_dir();
    o.name = logger_name();
    o.home = home_dir();
    o.fault_report = true;
    // Deliberately never destroyed: threads may still log while static objects are torn down.
    return new AppLogger(std::move(o));
  }();
  return *logger;
}

AppLogger::AppLogger(Options options) : options_(std::move(options)) {
  ensure_dir(options_.log_dir);
  try {
    // Pruning runs before this run's files are opened, so they are never candidates.
    clean_old_logs();
  } catch (...) {
  }
  // Truncated on every run; a failed open leaves run_file_ null, and write_record skips it.
  run_file_ = std::fopen((options_.log_dir / "run_latest.log").c_str(), "w");
  if (options_.fault_report) {
    const int fd = ::open((options_.log_dir / "fault_latest.log").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Opened now so a fatal signal can write its report without opening anything; on failure no
    // descriptor is handed over.
    if (fd >= 0) set_fault_report_fd(fd);
  }
  write_startup_environment();
}

AppLogger::~AppLogger() {
  std::lock_guard lock(mutex_);
  if (run_file_) std::fclose(run_file_);
  if (error_file_) std::fclose(error_file_);
}

// Replaces each occurrence of the home path with "~": home /home/u turns "/home/u/x.log" into
// "~/x.log". A home containing backslashes is also replaced in its forward-slash form.
std::string AppLogger::sanitize(const std::string& text) const {
  if (!options_.home) return text;
  const std::string home = options_.home->string();
  // A home of "/" would turn every path into "~..."; such a home hides nothing worth hiding.
  if (home.empty() || home == "/") return text;
  std::string out = replace_all(text, home, "~");
  if (home.find('\\') != std::string::npos) out = replace_all(out, replace_all(home, "\\", "/"), "~");
  return out;
}

void AppLogger::write_record(LogLevel level, const std::string& body) {
  // Both callers, log and ensure_error_file, hold mutex_ around this; Debug records go nowhere.
  if (level == LogLevel::Debug) return;  // every output passes INFO and above
  const std::string text = sanitize(body);
  const std::string stamp = format_local_time("%Y-%m-%d %H:%M:%S");
  const std::string file_line = stamp + " [" + level_name(level) + "] " + options_.name + " - " + text + "\n";
  if (options_.console) {
    std::fprintf(stdout, "[%s] %s\n", level_name(level), text.c_str());
    std::fflush(stdout);
  }
  // Every record goes to the run file and, once opened, to the error file; flushing each line
  // keeps the files complete if the process dies.
  for (std::FILE* f : {run_file_, error_file_}) {
    if (!f) continue;
    std::fputs(file_line.c_str(), f);
    std::fflush(f);
  }
}

void AppLogger::log(LogLevel level, const std::string& message, const LogContext& context,
                    const std::string& exception_text) {
  std::string body = message;
  // E.g. "Save failed" with context {path: ~/a} becomes "Save failed\nContext:\n  path: ~/a".
  if (!exception_text.empty()) body += "\n" + exception_text;
  if (!context.empty()) {
    body += "\nContext:";
    for (const auto& [k, v] : context) body += "\n  " + k + ": " + v;
  }
  std::lock_guard lock(mutex_);
  write_record(level, body);
}

void AppLogger::ensure_error_file() {
  std::lock_guard lock(mutex_);
  // Tried once per process: a failed open is not retried, and later records just skip the error
  // file.
  if (error_file_attempted_) return;
  error_file_attempted_ = true;
  // Named by local time to the second and opened for appending.
  const fs::path path = options_.log_dir / ("error_" + format_local_time("%Y%m%d_%H%M%S") + ".log");
  error_file_ = std::fopen(path.c_str(), "a");
  if (!error_file_) return;
  error_path_ = path;
  // These two records reach the run file too, since write_record writes to both.
  write_record(LogLevel::Info, "=== " + replace_all(options_.name, "_", " ") + " Log Started ===");
  write_record(LogLevel::Info, "Log file: " + path.string());
}

std::optional<fs::path> AppLogger::error_file_path() const {
  std::lock_guard lock(mutex_);
  return error_path_;
}

void AppLogger::clean_old_logs() {
  const fs::path& dir = options_.log_dir;
  std::error_code ec;
  const long days = env_int("LOG_RETENTION_DAYS", 30);
  // Zero or a negative value turns age pruning off; a folder that cannot be listed sets ec and
  // yields no entries.
  if (days > 0) {
    // 30 days gives a cutoff 2,592,000 seconds before now; every .log file last written before it
    // goes, error files included.
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(days * 86400L);
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::error_code ec2;
      if (entry.path().extension() != ".log" || !entry.is_regular_file(ec2)) continue;
      auto mtime = entry.last_write_time(ec2);
      if (!ec2 && mtime < cutoff) fs::remove(entry.path(), ec2);
    }
  }
  const long keep = env_int("LOG_RETENTION_MAX_ERROR_FILES", 10);
  if (keep > 0) {
    std::vector<std::pair<fs::file_time_type, fs::path>> errors;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      std::error_code ec2;
      if (!name.starts_with("error_") || entry.path().extension() != ".log") continue;
      auto mtime = entry.last_write_time(ec2);
      if (!ec2) errors.emplace_back(mtime, entry.path());
    }
    // Newest first, so every entry from index keep on is removed: keep 10 with 12 error files
    // deletes the two oldest.
    std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = static_cast<std::size_t>(keep); i < errors.size(); ++i) {
      std::error_code ec2;
      fs::remove(errors[i].second, ec2);
    }
  }
}

void AppLogger::write_startup_environment() {
  utsname u{};
  std::string platform = "unknown";
  if (::uname(&u) == 0) platform = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path cwd = fs::current_path(ec);
  auto line = [](const char* label, const std::string& value) {
    std::string l = label;
    // Pads labels to 11 characters so the values line up.
    l.resize(11, ' ');
    return "\n  " + l + ": " + value;
  };
  std::string text = "=== Startup Environment ===";
  text += line("KIVO", std::string(KIVO_VERSION) + " (C++ " + std::to_string(__cplusplus) + ", gcc " + __VERSION__ + ")");
  text += line("Platform", platform);
  text += line("Executable", exe.string());
  text += line("PID", std::to_string(::getpid()));
  text += line("CWD", cwd.string());
  log(LogLevel::Info, text);
}

// --- free functions ------------------------------------------------------------------------

std::string exception_type_name(const std::exception_ptr& e) {
  if (!e) return "Unknown";
  try {
    std::rethrow_exception(e);
  } catch (...) {
    // Inside the catch the rethrown exception is current, so its type is known even when it does
    // not derive from std::exception.
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "Unknown";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type->name();
    // __cxa_demangle returns malloc'd memory or null, and free on null does nothing.
    std::free(demangled);
    return name;
  }
}

std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return {};
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "(no message)";
  }
  // E.g. std::runtime_error("disk") gives "std::runtime_error: disk".
  return exception_type_name(e) + ": " + what;
}

void log_error(const std::string& message, bool exc_info, const LogContext& context) {
  try {
    AppLogger& logger = AppLogger::instance();
    logger.ensure_error_file();
    // Only useful inside a catch block; with no current exception describe_exception returns an
    // empty string and log appends nothing.
    const std::string exc = exc_info ? describe_exception(std::current_exception()) : std::string();
    logger.log(LogLevel::Error, message, context, exc);
  } catch (...) {
  }
}

void log_warning(const std::string& message, const LogContext& context) {
  try {
    AppLogger::instance().log(LogLevel::Warning, message, context);
  } catch (...) {
  }
}

void log_info(const std::string& message, const LogContext& context) {
  try {
    AppLogger& logger = AppLogger::instance();
    // When LOG_INFO_TO_FILE is yes, true or 1 in any case, info records also open and reach the
    // error file.
    if (auto v = env_get("LOG_INFO_TO_FILE")) {
      const std::string s = to_lower_ascii(trim(*v));
      if (s == "yes" || s == "true" || s == "1") logger.ensure_error_file();
    }
    logger.log(LogLevel::Info, message, context);
  } catch (...) {
  }
}

void log_debug(const std::string& message) {
  try {
    AppLogger::instance().log(LogLevel::Debug, message);
  } catch (...) {
  }
}

void log_exception(const std::string& message, const std::string& level, const LogContext& context) {
  try {
    // Any level other than error, warn or warning logs as info.
    const std::string lv = to_lower_ascii(trim(level));
    AppLogger& logger = AppLogger::instance();
    LogLevel l = LogLevel::Info;
    if (lv == "error") {
      logger.ensure_error_file();
      l = LogLevel::Error;
    } else if (lv == "warn" || lv == "warning") {
      l = LogLevel::Warning;
    }
    logger.log(l, message, context, describe_exception(std::current_exception()));
  } catch (...) {
  }
}

bool should_log_swallowed_exceptions() {
  auto v = env_get("LOG_SWALLOWED_EXCEPTIONS");
  return v && is_truthy_text(*v);
}

void log_swallowed_exception(const std::string& message, const LogContext& context, const std::string& level) {
  if (should_log_swallowed_exceptions()) log_exception(message, level, context);
}

void log_swallowed_exception_once(const std::string& key, const std::string& message,
                                  const LogContext& context, const std::string& level) {
  // The key falls back to the message and then to a fixed text, so a blank key and a blank message
  // still report once.
  std::string k = trim(key);
  if (k.empty()) k = trim(message);
  if (k.empty()) k = "(empty)";
  {
    std::lock_guard lock(g_once_mutex);
    // The key is recorded before the enablement check, so a key seen while swallowed-exception
    // logging is off is not reported later either.
    if (!g_once_keys.insert(k).second) return;
  }
  log_swallowed_exception(message, context, level);
}

void handle_exception(const std::exception_ptr& e) {
  try {
    if (!e) return;
    AppLogger& logger = AppLogger::instance();
    logger.ensure_error_file();
    logger.log(LogLevel::Error, "Unhandled exception", {{"type", exception_type_name(e)}}, describe_exception(e));
    // The banner appears only on a terminal, with the home folder masked as in the log records.
    if (::isatty(STDOUT_FILENO)) {
      const std::string rule(60, '=');
      std::fprintf(stdout, "\n%s\nUNHANDLED EXCEPTION\n%s\n%s\n%s\n\n", rule.c_str(), rule.c_str(),
                   logger.sanitize(describe_exception(e)).c_str(), rule.c_str());
      std::fflush(stdout);
    }
  } catch (...) {
  }
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  // gettid equals the process id only on the thread that started the process.
  return ::getpid() == static_cast<pid_t>(::gettid()) ? "main" : "unknown";
}

void set_current_thread_name(const std::string& name) {
  t_thread_name = name;
  // The kernel keeps 15 bytes; enough to tell threads apart in a debugger.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::thread start_thread(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    // Named before fn runs, so its records and debugger views carry the name.
    set_current_thread_name(name);
    try {
      fn();
    } catch (const ThreadExit&) {
    } catch (...) {
      // ThreadExit, caught above, ends the thread quietly; anything else is logged with the thread
      // name and type and stops here, since an exception leaving a std::thread function would
      // terminate the process.
      const std::exception_ptr e = std::current_exception();
      try {
        AppLogger& logger = AppLogger::instance();
        logger.ensure_error_file();
        logger.log(LogLevel::Error, "Unhandled exception in thread '" + name + "'",
                   {{"thread", name.empty() ? "unknown" : name}, {"type", exception_type_name(e)}},
                   describe_exception(e));
      } catch (...) {
      }
    }
  });
}

}  // namespace kivo
