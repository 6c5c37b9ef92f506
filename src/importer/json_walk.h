// Shared helpers for walking export members with simdjson On-Demand (private to the importer).
// A member is read into one padded buffer, walked once and released; no DOM of it is built.
#pragma once

#include <simdjson.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "importer/export_zip.h"

namespace kivo::importer::json_walk {

namespace od = simdjson::ondemand;

// The member in a buffer with simdjson's padding. Throws ExportZipError like ExportZip::read.
simdjson::padded_string read_padded(ExportZip& zip, const ExportEntry& entry);

// Calls `fn` for every object of a member that holds an array of objects or one object (other
// elements are passed over). Returns false when the document turned out to be malformed; what
// `fn` saw before that point must then be discarded by the caller. `fn` returns false to stop.
bool for_each_top_object(od::document& doc, const std::function<bool(od::object&)>& fn);

// Like for_each_top_object, for a member read while it inflates: an array is split into its
// elements as the bytes arrive and each object is parsed on its own, so memory holds one element,
// not the member (a single "conversations.json" can be hundreds of MB). `fn` returns false to
// stop. False when the member turned out malformed; what `fn` saw must then be discarded. Throws
// ExportZipError like ExportZip::read.
bool for_each_top_object_streamed(ExportZip& zip, const ExportEntry& entry,
                                  const std::function<bool(od::object&)>& fn);

// The exact bytes of an object that has not been iterated past yet (trailing white space cut).
std::optional<std::string_view> raw_object(od::object& obj);

// Whether `v` is of type `want`; false when its type cannot be read.
bool is_type(od::value& v, od::json_type want);

// The walkers below return false only for a malformed document, and so does `fn` to stop them:
// an export promises no key order, so a conversation is read field by field in one pass.

// Calls `fn(key, value)` for every field of an object, in document order.
template <class Fn>
bool for_each_field(od::object& obj, Fn&& fn) {
  for (auto fr : obj) {
    od::field f;
    if (std::move(fr).get(f)) return false;
    if (!fn(f.key(), f.value())) return false;
  }
  return true;
}

// The same for a value that holds an object.
template <class Fn>
bool for_each_field(od::value& v, Fn&& fn) {
  od::object obj;
  if (v.get_object().get(obj)) return false;
  return for_each_field(obj, std::forward<Fn>(fn));
}

// Calls `fn(element)` for every element of a value that holds an array.
template <class Fn>
bool for_each_element(od::value& v, Fn&& fn) {
  od::array arr;
  if (v.get_array().get(arr)) return false;
  for (auto el : arr) {
    od::value item;
    if (el.get(item)) return false;
    if (!fn(item)) return false;
  }
  return true;
}

// Calls `fn(object)` for every element that is an object; other elements are passed over.
template <class Fn>
bool for_each_object_element(od::value& v, Fn&& fn) {
  return for_each_element(v, [&](od::value& item) {
    if (!is_type(item, od::json_type::object)) return true;
    od::object obj;
    if (item.get_object().get(obj)) return false;
    return fn(obj);
  });
}

// A JSON string's value; nullopt for any other type (or an error).
std::optional<std::string_view> string_of(od::value& v);
// A number, or a string holding one (surrounding white space allowed); nullopt otherwise.
std::optional<double> number_of(od::value& v);
// Truth as a scripting language sees it: true, non-zero numbers, non-empty strings, arrays and
// objects are true; false, 0, "", [], {} and null are false.
bool truthy(od::value& v);

// `s` with JSON white space removed at the end.
std::string_view trim_json_ws_right(std::string_view s);

}  // namespace kivo::importer::json_walk
