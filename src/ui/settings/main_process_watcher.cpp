/*
 * Watches another process by pid on a background thread and runs a callback on the Qt main thread
 * once that process has ended. read_main_pid reads the pid from a file, and watch_main_process
 * starts the watch. Where a pidfd is available, poll waits on it together with a wake pipe;
 * otherwise the thread checks every 500 ms whether the process is gone or a zombie. stop() writes
 * to the wake pipe, joins the thread and closes the descriptors, and the destructor calls it. If
 * no Qt application can take the callback, the whole process exits at once.
 */
#include "ui/settings/main_process_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text_util.h"

namespace kivo::ui::settings {

namespace {

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  // This returns -1 with errno set on failure; builds without SYS_pidfd_open report ENOSYS, which
  // sends the watcher into its polling path.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Gone, or a zombie waiting for its parent: either way the program has ended.
bool process_gone(int pid) {
  // ESRCH means no such process; a failure with EPERM still means the process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter sits two characters after the last ')', because the command name in
  // parentheses may itself contain ')'.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

struct MainProcessWatcher::Impl {
  int pid = 0;
  int pidfd = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopped{false};
  std::function<void()> on_gone;
  std::thread thread;

  void run() {
    bool gone = false;
    if (pidfd >= 0) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      while (!stopped) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // A byte on the wake pipe ends the watch without running the callback.
        if (fds[1].revents) break;
        if (fds[0].revents) {
          gone = true;
          break;
        }
      }
    } else {
      pollfd fd{wake[0], POLLIN, 0};
      while (!stopped) {
        if (process_gone(pid)) {
          gone = true;
          break;
        }
        const int n = ::poll(&fd, 1, 500);
        // Any activity on the wake pipe ends the loop; a timeout goes round for the next check.
        if (n > 0) break;
      }
    }
    // When stop() has been called, the callback is skipped even if the process has ended.
    if (!gone || stopped) return;
    auto fn = on_gone;
    QCoreApplication* app = QCoreApplication::instance();
    const bool delivered = app && QMetaObject::invokeMethod(
                                      app, [fn] {
                                        if (fn) fn();
                                      },
                                      Qt::QueuedConnection);
    // When no application exists or the call cannot be queued, the process ends at once with
    // status 0 and runs no cleanup.
    if (!delivered) std::_Exit(0);
  }
};

std::optional<int> read_main_pid(const std::filesystem::path& pid_file) {
  std::ifstream in(pid_file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = trim(ss.str());
  int pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole trimmed text must be a positive number; "12x", "0" or an empty file give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

MainProcessWatcher::~MainProcessWatcher() { stop(); }

void MainProcessWatcher::stop() {
  if (!impl_) return;
  impl_->stopped = true;
  if (impl_->wake[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(impl_->wake[1], &c, 1);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  // The descriptors are closed only after the join, so the thread never polls a closed descriptor.
  for (int fd : {impl_->pidfd, impl_->wake[0], impl_->wake[1]})
    if (fd >= 0) ::close(fd);
  impl_.reset();
}

std::unique_ptr<MainProcessWatcher> watch_main_process(int pid, std::function<void()> on_gone) {
  // Inside the main process the watched process is our own; it never ends before us.
  if (pid <= 0 || pid == ::getpid()) return nullptr;
  // A process that has already ended gives no watcher, and the callback never runs.
  if (process_gone(pid)) return nullptr;
  auto impl = std::make_unique<MainProcessWatcher::Impl>();
  impl->pid = pid;
  impl->on_gone = std::move(on_gone);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return nullptr;
  impl->pidfd = open_pidfd(pid);
  // ESRCH means the process ended between the checks; other failures, such as ENOSYS, keep the
  // watcher and fall back to polling.
  if (impl->pidfd < 0 && errno == ESRCH) {
    ::close(impl->wake[0]);
    ::close(impl->wake[1]);
    return nullptr;
  }
  auto watcher = std::unique_ptr<MainProcessWatcher>(new MainProcessWatcher);
  MainProcessWatcher::Impl* raw = impl.get();
  watcher->impl_ = std::move(impl);
  // raw stays valid for the thread's life, because the watcher owns impl_ and stop() joins the
  // thread before resetting it.
  raw->thread = std::thread([raw] { raw->run(); });
  return watcher;
}

}  // namespace kivo::ui::settings
