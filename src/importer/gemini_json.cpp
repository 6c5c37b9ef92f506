// The Gemini activity as Takeout writes it in JSON ("MyActivity.json"): a list of records,
// newest first, each with a "header" naming the product, a "title" ("Prompted <prompt>" or a
// note such as "Selected preferred draft"), an ISO "time" in UTC, the answer in
// "safeHtmlItem"[].html and attachments in "imageFile", "attachedFiles" and "subtitles".
#include <set>

#include "core/text_util.h"
#include "core/url.h"
#include "importer/claude_reader.h"
#include "importer/gemini_page.h"
#include "importer/gemini_reader.h"
#include "importer/json_walk.h"
#include "importer/text_codec.h"

namespace kivo::importer::gemini {

namespace {

namespace od = simdjson::ondemand;
using json_walk::for_each_element;
using json_walk::for_each_field;
using json_walk::for_each_object_element;
using json_walk::string_of;

struct Fields {
  std::string header, title, title_url, time;
  std::vector<std::string> products;
  std::vector<std::string> drafts;                         // safeHtmlItem[].html
  std::vector<std::pair<std::string, std::string>> files;  // (name inside the archive, shown name)
};

// A string, or every string of an array ("imageFile" has been seen as one name).
bool strings_of(od::value& v, const std::function<void(std::string_view)>& fn) {
  if (auto s = string_of(v)) {
    fn(*s);
    return true;
  }
  if (!json_walk::is_type(v, od::json_type::array)) return true;
  return for_each_element(v, [&](od::value& item) {
    if (auto s = string_of(item)) fn(*s);
    return true;
  });
}

// "attachedFiles": its shape is not documented; names as strings, or objects naming the file.
bool attached_files(od::value& v, Fields& f) {
  if (!json_walk::is_type(v, od::json_type::array))
    return strings_of(v, [&](std::string_view s) { f.files.emplace_back(s, s); });
  return for_each_element(v, [&](od::value& item) {
    if (auto s = string_of(item)) {
      f.files.emplace_back(*s, *s);
      return true;
    }
    if (!json_walk::is_type(item, od::json_type::object)) return true;
    std::string source, name;
    const bool ok = for_each_field(item, [&](od::raw_json_string key, od::value& val) {
      auto s = string_of(val);
      if (!s) return true;
      if (key == "url" || key == "fileName" || key == "file") {
        if (source.empty()) source = std::string(*s);
      } else if (key == "name" || key == "title") {
        name = std::string(*s);
      }
      return true;
    });
    if (source.empty()) source = name;
    if (!source.empty()) f.files.emplace_back(source, name.empty() ? source : name);
    return ok;
  });
}

bool read_fields(od::object& obj, Fields& f) {
  return for_each_field(obj, [&](od::raw_json_string key, od::value& v) {
    od::json_type type;
    if (v.type().get(type)) return false;  // not a JSON value: the record is damaged
    if (key == "header") {
      if (auto s = string_of(v)) f.header = std::string(*s);
    } else if (key == "title") {
      if (auto s = string_of(v)) f.title = std::string(*s);
    } else if (key == "titleUrl") {
      if (auto s = string_of(v)) f.title_url = std::string(*s);
    } else if (key == "time") {
      if (auto s = string_of(v)) f.time = std::string(*s);
    } else if (key == "products") {
      return strings_of(v, [&](std::string_view s) { f.products.emplace_back(s); });
    } else if (key == "safeHtmlItem") {
      if (!json_walk::is_type(v, od::json_type::array)) return true;
      return for_each_object_element(v, [&](od::object& item) {
        return for_each_field(item, [&](od::raw_json_string k, od::value& html) {
          if (k == "html") {
            if (auto s = string_of(html)) f.drafts.emplace_back(*s);
          }
          return true;
        });
      });
    } else if (key == "subtitles") {
      if (!json_walk::is_type(v, od::json_type::array)) return true;
      // {"name": "-  image_89b1bd.png", "url": "image_89b1bd-1e9873211d1a6157.png"} is an attached
      // file; a Gem's line links to the service, and "Attached 1 file." names nothing.
      return for_each_object_element(v, [&](od::object& item) {
        std::string name, url;
        const bool ok = for_each_field(item, [&](od::raw_json_string k, od::value& val) {
          if (k == "name") {
            if (auto s = string_of(val)) name = std::string(*s);
          } else if (k == "url") {
            if (auto s = string_of(val)) url = std::string(*s);
          }
          return true;
        });
        const std::string shown = trim(name.substr(std::min(name.find_first_not_of("- \t"), name.size())));
        if (!url.empty() && url.find("://") == std::string::npos)
          f.files.emplace_back(url, shown.empty() ? url : shown);
        return ok;
      });
    } else if (key == "imageFile") {
      return strings_of(v, [&](std::string_view s) { f.files.emplace_back(s, s); });
    } else if (key == "attachedFiles") {
      return attached_files(v, f);
    }
    return true;
  });
}

// More than one answer means the answer was regenerated; every one is kept, the first as the
// answer, the others after it, marked, so nothing the export holds is lost.
std::string answer_html(const std::vector<std::string>& drafts) {
  std::string out;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    if (i > 0) {
      out += "<hr><p>[再生成された回答 " + std::to_string(i + 1) + "/" + std::to_string(drafts.size()) + "]</p>";
    }
    out += drafts[i];
  }
  return out;
}

}  // namespace

namespace detail {

bool read_json_record(simdjson::ondemand::object& obj, std::string_view host, std::vector<Record>& out) {
  Fields f;
  if (!read_fields(obj, f)) return false;
  const std::string product = !f.header.empty() ? f.header : f.products.empty() ? "" : f.products.front();
  if (!is_gemini_product(product)) return true;
  Record r;
  r.conv_id = find_conv_id(f.title_url, host);
  if (const auto prompt = after_prompt_mark(f.title)) r.prompt = trim(*prompt);
  r.time = claude::parse_iso_time(f.time);  // "2026-02-02T07:24:02.806Z"
  if (r.time) r.ts = local_ts(*r.time);
  // Attachments are links to the files beside the JSON, read like the page's own links.
  std::string html;
  std::set<std::string> seen;
  for (const auto& [source, name] : f.files) {
    if (!seen.insert(source).second) continue;
    html += "<p><a href=\"" + html_escape(kivo::percent_encode(source)) + "\">" + html_escape(name) + "</a></p>";
  }
  html += answer_html(f.drafts);
  r.html = rewrite_attachments(html, r.files);
  out.push_back(std::move(r));
  return true;
}

}  // namespace detail

std::optional<std::vector<Record>> json_records(std::string_view json, std::string_view host) {
  const simdjson::padded_string buf(json);
  od::parser parser;
  od::document doc;
  if (parser.iterate(buf).get(doc)) return std::nullopt;
  std::vector<Record> out;
  bool record_ok = true;
  const bool ok = json_walk::for_each_top_object(doc, [&](od::object& obj) {
    record_ok = detail::read_json_record(obj, host, out);
    return record_ok;
  });
  if (!ok || !record_ok) return std::nullopt;
  return out;
}

}  // namespace kivo::importer::gemini
