// Plain-socket HTTP helpers for the receiver tests.
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::test {

// If socket or connect fails, fd_ is left at -1, and the destructor then closes nothing.
RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The loop goes on until every byte is written, because send may take only part of them.
    // MSG_NOSIGNAL makes a peer that has closed give an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      // A call cut short by a signal is retried. Any other error returns false, with the bytes
      // sent so far already gone out.
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes only the sending direction, so the server sees the end of the request while the reply can
// still be read.
void RawConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// Reads until the deadline passes, poll reports nothing in the time left, the peer closes, or recv
// fails. It returns all bytes received, possibly none.
std::string RawConnection::read_all(std::chrono::milliseconds timeout) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    // The time left is worked out again on each pass, so the whole call waits no longer than
    // timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Any data read here is thrown away. The result is true when recv reports end of stream or an
// error, and false when the time runs out first.
bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// Returns a default RawResponse when no blank line ends the head. The status comes from characters
// 9 to 11, so "HTTP/1.1 404 Not Found" gives 404.
RawResponse parse_response(const std::string& raw) {
  RawResponse r;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  const std::string head = raw.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  r.status_line = head.substr(0, line_end);
  r.received = r.status_line.rfind("HTTP/", 0) == 0;
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are lowercased and leading spaces are stripped from values. A repeated name
    // keeps only its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  std::string rest = raw.substr(head_end + 4);
  // With a Content-Length, the body is cut to that many bytes and anything after it is kept in
  // trailing. Without one, everything after the head is the body.
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    const std::size_t len = std::stoul(it->second);
    r.body = rest.substr(0, len);
    if (rest.size() > len) r.trailing = rest.substr(len);
  } else {
    r.body = rest;
  }
  return r;
}

Json RawResponse::json() const { return Json::parse(body, nullptr, false); }

// parse_response stores names in lowercase, so name must be given in lowercase to be found.
std::string RawResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Returns an empty response when the connection fails. The result of send is not checked, and the
// reply is read until the peer closes or timeout passes.
RawResponse raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.ok()) return {};
  c.send(bytes);
  return parse_response(c.read_all(timeout));
}

std::string build_request(const std::string& method, const std::string& target, int port,
                          const std::string& body, const std::vector<std::string>& headers, bool with_length) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  // A Host header is added unless the caller supplies one. The entry "-Host" stops it from being
  // added and is itself never sent.
  for (const auto& h : headers) has_host = has_host || h.rfind("Host:", 0) == 0 || h == "-Host";
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) {
    if (h != "-Host") out += h + "\r\n";
  }
  // with_length false leaves out Content-Length, so a test can send a body without declaring its
  // length.
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace kivo::test
