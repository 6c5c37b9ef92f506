/*
 * Passes work from other threads to whichever thread calls pump. submit appends a shared Call to
 * the deque under the queue mutex and may wait on that call's own condition variable; pump pops
 * calls one at a time, runs each outside every lock, then sets result, failure flag and done under
 * the call's mutex and notifies.
 */
#include "importer/main_thread_queue.h"

#include "core/logging.h"

namespace kivo::importer {

std::optional<Json> MainThreadQueue::submit(Work work, std::chrono::duration<double> wait) {
  // Shared ownership keeps the Call alive for pump even after a timed-out submitter has returned.
  auto call = std::make_shared<Call>();
  call->work = std::move(work);
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  if (wait.count() <= 0) return std::nullopt;
  std::unique_lock lock(call->mutex);
  // The predicate also covers pump finishing before this wait began.
  if (!call->done_cv.wait_for(lock, wait, [&] { return call->done; })) return std::nullopt;
  if (call->failed) return std::nullopt;
  return std::move(call->result);
}

int MainThreadQueue::pump(int max_items) {
  int ran = 0;
  while (ran < max_items) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mutex_);
      if (calls_.empty()) break;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    Json result;
    bool failed = false;
    try {
      result = call->work();
    } catch (...) {
      failed = true;
      log_exception("Queued main-thread call failed");
    }
    {
      std::lock_guard lock(call->mutex);
      call->result = std::move(result);
      call->failed = failed;
      call->done = true;
    }
    call->done_cv.notify_all();
    ++ran;
  }
  return ran;
}

std::size_t MainThreadQueue::pending() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

MainThreadQueue& main_thread_queue() {
  static MainThreadQueue queue;
  return queue;
}

}  // namespace kivo::importer
