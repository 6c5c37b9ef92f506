#include "render/edition_renderers.h"

#include <cctype>

#include "core/registration.h"
#include "core/text_util.h"

namespace kivo::render::chatgpt {

namespace {

// Used when no edition is registered (tools and tests that render without start-up), and the
// service's former host, whose addresses still open conversations.
constexpr const char* kServiceHosts[] = {"chatgpt.com", "chat.openai.com"};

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

bool host_matches(const std::string& host, const std::string& domain) {
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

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
  PdfOptions o;
  o.assistant_label = kAssistantLabel;
  o.assistant_glyph_rgb = Rgb{0.063, 0.64, 0.498};
  o.assistant_logo_png = "openai-blossom-black.png";
  o.assistant_logo_mm = 8.2;
  o.theme.user_bubble_rgb = Rgb{0.957, 0.957, 0.957};
  o.theme.code_bg_rgb = Rgb{0.976, 0.976, 0.976};
  o.theme.code_text_rgb = Rgb{0.12, 0.14, 0.16};
  o.theme.code_pyg_style = "default";
  return o;
}

bool is_temporary_chat_url(const std::string& url) {
  try {
    const std::string host = host_of(trim(url));
    bool on_service = host_matches(host, host_of(APP_URL()));
    for (const char* known : kServiceHosts) on_service = on_service || host_matches(host, known);
    if (!on_service) return false;

    const std::size_t q = url.find('?');
    if (q == std::string::npos) return false;
    std::string_view query(url);
    query = query.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& pair : split(query, '&')) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      if (percent_decode(pair.substr(0, eq)) != "temporary-chat") continue;
      const std::string value = to_lower_ascii(trim(percent_decode(pair.substr(eq + 1))));
      if (value == "yes" || value == "on" || value == "true" || value == "1") return true;
    }
  } catch (...) {
    // A malformed address is simply not a temporary chat.
  }
  return false;
}

HtmlOptions html_options() {
  HtmlOptions o;
  o.assistant_label = kAssistantLabel;
  o.assistant_glyph_css =
      "linear-gradient(135deg,#74aa9c,#10a37f);box-shadow:0 0 16px rgba(16,163,127,.18)";
  o.assistant_logo = AssistantLogo{"openai-blossom-black.svg", "openai-blossom-white.svg", 32, 138};
  o.theme.user_bubble = "#f4f4f4";
  o.theme.user_bubble_border = "#e5e5e5";
  o.theme.code_bg = "#f9f9f9";
  o.theme.code_text = "#1f2328";
  o.theme.pyg_style = "default";
  o.theme.code_bg_dark = "#0d1117";
  o.theme.code_text_dark = "#e6edf3";
  o.theme.pyg_style_dark = "monokai";
  return o;
}

std::string render_html(const std::string& title, const std::string& url, const std::string& ts,
                        const std::vector<ChatMessage>& messages,
                        const std::optional<std::string>& tags,
                        std::optional<bool> is_temporary_chat) {
  return kivo::render::render_html(make_input(title, url, ts, messages, tags, is_temporary_chat),
                                   html_options());
}

std::string render_markdown(const std::string& title, const std::string& url, const std::string& ts,
                            const std::vector<ChatMessage>& messages,
                            const std::optional<std::string>& tags,
                            std::optional<bool> is_temporary_chat) {
  return kivo::render::render_markdown(
      make_input(title, url, ts, messages, tags, is_temporary_chat), kAssistantLabel);
}

std::string render_text(const std::string& title, const std::string& url, const std::string& ts,
                        const std::vector<ChatMessage>& messages,
                        const std::optional<std::string>& tags,
                        std::optional<bool> is_temporary_chat) {
  return kivo::render::render_text(make_input(title, url, ts, messages, tags, is_temporary_chat),
                                   /*use_role_labels=*/false, kAssistantLabel);
}

}  // namespace kivo::render::chatgpt
