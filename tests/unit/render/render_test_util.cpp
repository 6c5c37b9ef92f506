/*
 * Reads the messages of a snapshot fixture into ChatMessage values, coercing every field through
 * text_of so that missing, null or non-string values still give text. It also provides Base64 and
 * substring-count helpers for the renderer tests.
 */
#include "render_test_util.h"

#include <stdexcept>

#include "core/json.h"
#include "core/text_util.h"
#include "render/text_support.h"
#include "support/test_env.h"

namespace kivo::test {

namespace {

// Strings as they are, null as empty, anything else as its JSON text; a number 3 gives "3" and an
// object gives its dump.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

}  // namespace

std::vector<ChatMessage> load_snapshot_messages(const std::filesystem::path& path) {
  // Only the entries are read leniently; "payload" and "messages" are looked up with at(), without
  // a fallback.
  const Json doc = Json::parse(read_text(path));
  const Json& list = doc.at("payload").at("messages");
  std::vector<ChatMessage> out;
  for (const auto& m : list) {
    if (!m.is_object()) continue;
    ChatMessage msg;
    // The role is the only required field; a message whose role is empty after trimming is
    // skipped, so it takes no number in the rendered output.
    msg.role = to_lower_ascii(trim(text_of(m.value("role", Json()))));
    if (msg.role.empty()) continue;
    msg.text = text_of(m.value("text", Json()));
    if (auto it = m.find("display_role"); it != m.end() && it->is_string())
      msg.display_role = it->get<std::string>();
    msg.attachment_only = m.value("attachment_only", false);
    if (auto it = m.find("code_blocks"); it != m.end() && it->is_array()) {
      for (const auto& c : *it) {
        if (!c.is_object()) continue;
        // The language is trimmed but the body is kept byte for byte, since code whitespace
        // matters.
        msg.code_blocks.push_back(
            {text_of(c.value("body", Json())), trim(text_of(c.value("lang", Json())))});
      }
    }
    if (auto it = m.find("image_blocks"); it != m.end() && it->is_array()) {
      for (const auto& b : *it) {
        if (!b.is_object()) continue;
        ImageBlock img;
        img.alt = text_of(b.value("alt", Json()));
        img.src = text_of(b.value("src", Json()));
        img.data_uri = text_of(b.value("data_uri", Json()));
        img.title = text_of(b.value("title", Json()));
        img.img_ref = text_of(b.value("img_ref", Json()));
        img.render_as = text_of(b.value("render_as", Json()));
        img.inline_image = b.value("inline", false);
        img.gen = b.value("gen", false);
        msg.image_blocks.push_back(img);
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::string b64(const std::string& text) {
  return render::base64_encode(text);
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // Searching resumes after the whole match, so overlaps are not counted; "aa" occurs once in
  // "aaa".
  for (std::size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace kivo::test
