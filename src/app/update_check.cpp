/*
 * Runs the once-a-day update check. run_startup_update_check reads the settings and stops when the
 * check is off or ran less than 24 hours ago. Otherwise it fetches the version document through
 * UpdateCheckDeps and records the check time. It then picks the listed version for this edition
 * and shows a notice when that version is newer than the installed one and has not been dismissed.
 * The fetch, clock, installed version and notice all come from the deps, so the flow runs without
 * network or UI. Its persisted state is three settings keys: the enabled flag, the last-check time
 * (written by utc_iso_with_offset, read back by parse_iso_time) and the dismissed version.
 */
#include "app/update_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/fs_util.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/registration.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kivo::edition {

namespace {

constexpr long kTimeoutMs = 4000;
// 1 << 20 is 1,048,576 bytes; collect refuses any chunk that would push the body past it.
constexpr std::size_t kMaxDocumentBytes = 1 << 20;
constexpr auto kMinInterval = std::chrono::hours(24);

// libcurl write callback: returning 0 instead of size * count makes curl_easy_perform fail with a
// write error, so an oversized document ends as nullopt in the fetch.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() + n > kMaxDocumentBytes) return 0;  // stops the transfer
  body->append(data, n);
  return n;
}

// Each dot-separated piece that is empty or has anything after its digits becomes 0, so "1.10.2"
// gives [1, 10, 2] and "1.2b" gives [1, 0].
std::vector<long> version_parts(const std::string& v) {
  std::vector<long> parts;
  for (const auto& piece : split(v, '.')) {
    const std::string p = trim(piece);
    char* end = nullptr;
    const long n = p.empty() ? 0 : std::strtol(p.c_str(), &end, 10);
    parts.push_back(!p.empty() && end && *end == '\0' ? n : 0);
  }
  return parts;
}

// Keys sorted for the error logs, so keys b and a give "[a, b]".
std::string sorted_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return "[" + join(keys, ", ") + "]";
}

}  // namespace

std::string update_info_url() {
  if (auto v = env_get("KIVO_UPDATE_INFO_URL"); v && !trim(*v).empty()) return trim(*v);
  return "https://kivo-app.github.io/releases/version.json";
}

std::string local_version(const fs::path& version_file) { return trim(read_file(version_file).value_or("")); }
std::string local_version() { return local_version(app_dir() / "VERSION.txt"); }

// Both lists are padded with zeros to one length and compared lexicographically. "1.2" vs "1.2.0"
// compares equal (false); "1.2" vs "1.2.1" compares [1, 2, 0] < [1, 2, 1] (true).
bool is_newer_version(const std::string& local, const std::string& remote) {
  if (trim(local).empty() || trim(remote).empty()) return false;
  auto a = version_parts(local), b = version_parts(remote);
  a.resize(std::max(a.size(), b.size()), 0);
  b.resize(a.size(), 0);
  return b > a;
}

std::optional<Json> fetch_latest_version_info(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "User-Agent: KIVO-update-check");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first request may use http, but redirects may only go to https, and at most 3 of them.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status < 200 || status >= 300) return std::nullopt;
  // With allow_exceptions false, malformed JSON yields a discarded value instead of throwing.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// Any fraction is skipped. A trailing Z, or no suffix, means UTC. A ±hh:mm or ±hhmm offset is
// subtracted, so 12:00:00+02:00 gives 10:00 UTC. An hour-only offset such as +05 fails both sscanf
// forms and returns nullopt; other trailing text is ignored.
std::optional<std::chrono::system_clock::time_point> parse_iso_time(const std::string& text) {
  const std::string s = trim(text);
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  if (*rest == '.') {
    ++rest;
    while (std::isdigit(static_cast<unsigned char>(*rest))) ++rest;
  }
  long offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    const int sign = *rest == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2 && std::sscanf(rest + 1, "%2d%2d", &hh, &mm) != 2)
      return std::nullopt;
    offset = sign * (hh * 3600L + mm * 60L);
  }
  const std::time_t t = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t);
}

std::string utc_iso_with_offset(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // The remainder is negative before the epoch and is then printed as 0; 1.5 s after the epoch
  // prints .500000.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros < 0 ? 0 : micros));
  return buf;
}

void run_startup_update_check(const UpdateCheckDeps& deps) {
  try {
    const Json settings = load_settings();
    const Json& enabled = settings["UPDATE_CHECK_ENABLED"];
    const bool on = enabled.is_boolean() ? enabled.get<bool>()
                                         : (enabled.is_string() && is_truthy_text(enabled.get<std::string>()));
    if (!on) return;
    const auto now = deps.now();
    // Skips only when the last check is under 24 hours old and not in the future, so a clock moved
    // back past the stored time runs the check again.
    if (settings["UPDATE_CHECK_LAST_CHECKED_AT"].is_string()) {
      if (auto last = parse_iso_time(settings["UPDATE_CHECK_LAST_CHECKED_AT"].get<std::string>());
          last && now - *last < kMinInterval && now >= *last) {
        return;
      }
    }
    std::optional<Json> doc = deps.fetch ? deps.fetch() : std::nullopt;
    try {
      // The time is stored even when the fetch failed, so an unreachable server is tried again
      // only after the interval; a failure to save is ignored.
      update_settings({{"UPDATE_CHECK_LAST_CHECKED_AT", utc_iso_with_offset(now)}});
    } catch (...) {
    }
    if (!doc) return;

    std::string latest;
    // latest_version is either an object keyed by edition id or a single value for all editions; a
    // missing member leaves latest empty and the check ends quietly.
    const Json& listed = (*doc)["latest_version"];
    if (listed.is_object()) {
      std::string id;
      try {
        id = tool_id();
      } catch (const std::exception& e) {
        log_error("update check: edition name unavailable", false, {{"error", e.what()}, {"keys", sorted_keys(listed)}});
        return;
      }
      if (listed.contains(id) && listed[id].is_string()) latest = trim(listed[id].get<std::string>());
      if (latest.empty()) {
        log_error("update check: no entry for this edition in version.json", false,
                  {{"tool_id", id}, {"keys", sorted_keys(listed)}});
        return;
      }
    } else if (!listed.is_null()) {
      latest = trim(setting_value_text(listed));
    }
    if (latest.empty()) return;

    const std::string installed = deps.installed_version ? deps.installed_version() : local_version();
    if (!is_newer_version(installed, latest)) return;
    // A silenced version is skipped only while it is still the latest; a later release shows the
    // notice again.
    if (settings["UPDATE_NOTICE_DISMISSED_VERSION"].is_string() &&
        trim(settings["UPDATE_NOTICE_DISMISSED_VERSION"].get<std::string>()) == latest) {
      return;
    }
    Json info = *doc;
    // The notice receives the whole document with latest_version replaced by the chosen string,
    // whichever shape the document had.
    info["latest_version"] = latest;
    std::optional<bool> dismissed;
    try {
      // A throwing or missing show_notice counts as a notice that could not open.
      dismissed = deps.show_notice ? deps.show_notice(info, installed) : std::nullopt;
    } catch (...) {
      dismissed.reset();
    }
    if (!dismissed) {
      log_error("update check: notice dialog failed to open", false, {{"latest", latest}, {"local", installed}});
      return;
    }
    // true means the box was ticked; the stored version makes the check above suppress it next
    // time.
    if (*dismissed) {
      try {
        update_settings({{"UPDATE_NOTICE_DISMISSED_VERSION", latest}});
      } catch (...) {
      }
    }
  } catch (...) {
    log_swallowed_exception_once("update_check.run", "update check failed");
  }
}

}  // namespace kivo::edition
