/*
 * Starts child processes for tests with posix_spawn, either waiting for them while collecting
 * their output or leaving them running in the background. run_process connects three close-on-exec
 * pipes to the child's standard streams and writes the given input. It then polls stdout and
 * stderr together until both close or the deadline passes, and reaps the child with waitpid.
 * BackgroundProcess sends the child's stdout and stderr into one file and keeps its pid. Its
 * exit_code reaps without blocking and caches the result, which kill_now and the destructor check
 * so a reaped child is not signalled or waited on again.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/linux/child_process.h"
#include "support/test_env.h"

namespace kivo::test {

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env,
                          std::chrono::milliseconds timeout, const std::string& stdin_data) {
  // The pointer arrays handed to posix_spawn point into env_strings and argv_copy, so both vectors
  // must stay alive until the spawn returns.
  std::vector<std::string> env_strings = platform::child_environment(env);
  std::vector<char*> envp = platform::c_string_array(env_strings);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> args = platform::c_string_array(argv_copy);

  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the child
  // its own copies on 0, 1 and 2, and dup2 does not carry the close-on-exec flag to them.
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp, is used, so args[0] is taken as a path and not searched in
  // PATH; a failure comes back as rc, not errno.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child-side ends were closed just above, so the parent's reads see end of file once the
  // child exits; on a spawn failure the parent-side ends are closed too before throwing.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // SIGPIPE is ignored process-wide so a child that exits without reading its input makes write
  // fail with EPIPE instead of ending the test; the write end is then closed so the child sees end
  // of file on stdin.
  if (!stdin_data.empty()) {
    signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] auto n = ::write(in_pipe[1], stdin_data.data(), stdin_data.size());
  }
  ::close(in_pipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  // Each pass recomputes the time left, so poll never waits past the deadline; for example, a
  // 30000 ms timeout with 29990 ms gone gives a 10 ms poll.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the deadline the child gets SIGKILL and the loop stops; waitpid below still reaps it,
    // so term_signal shows the kill unless the child had already exited.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Retired pipes have fd -1, which poll ignores; POLLHUP and POLLERR also lead to a read so
      // that end of file is noticed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A read of 0 (end of file) or an error retires that pipe; index 0 is stdout and 1 is stderr
      // for the append.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFEXITED and WIFSIGNALED exclude each other, so only one field changes and the other keeps
  // its default of -1 or 0.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

// The final pred() after the deadline catches a condition that became true during the last sleep;
// with a limit of 0 the loop is skipped and pred runs once.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& env,
                                     std::filesystem::path output_file)
    : output_file_(std::move(output_file)) {
  std::vector<std::string> env_strings = platform::child_environment(env);
  std::vector<char*> envp = platform::c_string_array(env_strings);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> args = platform::c_string_array(argv_copy);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Actions run in order: stdout opens the truncated output file first, then stderr becomes a dup
  // of it, so both share one file offset and their writes land in order.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // On failure pid_ stays -1, so started() is false and exit_code and kill_now do nothing.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() { kill_now(); }

void BackgroundProcess::kill_now() {
  // exit_code() first reaps a child that already ended, so only a still-running child is killed;
  // afterwards exit_code_ holds -1 and later calls skip this.
  if (pid_ > 0 && !exit_code()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = -1;
  }
}

std::string BackgroundProcess::output() const {
  return read_text_if_exists(output_file_).value_or("");
}

std::optional<int> BackgroundProcess::exit_code() {
  // A cached code or a child that never started returns at once, so a reaped pid is never waited
  // on again.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  // WNOHANG returns 0 while the child still runs, leaving exit_code_ empty; any end other than a
  // normal exit is stored as -1.
  if (::waitpid(pid_, &status, WNOHANG) == pid_)
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

}  // namespace kivo::test
