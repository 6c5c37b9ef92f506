// The loopback receiver: routes, checks, queues, widget state and the connection files.
#include "bridge/local_receiver.h"

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/bridge_util.h"
#include "bridge/connection_server.h"
#include "bridge/json_body.h"
#include "bridge/token.h"
#include "core/fs_util.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/text_util.h"
#include "core/url.h"

namespace kivo::bridge {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr const char* kJsonContentType = "application/json; charset=utf-8";
// Marks a router's answer so the error handler leaves it as the router made it; removed before
// the answer is sent.
constexpr const char* kRouterMark = "X-Kivo-Router-Answer";
// Requests whose body httplib still has to read are parked on this one path, so that httplib's
// route patterns (std::regex, which recurses per character) only ever see a short fixed path;
// the real route is taken from the request target afterwards.
constexpr const char* kBodySlot = "/";
constexpr int kFallbackPort = 32111;
constexpr int kTestPortOffset = 100;

template <class T>
class Fifo {
 public:
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::vector<T> drain() {
    std::deque<T> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(items_);
    }
    return std::vector<T>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  }
  std::optional<T> pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
};

Json error_body(const char* code) { return Json{{"ok", false}, {"error", code}}; }

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_compact(body), kJsonContentType);
}

struct Target {
  std::string raw_path;
  std::string query;
};

Target split_target(const std::string& target) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The path with trailing slashes removed; the root stays "/".
std::string route_of(std::string_view raw_path) {
  while (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  return raw_path.empty() ? std::string("/") : std::string(raw_path);
}

bool is_event_route(const std::string& route) { return route == "/" || route == "/event"; }

// Query parameters by name in order of appearance; invalid UTF-8 becomes U+FFFD so that routers
// can put values into JSON answers.
QueryMap parse_query_map(std::string_view query) {
  QueryMap out;
  for (auto& [name, value] : parse_query(query)) {
    out[utf8_encode(utf8_decode(name))].push_back(utf8_encode(utf8_decode(value)));
  }
  return out;
}

std::string first_query_value(const QueryMap& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

// An optionally signed decimal integer with surrounding blanks; nullopt otherwise. Values beyond
// the range of long long saturate.
std::optional<long long> parse_integer(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  std::size_t pos = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    pos = 1;
  }
  if (pos == t.size()) return std::nullopt;
  long long value = 0;
  for (; pos < t.size(); ++pos) {
    const char c = t[pos];
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (LLONG_MAX - (c - '0')) / 10) {
      value = LLONG_MAX;
    } else if (value != LLONG_MAX) {
      value = value * 10 + (c - '0');
    }
  }
  return negative ? -value : value;
}

struct ContentLength {
  enum class Kind { Missing, Invalid, Valid } kind = Kind::Missing;
  long long value = 0;  // may be negative
};

ContentLength read_content_length(const Request& req) {
  const std::size_t count = req.get_header_value_count("Content-Length");
  if (count == 0) return {};
  std::optional<long long> value;
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = parse_integer(req.get_header_value("Content-Length", i));
    // Differing duplicates could make two parsers see two different bodies.
    if (!v || (value && *value != *v)) return {ContentLength::Kind::Invalid, 0};
    value = v;
  }
  return {ContentLength::Kind::Valid, *value};
}

// "host:port" for the two names of the loopback address, lower-case.
std::string loopback_authority(const char* name, int port) {
  std::string out = name;
  out += ':';
  out += std::to_string(port);
  return out;
}

bool host_allowed(const Request& req, int port) {
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = to_lower_ascii(trim(req.get_header_value("Host")));
  return host == loopback_authority("127.0.0.1", port) || host == loopback_authority("localhost", port);
}

