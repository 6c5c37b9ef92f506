// Small text helpers shared by every module (UTF-8 strings throughout).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool starts_with(std::string_view s, std::string_view prefix);

// A set of bytes looked up by table, for scans over long text: std::string_view::find_first_of
// calls memchr on the set once for every byte it passes.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) hit_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool contains(char c) const { return hit_[static_cast<unsigned char>(c)]; }
  // The first byte of `s` in the set at or after `from`, else npos.
  constexpr std::size_t find_in(std::string_view s, std::size_t from = 0) const {
    for (std::size_t i = from; i < s.size(); ++i) {
      if (contains(s[i])) return i;
    }
    return std::string_view::npos;
  }

 private:
  std::array<bool, 256> hit_{};
};

// "1", "true", "yes" or "on" after trimming and lower-casing: the program-wide truth rule for
// text values in settings and the environment.
bool is_truthy_text(std::string_view s);

// Number of Unicode code points in a UTF-8 string (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);
// The first `max_chars` code points of `s`.
std::string utf8_truncate(std::string_view s, std::size_t max_chars);
// Code points of a UTF-8 string; invalid bytes become U+FFFD.
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
void utf8_append(std::string& out, char32_t cp);

// Environment access. `env_get` treats an unset variable as nullopt; an empty one as "".
std::optional<std::string> env_get(const char* name);
inline std::optional<std::string> env_get(const std::string& name) { return env_get(name.c_str()); }
bool env_is_truthy(const char* name);
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);

// Local time formatted with strftime; `utc_iso_now` is "YYYY-MM-DDTHH:MM:SSZ".
std::string format_local_time(const char* fmt);
std::string utc_iso_now();

}  // namespace kivo
