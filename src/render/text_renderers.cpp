// Markdown and plain-text documents. Neither interprets the message Markdown; both only expand
// the content markers into text.

#include <regex>

#include "core/localization.h"
#include "core/tex_math.h"
#include "core/text_util.h"
#include "render/doc_common.h"
#include "render/markers.h"
#include "render/pipe_table.h"
#include "render/renderers.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

std::string finish(const std::vector<std::string>& pieces) {
  std::size_t size = 0;
  for (const auto& p : pieces) size += p.size() + 1;
  std::string out;
  out.reserve(size + 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += pieces[i];
  }
  // Trimmed in place: a copy of the whole document costs more than building it did.
  rstrip_in_place(out);
  out += '\n';
  return out;
}

// A text file cannot follow a shopping result link, so only its text is kept.
std::string reduce_shopping_links(const std::string& body) {
  if (body.find("ibp=oshop") == std::string::npos) return body;
  static const std::regex kLink(R"(\[([^\]]*)\]\((https?://[^\s)]*ibp=oshop[^\s)]*)\))");
  return std::regex_replace(body, kLink, "$1");
}

// The model's reasoning as a quoted block headed by its label, followed by a blank line.
std::string quoted_reasoning(const std::string& reasoning, const std::string& label,
                             bool bold_label) {
  std::string out = bold_label ? "> **" + label + "**\n>\n" : "> " + label + "\n>\n";
  const std::string body = trim(normalize_newlines(reasoning));
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) nl = body.size();
    const std::string_view line = std::string_view(body).substr(pos, nl - pos);
    out += line.empty() ? ">" : "> ";
    out += line;
    out += '\n';
    pos = nl + 1;
  }
  return out + "\n";
}

}  // namespace

std::string render_markdown(const DocumentInput& in, const std::string& assistant_label) {
  const std::string lang = get_lang();
  SettingsLookup settings;
  std::vector<std::string> pieces;
  pieces.reserve(in.messages.size() * 3 + 8);
  pieces.push_back("# " + in.title);
  pieces.emplace_back();
  for (const auto& line : header_lines(in, settings, lang)) {
    pieces.push_back("> " + line.label + " " + line.value);
  }
  pieces.emplace_back();

  const bool keep_reasoning = settings.flag("KEEP_REASONING", false);
  const std::string reasoning_label = t("doc.reasoning", "Reasoning", lang);
  MarkerExpansion how;
  how.code = CodeForm::Fenced;
  how.image = ImageForm::Link;
  how.caption_text = true;
  how.chart_table = true;
  how.products_text = true;
  how.math = MathForm::Dollars;
  std::size_t number = 0;
  std::vector<MathSpan> spans;
  for (const auto& m : in.messages) {
    ++number;
    pieces.push_back("---\n\n### " + std::to_string(number) + ". " +
                     role_label(m, assistant_label, lang, LabelStyle::Text) + "\n");
    std::string text = normalize_newlines(m.text);
    spans.clear();
    // Typed user text stays as typed; the assistant's TeX becomes the "$" form viewers render.
    if (m.role != "user") lift_tex_math(text, spans);
    std::string body = expand_markers(text, m.code_blocks, m.image_blocks, how, spans);
    if (keep_reasoning && !trim(m.reasoning).empty())
      body = quoted_reasoning(m.reasoning, reasoning_label, true) + body;
    pieces.push_back(std::move(body));
    pieces.emplace_back();
  }
  return finish(pieces);
}

std::string render_text(const DocumentInput& in, bool use_role_labels,
                        const std::string& assistant_label) {
  const std::string lang = get_lang();
  SettingsLookup settings;
  std::vector<std::string> pieces;
  pieces.reserve(in.messages.size() * 3 + 8);
  pieces.push_back(in.title);
  for (const auto& line : header_lines(in, settings, lang)) {
    pieces.push_back(line.label + " " + line.value);
  }
  pieces.emplace_back();

  const bool keep_reasoning = settings.flag("KEEP_REASONING", false);
  const std::string reasoning_label = t("doc.reasoning", "Reasoning", lang);
  MarkerExpansion first;
  first.code = CodeForm::Body;
  first.image = ImageForm::Mark;
  first.caption_text = true;
  first.chart_table = true;
  MarkerExpansion products;
  products.products_text = true;
  std::size_t number = 0;
  for (const auto& m : in.messages) {
    ++number;
    const std::string label = role_label(m, assistant_label, lang, LabelStyle::Text);
    std::string heading = use_role_labels ? "----- " : "[";
    heading += std::to_string(number);
    heading += use_role_labels ? ". " : "] ";
    heading += label;
    if (use_role_labels) heading += " -----";
    pieces.push_back(std::move(heading));
    std::string body =
        expand_markers(normalize_newlines(m.text), m.code_blocks, m.image_blocks, first);
    body = reduce_shopping_links(body);
    body = realign_pipe_tables(body);
    body = expand_markers(body, {}, {}, products);
    if (keep_reasoning && !trim(m.reasoning).empty())
      body = quoted_reasoning(m.reasoning, reasoning_label, false) + body;
    pieces.push_back(std::move(body));
    pieces.emplace_back();
  }
  return finish(pieces);
}

}  // namespace kivo::render
