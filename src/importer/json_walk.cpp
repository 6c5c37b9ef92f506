/*
 * Reads export members and walks their JSON with simdjson On-Demand. read_padded loads a whole
 * member for for_each_top_object. for_each_top_object_streamed instead feeds inflated chunks to an
 * ArraySplitter, which cuts a top-level array into element texts so that each one is parsed alone.
 * A top-level object is collected whole by the splitter and walked by for_each_top_object after
 * the read ends. The remaining helpers pull strings, numbers and truth values out of values,
 * returning nullopt or false when a type or read fails.
 */
#include "importer/json_walk.h"

#include <cmath>
#include <cstdlib>

#include "core/text_util.h"

namespace kivo::importer::json_walk {

// The size comes from the zip before the buffer is made. read_into fills exactly that many bytes,
// and the padding after them is left for simdjson.
simdjson::padded_string read_padded(ExportZip& zip, const ExportEntry& entry) {
  const std::uint64_t size = zip.checked_size(entry);
  simdjson::padded_string buf(static_cast<std::size_t>(size));
  zip.read_into(entry, buf.data(), size);
  return buf;
}

// A top-level object gets one call to fn, and its answer does not matter. In an array, non-object
// elements are skipped, and fn returning false ends the walk with true, because stopping is not
// malformation. Any error while reading a type or an element returns false.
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

namespace {

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cuts a JSON text that arrives in pieces into the elements of its top-level array. Strings and
// nesting are followed so brackets inside them do not count; the elements themselves are checked
// by the parser that reads them.
class ArraySplitter {
 public:
  // unknown lasts until the first non-white-space character. object makes every later feed only
  // append to whole_. other ends the scan at once with done_ set.
  enum class Shape { unknown, array, object, other };

  explicit ArraySplitter(std::function<bool(std::string_view)> on_element) : on_element_(std::move(on_element)) {}

  // False once the text is known to be malformed or the caller stopped.
  bool feed(std::string_view chunk) {
    // Once the text is known to be one object, each chunk is appended as it stands and its
    // characters are never looked at.
    if (shape_ == Shape::object) {
      whole_.append(chunk);
      return true;
    }
    // done_ ends the loop after a non-array start or a stop from the callback, and the rest of the
    // chunk is ignored.
    for (std::size_t i = 0; i < chunk.size() && !done_; ++i) {
      const char c = chunk[i];
      switch (state_) {
        case State::start:
          if (is_json_ws(c)) continue;
          if (c == '[') {
            shape_ = Shape::array;
            state_ = State::first_value;
          } else if (c == '{') {
            // One object: kept whole and parsed at the end.
            shape_ = Shape::object;
            // The object is kept from its brace on, with the rest of this chunk; later chunks go
            // through the branch at the top.
            whole_.assign(chunk.substr(i));
            return true;
          } else {
            shape_ = Shape::other;  // holds no conversations
            done_ = true;
          }
          continue;
        case State::first_value:
        case State::value:
          if (is_json_ws(c)) continue;
          // ']' is accepted here only right after '['. In State::value any other non-space
          // character starts an element.
          if (c == ']' && state_ == State::first_value) {
            state_ = State::after_array;
            continue;
          }
          begin_element(c);
          continue;
        case State::in_element: {
          if (in_string_) {
            if (escaped_) {  // the character after a backslash, whatever it is
              element_.push_back(c);
              escaped_ = false;
              continue;
            }
            // Run to the next quote or backslash.
            std::size_t j = i;
            while (j < chunk.size() && chunk[j] != '"' && chunk[j] != '\\') ++j;
            if (j > i) element_.append(chunk.data() + i, j - i);
            // The string runs on into the next chunk: i is set so that the loop ends here, and
            // in_string_ carries the state into the next feed.
            if (j == chunk.size()) {
              i = j - 1;
              continue;
            }
            i = j;
            element_.push_back(chunk[i]);
            if (chunk[i] == '\\') {
              escaped_ = true;
            } else {
              in_string_ = false;
              // A bare string at depth 0 is a whole element, so it ends at its closing quote.
              if (depth_ == 0 && !end_element()) return false;
            }
            continue;
          }
          if (depth_ == 0) {  // a number, true, false or null runs to a separator
            if (c == ',' || c == ']' || is_json_ws(c)) {
              if (!end_element()) return false;
              --i;  // the separator is read by the next state
              continue;
            }
            element_.push_back(c);
            continue;
          }
          // Inside an object or array, a quote opens a string whose brackets then do not count,
          // and depth_ tracks nesting. For {"a":[1]} depth goes 1, 2, 1, 0, and the element ends
          // at the last brace.
          element_.push_back(c);
          if (c == '"') {
            in_string_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0 && !end_element()) return false;
          }
          continue;
        }
        case State::after_value:
          if (is_json_ws(c)) continue;
          if (c == ',') {
            state_ = State::value;
          } else if (c == ']') {
            state_ = State::after_array;
          } else {
            // Anything but ',' or ']' after an element makes the text malformed; bad_ then keeps
            // complete() false.
            bad_ = true;
            return false;
          }
          continue;
        case State::after_array:
          // Only white space may follow the closing bracket.
          if (!is_json_ws(c)) {
            bad_ = true;
            return false;
          }
          continue;
      }
    }
    // A non-array start leaves bad_ unset, so feed reports success and complete() counts the text
    // as holding nothing.
    return !bad_;
  }