// Browser extensions (chrome-extension://, moz-extension://, ...) and pages served by this
// receiver itself may call it; any other web page may not.
bool origin_allowed(const Request& req, int port) {
  const std::size_t count = req.get_header_value_count("Origin");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string origin = to_lower_ascii(trim(req.get_header_value("Origin", i)));
    if (origin == loopback_authority("http://127.0.0.1", port) ||
        origin == loopback_authority("http://localhost", port)) {
      continue;
    }
    const auto sep = origin.find("://");
    if (sep != std::string::npos && sep + 3 < origin.size() &&
        std::string_view(origin).substr(0, sep).ends_with("-extension")) {
      continue;
    }
    return false;
  }
  return true;
}

// Writes a small file readable by the owner only; the rename makes readers see the old or the
// new content, never a mixture. Not synced: the files describe the running process only.
bool write_private_file(const fs::path& target, const std::string& content) {
  fs::path tmp = target;
  tmp += ".";
  tmp += std::to_string(::getpid());
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  std::string_view rest = content;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// Receivers still running at process exit are stopped then, so their files are tidied up.
class ExitRegistry {
 public:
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
    std::set<LocalReceiver*> live;
    {
      std::lock_guard lock(mutex_);
      live = live_;
    }
    for (LocalReceiver* r : live) {
      try {
        r->stop();
      } catch (...) {
      }
    }
  }
  std::mutex mutex_;
  std::set<LocalReceiver*> live_;
};

struct ServingState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

struct LocalReceiver::Impl {
  LocalReceiver* owner = nullptr;
  ReceiverOptions opt;
  int port = 0;
  std::unique_ptr<detail::ConnectionServer> server;

  Fifo<ReceiverEvent> events;
  Fifo<ReceiverEvent> actions;
  Fifo<Json> commands;

  mutable std::mutex widget_mutex;
  Json widget_state = Json::object();
  std::atomic<bool> tab_closed_announced{false};
  mutable std::mutex browser_mutex;
  std::vector<int> browser_pids;

  mutable std::mutex router_mutex;
  std::shared_ptr<const ExtraRouter> router;

  // Connection-file rewrites are requested by request threads and done by one writer thread,
  // which writes the latest state: a burst of events costs one or two writes instead of one per
  // event (replacing a file by rename costs ~0.2 ms on ext4). Once stopped, nothing is written.
  std::mutex file_mutex;
  std::condition_variable file_cv;
  bool stopped = false;
  std::uint64_t file_requested = 0;
  std::uint64_t file_written = 0;
  std::optional<std::string> file_last_event;
  std::thread file_writer;
  std::atomic<bool> stopped_flag{false};

  std::atomic<bool> started{false};
  std::atomic<bool> stop_called{false};
  std::thread serving;
  std::shared_ptr<ServingState> serving_state = std::make_shared<ServingState>();

  void install_handlers();
  HandlerResponse pre_route(const Request& req, Response& res);
  void handle_get(const std::string& route, const Target& target, Response& res);
  void handle_event_post(const Request& req, const std::string& body, Response& res);
  void call_router(const std::string& method, const std::string& route, const std::string& query,
                   const std::string& body, Response& res);
  void write_connection_file(const std::string* last_event);
  void write_connection_file_now(const std::optional<std::string>& last_event);
  void run_file_writer();
  Json widget_state_copy() const {
    std::lock_guard lock(widget_mutex);
    return widget_state;
  }
};

void LocalReceiver::Impl::install_handlers() {
  httplib::Server& s = *server;
  s.set_keep_alive_max_count(1);
  s.set_payload_max_length(opt.max_body_bytes);
  s.set_default_headers({{"Server", opt.server_header}});
  s.set_pre_routing_handler([this](const Request& req, Response& res) { return pre_route(req, res); });
  s.Post(kBodySlot, [this](const Request& req, Response& res) {
    const Target target = split_target(req.target);
    const std::string route = route_of(target.raw_path);
    if (is_event_route(route)) {
      handle_event_post(req, req.body, res);
    } else {
      call_router("POST", route, target.query, req.body, res);
    }
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    if (!res.body.empty() || res.has_header(kRouterMark)) return HandlerResponse::Unhandled;
    const char* code = "error";
    switch (res.status) {
      case 400:
        // A request parked for its body that ends in 400 could not be read in full.
        code = req.method == "POST" && req.path == kBodySlot ? "read_failed" : "bad_request";
        break;
      case 404: code = "not_found"; break;
      case 411: code = "length_required"; break;
      case 413: code = "payload_too_large"; break;
      case 414: code = "uri_too_long"; break;
      case 416: code = "range_not_satisfiable"; break;
      case 500: code = "handler_failed"; break;
      default: break;
    }
    send_json(res, res.status, error_body(code));
    return HandlerResponse::Handled;
  }));
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    send_json(res, 500, error_body("handler_failed"));
  });
  s.set_post_routing_handler([](const Request&, Response& res) { res.headers.erase(kRouterMark); });
}

