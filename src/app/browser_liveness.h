// Whether the user's browser is still there, for the windows that close themselves when it goes
// away. KIVO opens no browser of its own on Linux: the browser is the one whose native-messaging
// host announced itself to the receiver, or the processes of CHROME_USER_DATA_DIR when the user
// named a profile folder.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace kivo::edition {

class BrowserLiveness {
 public:
  using PidSource = std::function<std::set<int>()>;
  using AliveCheck = std::function<bool(int pid)>;

  // `known_pids` lists the browser processes known so far (it may grow as browsers start);
  // `is_alive` checks one process. `quiet_seconds` is the start-up quiet period.
  BrowserLiveness(PidSource known_pids, AliveCheck is_alive, double quiet_seconds);

  // True while a remembered browser process runs, and whenever nothing is known (it cannot tell).
  // Once every remembered process has ended the answer is false, until a new browser announces
  // itself. Answers are cached for one second: windows ask several times a second.
  bool alive();
  // Whether the start-up quiet period (counted from construction) is still running.
  bool in_startup_silence() const;

 private:
  PidSource known_pids_;
  AliveCheck is_alive_;
  std::chrono::steady_clock::time_point started_;
  double quiet_seconds_;
  std::mutex mutex_;
  std::set<int> remembered_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> cached_;
};

// STARTUP_SILENCE_SECONDS from the environment; 5 when unset or unparsable.
double startup_silence_seconds();

// Whether a process runs (zombies count as ended) and belongs to this user.
bool process_running_as_user(int pid);

}  // namespace kivo::edition
