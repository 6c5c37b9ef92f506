// Connection handling under httplib: per-connection threads, deadlines and prompt shutdown.
#include "bridge/connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/logging.h"

namespace kivo::bridge::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection's socket as httplib's Stream. Every wait polls in short slices so that a stop,
// the read timeout and the connection deadline are noticed promptly; reads are buffered because
// httplib reads the request line and headers one byte at a time.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, const ConnectionLimits& limits, const std::atomic<bool>& stop)
      : fd_(fd), limits_(limits), stop_(stop), deadline_(Clock::now() + limits.connection_deadline) {}

  bool wait_first_byte() const { return wait_for(POLLIN, limits_.idle_timeout); }

  bool is_readable() const override {
    return pos_ < len_ || wait_for(POLLIN, limits_.read_timeout);
  }
  bool is_writable() const override { return wait_for(POLLOUT, limits_.write_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (pos_ < len_) {
      const size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    size_t budget = size;
    if (limits_.max_bytes_read) {
      if (total_read_ >= limits_.max_bytes_read) return -1;
      budget = limits_.max_bytes_read - total_read_;
    }
    const bool direct = size >= sizeof buf_;
    char* target = direct ? ptr : buf_;
    const size_t want = std::min(direct ? size : sizeof buf_, budget);
    const ssize_t n = receive(target, want);
    if (n <= 0) return n;
    total_read_ += static_cast<size_t>(n);
    if (direct) return n;
    len_ = static_cast<size_t>(n);
    pos_ = std::min(size, len_);
    std::memcpy(ptr, buf_, pos_);
    return static_cast<ssize_t>(pos_);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (stop_.load(std::memory_order_acquire)) return -1;
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(POLLOUT, limits_.write_timeout)) return -1;
        continue;
      }
      return -1;
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  ssize_t receive(char* target, size_t want) {
    while (true) {
      if (stop_.load(std::memory_order_acquire)) return -1;
      const ssize_t n = ::recv(fd_, target, want, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(POLLIN, limits_.read_timeout)) return -1;
    }
  }

  // True when the socket is ready (or has failed, which the next call reports); false on
  // timeout, past the connection deadline or when the receiver stops.
  bool wait_for(short events, milliseconds timeout) const {
    const Clock::time_point until = std::min(Clock::now() + timeout, deadline_);
    while (true) {
      if (stop_.load(std::memory_order_acquire)) return false;
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  const ConnectionLimits& limits_;
  const std::atomic<bool>& stop_;
  Clock::time_point deadline_;
  char buf_[16384];
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t total_read_ = 0;
};

// Closes after letting the client finish sending: closing with unread input makes the kernel
// reset the connection, and the client may then lose the answer (a 413 sent before the body).
void linger_and_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point until = Clock::now() + milliseconds(200);
  size_t drained = 0;
  char scratch[16384];
  while (drained < (1u << 20)) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
  }
  ::close(fd);
}

// httplib's view of ConnectionThreads for one listen() run.
class QueueAdapter final : public httplib::TaskQueue {
 public:
  explicit QueueAdapter(std::shared_ptr<ConnectionThreads> threads) : threads_(std::move(threads)) {}
  void enqueue(std::function<void()> fn) override { threads_->enqueue(std::move(fn)); }
  // The listener must not wait for connections here; the receiver waits for them when it is
  // destroyed.
  void shutdown() override {}

 private:
  std::shared_ptr<ConnectionThreads> threads_;
};

void set_listen_socket_options(socket_t sock) {
  // SO_REUSEADDR only: httplib's default also sets SO_REUSEPORT, which would let a second
  // instance bind the same port and silently share the connections.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
}

}  // namespace

bool ConnectionRegistry::add(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_.load(std::memory_order_acquire)) return false;
  fds_.insert(fd);
  return true;
}

void ConnectionRegistry::remove(int fd) {
  std::lock_guard lock(mutex_);
  fds_.erase(fd);
}

void ConnectionRegistry::stop_all() {
  std::lock_guard lock(mutex_);
  stopping_.store(true, std::memory_order_release);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionThreads::enqueue(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // waits for the next free thread
  if (!closed_) {
    ++threads_;
    lock.unlock();
    try {
      start_thread("receiver_conn", [self = shared_from_this()] { self->work(); }).detach();
      return;
    } catch (...) {
      log_swallowed_exception_once("receiver.thread_start", "Cannot start a receiver connection thread");
      lock.lock();
      --threads_;
      gone_.notify_all();
      if (threads_ > 0) return;
    }
  }
  // No thread can take it (closed, or thread creation failed): serve it here rather than leave
  // the socket open forever.
  while (!jobs_.empty()) {
    std::function<void()> next = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      next();
    } catch (...) {
    }
    lock.lock();
  }
}

void ConnectionThreads::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    const bool woke = wake_.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return !jobs_.empty() || closed_; });
    --idle_;
    if (jobs_.empty()) {
      if (closed_ || !woke) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    job = nullptr;
    lock.lock();
  }
  --threads_;
  gone_.notify_all();
}

void ConnectionThreads::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

bool ConnectionThreads::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return gone_.wait_for(lock, timeout, [&] { return threads_ == 0; });
}

ConnectionServer::ConnectionServer(ConnectionLimits limits, std::size_t max_threads)
    : limits_(limits),
      registry_(std::make_shared<ConnectionRegistry>()),
      threads_(std::make_shared<ConnectionThreads>(max_threads)) {
  new_task_queue = [threads = threads_]() -> httplib::TaskQueue* { return new QueueAdapter(threads); };
  set_socket_options(set_listen_socket_options);
}

ConnectionServer::~ConnectionServer() {
  // A socket that was bound but never served is not closed by httplib.
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
}

void ConnectionServer::widen_backlog() {
  const socket_t sock = svr_sock_.load();
  if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

void ConnectionServer::shut_down() {
  registry_->stop_all();
  stop();
  threads_->close();
}

bool ConnectionServer::wait_connections_done(std::chrono::milliseconds timeout) {
  return threads_->wait_idle(timeout);
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  // httplib sends the head and the body of an answer separately; without this the body can
  // wait for the client's delayed acknowledgement.
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (!registry_->add(sock)) {
    ::close(sock);
    return false;
  }
  bool ret = false;
  try {
    ConnectionStream stream(sock, limits_, registry_->stop_flag());
    if (stream.wait_first_byte()) {
      bool connection_closed = false;
      ret = process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
    }
  } catch (...) {
    log_swallowed_exception_once("receiver.connection", "Receiver connection failed");
  }
  registry_->remove(sock);
  linger_and_close(sock);
  return ret;
}

}  // namespace kivo::bridge::detail
