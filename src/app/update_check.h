// The opt-in check for a newer release of this edition: at most one fetch a day, a notice with
// download links when the listed version is newer, and a way to silence one version.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace kivo::edition {

namespace fs = std::filesystem;

// Where the version document is published; KIVO_UPDATE_INFO_URL overrides it.
std::string update_info_url();

// The trimmed content of VERSION.txt beside the program; "" when unreadable.
std::string local_version(const fs::path& version_file);
std::string local_version();

// Dotted versions compared part by part; non-numeric parts count as 0.
bool is_newer_version(const std::string& local, const std::string& remote);

// GET with a 4-second time-out and a size cap; nullopt unless the body is a JSON object.
std::optional<Json> fetch_latest_version_info(const std::string& url);

// Parses "2026-12-14T17:08:06.123456+00:00" (an offset-less time counts as UTC).
std::optional<std::chrono::system_clock::time_point> parse_iso_time(const std::string& text);
std::string utc_iso_with_offset(std::chrono::system_clock::time_point t);

struct UpdateCheckDeps {
  std::function<std::optional<Json>()> fetch;
  // Shows the notice; returns whether "don't notify about this version" was ticked, or nullopt
  // when it could not be shown.
  std::function<std::optional<bool>(const Json& info, const std::string& current)> show_notice;
  std::function<std::string()> installed_version;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The whole start-up check; never throws.
void run_startup_update_check(const UpdateCheckDeps& deps);

}  // namespace kivo::edition
