// Times of the Gemini activity pages (the Japanese page's wall-clock times, other languages'
// localised time lines) and the local wall-clock form the parser shows.
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "core/text_util.h"
#include "importer/gemini_reader.h"

namespace kivo::importer::gemini {

namespace {

// Only the ASCII digits count, so no byte of a multi-byte UTF-8 character is ever taken for a
// digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days from 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm), so UTC
// instants do not depend on the process's time zone.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // January and February count as months 13 and 14 of the previous year, so each leap day falls at
  // the end of a counted year. For example, 2024-02-29 is computed with y = 2023.
  y -= m <= 2;
  // Floor division into 400-year eras, so negative years land in the era before rather than
  // rounding toward zero.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1. March gives (153*0+2)/5 = 0, and January 1 gives
  // (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080. Then 4*146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// month must be 1..12 or the table is read out of range. valid() checks the month before calling
// this.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 1900 is not a leap year, 2000 is.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Checks run left to right and stop at the first failure, so days_in_month only sees a month
  // already in range. A second of 60 is accepted as a leap second. Years before 1970 are refused.
  bool valid() const {
    return year >= 1970 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) &&
           hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
  }
};

// The day count times 86400 is computed in long long before the time of day is added. No time zone
// is involved: 1970-01-02 00:00:00 gives 86400.
double utc_of(const Civil& c) {
  return static_cast<double>(days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) *
                                 86400 +
                             c.hour * 3600 + c.minute * 60 + c.second);
}

// mktime reads the fields as this machine's local time. A result of -1 is taken as failure.
std::optional<double> local_of(const Civil& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // -1 lets the C library decide whether daylight saving applies at that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t);
}

// Zone abbreviations the activity pages print, as minutes east of UTC. Takeout writes the
// exporter's own zone; one missing here is read as this computer's local time.
struct Zone {
  // Compared byte for byte and case-sensitively, including the UTF-8 letters of "SEČ" and "SELČ".
  std::string_view name;
  // Subtracted from the wall-clock instant to reach UTC.
  int minutes;
};
// Searched in order by exact name. The first entry that matches wins.
constexpr Zone kZones[] = {
    {"UTC", 0},    {"GMT", 0},    {"Z", 0},       {"WET", 0},     {"WEST", 60},  {"BST", 60},
    {"CET", 60},   {"CEST", 120}, {"MEZ", 60},    {"MESZ", 120},  {"SEČ", 60},   {"SELČ", 120},
    {"EET", 120},  {"EEST", 180}, {"MSK", 180},   {"IST", 330},   {"JST", 540},  {"KST", 540},
    {"AWST", 480}, {"ACST", 570}, {"ACDT", 630},  {"AEST", 600},  {"AEDT", 660}, {"NZST", 720},
    {"NZDT", 780}, {"HST", -600}, {"AKST", -540}, {"AKDT", -480}, {"PST", -480}, {"PDT", -420},
    {"MST", -420}, {"MDT", -360}, {"CST", -360},  {"CDT", -300},  {"EST", -300}, {"EDT", -240},
};

// "GMT+05:30", "UTC-8", "GMT+1", a table abbreviation; nullopt when unknown.
std::optional<int> zone_minutes(std::string_view zone) {
  // The table comes first, so a bare "GMT" or "UTC" gives 0 before any offset parsing.
  for (const Zone& z : kZones) {
    if (z.name == zone) return z.minutes;
  }
  for (std::string_view base : {"GMT", "UTC"}) {
    // At least one character must follow the sign, and the word must start with the base.
    if (zone.size() <= base.size() + 1 || zone.substr(0, base.size()) != base) continue;
    const char sign = zone[base.size()];
    // Any sign other than '+' gives a negative offset below.
    if (sign != '+' && sign != '-' && sign != '\xE2') continue;  // '\xE2': U+2212 minus sign
    // The U+2212 minus sign takes three bytes in UTF-8, so three bytes are skipped for it and one
    // for '+' or '-'.
    std::string_view rest = zone.substr(base.size() + (sign == '\xE2' ? 3 : 1));
    int hours = 0, minutes = 0, digits = 0;
    std::size_t i = 0;
    while (i < rest.size() && is_digit(rest[i]) && digits < 2) hours = hours * 10 + (rest[i++] - '0'), ++digits;
    if (digits == 0) return std::nullopt;
    // An optional ":MM" must have exactly two digits.
    if (i < rest.size() && rest[i] == ':') {
      ++i;
      if (i + 2 > rest.size() || !is_digit(rest[i]) || !is_digit(rest[i + 1])) return std::nullopt;
      minutes = (rest[i] - '0') * 10 + (rest[i + 1] - '0');
      i += 2;
    }
    // Leftovers or out-of-range values refuse the zone. "GMT+05:30" gives 330 and "UTC-8" gives
    // -480. "GMT+123" stops after "12" with "3" left over, so it gives nullopt.
    if (i != rest.size() || hours > 14 || minutes > 59) return std::nullopt;
    const int total = hours * 60 + minutes;
    return sign == '+' ? total : -total;
  }
  return std::nullopt;
}

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

// Only the first three letters matter, lower-cased: "September" and "Sept" both give 9. A result
// of 0 means no month and also serves as false.
int month_of(std::string_view word) {
  if (word.size() < 3) return 0;
  const std::string w = to_lower_ascii(word.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (w == kMonths[i]) return i + 1;
  }
  return 0;
}

