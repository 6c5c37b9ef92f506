// A deliberately dumb HTTP/1.x client on plain sockets, for requests a real client refuses to
// send (no length, lying length, foreign Host, stalled uploads) and for reading the raw answer.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kivo::test {

struct RawResponse {
  bool received = false;  // a status line arrived
  std::string status_line;
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string trailing;  // bytes after the announced body (a second answer would land here)
  Json json() const;
  std::string header(const std::string& name) const;
};

// An open connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes);
  void shutdown_write();
  // Everything until the server closes (or the timeout passes).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server has closed the connection (EOF or reset) within the timeout.
  bool closed_by_peer(std::chrono::milliseconds timeout);
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

RawResponse parse_response(const std::string& raw);

// Sends `bytes` on a fresh connection and reads the answer.
RawResponse raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// "METHOD target HTTP/1.1" with Host 127.0.0.1:port, the extra header lines, Content-Length for
// the body unless told not to, and the body.
std::string build_request(const std::string& method, const std::string& target, int port,
                          const std::string& body = {}, const std::vector<std::string>& headers = {},
                          bool with_length = true);

}  // namespace kivo::test
