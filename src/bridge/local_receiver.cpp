// The loopback receiver: its lifecycle, queues, widget state and connection file. The routes are
// in receiver_routes.cpp, the HTTP-level checks in receiver_http.cpp.
#include "bridge/local_receiver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "bridge/bridge_util.h"
#include "bridge/receiver_impl.h"
#include "core/fs_util.h"
#include "core/logging.h"

namespace kivo::bridge {

using namespace detail;

namespace {

// Receivers still running at process exit are stopped then, so their files are tidied up.
class ExitRegistry {
 public:
  // Created on first call and never deleted, so the object still exists when the atexit handler
  // runs; the handler is registered only once, inside that first call.
  static ExitRegistry& instance() {
    static ExitRegistry* registry = [] {
      auto* r = new ExitRegistry();
      std::atexit([] { ExitRegistry::instance().stop_all(); });
      return r;
    }();
    return *registry;
  }
  void add(LocalReceiver* r) {
    std::lock_guard lock(mutex_);
    live_.insert(r);
  }
  void remove(LocalReceiver* r) {
    std::lock_guard lock(mutex_);
    live_.erase(r);
  }

 private:
  void stop_all() {
    // Copies the set under the lock and stops the receivers outside it, because stop() calls
    // remove(), which takes this same mutex; stopping while holding it would deadlock.
    std::set<LocalReceiver*> live;
    {
      std::lock_guard lock(mutex_);
      live = live_;
    }
    for (LocalReceiver* r : live) {
      // Each exception is dropped so that one failing receiver neither keeps the rest from being
      // stopped nor escapes the atexit handler.
      try {
        r->stop();
      } catch (...) {
      }
    }
  }
  std::mutex mutex_;
  std::set<LocalReceiver*> live_;
};

}  // namespace

// Builds the file from the options, the bound port, the queued command count, a timestamp and,
// when given, the last event name. An empty info_path turns the file off. A failed write is logged
// through log_swallowed_exception_once and any exception is dropped, so callers never see a
// failure.
void LocalReceiver::Impl::write_connection_file_now(const std::optional<std::string>& last_event) {
  if (opt.info_path.empty()) return;
  try {
    Json doc = Json::object();
    doc["tool"] = opt.tool_slug;
    doc["version"] = kConnectionFileVersion;
    doc["pid"] = static_cast<long long>(::getpid());
    doc["host"] = opt.host;
    doc["port"] = port;
    doc["token"] = opt.token;
    doc["max_body_bytes"] = opt.max_body_bytes;
    doc["pending_commands"] = commands.size();
    doc["updated_at"] = utc_iso_seconds_now();
    if (last_event) doc["last_event"] = *last_event;
    // The replace error handler makes dump substitute invalid UTF-8 in any string, such as a
    // last_event with bad bytes, instead of throwing.
    if (!write_private_file(opt.info_path, doc.dump(2, ' ', false, Json::error_handler_t::replace))) {
      log_swallowed_exception_once("receiver.connection_file", "Cannot write the connection file",
                                   {{"path", opt.info_path.string()}, {"error", std::strerror(errno)}});
    }
  } catch (...) {
  }
}

// Checks the token, fills in a default Server header, builds the connection server from the option
// limits and binds the socket. Every failure throws, so a constructed receiver holds a positive
// port, but it serves nothing until start().
LocalReceiver::LocalReceiver(ReceiverOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.owner = this;
  d.opt = std::move(options);
  if (d.opt.token.empty()) throw std::invalid_argument("the receiver needs a token");
  if (d.opt.server_header.empty()) d.opt.server_header = "KIVOReceiver/1.0";

  detail::ConnectionLimits limits;
  limits.idle_timeout = d.opt.idle_timeout;
  limits.read_timeout = d.opt.read_timeout;
  limits.write_timeout = d.opt.write_timeout;
  limits.connection_deadline = d.opt.connection_deadline;
  // Room for the request line and headers on top of the largest body.
  limits.max_bytes_read = d.opt.max_body_bytes + (1u << 20);
  d.server = std::make_unique<detail::ConnectionServer>(limits, d.opt.max_connection_threads);
  d.install_handlers();

  const std::string where = d.opt.host + ":" + std::to_string(d.opt.port);
  if (d.opt.port < 0 || d.opt.port > 65535) {
    throw ReceiverStartError("cannot listen on " + where + ": invalid port");
  }
  // Cleared so that a failed bind which sets no errno gives a message without a reason, instead of
  // a stale error text.
  errno = 0;
  // Port 0 takes whatever free port the server picks. A fixed port is recorded only when its bind
  // succeeds and is -1 otherwise. Any result of zero or below raises ReceiverStartError.
  if (d.opt.port == 0) {
    d.port = d.server->bind_to_any_port(d.opt.host);
  } else {
    d.port = d.server->bind_to_port(d.opt.host, d.opt.port) ? d.opt.port : -1;
  }
  if (d.port <= 0) {
    const int err = errno;
    throw ReceiverStartError("cannot listen on " + where + (err ? std::string(": ") + std::strerror(err) : std::string()));
  }
  d.server->widen_backlog();
}

LocalReceiver::~LocalReceiver() {
  try {
    // Because stop() returns at once after the first call, an earlier explicit stop makes this a
    // no-op; exceptions are dropped because a destructor must not throw.
    stop();
  } catch (...) {
  }
  // Connection threads still use the server and the queues; wait for them, and if one refuses
  // to finish (an extra router that never returns), keep the state alive rather than pull it
  // from under that thread.
  if (!impl_->server->wait_connections_done(std::chrono::seconds(5))) {
    log_warning("Receiver connections still busy after stop; leaving them their state");
    (void)impl_.release();
  }
}

void LocalReceiver::start() {
  Impl& d = *impl_;
  // The exchange makes a second call return at once, and a receiver that was already stopped never
  // begins serving.
  if (d.started.exchange(true) || d.stop_called.load()) return;
  if (!d.opt.info_path.empty()) ensure_dir(d.opt.info_path.parent_path(), 0700);
  // Written before the first request can be served.
  d.write_connection_file_now(std::nullopt);
  d.file_writer.start();

  // The thread captures a copy of serving_state and the raw server pointer, not this. It sets done
  // under the state's mutex whether listening returns or throws, and stop() waits on that.
  auto state = d.serving_state;
  detail::ConnectionServer* server = d.server.get();
  d.serving = start_thread("localhost_receiver", [server, state] {
    try {
      server->listen_after_bind();
    } catch (...) {
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
  // Serving has begun once httplib reports it; stop() relies on that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls every 200 µs for at most two seconds and ends early if the listen thread has already
  // finished (for example because listening failed), so start() blocks for about two seconds at
  // most.
  while (!server->is_running() && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(state->mutex);
      if (state->done) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Only a started receiver is registered, so the exit-time stop_all reaches each receiver that
  // got this far.
  ExitRegistry::instance().add(this);
}

void LocalReceiver::stop() {
  Impl& d = *impl_;
  // The exchange makes later calls return at once. The order matters: the flag is set, router
  // waiters are woken, the file writer stops, the server shuts down, the serving thread is joined,
  // the token file is written, the connection file is removed and the registry entry is dropped.
  if (d.stop_called.exchange(true)) return;
  d.stopped_flag.store(true);
  {
    // Requests waiting for a router that will not come now are answered at once.
    std::lock_guard lock(d.router_mutex);
    d.router_expected_until = {};
  }
  d.router_installed.notify_all();
  // A write in progress finishes before the file is removed below.
  d.file_writer.stop();
  try {
    d.server->shut_down();
  } catch (...) {
  }
  // Waits up to two seconds for the serving thread's done flag; a thread that is still running
  // then is detached rather than joined.
  if (d.serving.joinable()) {
    std::unique_lock lock(d.serving_state->mutex);
    const bool done = d.serving_state->cv.wait_for(lock, std::chrono::seconds(2),
                                                   [&] { return d.serving_state->done; });
    lock.unlock();
    if (done) {
      d.serving.join();
    } else {
      d.serving.detach();
    }
  }
  // The token file keeps the tool slug and token in a 0700 folder; start_local_receiver reuses a
  // token from this file when it belongs to the tool.
  if (!d.opt.token_path.empty()) {
    ensure_dir(d.opt.token_path.parent_path(), 0700);
    const Json doc{{"tool", d.opt.tool_slug}, {"token", d.opt.token}};
    write_private_file(d.opt.token_path, dump_compact(doc));
  }
  if (!d.opt.info_path.empty()) {
    // The error_code overload means a missing or unremovable file is ignored instead of throwing.
    std::error_code ec;
    fs::remove(d.opt.info_path, ec);
  }
  ExitRegistry::instance().remove(this);
}

bool LocalReceiver::stopped() const { return impl_->stopped_flag.load(); }

bool LocalReceiver::flush_connection_file(std::chrono::milliseconds timeout) {
  return impl_->file_writer.flush(timeout);
}
const std::string& LocalReceiver::host() const { return impl_->opt.host; }
int LocalReceiver::port() const { return impl_->port; }
const std::string& LocalReceiver::token() const { return impl_->opt.token; }
std::string LocalReceiver::info_path() const { return impl_->opt.info_path.string(); }
std::size_t LocalReceiver::max_body_bytes() const { return impl_->opt.max_body_bytes; }

void LocalReceiver::publish(std::string event, Json payload, std::string client_ip, std::string path) {
  ReceiverEvent item;
  item.event = std::move(event);
  // A payload that is not an object becomes {}, and an empty path becomes "/".
  item.payload = payload.is_object() ? std::move(payload) : Json::object();
  item.received_at = utc_iso_seconds_now();
  item.client_ip = std::move(client_ip);
  item.path = path.empty() ? std::string("/") : std::move(path);
  // The name is copied before item is moved into a queue, because it is still needed for the
  // connection-file update at the end.
  const std::string name = item.event;
  // "browser_process" events are consumed here: they are never queued and never rewrite the
  // connection file.
  if (name == "browser_process") {
    // The conditional yields a temporary Json, kept alive by the reference: a copy of the member,
    // or null when it is absent. A null fails the is_object check below.
    const Json& inner = item.payload.contains("payload") ? item.payload["payload"] : Json();
    if (inner.is_object() && inner.contains("pid") && inner["pid"].is_number_integer()) {
      const long long pid = inner["pid"].get<long long>();
      // Accepts 2 through 2^31-1, so the cast to int cannot overflow and pids 0 and 1 are
      // excluded; 4242 is kept, while 1 and 2147483648 are ignored.
      if (pid > 1 && pid < (1LL << 31)) {
        std::lock_guard lock(impl_->browser_mutex);
        auto& pids = impl_->browser_pids;
        // A known pid is neither added again nor logged. With 16 stored, a new pid makes 17, and
        // the first entry is erased to leave 16.
        if (std::find(pids.begin(), pids.end(), static_cast<int>(pid)) == pids.end()) {
          pids.push_back(static_cast<int>(pid));
          log_info("Browser announced by its native-messaging host", {{"pid", std::to_string(pid)}});
          // A long session may see many browser starts; the oldest ones have ended by then.
          if (pids.size() > 16) pids.erase(pids.begin());
        }
      }
    }
    return;
  }
  // The flag is set as well as queueing the event through the branch below.
  if (name == "tab_closed") impl_->tab_closed_announced = true;
  // The match is case-sensitive: "Widget_x" goes to the event queue.
  if (name.starts_with("widget_")) {
    impl_->actions.push(std::move(item));
  } else {
    impl_->events.push(std::move(item));
  }
  impl_->write_connection_file(&name);
}

std::vector<ReceiverEvent> LocalReceiver::drain_widget_actions() { return impl_->actions.drain(); }
std::vector<ReceiverEvent> LocalReceiver::drain_events() { return impl_->events.drain(); }

Json LocalReceiver::enqueue_command(const std::string& command, const Json& payload) {
  Json item = Json::object();
  item["command"] = strip_text(command);
  item["payload"] = payload.is_object() ? payload : Json::object();
  item["queued_at"] = utc_iso_seconds_now();
  impl_->commands.push(item);
  impl_->write_connection_file(nullptr);
  return item;
}

std::optional<Json> LocalReceiver::pop_next_command() {
  std::optional<Json> item = impl_->commands.pop();
  // The file is rewritten only when a command was actually removed, so pending_commands follows
  // the queue.
  if (item) impl_->write_connection_file(nullptr);
  return item;
}

std::size_t LocalReceiver::pending_command_count() const {
  try {
    // Any exception from the queue reads as a count of 0.
    return impl_->commands.size();
  } catch (...) {
    return 0;
  }
}

void LocalReceiver::set_widget_state(const Json& updates) {
  if (!updates.is_object()) return;
  std::lock_guard lock(impl_->widget_mutex);
  // The merge is shallow: each top-level key replaces its old value whole. For example,
  // {"a":{"x":1}} followed by {"a":{"y":2}} leaves {"a":{"y":2}}. Keys that are absent from
  // updates are kept.
  for (auto it = updates.begin(); it != updates.end(); ++it) impl_->widget_state[it.key()] = it.value();
}

Json LocalReceiver::get_widget_state() const { return impl_->widget_state_copy(); }

bool LocalReceiver::tab_closed_announced() const { return impl_->tab_closed_announced.load(); }

std::vector<int> LocalReceiver::browser_process_ids() const {
  std::lock_guard lock(impl_->browser_mutex);
  return impl_->browser_pids;
}

void LocalReceiver::set_extra_router(ExtraRouter router) {
  // An empty function stores nullptr, which removes the router; a non-empty one is held as a
  // shared pointer to const.
  auto next = router ? std::make_shared<const ExtraRouter>(std::move(router)) : nullptr;
  {
    std::lock_guard lock(impl_->router_mutex);
    impl_->router = std::move(next);
    // Installing or removing a router clears any pending expectation; the notify below then wakes
    // the requests that were waiting.
    impl_->router_expected_until = {};
  }
  impl_->router_installed.notify_all();
}

void LocalReceiver::expect_extra_router(std::chrono::milliseconds wait) {
  std::lock_guard lock(impl_->router_mutex);
  // This has effect only while no router is installed; calling it again moves the deadline to
  // `wait` from now.
  if (!impl_->router) impl_->router_expected_until = std::chrono::steady_clock::now() + wait;
}

ExtraRouter LocalReceiver::extra_router() const {
  std::lock_guard lock(impl_->router_mutex);
  // Returns a copy, so the caller runs the router without holding router_mutex, and a later
  // set_extra_router does not change it.
  return impl_->router ? *impl_->router : ExtraRouter();
}

}  // namespace kivo::bridge
