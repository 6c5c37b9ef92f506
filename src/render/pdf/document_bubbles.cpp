// User and participant messages: right- and left-hand bubbles with their pictures.

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/localization.h"
#include "core/text_util.h"
#include "render/markers.h"
#include "render/pdf/document.h"
#include "render/text_support.h"

namespace kivo::render::pdf {

namespace {

// The pieces of a user's text between "---" lines that stand between blank lines; each piece is
// a bubble of its own.
std::vector<std::string> split_at_rules(const std::string& text) {
  const auto lines = split(text, '\n');
  // Begins with one piece, so text with no rules comes back as a single piece.
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool blank_before = i == 0 || trim(lines[i - 1]).empty();
    const bool blank_after = i + 1 == lines.size() || trim(lines[i + 1]).empty();
    // Only a "---" line with blank lines (or the text's edge) on both sides counts as a rule. For
    // "a", "", "---", "", "b" the result is "a\n" and "b", and callers trim the pieces. A rule on
    // the first line leaves an empty first piece.
    if (trim(lines[i]) == "---" && blank_before && blank_after) {
      pieces.emplace_back();
      continue;
    }
    if (!pieces.back().empty()) pieces.back() += '\n';
    pieces.back() += lines[i];
  }
  return pieces;
}

}  // namespace

std::string Document::participant_name(const ChatMessage& m) const {
  if (m.display_role) {
    std::string name = trim(*m.display_role);
    if (!name.empty()) return name;
  }
  return t("role.participant", "Other User", lang_);
}

void Document::draw_participant(const ChatMessage& m, const ChatMessage* previous) {
  const std::string name = participant_name(m);
  // A run of messages from the same participant name shares one name header and is spaced by only
  // half a gap.
  if (previous != nullptr && previous->role == "participant" &&
      participant_name(*previous) == name) {
    y_ -= gap_ * 0.5;
  } else {
    ensure(lh_ * 1.2);
    draw_line(layout_plain(name, header_, glyphs_), left_, y_ - 3.4 * mm_, header_, kLabel);
    y_ -= lh_ * 1.25;
  }
  std::vector<BlockImage> images;
  for (const auto& b : m.image_blocks) {
    const std::string src = image_source(b);
    if (!src.empty()) images.push_back({image_alt_text(b), src});
  }
  // Two or more images are tiled in a column; a single image is drawn at the small size.
  if (images.size() >= 2) {
    draw_tiles(images, /*row=*/false);
  } else if (images.size() == 1) {
    draw_image(images[0], false, false);
  }
  // Image markers are left out; code and captions read as text.
  MarkerExpansion how;
  how.code = CodeForm::Body;
  how.caption_text = true;
  std::string caption = expand_markers(m.text, m.code_blocks, {}, how);
  std::string without;
  std::size_t pos = 0;
  // Copies the text between image markers and drops the markers themselves.
  while (auto mk = find_marker(caption, pos, static_cast<unsigned>(MarkerKind::Image))) {
    without.append(caption, pos, mk->begin - pos);
    pos = mk->end;
  }
  without.append(caption, pos, std::string::npos);
  caption = trim(normalize_newlines(without));
  if (!caption.empty()) {
    // A message that is only an attachment shows its caption as plain flowing text rather than in
    // a bubble.
    if (m.attachment_only) {
      draw_assistant_text(caption);
    } else {
      draw_participant_bubble(caption);
    }
  }
  y_ -= gap_;
}

void Document::draw_user_label() {
  ensure(lh_ * 2.2);
  const LaidLine label = layout_plain("User", header_, glyphs_);
  // Right-aligned so that the label ends at the right margin, above the right-hand bubbles.
  draw_line(label, right_ - label.width(), y_, header_, kLabel);
  y_ -= lh_ * 0.9;
}

void Document::draw_user_content(const std::string& expanded, const ChatMessage& m) {
  const std::string text = normalize_newlines(expanded);
  bool label_drawn = false;
  // Skips pieces that are empty after trimming. Only the first bubble drawn carries the "User"
  // label, and label_drawn is shared with the image path so the label appears once per message.
  auto bubble = [&](const std::string& piece) {
    const std::string trimmed = trim(piece);
    if (trimmed.empty()) return;
    draw_user_bubble(trimmed, !label_drawn);
    label_drawn = true;
  };
  std::size_t pos = 0;
  const unsigned image_kind =
      m.image_blocks.empty() ? 0u : static_cast<unsigned>(MarkerKind::Image);
  while (true) {
    std::optional<Marker> mk;
    if (image_kind != 0) mk = find_marker(text, pos, image_kind);
    const std::string piece = text.substr(pos, mk ? mk->begin - pos : std::string::npos);
    for (const auto& p : split_at_rules(piece)) bubble(p);
    if (!mk) break;
    pos = mk->end;
    // For a marker with no index or an index out of range, the text before it has already been
    // drawn and the marker itself is dropped.
    if (!mk->index || *mk->index >= m.image_blocks.size()) continue;
    const ImageBlock& entry = m.image_blocks[*mk->index];
    const std::string src = image_source(entry);
    if (src.empty()) {
      // An image with no source is shown as its mark text inside a bubble.
      bubble(image_mark(entry));
      continue;
    }
    // draw_image draws no label, so an image that comes before any text must put the label down
    // first.
    if (!label_drawn) {
      draw_user_label();
      label_drawn = true;
    }
    draw_image({image_alt_text(entry), src}, false, /*right_aligned=*/true);
  }
}

