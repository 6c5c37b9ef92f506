// Work that must run on the GUI thread (file picker, settings dialog), handed over by request
// threads and run by the main loop's idle hook a few items per pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json.h"

namespace kivo::importer {

class MainThreadQueue {
 public:
  using Work = std::function<Json()>;

  // Queues `work`. With a wait of zero or less, returns nullopt at once. Otherwise waits up to
  // `wait` for the result; on time-out or failure returns nullopt (a timed-out call still runs
  // later and its result is dropped).
  std::optional<Json> submit(Work work, std::chrono::duration<double> wait);

  // Runs at most `max_items` queued calls on the calling thread; returns how many ran. A call
  // that throws is logged and still completes.
  int pump(int max_items = 4);

  std::size_t pending() const;

 private:
  struct Call {
    Work work;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool failed = false;
    Json result;
  };

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Call>> calls_;
};

// The process's queue, pumped by run_pending_main_thread_calls().
MainThreadQueue& main_thread_queue();

}  // namespace kivo::importer
