/*
 * Adapts the shared HTML, Markdown, text and PDF renderers to the current edition look, and builds
 * DocumentInput from loose arguments. Each render wrapper goes through make_input. make_input
 * takes is_temporary_chat from the caller when given, and otherwise from is_temporary_chat_url.
 * That check parses the address by hand. It takes the host and accepts it when it equals, or is a
 * subdomain of, the app's host or a listed service host. It then scans the query for the look's
 * temporary-chat parameter with a true value.
 */
#include "render/edition_renderers.h"

#include <cctype>

#include "core/registration.h"
#include "core/text_util.h"

namespace kivo::render::edition {

namespace {

std::string host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') return {};  // IPv6 literals are never the service
  rest = rest.substr(0, rest.find(':'));
  return to_lower_ascii(rest);
}

// Matches the domain itself or a subdomain on a dot boundary. "a.b.c" matches "b.c", "xb.c" does
// not, and an empty host or domain never matches.
bool host_matches(const std::string& host, const std::string& domain) {
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Query-string decoding: "+" becomes a space and "%" with two hex digits becomes that byte. A "%"
// not followed by two hex digits is copied as is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

DocumentInput make_input(const std::string& title, const std::string& url, const std::string& ts,
                         const std::vector<ChatMessage>& messages,
                         const std::optional<std::string>& tags, std::optional<bool> temporary) {
  DocumentInput in;
  in.title = title;
  in.url = url;
  in.ts = ts;
  in.messages = messages;
  in.tags = tags;
  // An explicit value from the caller, even false, overrides what the URL would say.
  in.is_temporary_chat = temporary.has_value() ? *temporary : is_temporary_chat_url(url);
  return in;
}

}  // namespace

DocumentInput document_input(const std::string& title, const std::string& url,
                             const std::string& ts, const std::vector<ChatMessage>& messages,
                             const std::optional<std::string>& tags,
                             std::optional<bool> is_temporary_chat) {
  return make_input(title, url, ts, messages, tags, is_temporary_chat);
}

PdfOptions pdf_options() {
  // The assistant label is kept once on the look and copied into the options, so the PDF names the
  // assistant as the other formats do.
  PdfOptions o = edition_look().pdf;
  o.assistant_label = edition_look().assistant_label;
  return o;
}

bool is_temporary_chat_url(const std::string& url) {
  try {
    const std::string host = host_of(trim(url));
    const EditionLook& look = edition_look();
    // With no parameter configured, no address counts as temporary, and the host checks are
    // skipped.
    if (look.temporary_chat_param.empty()) return false;
    // The host of APP_URL() counts as a service host alongside the look's list.
    bool on_service = host_matches(host, host_of(APP_URL()));
    for (const std::string& known : look.service_hosts) on_service = on_service || host_matches(host, known);
    if (!on_service) return false;

    // Only the part between the first "?" and the next "#" is searched. Pairs without "=" are
    // skipped. Key and value are percent-decoded, and the value is also trimmed and lowercased, so
    // "temporary%2Dchat=True" matches the parameter "temporary-chat".
    const std::size_t q = url.find('?');
    if (q == std::string::npos) return false;
    std::string_view query(url);
    query = query.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& pair : split(query, '&')) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      if (percent_decode(pair.substr(0, eq)) != look.temporary_chat_param) continue;
      const std::string value = to_lower_ascii(trim(percent_decode(pair.substr(eq + 1))));
      if (value == "yes" || value == "on" || value == "true" || value == "1") return true;
    }
  } catch (...) {
    // A malformed address is simply not a temporary chat.
  }
  return false;
}

HtmlOptions html_options() {
  HtmlOptions o = edition_look().html;
  o.assistant_label = edition_look().assistant_label;
  return o;
}

std::string render_html(const std::string& title, const std::string& url, const std::string& ts,
                        const std::vector<ChatMessage>& messages,
                        const std::optional<std::string>& tags,
                        std::optional<bool> is_temporary_chat) {
  // Every wrapper reads edition_look() at call time, so use_edition_look must run before the first
  // render.
  return kivo::render::render_html(make_input(title, url, ts, messages, tags, is_temporary_chat),
                                   html_options());
}

std::string render_markdown(const std::string& title, const std::string& url, const std::string& ts,
                            const std::vector<ChatMessage>& messages,
                            const std::optional<std::string>& tags,
                            std::optional<bool> is_temporary_chat) {
  return kivo::render::render_markdown(
      make_input(title, url, ts, messages, tags, is_temporary_chat), edition_look().assistant_label);
}

std::string render_text(const std::string& title, const std::string& url, const std::string& ts,
                        const std::vector<ChatMessage>& messages,
                        const std::optional<std::string>& tags,
                        std::optional<bool> is_temporary_chat) {
  // The text renderer gets use_role_labels as false, along with the look's assistant label.
  return kivo::render::render_text(make_input(title, url, ts, messages, tags, is_temporary_chat),
                                   /*use_role_labels=*/false, edition_look().assistant_label);
}

}  // namespace kivo::render::edition