// User text stays plain (only bare addresses link), with fenced code in the fixed-width face
// and runs of blank lines kept to one; a participant's caption reads inline Markdown.
Document::BubbleText Document::bubble_text(const std::string& text, double inner, bool markdown) {
  BubbleText b;
  const auto source = split(text, '\n');
  b.runs.reserve(source.size());
  bool in_code = false;
  bool last_blank = false;
  for (const auto& l : source) {
    bool code = false;
    if (!markdown) {
      // In plain user text, fence lines only toggle code mode and are never drawn. Outside code, a
      // blank line that follows another blank line is skipped, so three blank lines become one.
      if (trim(l).starts_with("```")) {
        in_code = !in_code;
        continue;
      }
      code = in_code;
      const bool blank = trim(l).empty();
      if (blank && last_blank && !code) continue;
      last_blank = blank && !code;
    }
    if (code) {
      // A code line becomes a single Code run, with each tab widened to four spaces.
      b.runs.push_back({{replace_all(l, "\t", "    "), RunKind::Code, {}}});
    } else {
      b.runs.push_back(markdown ? inline_tokens(l) : plain_runs(l));
    }
    // One source line can wrap into several laid lines. The widest one sets the bubble's width.
    for (auto& laid : layout_runs(b.runs.back(), inner, body_, glyphs_)) {
      b.widest = std::max(b.widest, laid.width());
      b.lines.push_back({std::move(laid), code});
    }
  }
  return b;
}

void Document::draw_user_bubble(const std::string& text, bool with_label) {
  // The 12 mm are the 6 mm of inner padding on each side. The max with 1 keeps the wrap width
  // positive.
  const double inner = bubble_maxw_ - 12 * mm_;
  const BubbleText b = bubble_text(text, std::max(inner, 1.0), false);
  if (b.lines.empty()) return;
  // The bubble shrinks to the widest line plus padding, capped at bubble_maxw_.
  const double bw = std::min(bubble_maxw_, b.widest + 12 * mm_);
  const double x = right_ - bw;
  const double asc = body_ * 0.72, desc = body_ * 0.21, pad = 2.4 * mm_;
  const double label_h = with_label ? lh_ * 1.2 : 0;
  // Asks for the label plus one line, but never more than a page's content height.
  ensure(std::min(label_h + asc + desc + 2 * pad + lh_, content_height()));
  if (with_label) {
    const LaidLine label = layout_plain("User", header_, glyphs_);
    draw_line(label, right_ - label.width(), y_, header_, kLabel);
    y_ -= lh_ * 0.9;
  }
  std::size_t next = 0;
  while (next < b.lines.size()) {
    const double usable = y_ - bottom_ - 2 * pad;
    // The first row needs asc + desc, and each further row needs lh_. With usable 100, body 10
    // (asc + desc 9.3) and lh_ 14, this gives 1 + floor(90.7 / 14) = 7 rows. At least one row is
    // taken even when none fits.
    const std::size_t rows =
        static_cast<std::size_t>(std::max(1.0, 1 + std::floor((usable - asc - desc) / lh_)));
    const std::size_t take = std::min(rows, b.lines.size() - next);
    const double h = asc + static_cast<double>(take - 1) * lh_ + desc + 2 * pad;
    const double top = y_;
    canvas_.fill_round_rect(x, top - h, bw, h, 8, user_bubble_);
    double baseline = top - pad - asc;
    for (std::size_t k = 0; k < take; ++k) {
      const BubbleLine& line = b.lines[next + k];
      draw_line(line.laid, x + 6 * mm_, baseline, body_, kLabel, /*pills=*/!line.code);
      baseline -= lh_;
    }
    next += take;
    y_ = top - h;
    // Lines that are left over go into a fresh bubble at the top of the next page.
    if (next < b.lines.size()) new_page();
  }
  y_ -= gap_ * 2;
}

void Document::draw_participant_bubble(const std::string& text) {
  const double inner = bubble_maxw_ - 12 * mm_;
  const BubbleText b = bubble_text(text, std::max(inner, 1.0), true);
  if (b.lines.empty()) return;
  const double bw = std::min(bubble_maxw_, b.widest + 12 * mm_);
  const double asc = body_ * 0.72, desc = body_ * 0.21, pad = 2.4 * mm_;
  // Unlike the user bubble, this one is sized for all its lines in one piece and is never split.
  const double h = asc + static_cast<double>(b.lines.size() - 1) * lh_ + desc + 2 * pad;
  ensure(h);
  const double top = y_;
  canvas_.fill_round_rect(left_, top - h, bw, h, 8, kParticipantBubble);
  double baseline = top - pad - asc;
  for (const auto& line : b.lines) {
    draw_line(line.laid, left_ + 6 * mm_, baseline, body_, kLabel);
    baseline -= lh_;
  }
  y_ = top - h - gap_;
}

}  // namespace kivo::render::pdf
