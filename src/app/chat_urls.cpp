/*
 * Classifies an address by matching its trimmed, lowercased form against the edition's origins:
 * the registered app URL, or the edition's app_url when none is registered, plus its other
 * origins. A conversation page must also contain one of the edition's conversation paths.
 */
#include "app/chat_urls.h"

#include "core/registration.h"
#include "core/text_util.h"
#include "editions/edition.h"

namespace kivo::edition {

namespace {

std::vector<std::string> origins() {
  const editions::Edition& e = editions::current();
  std::vector<std::string> out;
  const std::string registered = APP_URL();
  // Origins are lowercased so they compare directly with the lowercased address.
  out.push_back(to_lower_ascii(trim(registered.empty() ? e.app_url : registered)));
  for (const auto& other : e.other_origins) out.push_back(to_lower_ascii(other));
  return out;
}

// The origin must end where the address's host does: "https://claude.ai.example.test/" is not
// "https://claude.ai".
bool starts_with_origin(const std::string& lower_url) {
  for (const auto& origin : origins()) {
    if (origin.empty() || !lower_url.starts_with(origin)) continue;
    if (lower_url.size() == origin.size() ||
        std::string_view("/?#:").find(lower_url[origin.size()]) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

bool is_restorable_chat_url(const std::string& url) {
  const std::string u = to_lower_ascii(trim(url));
  if (u.empty() || !starts_with_origin(u)) return false;
  // The path may appear anywhere in the address, not only right after the origin.
  for (const auto& path : editions::current().conversation_paths)
    if (u.find(path) != std::string::npos) return true;
  return false;
}

bool is_service_url(const std::string& url) {
  const std::string u = to_lower_ascii(trim(url));
  return !u.empty() && starts_with_origin(u);
}

}  // namespace kivo::edition
