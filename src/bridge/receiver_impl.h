// The receiver's state, shared by its lifecycle and queues (local_receiver.cpp) and its routes
// (receiver_routes.cpp). Private to the bridge.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/connection_file.h"
#include "bridge/connection_server.h"
#include "bridge/event_queue.h"
#include "bridge/local_receiver.h"
#include "bridge/receiver_http.h"

namespace kivo::bridge {

namespace detail {

// A done flag guarded by the mutex and signalled through cv; it is held by shared_ptr, so a copy
// can keep it alive apart from Impl.
struct ServingState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace detail

struct LocalReceiver::Impl {
  using Request = httplib::Request;
  using Response = httplib::Response;
  using HandlerResponse = httplib::Server::HandlerResponse;

  // Back pointer the routes use to publish events and pop commands.
  LocalReceiver* owner = nullptr;
  ReceiverOptions opt;
  int port = 0;
  // install_handlers uses it as an httplib::Server, installing the checks and routes on this
  // object.
  std::unique_ptr<detail::ConnectionServer> server;

  detail::Fifo<ReceiverEvent> events;
  detail::Fifo<ReceiverEvent> actions;
  // /command/next pops these, and /bridge-info reports how many remain.
  detail::Fifo<Json> commands;

  // Guards widget_state; widget_state_copy copies it under the lock, and the event acknowledgement
  // uses that copy outside it.
  mutable std::mutex widget_mutex;
  Json widget_state = Json::object();
  std::atomic<bool> tab_closed_announced{false};
  mutable std::mutex browser_mutex;
  std::vector<int> browser_pids;

  // Guards router and router_expected_until; call_router waits on router_installed until a router
  // is set or the deadline passes, and the default epoch deadline means no wait.
  mutable std::mutex router_mutex;
  std::condition_variable router_installed;
  std::shared_ptr<const ExtraRouter> router;
  std::chrono::steady_clock::time_point router_expected_until{};  // see expect_extra_router

  // The lambda holds this; write_connection_file passes requests to the writer, which calls
  // write_connection_file_now to do the writing.
  detail::ConnectionFileWriter file_writer{
      [this](const std::optional<std::string>& last_event) { write_connection_file_now(last_event); }};
  // When set, /bridge-info, /command/next and event posts answer 503 receiver_unavailable.
  std::atomic<bool> stopped_flag{false};

  std::atomic<bool> started{false};
  std::atomic<bool> stop_called{false};
  std::thread serving;
  std::shared_ptr<detail::ServingState> serving_state = std::make_shared<detail::ServingState>();

  // Routes (receiver_routes.cpp).
  void install_handlers();
  HandlerResponse pre_route(const Request& req, Response& res);
  void handle_get(const std::string& route, const detail::Target& target, Response& res);
  void handle_event_post(const Request& req, const std::string& body, Response& res);
  void call_router(const std::string& method, const std::string& route, const std::string& query,
                   const std::string& body, Response& res);

  void write_connection_file(const std::string* last_event) { file_writer.request(last_event); }
  void write_connection_file_now(const std::optional<std::string>& last_event);
  Json widget_state_copy() const {
    std::lock_guard lock(widget_mutex);
    return widget_state;
  }
};

}  // namespace kivo::bridge
