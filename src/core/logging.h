// Diagnostic records to the console and to "info_log" beside the executable. The user's home
// folder is written as "~" everywhere. Logging never throws and never blocks its caller for long.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo {

namespace fs = std::filesystem;

enum class LogLevel { Debug, Info, Warning, Error };

// Extra facts appended to a record, one "  key: value" line each, in this order.
using LogContext = std::vector<std::pair<std::string, std::string>>;

class AppLogger {
 public:
  struct Options {
    fs::path log_dir;
    std::string name = "KIVO";  // the tool id, or "KIVO" before registration
    bool console = true;
    std::optional<fs::path> home;  // the folder written as "~"
    bool fault_report = false;     // open "fault_latest.log" for the fatal-signal handler
  };

  // The process-wide logger, created on first use in "info_log" beside the executable (or the
  // per-user state folder when that cannot be written).
  static AppLogger& instance();

  explicit AppLogger(Options options);
  ~AppLogger();
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  void log(LogLevel level, const std::string& message, const LogContext& context = {},
           const std::string& exception_text = {});
  // Opens "error_<time>.log" once; later calls do nothing.
  void ensure_error_file();

  const fs::path& log_dir() const { return options_.log_dir; }
  std::optional<fs::path> error_file_path() const;
  std::string sanitize(const std::string& text) const;

 private:
  void write_record(LogLevel level, const std::string& body);
  void clean_old_logs();
  void write_startup_environment();

  Options options_;
  mutable std::mutex mutex_;
  std::FILE* run_file_ = nullptr;
  std::FILE* error_file_ = nullptr;
  std::optional<fs::path> error_path_;
  bool error_file_attempted_ = false;
};

// The folder the process-wide logger writes to.
fs::path resolve_log_dir();

void log_error(const std::string& message, bool exc_info = true, const LogContext& context = {});
void log_warning(const std::string& message, const LogContext& context = {});
void log_info(const std::string& message, const LogContext& context = {});
void log_debug(const std::string& message);
// For use inside a catch block: attaches the exception being handled. `level` is "error",
// "warn"/"warning", anything else INFO.
void log_exception(const std::string& message, const std::string& level = "warning",
                   const LogContext& context = {});

// LOG_SWALLOWED_EXCEPTIONS is yes/on/true/1 (read on every call).
bool should_log_swallowed_exceptions();
void log_swallowed_exception(const std::string& message, const LogContext& context = {},
                             const std::string& level = "warning");
// At most once per key per process, whether or not logging of swallowed exceptions is on.
void log_swallowed_exception_once(const std::string& key, const std::string& message,
                                  const LogContext& context = {},
                                  const std::string& level = "warning");

// "std::runtime_error: message" for an exception (the type name demangled).
std::string describe_exception(const std::exception_ptr& e);
std::string exception_type_name(const std::exception_ptr& e);

// The last-resort handler for an exception escaping the main thread: logs "Unhandled exception"
// and, on a terminal, prints a banner with the description.
void handle_exception(const std::exception_ptr& e);

// Installs std::terminate's handler and the fatal-signal handlers that write the faulting
// thread's stack to "fault_latest.log". Called once, early in main.
void install_crash_handlers();
// The program's crash reporter, put in front of handle_exception for exceptions that reach
// std::terminate (it should end by calling handle_exception itself).
void set_crash_reporter(std::function<void(const std::exception_ptr&)> reporter);

// Thrown inside a thread started by start_thread to end it quietly.
struct ThreadExit {};

// Starts a named thread; an exception escaping `fn` is logged as "Unhandled exception in thread
// '<name>'" and ends only that thread.
std::thread start_thread(std::string name, std::function<void()> fn);
// The name given to the current thread by start_thread, or "main"/"unknown".
std::string current_thread_name();
void set_current_thread_name(const std::string& name);

}  // namespace kivo
