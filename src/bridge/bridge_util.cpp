// Wire-text conversions, white space, ISO 8601 times and clocks for the extension bridge.
#include "bridge/bridge_util.h"

#include <ctime>

#include "core/text_util.h"

namespace kivo::bridge {

// Null becomes "" and a string gives its own text without quotes. Anything else becomes compact
// JSON, so 3 gives "3" and true gives "true".
std::string json_to_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get_ref<const std::string&>();
  return dump_compact(value);
}

// false for null, discarded, false, numeric zero in all three number kinds, the empty string, and
// empty arrays, objects and binary values; true otherwise.
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

// Returns a reference into object, or to a function-static null when object is not an object or
// lacks the key; that null stays valid for the whole program.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Returns a copy with {} in place of a missing or non-object member, so callers can read members
// from it without checking.
Json object_member(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  return v.is_object() ? v : Json::object();
}

namespace {

// ASCII white space, the separators 0x1C to 0x1F, and the listed Unicode space and line
// separators; every one encodes in at most 3 UTF-8 bytes.
bool is_unicode_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at s[i]; an invalid sequence counts as one byte that is not a space.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 would only give overlong forms and are rejected by the >= 0xC2 test.
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    return 2;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // Overlong 3-byte forms below 0x800 fall through to the invalid case, and so do 4-byte
    // sequences; neither hides white space, since none needs 4 bytes.
    if (cp >= 0x800) return 3;
  }
  cp = 0xFFFD;
  return 1;
}

}  // namespace

// Trims the listed white space from both ends by decoding UTF-8 and leaves the inner text
// untouched; for "\xC2\xA0ab " both the 2-byte no-break space and the trailing space go.
std::string strip_text(std::string_view s) {
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < s.size()) {
    const std::size_t len = decode_at(s, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last character (white space is at most 3 bytes long).
    std::size_t start = end - 1;
    // Walks back over at most two continuation bytes. If the decoded character does not end
    // exactly at end, the tail is not valid white space and trimming stops.
    while (start > begin && end - start < 3 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t len = decode_at(s, start, cp);
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_blank_text(std::string_view s) { return strip_text(s).empty(); }

std::string dump_compact(const Json& value) {
  // error_handler_t::replace substitutes invalid UTF-8 instead of letting dump throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Sub-second precision is dropped, and the output always ends in +00:00.
std::string utc_iso_seconds(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return std::string(buf, n);
}

std::string utc_iso_seconds_now() { return utc_iso_seconds(std::chrono::system_clock::now()); }

namespace {

// Reads exactly count digits; on failure pos and out are left unchanged.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

// A year is a leap year when divisible by 4 but not by 100, or by 400, so year 100 allows 28 days
// in month 2 and year 400 allows 29.
bool days_in_month_ok(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + ((m == 2 && leap) ? 1 : 0);
}

}  // namespace

// Accepts a date alone, or a date plus 'T' or ' ', an hour, optional :mm and :ss, and a fraction
// after '.' or ','. The fraction needs at least one digit and is then discarded. A zone may follow
// as Z, ±hh, ±hhmm or ±hh:mm; without one, offset_seconds is left unset.
std::optional<IsoDateTime> parse_iso_datetime(std::string_view s) {
  IsoDateTime t;
  std::size_t pos = 0;
  if (!read_digits(s, pos, 4, t.year) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_digits(s, pos, 2, t.month) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_digits(s, pos, 2, t.day)) return std::nullopt;
  if (!days_in_month_ok(t.year, t.month, t.day)) return std::nullopt;
  if (pos == s.size()) return t;
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, t.hour)) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_digits(s, pos, 2, t.minute)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!read_digits(s, pos, 2, t.second)) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
      }
    }
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  if (pos == s.size()) return t;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return std::nullopt;
    t.offset_seconds = 0;
    return t;
  }
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int oh = 0, om = 0;
  if (!read_digits(s, pos, 2, oh)) return std::nullopt;
  if (pos < s.size()) {
    if (s[pos] == ':') ++pos;
    if (!read_digits(s, pos, 2, om)) return std::nullopt;
  }
  // +05:30 gives 19800 s and -00:30 gives -1800; "+05:" fails because minutes must follow the
  // colon.
  if (pos != s.size() || oh > 23 || om > 59) return std::nullopt;
  t.offset_seconds = sign * (oh * 3600 + om * 60);
  return t;
}

std::int64_t to_epoch_seconds(const IsoDateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // A missing offset is read as UTC; 10:00+01:00 yields the epoch value of 09:00 UTC (36000 - 3600
  // seconds into the day).
  return static_cast<std::int64_t>(timegm(&tm)) - t.offset_seconds.value_or(0);
}

std::string format_display_time(const IsoDateTime& t) {
  std::tm tm{};
  // With an offset the instant is shown in local time; without one the written fields are printed
  // as they are, with no conversion.
  if (t.offset_seconds) {
    const std::time_t epoch = static_cast<std::time_t>(to_epoch_seconds(t));
    localtime_r(&epoch, &tm);
  } else {
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
  }
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Only differences between two calls mean anything, and the steady clock does not follow
// wall-clock changes.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace kivo::bridge
