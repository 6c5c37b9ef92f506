/*
 * Splits an absolute address into a lower-cased scheme and host, an optional port, a path, a query
 * and a fragment, and converts text to and from percent-encoding. parse_url cuts off the fragment
 * first, then the query, and only then looks for the path. A "?" after "#" therefore stays in the
 * fragment, and a "/" inside the query never starts the path. parse_query splits on "&" and
 * decodes each name and value with percent_decode, with "+" read as a space.
 */
#include "core/url.h"

#include "core/text_util.h"

namespace kivo {

std::optional<Url> parse_url(std::string_view text) {
  const std::string s = trim(text);
  const auto scheme_end = s.find("://");
  // A missing "://" (as in "mailto:x") or an empty scheme (as in "://host") yields nullopt.
  if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
  Url u;
  u.scheme = to_lower_ascii(s.substr(0, scheme_end));
  // The scheme may only contain letters, digits, "+", "-" and ".".
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string rest = s.substr(scheme_end + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::string authority = rest;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    authority = rest.substr(0, slash);
    u.path = rest.substr(slash);
  }
  // Cuts at the last "@", so any user info is dropped: "a@b@host" keeps "host".
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  // A bracketed IPv6 literal keeps only the text between the brackets. A port is read only when
  // ":" directly follows "]".
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      const std::string port = authority.substr(close + 2);
      if (!port.empty()) u.port = std::atoi(port.c_str());
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    // Uses the last ":", so "host:8080" gives host "host" and port 8080. In "host:" the port text
    // is empty, so no port is set.
    host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    if (!port.empty()) {
      for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // More than five digits is rejected, which keeps std::stoi within int range.
      if (port.size() > 5) return std::nullopt;
      u.port = std::stoi(port);
    }
  }
  u.host = to_lower_ascii(host);
  if (u.host.empty()) return std::nullopt;
  return u;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" needs two hex digits after it. "%2F" becomes "/", while an incomplete or non-hex
    // escape such as "%G1" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // Skips the two hex digits that were just consumed.
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves for the worst case, where every byte becomes three characters.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    // A NUL byte is always encoded, even if `keep` contains one.
    if (unreserved || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Writes the high and low nibble in uppercase hex: a space (0x20) becomes "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& piece : split(query, '&')) {
    // Skips empty pieces, as in "a=1&&b=2" or a trailing "&".
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string::npos) {
      // A piece with no "=" becomes a name with an empty value: "flag" gives ("flag", "").
      out.emplace_back(percent_decode(piece, true), "");
    } else {
      // Splits at the first "=", so "a=b=c" gives ("a", "b=c").
      out.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

}  // namespace kivo
