// What the archive benchmarks share: a deterministic random source, adding a member to a ZIP being
// generated, and running one measured operation in a child process, so that its peak memory is
// its own. A child prints "<seconds> <count> <peak kB>" (child_result) as the last line of its
// standard output.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::bench {

namespace fs = std::filesystem;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Adds one member, rewriting the archive, so a generator never holds more than one member.
inline void add_member(const fs::path& zip_path, const std::string& name, const std::string& data) {
  int err = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE, &err);
  if (!za) throw std::runtime_error("cannot open the archive being generated");
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
    zip_discard(za);
    throw std::runtime_error("cannot add " + name);
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw std::runtime_error("cannot write the archive");
  }
}

// This process's peak resident memory since its program started (VmHWM). The kernel's figure for a
// child (ru_maxrss) also counts the memory of the process that started it, as it was at the start.
inline long peak_rss_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// What a child prints when its operation is done.
inline void child_result(double seconds, std::size_t count) {
  std::printf("%.6f %zu %ld\n", seconds, count, peak_rss_kb());
}

struct Run {
  double seconds = 0;
  std::size_t count = 0;
  long max_rss_kb = 0;
};

// Runs `self --child <op> <path>` and reads what it printed: its time, count and peak memory.
inline Run spawn(const char* self, const std::string& op, const fs::path& path) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string child_flag = "--child", op_arg = op, path_arg = path.string();
  char* args[] = {const_cast<char*>(self), child_flag.data(), op_arg.data(), path_arg.data(),
                  nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("cannot start the measured operation");
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("child '" + op + "' failed");
  // The operation's figures are the last line; the program's log may come before them.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t line = text.rfind('\n');
  Run r;
  if (std::sscanf(text.c_str() + (line == std::string::npos ? 0 : line + 1), "%lf %zu %ld",
                  &r.seconds, &r.count, &r.max_rss_kb) != 3)
    throw std::runtime_error("bad child output: " +
                             text.substr(line == std::string::npos ? 0 : line + 1));
  return r;
}

// The quickest of several runs of one operation.
inline Run fastest(const std::vector<Run>& runs) {
  return *std::min_element(runs.begin(), runs.end(),
                           [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
}

// A temporary folder for a generated archive, removed at the end unless it is to be kept.
class ScratchDir {
 public:
  ScratchDir(const char* prefix, bool keep) : keep_(keep) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = tmpl;
  }
  ~ScratchDir() {
    if (keep_) {
      std::printf("kept %s\n", path_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool keep_;
};

}  // namespace kivo::bench