  Shape shape() const { return shape_; }
  bool stopped() const { return stopped_; }
  // Whether the text ended where a whole array ends (or the caller stopped first).
  bool complete() const { return stopped_ || shape_ == Shape::other || (!bad_ && state_ == State::after_array); }
  // Not const, so the caller can clear the collected object text once it has made its own padded
  // copy.
  std::string& whole() { return whole_; }

 private:
  enum class State { start, first_value, value, in_element, after_value, after_array };

  // depth_ is 1 for an object or array and 0 for a scalar or string, and that choice decides which
  // branch of in_element ends the element.
  void begin_element(char c) {
    element_.assign(1, c);
    state_ = State::in_element;
    depth_ = (c == '{' || c == '[') ? 1 : 0;
    in_string_ = c == '"';
    escaped_ = false;
  }

  // When the callback declines, done_ and stopped_ are set, so feed returns false while complete()
  // still reports true.
  bool end_element() {
    state_ = State::after_value;
    if (!on_element_(element_)) {
      stopped_ = done_ = true;
      return false;
    }
    element_.clear();
    return true;
  }

  std::function<bool(std::string_view)> on_element_;
  State state_ = State::start;
  Shape shape_ = Shape::unknown;
  // element_ holds the element being cut; whole_ holds a top-level object's full text.
  std::string element_, whole_;
  int depth_ = 0;
  // in_string_ and escaped_ carry a string across chunk borders. bad_ marks malformed text, done_
  // ends the scanning and stopped_ records that the callback asked to stop.
  bool in_string_ = false, escaped_ = false, bad_ = false, done_ = false, stopped_ = false;
};

// Ends the inflating early once the caller has what it wants.
struct StopReading {};

}  // namespace

// Each object element is copied into its own padded_string and parsed with one reused parser, so
// memory holds only the current element. Strings, numbers and other non-object elements are passed
// over without being parsed.
bool for_each_top_object_streamed(ExportZip& zip, const ExportEntry& entry,
                                  const std::function<bool(od::object&)>& fn) {
  od::parser parser;
  bool malformed = false;
  ArraySplitter splitter([&](std::string_view raw) {
    if (raw.empty() || raw.front() != '{') return true;  // not an object: passed over
    const simdjson::padded_string element(raw);
    od::document doc;
    od::object obj;
    if (parser.iterate(element).get(doc) || doc.get_object().get(obj)) {
      malformed = true;
      return false;
    }
    return fn(obj);
  });
  try {
    // Throwing StopReading is how a false from feed, whether from malformed text or a stop, ends
    // read_chunks early. The catch only swallows it.
    zip.read_chunks(entry, [&](std::string_view chunk) {
      if (!splitter.feed(chunk)) throw StopReading{};
    });
  } catch (const StopReading&) {
  }
  // A parse failure inside the callback outweighs whatever the splitter reports.
  if (malformed) return false;
  // A top-level object is parsed only now, from the collected text, and the collection is cleared
  // once it has been copied.
  if (splitter.shape() == ArraySplitter::Shape::object) {
    const simdjson::padded_string whole(splitter.whole());
    splitter.whole().clear();
    od::document doc;
    if (parser.iterate(whole).get(doc)) return false;
    return for_each_top_object(doc, fn);
  }
  // For an array this is true only when the closing bracket was seen with nothing but white space
  // after it, or when fn stopped. A text cut short returns false, and so does an empty member,
  // which never leaves State::start.
  return splitter.complete();
}

bool is_type(od::value& v, od::json_type want) {
  od::json_type t;
  return !v.type().get(t) && t == want;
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

// A string is trimmed and must parse in full to a finite value: " 12 " gives 12, while "12a",
// "inf" and "nan" give nullopt.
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

// Every case needs a successful read, and any read error counts as false. A number is false for
// both 0.0 and -0.0.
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
