// The HTML document: one self-contained file in the modern (chat-like) or the simple style.

#include <string>
#include <vector>

#include "core/localization.h"
#include "core/text_util.h"
#include "render/doc_common.h"
#include "render/html_parts.h"
#include "render/html_styles.h"
#include "render/markdown_html.h"
#include "render/markers.h"
#include "render/renderers.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

// Builds one self-contained HTML document from a DocumentInput. render_html reads the style, font
// and reasoning settings, writes the head (style sheet, title and meta lines), then writes each
// message in order as one or more sections. A user message is split into parts on a "---" line
// between blank lines; any other message is one part. Each part's content passes through the
// html_parts steps (prose or user text, products, charts, image grids, attached files) before
// modern_section or simple_section wraps it. In the modern style each section is built in a reused
// buffer and appended with its code blocks decorated; the simple style appends content as it is.
constexpr std::string_view kUserPartBreak = "\n\n---\n\n";

// Splits at every break, scanning left to right. The text after the last break is always pushed,
// so text with no break gives one part and text ending in a break gives a trailing empty part.
// Example: "a\n\n---\n\nb" gives {"a", "b"}.
std::vector<std::string> user_parts(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(kUserPartBreak, pos);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(pos, at - pos));
    pos = at + kUserPartBreak.size();
  }
  parts.push_back(text.substr(pos));
  return parts;
}

// For each image block rendered as a chart, collects its trimmed data URI and its trimmed src,
// skipping blank ones, so one block can add two entries. group_image_runs uses the list to keep
// chart images out of grids.
std::vector<std::string> chart_sources(const ChatMessage& m) {
  std::vector<std::string> sources;
  for (const auto& b : m.image_blocks) {
    if (b.render_as != "chart") continue;
    if (auto d = trim(b.data_uri); !d.empty()) sources.push_back(d);
    if (auto s = trim(b.src); !s.empty()) sources.push_back(s);
  }
  return sources;
}

// The reasoning block is prepended to prose that has already been converted, so the caption,
// generated-image and thumbnail passes that follow also run over it.
std::string non_user_content(const std::string& part, const ChatMessage& m, bool reasoning,
                             const std::string& lang) {
  std::string html = prose_html(part, m.code_blocks, m.image_blocks, m.math);
  if (reasoning) html = reasoning_html(m.reasoning, lang) + html;
  html = expand_captions_html(std::move(html));
  html = tag_generated_images(std::move(html), m.image_blocks);
  return wrap_shopping_thumbnails(std::move(html));
}

// Each image block becomes its own paragraph: an img when image_source yields a source, otherwise
// the escaped marker text. With no chart sources passed, any run of two or more of these
// paragraphs can become a grid, subject to group_image_runs' own exclusions.
std::string participant_images(const ChatMessage& m) {
  std::string html;
  for (const auto& b : m.image_blocks) {
    const std::string src = image_source(b);
    if (src.empty()) {
      html += "<p>" + escape_html(image_mark(b)) + "</p>";
    } else {
      html += "<p class=\"kivo-image\"><img src=\"" + escape_attr(src) + "\" alt=\"" +
              escape_attr(image_alt_text(b)) + "\"></p>";
    }
  }
  return group_image_runs(std::move(html), {});
}

// Copies the text between image markers, dropping each marker's begin..end range, then trims. A
// part made only of markers gives "". The result is the caption text shown under a participant's
// images.
std::string without_image_markers(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (auto mk = find_marker(text, pos, static_cast<unsigned>(MarkerKind::Image))) {
    out.append(text, pos, mk->begin - pos);
    pos = mk->end;
  }
  out.append(text, pos, std::string::npos);
  return trim(out);
}

// head_logo is set only when the light logo loaded, so a dark logo on its own never switches the
// head to the logo form.
struct SectionContext {
  bool modern = true;
  bool head_logo = false;
};

