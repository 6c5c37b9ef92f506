// Runs a child process for tests: arguments, extra environment, captured output, exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

struct ProcessResult {
  int exit_code = -1;     // -1 when the process was killed by a signal
  int term_signal = 0;    // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` with the current environment plus `env` (a value of nullopt removes a variable),
// waiting at most `timeout` (then the child is killed).
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30),
                          const std::string& stdin_data = {});

// Polls `pred` every 50 ms until it holds or `limit` passed; returns pred().
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// A program left running while the test talks to it: the current environment plus `env` (as for
// run_process), stdin from /dev/null, stdout and stderr into `output_file`. Killed when destroyed
// if it is still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env,
                    std::filesystem::path output_file);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  std::string output() const;
  // Whether it has ended (reaped); its exit code then, -1 when a signal ended it.
  std::optional<int> exit_code();
  // Ends it at once with SIGKILL, as a crash or a power cut would, and reaps it.
  void kill_now();

 private:
  int pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path output_file_;
};

}  // namespace kivo::test