HandlerResponse LocalReceiver::Impl::pre_route(const Request& req, Response& res) {
  // The request object is httplib's own non-const local; these edits keep it from compressing
  // or slicing our answers.
  auto& editable = const_cast<Request&>(req);
  editable.headers.erase("Accept-Encoding");
  editable.ranges.clear();

  // A web page that resolves its own host name to 127.0.0.1 (DNS rebinding) sends that name as
  // Host; refusing every other Host keeps such pages from reading the token.
  if (!host_allowed(req, port)) {
    send_json(res, 421, error_body("invalid_host"));
    return HandlerResponse::Handled;
  }
  if (!origin_allowed(req, port)) {
    send_json(res, 403, error_body("forbidden"));
    return HandlerResponse::Handled;
  }

  const Target target = split_target(req.target);
  const std::string route = route_of(target.raw_path);
  if (req.method == "GET") {
    handle_get(route, target, res);
    return HandlerResponse::Handled;
  }
  if (req.method != "POST") {
    send_json(res, 405, error_body("method_not_allowed"));
    res.set_header("Allow", "GET, POST");
    return HandlerResponse::Handled;
  }

  // httplib would inflate a compressed body without any size limit.
  const std::string encoding = to_lower_ascii(trim(req.get_header_value("Content-Encoding")));
  if (!encoding.empty() && encoding != "identity") {
    send_json(res, 415, error_body("unsupported_encoding"));
    return HandlerResponse::Handled;
  }
  // Chunked bodies bypass httplib's size limit; the extension always sends a length.
  if (req.has_header("Transfer-Encoding")) {
    send_json(res, 411, error_body("length_required"));
    return HandlerResponse::Handled;
  }

  const ContentLength length = read_content_length(req);
  const auto max = static_cast<long long>(opt.max_body_bytes);
  if (is_event_route(route)) {
    if (length.kind != ContentLength::Kind::Valid || length.value < 0) {
      send_json(res, 411, error_body("length_required"));
      return HandlerResponse::Handled;
    }
    if (length.value > max) {
      send_json(res, 413, error_body("payload_too_large"));
      return HandlerResponse::Handled;
    }
    if (length.value == 0) {
      handle_event_post(req, std::string(), res);
      return HandlerResponse::Handled;
    }
  } else {
    if (length.kind == ContentLength::Kind::Valid && (length.value < 0 || length.value > max)) {
      send_json(res, 413, error_body("payload_too_large"));
      return HandlerResponse::Handled;
    }
    // A missing or unreadable length counts as an empty body.
    if (length.kind != ContentLength::Kind::Valid || length.value == 0) {
      call_router("POST", route, target.query, std::string(), res);
      return HandlerResponse::Handled;
    }
  }
  // Room for the whole body at once (no regrowth while reading) plus the parser's padding.
  editable.body.reserve(static_cast<std::size_t>(length.value) + kJsonPadding);
  editable.path = kBodySlot;
  return HandlerResponse::Unhandled;
}

