// The HTTP server under the receiver: cpp-httplib's request parsing, with connection handling of
// our own so that every connection has a deadline, runs on its own thread (a slow client holds
// only its own), and can be cut at once when the receiver stops.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

namespace kivo::bridge::detail {

struct ConnectionLimits {
  std::chrono::milliseconds idle_timeout{2000};
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds connection_deadline{60000};
  std::size_t max_bytes_read = 0;  // per connection; 0 means no limit
};

// The open connections' sockets, so that stop() can cut them, and the stop flag they poll.
class ConnectionRegistry {
 public:
  // False once stopping: the caller closes the socket without serving it.
  bool add(int fd);
  void remove(int fd);
  // Sets the stop flag and shuts every open socket down in both directions.
  void stop_all();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  const std::atomic<bool>& stop_flag() const { return stopping_; }

 private:
  std::mutex mutex_;
  std::set<int> fds_;
  std::atomic<bool> stopping_{false};
};

// Threads that serve connections: one per connection, kept for a few seconds for reuse, at most
// `max_threads` at once (later connections wait in order). Threads are detached and share this
// state, so a finished listener never waits for them; wait_idle() tells when all are gone.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  explicit ConnectionThreads(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}
  void enqueue(std::function<void()> job);
  // No new threads; idle ones leave, busy ones finish their queue and leave.
  void close();
  // True when no thread is left within `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

class ConnectionServer : public httplib::Server {
 public:
  ConnectionServer(ConnectionLimits limits, std::size_t max_threads);
  ~ConnectionServer() override;

  // httplib listens with a backlog of 5; bursts of connections (four busy clients, a browser
  // opening several at once) then meet dropped handshakes and one-second retries.
  void widen_backlog();
  // Stops listening and cuts every open connection.
  void shut_down();
  // True when every connection thread has finished within `timeout`.
  bool wait_connections_done(std::chrono::milliseconds timeout);

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<ConnectionThreads> threads_;
};

}  // namespace kivo::bridge::detail