// Chooses a layout by class. Assistant gets a head with a logo or glyph and no bubble, system gets
// a centred block, user gets a label above a bubble, participant gets one of three forms, and any
// other class gets a bubble with the label inside it. The label is always escaped; content is
// inserted as given.
void modern_section(std::string& out, const SectionContext& ctx, const ChatMessage& m,
                    const std::string& cls, const std::string& label, bool hide_name,
                    const std::string& part, const std::string& content) {
  if (cls == "assistant") {
    out += "<section class=\"msg assistant\"><div class=\"assistant-head\"><span class=\"";
    out += ctx.head_logo ? "assistant-logo" : "assistant-glyph";
    out += "\" aria-hidden=\"true\"></span><span class=\"role\">";
    append_escaped_html(out, label);
    out += "</span></div><div class=\"content prose\">";
    out += content;
    out += "</div></section>";
    return;
  }
  if (cls == "system") {
    out += "<section class=\"msg system\"><div class=\"content prose\">";
    out += content;
    out += "</div></section>";
    return;
  }
  if (cls == "user") {
    out += "<section class=\"msg user\"><div class=\"role user-label\">";
    append_escaped_html(out, label);
    out += "</div><div class=\"bubble\"><div class=\"content prose\">";
    out += content;
    out += "</div></div></section>";
    return;
  }
  // hide_name comes from the caller and is set when the previous message came from the same
  // participant label, so a run of such messages shows the name once.
  auto name = [&] {
    if (hide_name) return;
    out += "<div class=\"role participant-label\">";
    append_escaped_html(out, label);
    out += "</div>";
  };
  if (cls == "participant") {
    if (m.attachment_only) {
      out += "<section class=\"msg participant attachment-only\">";
      name();
      out += "<div class=\"content prose\">";
      out += content;
      out += "</div></section>";
      return;
    }
    // For a participant with images, render_html leaves `content` empty. The images are drawn here
    // from the message's blocks, and the part's text without markers is converted separately into
    // a caption bubble under them.
    if (!m.image_blocks.empty()) {
      out += "<section class=\"msg participant\">";
      name();
      out += "<div class=\"content prose\">";
      out += participant_images(m);
      out += "</div>";
      const std::string caption = without_image_markers(part);
      if (!caption.empty()) {
        out += "<div class=\"bubble\"><div class=\"content prose\">";
        out += expand_captions_html(text_to_html(caption, m.code_blocks));
        out += "</div></div>";
      }
      out += "</section>";
      return;
    }
    out += "<section class=\"msg participant\">";
    name();
    out += "<div class=\"bubble\"><div class=\"content prose\">";
    out += content;
    out += "</div></div></section>";
    return;
  }
  out += "<section class=\"msg ";
  out += cls;
  out += "\"><div class=\"bubble\"><div class=\"role\">";
  append_escaped_html(out, label);
  out += "</div><div class=\"content prose\">";
  out += content;
  out += "</div></div></section>";
}

// The simple style makes no distinction between roles; only the class name varies.
void simple_section(std::string& out, const std::string& cls, const std::string& label,
                    const std::string& content) {
  out += "<div class=\"msg ";
  out += cls;
  out += "\"><div class=\"role\">";
  append_escaped_html(out, label);
  out += "</div><div class=\"content\">";
  out += content;
  out += "</div></div>";
}

// A value becomes a link only when it is marked as a link and is_safe_link_target accepts it;
// otherwise it is escaped text. The lines are joined with <br>, and no lines gives an empty meta
// div.
std::string meta_block(const std::vector<HeaderLine>& lines) {
  std::vector<std::string> parts;
  for (const auto& line : lines) {
    std::string value;
    if (line.is_link && is_safe_link_target(line.value)) {
      value = "<a href=\"" + escape_attr(line.value) + "\">" + escape_html(line.value) + "</a>";
    } else {
      value = escape_html(line.value);
    }
    parts.push_back(escape_html(line.label) + " " + value);
  }
  return "<div class=\"meta\">" + join(parts, "<br>") + "</div>";
}

}  // namespace

