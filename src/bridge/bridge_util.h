// Small helpers of the extension bridge: wire-text conversions, ISO 8601 times and clocks.
// Candidates for the core module once other modules need them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kivo::bridge {

// A JSON value as text: null is "", a string stays as it is, anything else is its JSON form.
std::string json_to_text(const Json& value);

// Truthiness as the extension's data is meant: null, false, 0, "" and empty containers are false.
bool json_truthy(const Json& value);

// The member `key` of `object`, or null when `object` is not an object or lacks it.
const Json& member(const Json& object, std::string_view key);

// `object[key]` when it is an object, else an empty object.
Json object_member(const Json& object, std::string_view key);

// Strips white space at both ends, Unicode white space included (NBSP, ideographic space, ...),
// so that a title or a message made only of such characters counts as blank.
std::string strip_text(std::string_view s);
bool is_blank_text(std::string_view s);

// One-line JSON, UTF-8 as it is; invalid UTF-8 in strings is replaced instead of failing.
std::string dump_compact(const Json& value);

// "YYYY-MM-DDTHH:MM:SS+00:00" for the given instant (whole seconds).
std::string utc_iso_seconds(std::chrono::system_clock::time_point when);
std::string utc_iso_seconds_now();

// An ISO 8601 date-time "YYYY-MM-DD[T ]HH:MM[:SS[.fraction]][Z|±HH[:MM]|±HHMM]".
struct IsoDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::optional<int> offset_seconds;  // absent for a time without zone
};
std::optional<IsoDateTime> parse_iso_datetime(std::string_view text);

// Seconds since the epoch; a time without zone is read as UTC.
std::int64_t to_epoch_seconds(const IsoDateTime& t);

// Display time "%Y-%m-%d %H:%M:%S": a time with a zone is converted to local time, one without is
// shown as written.
std::string format_display_time(const IsoDateTime& t);

// The monotonic clock in seconds (never 0 once the process has run for a moment).
double monotonic_seconds();

}  // namespace kivo::bridge
