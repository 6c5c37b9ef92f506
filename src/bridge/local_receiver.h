// The loopback HTTP receiver: the only door between the browser extension and the program.
// It stamps and queues what the extension posts, serves queued commands to the extension's poll,
// hands other routes to an optional extra router (the import page), and publishes how to reach
// it in the connection file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace kivo::bridge {

namespace fs = std::filesystem;

inline constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr int kConnectionFileVersion = 1;

// One event accepted from the extension (or made up by the program for a snapshot it holds).
struct ReceiverEvent {
  std::string event;        // as posted: not trimmed, not case-folded
  Json payload = Json::object();  // the whole posted envelope
  std::string received_at;  // UTC, "YYYY-MM-DDTHH:MM:SS+00:00"
  std::string client_ip;
  std::string path;         // request path with its query; "/" when empty
};

// Query string as name -> values in order of appearance.
using QueryMap = std::map<std::string, std::vector<std::string>>;

struct RouterResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Extra routes (the import page): called on the request thread with the method ("GET" or
// "POST"), the path without trailing slashes, the parsed query and the raw body. nullopt means
// "not mine". An exception is answered 500 "handler_failed".
using ExtraRouter = std::function<std::optional<RouterResponse>(
    const std::string& method, const std::string& route, const QueryMap& query,
    const std::string& body)>;

// Raised when the receiver cannot listen (port taken, bad port, bad address).
class ReceiverStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReceiverOptions {
  std::string host = "127.0.0.1";
  int port = 0;                // 0 takes any free port
  std::string token;           // required
  fs::path info_path;          // connection file
  fs::path token_path;         // token file, written at stop
  std::string tool_slug;       // the tool id lower-cased
  std::string server_header;   // "<tool id without underscores>Receiver/1.0"
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;

  // Connection limits: a client must start its request within `idle_timeout`, must not pause
  // longer than `read_timeout` while sending it, and a connection never lives longer than
  // `connection_deadline`. `stop()` ends every open connection at once regardless.
  std::chrono::milliseconds idle_timeout{2000};
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds connection_deadline{60000};
  // Connections are served on their own threads; beyond this many they wait for a free one.
  std::size_t max_connection_threads = 128;
};

class LocalReceiver {
 public:
  // Binds the listening socket; throws ReceiverStartError when that fails. Serving begins with
  // start().
  explicit LocalReceiver(ReceiverOptions options);
  ~LocalReceiver();
  LocalReceiver(const LocalReceiver&) = delete;
  LocalReceiver& operator=(const LocalReceiver&) = delete;

  // Writes the connection file and starts serving; does nothing the second time.
  void start();
  // Stops serving (open connections included), writes the token file and removes the connection
  // file. Returns within about half a second; later calls do nothing.
  void stop();
  bool stopped() const;

  // The connection file is rewritten by a writer thread shortly after each change; this waits
  // until every change made so far is in the file (false on timeout).
  bool flush_connection_file(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  const std::string& host() const;
  int port() const;
  const std::string& token() const;
  std::string info_path() const;
  std::size_t max_body_bytes() const;

  // Queues an event: names starting with "widget_" (case-sensitive) go to the widget-action
  // queue, all others to the event queue; then has the connection file rewritten.
  void publish(std::string event, Json payload, std::string client_ip, std::string path);

  // Everything queued so far, oldest first, without waiting.
  std::vector<ReceiverEvent> drain_widget_actions();
  std::vector<ReceiverEvent> drain_events();

  // Queues a command for the extension's next poll and returns the item
  // {"command", "payload", "queued_at"}; a payload that is not an object becomes {}.
  Json enqueue_command(const std::string& command, const Json& payload = nullptr);
  // The oldest command, removed from the queue; nullopt when there is none.
  std::optional<Json> pop_next_command();
  std::size_t pending_command_count() const;

  // Process ids of the browsers whose native-messaging host announced itself with a
  // "browser_process" event (the host's parent is the browser), oldest first. Kept apart from the
  // queues so that open windows can ask at any time.
  std::vector<int> browser_process_ids() const;
  // Whether a "tab_closed" event has arrived (it is queued as well); readable from any thread.
  bool tab_closed_announced() const;

  // Shallow merge of an object into the widget state (anything else is ignored), and a copy.
  void set_widget_state(const Json& updates);
  Json get_widget_state() const;

  // Installs (or, with an empty function, removes) the extra router.
  void set_extra_router(ExtraRouter router);
  ExtraRouter extra_router() const;
  // Says an extra router is on its way: until it is installed, a request for a route the receiver
  // does not serve itself waits for it (up to `wait`) instead of being answered "not found". The
  // program starts the receiver before start-up steps that may wait for the user, so a page
  // opened early (the import page) would otherwise meet a 404.
  void expect_extra_router(std::chrono::milliseconds wait);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The receiver of this process, as the start-up sequence wants it: port from
// KIVO_LOCAL_RECEIVER_PORT (0 picks a free one), else the registration's default port (plus 100
// in test mode); token reused from the token file when it belongs to this tool, else a new one;
// files in <app-data root>/<app_subdir>. Already serving when it returns; stopped again at
// process exit. Throws ReceiverStartError when the port cannot be bound.
std::unique_ptr<LocalReceiver> start_local_receiver(const std::string& app_subdir = {},
                                                    std::size_t max_body_bytes = kDefaultMaxBodyBytes);

// The port start_local_receiver will bind. A value outside 0..65535 taken from the variable is
// returned as it is and refused by the bind.
long long resolve_receiver_port();

// The folder of the connection and token files for `app_subdir` (the tool id when empty).
std::optional<fs::path> receiver_files_dir(const std::string& app_subdir = {});

// KIVO_LOCAL_RECEIVER_HOST, _PORT, _TOKEN and _INFO_PATH for child processes and the extension host.
void publish_receiver_environment(const LocalReceiver& receiver);

// Names of the connection and token files.
inline constexpr const char* kConnectionFileName = "extension_bridge.json";
inline constexpr const char* kTokenFileName = "extension_bridge_token.json";

}  // namespace kivo::bridge
