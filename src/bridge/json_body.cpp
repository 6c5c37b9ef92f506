// Request-body decoding: a fast validating parser, linear-time objects and a depth limit.
#include "bridge/json_body.h"

#include <simdjson.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo::bridge {

namespace {

// Appends members to an object in linear time. The ordered object type looks keys up by a linear
// scan, so a body with a million keys would otherwise take hours; past a few keys an index of
// positions takes over.
class ObjectFiller {
 public:
  explicit ObjectFiller(Json& object)
      : object_(static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>())) {}

  void add(std::string key, Json value) {
    if (index_.empty() && object_.size() < kLinearLimit) {
      for (auto& entry : object_) {
        if (entry.first == key) {
          entry.second = std::move(value);
          return;
        }
      }
      object_.emplace_back(std::move(key), std::move(value));
      if (object_.size() == kLinearLimit) {
        for (std::size_t i = 0; i < object_.size(); ++i) index_.emplace(object_[i].first, i);
      }
      return;
    }
    auto [it, inserted] = index_.try_emplace(key, object_.size());
    if (!inserted) {
      object_[it->second].second = std::move(value);
      return;
    }
    object_.emplace_back(std::move(key), std::move(value));
  }

 private:
  static constexpr std::size_t kLinearLimit = 16;
  Json::object_t::Container& object_;  // the plain vector under the ordered object
  std::unordered_map<std::string, std::size_t> index_;
};

Json from_simdjson(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      Json out = Json::object();
      ObjectFiller filler(out);
      for (auto field : simdjson::dom::object(e)) {
        filler.add(std::string(field.key), from_simdjson(field.value));
      }
      return out;
    }
    case element_type::ARRAY: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      for (auto item : simdjson::dom::array(e)) items.push_back(from_simdjson(item));
      return out;
    }
    case element_type::STRING:
      return Json(std::string(std::string_view(e)));
    case element_type::INT64:
      return Json(std::int64_t(e));
    case element_type::UINT64:
      return Json(std::uint64_t(e));
    case element_type::DOUBLE:
      return Json(double(e));
    case element_type::BOOL:
      return Json(bool(e));
    case element_type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

// Builds a value from nlohmann's event parser with the same depth limit and linear-time objects;
// used for the numbers the fast parser refuses (integers beyond 64 bits, say).
class DepthLimitedBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DepthLimitedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;
    std::string key;
    std::unique_ptr<ObjectFiller> filler;
  };

  bool open(Json container) {
    if (stack_.size() >= max_depth_) return false;
    stack_.push_back(Frame{std::move(container), {}, nullptr});
    if (stack_.back().value.is_object()) {
      stack_.back().filler = std::make_unique<ObjectFiller>(stack_.back().value);
    }
    return true;
  }

  bool close() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    done.filler.reset();
    return put(std::move(done.value));
  }

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(v));
    } else {
      top.filler->add(std::move(top.key), std::move(v));
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  Json root_;
};

}  // namespace

namespace {

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

// A parser keeps its buffers between uses; faulting in fresh buffers for every large body costs
// about as much as the parse itself. One is kept, to bound the memory held between requests.
class ParserPool {
 public:
  std::unique_ptr<simdjson::dom::parser> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<simdjson::dom::parser>();
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void give_back(std::unique_ptr<simdjson::dom::parser> p) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kKeep) free_.push_back(std::move(p));
  }

 private:
  static constexpr std::size_t kKeep = 1;
  std::mutex mutex_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> free_;
};

ParserPool& parser_pool() {
  static ParserPool* pool = new ParserPool();  // outlives every request thread
  return *pool;
}

}  // namespace

bool repair_lone_surrogates(std::string& text) {
  auto hex4 = [&](std::size_t at, unsigned& value) {
    if (at + 4 > text.size()) return false;
    value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  bool changed = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    unsigned unit = 0;
    if (text[i + 1] != 'u' || !hex4(i + 2, unit)) {
      ++i;  // a two-character escape (or a broken one the parser will refuse)
      continue;
    }
    unsigned next = 0;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool paired = high && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                        hex4(i + 8, next) && next >= 0xDC00 && next <= 0xDFFF;
    if (paired) {
      i += 11;
    } else if (high || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      text.replace(i, 6, "\\uFFFD");
      changed = true;
      i += 5;
    } else {
      i += 5;
    }
  }
  return changed;
}

namespace {

std::optional<Json> parse_once(const std::string& text, std::size_t max_depth) {
  auto parser = parser_pool().take();
  struct Return {
    std::unique_ptr<simdjson::dom::parser>& p;
    ~Return() { parser_pool().give_back(std::move(p)); }
  } give_back{parser};

  if (parser->capacity() < text.size() || parser->max_depth() != max_depth) {
    if (parser->allocate(text.size(), max_depth) != simdjson::SUCCESS) return std::nullopt;
  }
  // The parser reads a few bytes past the end; the string's spare capacity saves a copy.
  const bool padded = text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING;
  simdjson::dom::element root;
  const simdjson::error_code err = parser->parse(text.data(), text.size(), !padded).get(root);
  if (err == simdjson::SUCCESS) return from_simdjson(root);
  if (err != simdjson::NUMBER_ERROR) return std::nullopt;

  DepthLimitedBuilder builder(max_depth);
  if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true)) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace

std::optional<Json> parse_json_body(const std::string& text, std::size_t max_depth) {
  // A byte-order mark is not part of a JSON text.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return std::nullopt;
  if (text.empty()) return std::nullopt;

  if (auto value = parse_once(text, max_depth)) return value;
  // A string cut inside a surrogate pair (JSON.stringify of a sliced emoji) is not worth losing the
  // whole body over: the lone half becomes U+FFFD, as a decoder would show it.
  std::string repaired;
  repaired.reserve(text.size() + kJsonPadding);
  repaired = text;
  if (!repair_lone_surrogates(repaired)) return std::nullopt;
  return parse_once(repaired, max_depth);
}

}  // namespace kivo::bridge