void LocalReceiver::Impl::handle_get(const std::string& route, const Target& target, Response& res) {
  if (route == "/health") {
    send_json(res, 200, Json{{"ok", true}, {"tool", opt.tool_slug}, {"version", kConnectionFileVersion}});
    return;
  }
  if (route == "/bridge-info") {
    if (stopped_flag.load()) return send_json(res, 503, error_body("receiver_unavailable"));
    send_json(res, 200,
              Json{{"ok", true},
                   {"tool", opt.tool_slug},
                   {"version", kConnectionFileVersion},
                   {"host", opt.host},
                   {"port", port},
                   {"token", opt.token},
                   {"pending_commands", commands.size()}});
    return;
  }
  if (route == "/command/next") {
    if (stopped_flag.load()) return send_json(res, 503, error_body("receiver_unavailable"));
    const std::string given = first_query_value(parse_query_map(target.query), "token");
    if (!token_equals(given, opt.token)) return send_json(res, 403, error_body("forbidden"));
    std::optional<Json> item = owner->pop_next_command();
    send_json(res, 200, Json{{"ok", true}, {"command", item ? std::move(*item) : Json(nullptr)}});
    return;
  }
  call_router("GET", route, target.query, std::string(), res);
}

void LocalReceiver::Impl::handle_event_post(const Request& req, const std::string& body, Response& res) {
  std::optional<Json> envelope = parse_json_body(body);
  if (!envelope) return send_json(res, 400, error_body("invalid_json"));
  if (!envelope->is_object()) return send_json(res, 400, error_body("invalid_payload"));
  if (!token_equals(json_to_text(member(*envelope, "token")), opt.token)) {
    return send_json(res, 403, error_body("forbidden"));
  }
  std::string event = json_to_text(member(*envelope, "event"));
  if (event.empty()) return send_json(res, 400, error_body("event_required"));
  if (stopped_flag.load()) return send_json(res, 503, error_body("receiver_unavailable"));
  try {
    owner->publish(event, std::move(*envelope), req.remote_addr, req.target);
  } catch (...) {
    log_swallowed_exception_once("receiver.publish", "Receiver could not queue an event",
                                 {{"event", utf8_truncate(event, 80)}});
    return send_json(res, 500, error_body("publish_failed"));
  }
  Json ack{{"ok", true}, {"accepted", event}};
  try {
    Json state = widget_state_copy();
    if (!state.empty()) ack["widget_state"] = std::move(state);
  } catch (...) {
  }
  send_json(res, 202, ack);
}

void LocalReceiver::Impl::call_router(const std::string& method, const std::string& route,
                                      const std::string& query, const std::string& body, Response& res) {
  std::shared_ptr<const ExtraRouter> current;
  {
    std::lock_guard lock(router_mutex);
    current = router;
  }
  if (!current || !*current) return send_json(res, 404, error_body("not_found"));
  std::optional<RouterResponse> answer;
  try {
    answer = (*current)(method, route, parse_query_map(query), body);
  } catch (...) {
    log_swallowed_exception_once("receiver.extra_router." + route, "Receiver route handler failed",
                                 {{"method", method}, {"route", utf8_truncate(route, 120)}});
    return send_json(res, 500, error_body("handler_failed"));
  }
  if (!answer) return send_json(res, 404, error_body("not_found"));
  if (answer->status < 100 || answer->status > 599) return send_json(res, 500, error_body("handler_failed"));
  res.status = answer->status;
  res.set_content(std::move(answer->body), answer->content_type.c_str());
  res.set_header(kRouterMark, "1");
}

void LocalReceiver::Impl::write_connection_file(const std::string* last_event) {
  try {
    std::lock_guard lock(file_mutex);
    if (stopped) return;
    file_last_event = last_event ? std::optional<std::string>(*last_event) : std::nullopt;
    ++file_requested;
    file_cv.notify_all();
  } catch (...) {
  }
}