// Words of a time line: runs of letters and digits ("Jan", "2", "2025", "3:04:05", "PM",
// "GMT+05:30"), split at spaces (no-break and narrow no-break ones too), commas, dots and slashes.
std::vector<std::string> words_of(std::string_view line) {
  // The two Unicode spaces are multi-byte, so they become plain spaces before the byte-wise split
  // below.
  std::string s = replace_all(replace_all(line, "\u202F", " "), "\u00A0", " ");
  std::vector<std::string> out;
  std::string cur;
  const auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A hyphen only ends a word when no word is in progress, so "GMT-8" stays one word.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '/' || (c == '-' && cur.empty())) {
      flush();
    } else if (c == '.' && !(i + 1 < s.size() && (s[i + 1] == 'm' || s[i + 1] == 'M'))) {  // "a.m." is "a.m"
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

bool all_digits(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "H:MM" or "H:MM:SS".
bool clock_of(std::string_view w, Civil& c) {
  // Only the shape is checked here: one or two digits per part. Ranges are left to Civil::valid(),
  // so "24:00" passes here but fails later.
  const auto parts = split(w, ':');
  if (parts.size() < 2 || parts.size() > 3) return false;
  for (const auto& p : parts) {
    if (!all_digits(p) || p.size() > 2) return false;
  }
  c.hour = std::stoi(parts[0]);
  c.minute = std::stoi(parts[1]);
  c.second = parts.size() == 3 ? std::stoi(parts[2]) : 0;
  return true;
}

// Whole seconds since 1970 formatted with strftime, as UTC or local time.
std::string format_time(double epoch, const char* format, bool utc) {
  // Fractions are floored to the earlier second. An empty string means the conversion failed or
  // the text did not fit in 31 characters.
  const std::time_t t = static_cast<std::time_t>(std::floor(epoch));
  std::tm tm{};
  if (!(utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm))) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return "";
  return buf;
}

}  // namespace

// Every character is checked against the pattern first, so stoi only ever sees digits. An example
// is "2025/01/02 03:04:05", read as local time.
std::optional<double> epoch(std::string_view ts) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
  if (ts.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !is_digit(ts[i]) : ts[i] != shape[i]) return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(ts.substr(at, n))); };
  const Civil c{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
  if (!c.valid()) return std::nullopt;
  return local_of(c);
}

// The first word that parses as a clock anchors the line. The three words before it are the date,
// and the words after it are AM/PM and the zone.
std::optional<double> page_time_epoch(std::string_view line) {
  const std::vector<std::string> words = words_of(line);
  std::size_t clock = words.size();
  Civil c;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].find(':') != std::string::npos && clock_of(words[i], c)) {
      clock = i;
      break;
    }
  }
  // No clock was found, or fewer than three words come before it.
  if (clock == words.size() || clock < 3) return std::nullopt;
  // The date: three words before the clock, with a month name or all numbers.
  std::vector<std::string_view> date(words.begin() + static_cast<long>(clock - 3),
                                     words.begin() + static_cast<long>(clock));
  int month_word = -1;
  // If several words name a month, the last one is used.
  for (int i = 0; i < 3; ++i) {
    if (month_of(date[static_cast<std::size_t>(i)])) month_word = i;
  }
  std::vector<int> numbers;
  for (int i = 0; i < 3; ++i) {
    if (i == month_word) continue;
    std::string_view w = date[static_cast<std::size_t>(i)];
    if (!w.empty() && w.back() == '.') w.remove_suffix(1);
    // Each non-month date word must be one to four digits. There are two such numbers when a month
    // word was found, and three otherwise.
    if (!all_digits(w) || w.size() > 4) return std::nullopt;
    numbers.push_back(std::stoi(std::string(w)));
  }
  if (month_word >= 0) {
    // "Jan 2 2025" or "2 Jan 2025": the four-digit number is the year.
    c.month = month_of(date[static_cast<std::size_t>(month_word)]);
    // "2 Jan 2025" gives numbers {2, 2025}: 2 is not above 31, so day 2 and year 2025. "2025 Jan
    // 2" is read year first.
    const bool year_first = numbers[0] > 31;
    c.year = year_first ? numbers[0] : numbers[1];
    c.day = year_first ? numbers[1] : numbers[0];
  } else if (numbers[0] > 31) {  // "2025/01/02"
    c.year = numbers[0], c.month = numbers[1], c.day = numbers[2];
  } else {  // "12. 1. 2026": day, month, year
    c.day = numbers[0], c.month = numbers[1], c.year = numbers[2];
  }
  std::size_t i = clock + 1;
  if (i < words.size()) {
    const std::string w = to_lower_ascii(words[i]);
    const bool pm = w == "pm" || w == "p.m";
    if (pm || w == "am" || w == "a.m") {
      // 12-hour clock: 12 AM becomes 0, 12 PM stays 12, and 3 PM becomes 15. Hours outside 1..12
      // are refused.
      if (c.hour < 1 || c.hour > 12) return std::nullopt;
      c.hour = (c.hour % 12) + (pm ? 12 : 0);
      ++i;
    }
  }
  // Validation comes after the date is assigned, which also refuses two-digit years.
  if (!c.valid()) return std::nullopt;
  std::string zone;
  // The remaining words are joined without spaces, so "GMT+05:30" becomes 330 minutes and 19800
  // seconds are subtracted.
  for (; i < words.size(); ++i) zone += words[i];
  if (!zone.empty()) {
    // An unknown zone is not an error: the time falls back to local time.
    if (auto m = zone_minutes(zone)) return utc_of(c) - *m * 60.0;
  }
  return local_of(c);
}

// Same shape that epoch() accepts, so its output parses back.
std::string local_ts(double epoch) { return format_time(epoch, "%Y/%m/%d %H:%M:%S", false); }

// Formatted in UTC, so the id is the same whatever zone the machine is in.
std::string time_group_id(double first_epoch) {
  return std::string(kTimeGroupPrefix) + format_time(first_epoch, "%Y%m%dT%H%M%SZ", true);
}

}  // namespace kivo::importer::gemini
