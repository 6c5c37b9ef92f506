// Runs a child process for tests: arguments, extra environment, captured output, exit status.
#pragma once

#include <chrono>
#include <filesystem>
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

}  // namespace kivo::test
