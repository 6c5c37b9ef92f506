// Just enough URL parsing for classifying the service's addresses and checking request headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct Url {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, without brackets or port
  std::optional<int> port;
  std::string path;    // starts with "/" when present
  std::string query;   // without "?"
  std::string fragment;
};

// nullopt when the text is not an absolute "scheme://host..." address.
std::optional<Url> parse_url(std::string_view text);

// Decoded "name=value" pairs of a query string, in order ("+" is a space).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

std::string percent_decode(std::string_view s, bool plus_is_space = false);

// Percent-encodes everything except unreserved characters and those in `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = "");

}  // namespace kivo
