/*
 * Keeps LAST_URL in step with the page the user views: conversation addresses are stored in the
 * settings, and other pages of the service clear them. A mutex-guarded cache avoids repeated
 * writes, and the settings are written after the lock is released.
 */
#include "app/last_url.h"

#include "app/chat_urls.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kivo::edition {

void LastUrlStore::persist_last_url(const std::string& url) {
  if (!is_restorable_chat_url(url)) return;
  {
    std::lock_guard lock(mutex_);
    if (url == cached_) return;
    cached_ = url;
  }
  try {
    update_settings({{"LAST_URL", url}});
  } catch (...) {
    log_swallowed_exception_once("last_url.persist", "Failed to persist LAST_URL");
  }
}

void LastUrlStore::clear_last_url() {
  std::string current;
  {
    std::lock_guard lock(mutex_);
    current = cached_;
  }
  // When the cache is empty, as it is when the object is new, the settings and then the
  // environment are checked. This means a value stored earlier is still cleared.
  if (current.empty()) {
    try {
      const Json s = load_settings();
      if (s.contains("LAST_URL") && s["LAST_URL"].is_string()) current = s["LAST_URL"].get<std::string>();
    } catch (...) {
    }
  }
  if (current.empty()) current = env_get("LAST_URL").value_or("");
  if (current.empty()) return;
  {
    std::lock_guard lock(mutex_);
    cached_.clear();
  }
  // The environment and the settings are both emptied, so neither source can bring the old address
  // back.
  env_set("LAST_URL", "");
  try {
    update_settings({{"LAST_URL", ""}});
  } catch (...) {
    log_swallowed_exception_once("last_url.clear", "Failed to clear LAST_URL");
  }
}

void LastUrlStore::sync_last_url_from_page(const std::string& url) {
  if (is_restorable_chat_url(url)) {
    persist_last_url(url);
  } else if (is_service_url(url)) {
    clear_last_url();
  }
}

}  // namespace kivo::edition
