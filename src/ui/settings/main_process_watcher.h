// Closes a settings window that runs in a process of its own when the main program ends: a
// thread waits on the main process (a pidfd, else polling /proc) and hands the close to the GUI
// thread. It never touches a widget itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace kivo::ui::settings {

// The positive process id in `pid_file`; nullopt when the file is missing or holds anything else.
std::optional<int> read_main_pid(const std::filesystem::path& pid_file);

class MainProcessWatcher {
 public:
  ~MainProcessWatcher();
  // Stops waiting; the close is not requested afterwards.
  void stop();

 private:
  friend std::unique_ptr<MainProcessWatcher> watch_main_process(int, std::function<void()>);
  MainProcessWatcher() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts waiting for `pid` to end; then `on_gone` runs on the GUI thread. When the request cannot
// be delivered the process exits at once with status 0. nullptr (no watcher) for our own pid or a
// process that cannot be watched.
std::unique_ptr<MainProcessWatcher> watch_main_process(int pid, std::function<void()> on_gone);

}  // namespace kivo::ui::settings