void LocalReceiver::Impl::run_file_writer() {
  std::unique_lock lock(file_mutex);
  while (true) {
    file_cv.wait(lock, [&] { return stopped || file_requested != file_written; });
    if (stopped) break;
    const std::uint64_t generation = file_requested;
    const std::optional<std::string> last_event = file_last_event;
    lock.unlock();
    write_connection_file_now(last_event);
    lock.lock();
    file_written = generation;
    file_cv.notify_all();
  }
  file_written = file_requested;
  file_cv.notify_all();
}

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
    if (!write_private_file(opt.info_path, doc.dump(2, ' ', false, Json::error_handler_t::replace))) {
      log_swallowed_exception_once("receiver.connection_file", "Cannot write the connection file",
                                   {{"path", opt.info_path.string()}, {"error", std::strerror(errno)}});
    }
  } catch (...) {
  }
}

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
  errno = 0;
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
  if (d.started.exchange(true) || d.stop_called.load()) return;
  if (!d.opt.info_path.empty()) ensure_dir(d.opt.info_path.parent_path(), 0700);
  // Written before the first request can be served.
  d.write_connection_file_now(std::nullopt);
  d.file_writer = start_thread("receiver_file", [&d] { d.run_file_writer(); });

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
  while (!server->is_running() && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(state->mutex);
      if (state->done) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ExitRegistry::instance().add(this);
}

void LocalReceiver::stop() {
  Impl& d = *impl_;
  if (d.stop_called.exchange(true)) return;
  {
    std::lock_guard lock(d.file_mutex);
    d.stopped = true;
    d.stopped_flag.store(true);
    d.file_cv.notify_all();
  }
  // A write in progress finishes before the file is removed below.
  if (d.file_writer.joinable()) d.file_writer.join();
  try {
    d.server->shut_down();
  } catch (...) {
  }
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
  if (!d.opt.token_path.empty()) {
    ensure_dir(d.opt.token_path.parent_path(), 0700);
    const Json doc{{"tool", d.opt.tool_slug}, {"token", d.opt.token}};
    write_private_file(d.opt.token_path, dump_compact(doc));
  }
  if (!d.opt.info_path.empty()) {
    std::error_code ec;
    fs::remove(d.opt.info_path, ec);
  }
  ExitRegistry::instance().remove(this);
}

bool LocalReceiver::stopped() const { return impl_->stopped_flag.load(); }

bool LocalReceiver::flush_connection_file(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  std::unique_lock lock(d.file_mutex);
  if (!d.file_writer.joinable()) return d.file_requested == 0 || d.stopped;
  const std::uint64_t target = d.file_requested;
  return d.file_cv.wait_for(lock, timeout, [&] { return d.stopped || d.file_written >= target; });
}
const std::string& LocalReceiver::host() const { return impl_->opt.host; }
int LocalReceiver::port() const { return impl_->port; }
const std::string& LocalReceiver::token() const { return impl_->opt.token; }
std::string LocalReceiver::info_path() const { return impl_->opt.info_path.string(); }
std::size_t LocalReceiver::max_body_bytes() const { return impl_->opt.max_body_bytes; }

