#include "importer/json_walk.h"

#include <cmath>
#include <cstdlib>

#include "core/text_util.h"

namespace kivo::importer::json_walk {

simdjson::padded_string read_padded(ExportZip& zip, const ExportEntry& entry) {
  const std::uint64_t size = zip.checked_size(entry);
  simdjson::padded_string buf(static_cast<std::size_t>(size));
  zip.read_into(entry, buf.data(), size);
  return buf;
}

bool for_each_top_object(od::document& doc, const std::function<bool(od::object&)>& fn) {
  od::json_type type;
  if (doc.type().get(type)) return false;
  if (type == od::json_type::object) {
    od::object obj;
    if (doc.get_object().get(obj)) return false;
    fn(obj);
    return true;
  }
  if (type != od::json_type::array) return true;  // anything else holds no conversations
  od::array arr;
  if (doc.get_array().get(arr)) return false;
  for (auto element : arr) {
    od::value v;
    if (element.get(v)) return false;
    od::json_type t;
    if (v.type().get(t)) return false;
    if (t != od::json_type::object) continue;
    od::object obj;
    if (v.get_object().get(obj)) return false;
    if (!fn(obj)) return true;
  }
  return true;
}

std::string_view trim_json_ws_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string_view> raw_object(od::object& obj) {
  std::string_view raw;
  if (obj.raw_json().get(raw)) return std::nullopt;
  return trim_json_ws_right(raw);
}

std::optional<std::string_view> string_of(od::value& v) {
  od::json_type t;
  if (v.type().get(t) || t != od::json_type::string) return std::nullopt;
  std::string_view s;
  if (v.get_string().get(s)) return std::nullopt;
  return s;
}

std::optional<double> number_of(od::value& v) {
  od::json_type t;
  if (v.type().get(t)) return std::nullopt;
  if (t == od::json_type::number) {
    double d;
    if (v.get_double().get(d)) return std::nullopt;
    return d;
  }
  if (t != od::json_type::string) return std::nullopt;
  std::string_view s;
  if (v.get_string().get(s)) return std::nullopt;
  const std::string text = trim(s);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool truthy(od::value& v) {
  od::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::boolean: {
      bool b = false;
      return !v.get_bool().get(b) && b;
    }
    case od::json_type::number: {
      double d = 0;
      return !v.get_double().get(d) && d != 0.0;
    }
    case od::json_type::string: {
      std::string_view s;
      return !v.get_string().get(s) && !s.empty();
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      bool empty = true;
      if (a.is_empty().get(empty)) return false;
      return !empty;
    }
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      bool empty = true;
      if (o.is_empty().get(empty)) return false;
      return !empty;
    }
    case od::json_type::null: return false;
  }
  return false;
}

}  // namespace kivo::importer::json_walk
