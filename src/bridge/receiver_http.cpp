// What the receiver checks and answers at the HTTP level.
#include "bridge/receiver_http.h"

#include <climits>

#include "bridge/bridge_util.h"
#include "core/text_util.h"
#include "core/url.h"

namespace kivo::bridge::detail {

using httplib::Request;
using httplib::Response;

// Error answers share one shape, {"ok": false, "error": code}; the HTTP status is chosen
// separately by the caller.
Json error_body(const char* code) { return Json{{"ok", false}, {"error", code}}; }

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_compact(body), kJsonContentType);
}

// Splits at the first '?' only: "/a?b?c" gives path "/a" and query "b?c"; with no '?' the query is
// empty.
Target split_target(const std::string& target) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Example: "/event//" gives "/event", and "///" gives "/".
std::string route_of(std::string_view raw_path) {
  while (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  return raw_path.empty() ? std::string("/") : std::string(raw_path);
}

bool is_event_route(const std::string& route) { return route == "/" || route == "/event"; }

QueryMap parse_query_map(std::string_view query) {
  QueryMap out;
  for (auto& [name, value] : parse_query(query)) {
    // Repeated names append to one list, so "a=1&a=2" keeps both values in that order.
    out[utf8_encode(utf8_decode(name))].push_back(utf8_encode(utf8_decode(value)));
  }
  return out;
}

std::string first_query_value(const QueryMap& query, const std::string& name) {
  auto it = query.find(name);
  // A missing name and a name with no values both give "", the same as a present empty value.
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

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
    // The bound is tested before multiplying, so the arithmetic never overflows; once at LLONG_MAX
    // the value stays there while later digits are still checked, so "99999999999999999999" gives
    // LLONG_MAX and "9x" gives nullopt.
    if (value > (LLONG_MAX - (c - '0')) / 10) {
      value = LLONG_MAX;
    } else if (value != LLONG_MAX) {
      value = value * 10 + (c - '0');
    }
  }
  return negative ? -value : value;
}

ContentLength read_content_length(const Request& req) {
  const std::size_t count = req.get_header_value_count("Content-Length");
  // No header at all is Missing, which the routes handle differently from Invalid.
  if (count == 0) return {};
  std::optional<long long> value;
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = parse_integer(req.get_header_value("Content-Length", i));
    // Differing duplicates could make two parsers see two different bodies.
    if (!v || (value && *value != *v)) return {ContentLength::Kind::Invalid, 0};
    value = v;
  }
  // Equal duplicates such as "5" and "5" pass as one Valid 5.
  return {ContentLength::Kind::Valid, *value};
}

namespace {

// "host:port" for the two names of the loopback address, lower-case.
std::string loopback_authority(const char* name, int port) {
  std::string out = name;
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace

bool host_allowed(const Request& req, int port) {
  // Exactly one Host header is needed, and it must carry the port: with port 32111,
  // "LOCALHOST:32111" passes after lower-casing, while "localhost" alone does not.
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = to_lower_ascii(trim(req.get_header_value("Host")));
  return host == loopback_authority("127.0.0.1", port) || host == loopback_authority("localhost", port);
}

bool origin_allowed(const Request& req, int port) {
  // A request with no Origin header passes; with several, every one must be allowed.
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

}  // namespace kivo::bridge::detail
