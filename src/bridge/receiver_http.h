// What the receiver checks and answers at the HTTP level: the request target and query, the
// Host, Origin and Content-Length headers, and JSON error answers.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "bridge/local_receiver.h"
#include "core/json.h"

namespace kivo::bridge::detail {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

Json error_body(const char* code);
void send_json(httplib::Response& res, int status, const Json& body);

struct Target {
  std::string raw_path;
  std::string query;
};

Target split_target(const std::string& target);

// The path with trailing slashes removed; the root stays "/".
std::string route_of(std::string_view raw_path);

bool is_event_route(const std::string& route);

// Query parameters by name in order of appearance; invalid UTF-8 becomes U+FFFD so that routers
// can put values into JSON answers.
QueryMap parse_query_map(std::string_view query);

std::string first_query_value(const QueryMap& query, const std::string& name);

// An optionally signed decimal integer with surrounding blanks; nullopt otherwise. Values beyond
// the range of long long saturate.
std::optional<long long> parse_integer(std::string_view text);

struct ContentLength {
  enum class Kind { Missing, Invalid, Valid } kind = Kind::Missing;
  long long value = 0;  // may be negative
};

ContentLength read_content_length(const httplib::Request& req);

// Only the loopback address by either of its names, on the receiver's own port.
bool host_allowed(const httplib::Request& req, int port);

// Browser extensions (chrome-extension://, moz-extension://, ...) and pages served by this
// receiver itself may call it; any other web page may not.
bool origin_allowed(const httplib::Request& req, int port);

}  // namespace kivo::bridge::detail
