#include "app/browser_liveness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/text_util.h"
#include "platform/platform.h"

namespace kivo::edition {

BrowserLiveness::BrowserLiveness(PidSource known_pids, AliveCheck is_alive, double quiet_seconds)
    : known_pids_(std::move(known_pids)), is_alive_(std::move(is_alive)), started_(std::chrono::steady_clock::now()),
      quiet_seconds_(quiet_seconds) {}

bool BrowserLiveness::alive() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (cached_ && now - cached_->first < std::chrono::seconds(1)) return cached_->second;
  bool answer = true;
  try {
    std::set<int> known = known_pids_ ? known_pids_() : std::set<int>{};
    // Processes announced since the last look join the remembered set; ended ones stay in it
    // only until the set is judged, so a browser started again counts as a new one.
    remembered_.insert(known.begin(), known.end());
    if (!remembered_.empty()) {
      std::set<int> running;
      for (int pid : remembered_)
        if (is_alive_ && is_alive_(pid)) running.insert(pid);
      answer = !running.empty();
      // Forget the ended ones, but keep the set non-empty: "gone" must persist until a browser
      // announces itself again.
      if (!running.empty()) remembered_ = std::move(running);
      else remembered_ = {*remembered_.rbegin()};
    }
  } catch (...) {
    answer = true;
  }
  cached_ = std::make_pair(now, answer);
  return answer;
}

bool BrowserLiveness::in_startup_silence() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() < quiet_seconds_;
}

double startup_silence_seconds() {
  const auto v = env_get("STARTUP_SILENCE_SECONDS");
  if (!v) return 5.0;
  try {
    std::size_t used = 0;
    const std::string text = trim(*v);
    const double s = std::stod(text, &used);
    if (used != text.size() || !(s >= 0) || s > 86400) return 5.0;
    return s;
  } catch (...) {
    return 5.0;
  }
}

bool process_running_as_user(int pid) {
  if (pid <= 1) return false;
  struct stat st {};
  const std::string dir = "/proc/" + std::to_string(pid);
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  return platform::current().any_pid_alive({pid});
}

}  // namespace kivo::edition
