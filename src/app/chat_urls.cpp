#include "app/chat_urls.h"

#include "app/edition.h"
#include "core/registration.h"
#include "core/text_util.h"

namespace kivo::edition {

namespace {

std::vector<std::string> origins() {
  std::vector<std::string> out;
  const std::string registered = APP_URL();
  out.push_back(to_lower_ascii(trim(registered.empty() ? std::string(kAppUrl) : registered)));
  out.push_back(to_lower_ascii(kLegacyAppUrl));
  return out;
}

bool starts_with_origin(const std::string& lower_url) {
  for (const auto& origin : origins())
    if (!origin.empty() && lower_url.starts_with(origin)) return true;
  return false;
}

}  // namespace

bool is_restorable_chat_url(const std::string& url) {
  const std::string u = to_lower_ascii(trim(url));
  if (u.empty() || !starts_with_origin(u)) return false;
  return u.find("/c/") != std::string::npos || u.find("/gg/") != std::string::npos;
}

bool is_chatgpt_family_url(const std::string& url) {
  const std::string u = to_lower_ascii(trim(url));
  return !u.empty() && starts_with_origin(u);
}

}  // namespace kivo::edition