void LocalReceiver::publish(std::string event, Json payload, std::string client_ip, std::string path) {
  ReceiverEvent item;
  item.event = std::move(event);
  item.payload = payload.is_object() ? std::move(payload) : Json::object();
  item.received_at = utc_iso_seconds_now();
  item.client_ip = std::move(client_ip);
  item.path = path.empty() ? std::string("/") : std::move(path);
  const std::string name = item.event;
  if (name == "browser_process") {
    const Json& inner = item.payload.contains("payload") ? item.payload["payload"] : Json();
    if (inner.is_object() && inner.contains("pid") && inner["pid"].is_number_integer()) {
      const long long pid = inner["pid"].get<long long>();
      if (pid > 1 && pid < (1LL << 31)) {
        std::lock_guard lock(impl_->browser_mutex);
        auto& pids = impl_->browser_pids;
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
  if (name == "tab_closed") impl_->tab_closed_announced = true;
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
  if (item) impl_->write_connection_file(nullptr);
  return item;
}

std::size_t LocalReceiver::pending_command_count() const {
  try {
    return impl_->commands.size();
  } catch (...) {
    return 0;
  }
}

void LocalReceiver::set_widget_state(const Json& updates) {
  if (!updates.is_object()) return;
  std::lock_guard lock(impl_->widget_mutex);
  for (auto it = updates.begin(); it != updates.end(); ++it) impl_->widget_state[it.key()] = it.value();
}

Json LocalReceiver::get_widget_state() const { return impl_->widget_state_copy(); }

bool LocalReceiver::tab_closed_announced() const { return impl_->tab_closed_announced.load(); }

std::vector<int> LocalReceiver::browser_process_ids() const {
  std::lock_guard lock(impl_->browser_mutex);
  return impl_->browser_pids;
}

void LocalReceiver::set_extra_router(ExtraRouter router) {
  auto next = router ? std::make_shared<const ExtraRouter>(std::move(router)) : nullptr;
  std::lock_guard lock(impl_->router_mutex);
  impl_->router = std::move(next);
}

ExtraRouter LocalReceiver::extra_router() const {
  std::lock_guard lock(impl_->router_mutex);
  return impl_->router ? *impl_->router : ExtraRouter();
}

long long resolve_receiver_port() {
  const ToolConfig cfg = tool_config();
  const int base = cfg.default_port > 0 ? cfg.default_port : kFallbackPort;
  if (auto v = env_get("KIVO_LOCAL_RECEIVER_PORT"); v && !trim(*v).empty()) {
    // An unreadable override falls back to the registered port, without the test offset.
    return parse_integer(*v).value_or(base);
  }
  return is_test_mode() ? base + kTestPortOffset : base;
}

std::optional<fs::path> receiver_files_dir(const std::string& app_subdir) {
  const std::string subdir = app_subdir.empty() ? tool_id() : app_subdir;
  if (auto root = local_app_data_root()) return *root / subdir;
  if (auto home = home_dir()) return *home / ("." + to_lower_ascii(subdir));
  return std::nullopt;
}

namespace {

// The stored token when the file belongs to this tool; any problem counts as no token.
std::optional<std::string> read_stored_token(const fs::path& path, const std::string& slug) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 65536) return std::nullopt;
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    const Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const Json& tool = member(doc, "tool");
    const Json& token = member(doc, "token");
    if (!tool.is_string() || tool.get<std::string>() != slug) return std::nullopt;
    if (!token.is_string()) return std::nullopt;
    const std::string value = token.get<std::string>();
    if (value.empty()) return std::nullopt;
    // The token travels in query strings and headers: printable ASCII only.
    for (unsigned char c : value) {
      if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    }
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::unique_ptr<LocalReceiver> start_local_receiver(const std::string& app_subdir, std::size_t max_body_bytes) {
  const std::string tool = tool_id();
  const std::string slug = to_lower_ascii(tool);
  const fs::path dir = receiver_files_dir(app_subdir).value_or(fs::temp_directory_path() / slug);
  ensure_dir(dir, 0700);

  ReceiverOptions opt;
  opt.tool_slug = slug;
  opt.server_header = replace_all(tool, "_", "") + "Receiver/1.0";
  opt.info_path = dir / kConnectionFileName;
  opt.token_path = dir / kTokenFileName;
  opt.token = read_stored_token(opt.token_path, slug).value_or(std::string());
  if (opt.token.empty()) opt.token = generate_token();
  opt.max_body_bytes = max_body_bytes;
  const long long port = resolve_receiver_port();
  opt.port = port < INT_MIN || port > INT_MAX ? -1 : static_cast<int>(port);
  if (opt.port != port) {
    throw ReceiverStartError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": invalid port");
  }

  auto receiver = std::make_unique<LocalReceiver>(std::move(opt));
  receiver->start();
  return receiver;
}

void publish_receiver_environment(const LocalReceiver& receiver) {
  env_set("KIVO_LOCAL_RECEIVER_HOST", receiver.host());
  env_set("KIVO_LOCAL_RECEIVER_PORT", std::to_string(receiver.port()));
  env_set("KIVO_LOCAL_RECEIVER_TOKEN", receiver.token());
  env_set("KIVO_LOCAL_RECEIVER_INFO_PATH", receiver.info_path());
}

}  // namespace kivo::bridge