// Any HTML_STYLE other than "modern" selects the simple style.
std::string render_html(const DocumentInput& in, const HtmlOptions& options) {
  const std::string lang = get_lang();
  SettingsLookup settings;
  const bool modern = settings.text("HTML_STYLE", "modern") == "modern";
  const std::string font_family = settings.text("HTML_FONT_FAMILY", "");
  const bool keep_reasoning = settings.flag("KEEP_REASONING", false);
  const auto headers = header_lines(in, settings, lang);

  std::optional<std::string> light_logo;
  std::optional<std::string> dark_logo;
  // Logos load only for the modern style with a configured logo. brand_logo_data_uri gives nullopt
  // for a blank or unreadable file.
  if (modern && options.assistant_logo) {
    light_logo = brand_logo_data_uri(options.assistant_logo->light);
    dark_logo = brand_logo_data_uri(options.assistant_logo->dark);
  }
  const SectionContext ctx{modern, light_logo.has_value()};

  const std::string title = escape_html(in.title);
  // text_bytes only sizes the buffer. The same loop records whether any code block has a title
  // (artifacts) and whether any message has files, so the style sheet carries those rules only
  // when they are needed.
  std::size_t text_bytes = 0;
  OptionalBlocks blocks;
  for (const auto& m : in.messages) {
    text_bytes += m.text.size();
    for (const auto& c : m.code_blocks) {
      text_bytes += c.body.size();
      blocks.artifacts = blocks.artifacts || !c.title.empty();
    }
    for (const auto& f : m.attached_files) text_bytes += f.text.size();
    blocks.attached_files = blocks.attached_files || !m.attached_files.empty();
  }
  // The document is written into one buffer, sized once: a page of this size is fresh memory,
  // and every further copy of it costs page faults as well as the copy.
  std::string doc;
  if (modern) {
    const std::string style =
        modern_style_sheet(ModernStyleInputs{&options, font_family, light_logo, dark_logo, blocks});
    // Example: 100,000 text bytes and a 20,000-byte sheet reserve 100000*3 + 20000 + 4096 =
    // 324,096 bytes. The simple style uses a factor of 2 and no sheet size.
    doc.reserve(text_bytes * 3 + style.size() + 4096);
    doc += "<!DOCTYPE html><html lang=\"" + escape_attr(lang) + "\"><head><meta charset=\"utf-8\">";
    doc += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           title + "</title><style>";
    doc += style;
    doc += "</style></head><body><div class=\"container\"><header class=\"page-header\"><h1>" +
           title + "</h1>" + meta_block(headers) + "</header><main class=\"conversation\">";
  } else {
    doc.reserve(text_bytes * 2 + 4096);
    doc += "<!DOCTYPE html><html lang=\"" + escape_attr(lang) + "\"><head><meta charset=\"utf-8\">";
    doc += "<title>" + title + "</title><style>" + simple_style_sheet(font_family, blocks) +
           "</style></head><body><div class=\"container\"><h1>" + title + "</h1>" +
           meta_block(headers);
  }

  std::string section;  // one message part; reused
  std::string prev_role;
  std::string prev_label;
  for (const auto& m : in.messages) {
    const std::string cls = role_class(m.role);
    const std::string label = role_label(m, options.assistant_label, lang, LabelStyle::Html);
    // The name is hidden only in the modern style, when this message's class and the previous
    // message's raw role are both "participant" and the labels match.
    const bool hide_name =
        modern && cls == "participant" && prev_role == "participant" && prev_label == label;
    prev_role = m.role;
    prev_label = label;

    const bool is_user = m.role == "user";
    const std::vector<std::string> parts =
        is_user ? user_parts(m.text) : std::vector<std::string>{m.text};
    const auto charts = chart_sources(m);
    // When this is true, `content` stays empty and modern_section draws the images itself from the
    // message's blocks.
    const bool direct_images =
        modern && cls == "participant" && !m.attachment_only && !m.image_blocks.empty();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const std::string& part = parts[k];
      std::string content;
      if (!direct_images) {
        if (is_user) {
          // render_user_content_fn, when set, replaces user_content_html for user parts.
          content = options.render_user_content_fn
                        ? options.render_user_content_fn(part, m.code_blocks, m.image_blocks)
                        : user_content_html(part, m.code_blocks, m.image_blocks);
        } else {
          content = non_user_content(part, m, keep_reasoning, lang);
        }
        // Products and charts expand before grouping, and the chart sources keep the expanded
        // chart images out of image grids.
        content = expand_products_html(std::move(content));
        content = expand_charts_html(std::move(content));
        content = group_image_runs(std::move(content), charts);
        // The message's attached files follow its text.
        if (k + 1 == parts.size() && !m.attached_files.empty())
          content += attached_files_html(m.attached_files, lang);
      }
      // The simple style writes straight into `doc` with no code-block decoration.
      if (!modern) {
        simple_section(doc, cls, label, content);
        continue;
      }
      // Code blocks never reach past their section, so each is decorated on its own.
      section.clear();
      modern_section(section, ctx, m, cls, label, hide_name, part, content);
      append_decorated_code_blocks(doc, section);
    }
  }

  // Closes the same elements that each style's head opened: main and container for the modern
  // style, container alone for the simple one.
  if (modern) {
    doc += "</main></div></body></html>";
  } else {
    doc += "</div></body></html>";
  }
  return doc;
}

}  // namespace kivo::render
