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

// Every line of `body` after `prefix`; an empty line gets the prefix without its trailing spaces.
void prefix_lines(std::string& out, std::string_view body, std::string_view prefix) {
  const std::string_view bare = prefix.substr(0, prefix.find_last_not_of(' ') + 1);
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) nl = body.size();
    const std::string_view line = body.substr(pos, nl - pos);
    out += line.empty() ? bare : prefix;
    out += line;
    out += '\n';
    pos = nl + 1;
  }
}

// The model's reasoning as a quoted block headed by its label, followed by a blank line.
std::string quoted_reasoning(const std::string& reasoning, const std::string& label,
                             bool bold_label) {
  std::string out = bold_label ? "> **" + label + "**\n>\n" : "> " + label + "\n>\n";
  prefix_lines(out, trim(normalize_newlines(reasoning)), "> ");
  return out + "\n";
}

// A blank line before the next block, whether or not the last one ended its line.
void start_block(std::string& out) {
  if (!out.empty() && out.back() == '\n') out.pop_back();
  out += "\n\n";
}

// An attached file's text without the line breaks at its end.
std::string attached_text(const AttachedFile& f) {
  std::string text = normalize_newlines(f.text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Attached files as quoted blocks: the label in bold, the text in a fence so that nothing in it is
// read as Markdown or HTML. Quotes and fences render in every common Markdown viewer, where a
// <details> block is raw HTML that many show as its tags.
std::string markdown_attached_files(const std::vector<AttachedFile>& files,
                                    const std::string& lang) {
  std::string out;
  for (const AttachedFile& f : files) {
    start_block(out);
    out += "> **" + markdown_literal(attached_file_label(f, lang)) + "**";
    if (const std::string size = attached_file_size(f); !size.empty()) out += " (" + size + ")";
    out += '\n';
    const std::string text = attached_text(f);
    if (text.empty()) continue;
    out += ">\n";
    prefix_lines(out, trim(fenced_code(CodeBlock{text, ""})), "> ");
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Attached files as labelled blocks indented by four spaces.
std::string text_attached_files(const std::vector<AttachedFile>& files, const std::string& lang) {
  std::string out;
  for (const AttachedFile& f : files) {
    start_block(out);
    out += "[" + attached_file_label(f, lang);
    if (const std::string size = attached_file_size(f); !size.empty()) out += " (" + size + ")";
    out += "]\n";
    const std::string text = attached_text(f);
    if (!text.empty()) prefix_lines(out, text, "    ");
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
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
  how.title = TitleForm::Markdown;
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
    if (!m.attached_files.empty()) body += markdown_attached_files(m.attached_files, lang);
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
  first.title = TitleForm::Text;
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
    if (!m.attached_files.empty()) body += text_attached_files(m.attached_files, lang);
    pieces.push_back(std::move(body));
    pieces.emplace_back();
  }
  return finish(pieces);
}

}  // namespace kivo::render
