// Parsing conversation message records from the extension's "messages" arrays.
#include "bridge/message.h"

#include "bridge/bridge_util.h"
#include "core/message_json.h"
#include "core/tex_math.h"
#include "core/text_util.h"

namespace kivo::bridge {

namespace {

// The member converted by json_to_text, then trimmed by strip_text.
std::string stripped(const Json& object, const char* key) { return strip_text(json_to_text(member(object, key))); }

}  // namespace

std::optional<ChatMessage> parse_message(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  ChatMessage m;
  // The role is trimmed and lower-cased, while the text is kept exactly as sent. An empty role or
  // blank text rejects the whole record before any block is read.
  m.role = to_lower_ascii(stripped(item, "role"));
  m.text = json_to_text(member(item, "text"));
  if (m.role.empty() || is_blank_text(m.text)) return std::nullopt;

  // msg_id is set only when it is non-empty after trimming, so an id of spaces leaves it absent.
  if (std::string id = stripped(item, "msg_id"); !id.empty()) m.msg_id = std::move(id);

  if (const Json& blocks = member(item, "code_blocks"); blocks.is_array()) {
    for (const Json& b : blocks) {
      // A non-object entry is skipped, and the rest of the message still parses.
      if (!b.is_object()) continue;
      // The body is kept verbatim; only the language is trimmed.
      CodeBlock code{json_to_text(member(b, "body")), stripped(b, "lang")};
      read_code_block_names(b, code);
      m.code_blocks.push_back(std::move(code));
    }
  }
  if (const Json& blocks = member(item, "image_blocks"); blocks.is_array()) {
    for (const Json& b : blocks) {
      if (!b.is_object()) continue;
      ImageBlock ib;
      // alt is kept verbatim, while the other image strings are trimmed.
      ib.alt = json_to_text(member(b, "alt"));
      ib.src = stripped(b, "src");
      ib.data_uri = stripped(b, "data_uri");
      ib.title = stripped(b, "title");
      ib.img_ref = stripped(b, "img_ref");
      ib.render_as = stripped(b, "render_as");
      // inline and gen are read through json_truthy rather than requiring a JSON boolean.
      ib.inline_image = json_truthy(member(b, "inline"));
      ib.gen = json_truthy(member(b, "gen"));
      m.image_blocks.push_back(std::move(ib));
    }
  }
  // As with msg_id, a display role that is blank after trimming stays absent.
  if (std::string role = stripped(item, "display_role"); !role.empty()) m.display_role = std::move(role);
  m.attachment_only = json_truthy(member(item, "attachment_only"));
  m.reasoning = json_to_text(member(item, "reasoning"));
  m.math = math_formulas_from_json(member(item, "math"));
  m.attached_files = attached_files_from_json(member(item, "attached_files"));
  return m;
}

std::vector<ChatMessage> parse_messages(const Json& items) {
  std::vector<ChatMessage> out;
  if (!items.is_array()) return out;
  // Reserves for every element, but invalid ones are dropped, so out may end up shorter.
  out.reserve(items.size());
  for (const Json& item : items) {
    if (auto m = parse_message(item)) out.push_back(std::move(*m));
  }
  return out;
}

Json message_to_json(const ChatMessage& m) {
  Json out = Json::object();
  out["role"] = m.role;
  out["text"] = m.text;
  // msg_id is always written: its value, or null when absent.
  out["msg_id"] = m.msg_id ? Json(*m.msg_id) : Json(nullptr);
  Json code = Json::array();
  for (const CodeBlock& b : m.code_blocks) {
    Json entry{{"body", b.body}, {"lang", b.lang}};
    add_code_block_names(entry, b);
    code.push_back(std::move(entry));
  }
  // code_blocks is always written, even as an empty array, whereas image_blocks and the later
  // members appear only when they are non-empty or set.
  out["code_blocks"] = std::move(code);
  if (!m.image_blocks.empty()) {
    Json images = Json::array();
    for (const ImageBlock& b : m.image_blocks) {
      images.push_back(Json{{"alt", b.alt},
                            {"src", b.src},
                            {"data_uri", b.data_uri},
                            {"title", b.title},
                            {"img_ref", b.img_ref},
                            {"inline", b.inline_image},
                            {"gen", b.gen},
                            {"render_as", b.render_as}});
    }
    out["image_blocks"] = std::move(images);
  }
  if (m.display_role) out["display_role"] = *m.display_role;
  if (m.attachment_only) out["attachment_only"] = true;
  if (!m.reasoning.empty()) out["reasoning"] = m.reasoning;
  if (!m.math.empty()) out["math"] = math_formulas_to_json(m.math);
  if (!m.attached_files.empty()) out["attached_files"] = attached_files_to_json(m.attached_files);
  return out;
}

Json messages_to_json(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const ChatMessage& m : messages) out.push_back(message_to_json(m));
  return out;
}

}  // namespace kivo::bridge
