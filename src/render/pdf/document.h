// The page layout of one PDF document: one downward-moving cursor, page breaks of our own and one
// drawing routine per block kind. Units are points; the cursor `y` grows upwards like PDF page
// coordinates. Internal to the PDF renderer: the member functions are defined by family of block
// in the document_*.cpp files, the page model and the entry points in pdf_document.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/message.h"
#include "render/pdf/blocks.h"
#include "render/pdf/canvas.h"
#include "render/pdf/code_colour.h"
#include "render/pdf/fonts.h"
#include "render/pdf/formula.h"
#include "render/pdf/images.h"
#include "render/pdf/pdf_renderer.h"
#include "render/pdf/pdf_settings.h"
#include "render/pdf/text_layout.h"
#include "render/pipe_table.h"

namespace kivo::render::pdf {

inline constexpr double kMm = 72.0 / 25.4;

inline constexpr Colour kLabel{0.13, 0.14, 0.16};
inline constexpr Colour kMuted{0.5, 0.53, 0.57};
inline constexpr Colour kFooter{0.55, 0.58, 0.62};
inline constexpr Colour kBlack{0, 0, 0};
inline constexpr Colour kLink{0.1, 0.45, 0.91};
inline constexpr Colour kCodeRun{0.2, 0.22, 0.3};
inline constexpr Colour kPill{0.93, 0.94, 0.96};
inline constexpr Colour kHeading{0.1, 0.11, 0.13};
inline constexpr Colour kRule{0xd9 / 255.0, 0xd9 / 255.0, 0xd9 / 255.0};
inline constexpr Colour kQuoteBar{0.78, 0.8, 0.83};
inline constexpr Colour kCodeLabel{0.55, 0.57, 0.61};
inline constexpr Colour kGrid{0xcc / 255.0, 0xcc / 255.0, 0xcc / 255.0};
inline constexpr Colour kHeaderRow{0xf2 / 255.0, 0xf2 / 255.0, 0xf2 / 255.0};
inline constexpr Colour kTileGrey{240 / 255.0, 240 / 255.0, 240 / 255.0};
inline constexpr Colour kDetail{0.37, 0.38, 0.39};
inline constexpr Colour kComment{0.24, 0.25, 0.26};
inline constexpr Colour kChartText{0x5f / 255.0, 0x63 / 255.0, 0x68 / 255.0};
inline constexpr Colour kParticipantBubble{0.95, 0.95, 0.96};
inline constexpr Colour kChartColours[] = {
    {0x6a / 255.0, 0xb0 / 255.0, 0xf3 / 255.0}, {0xf0 / 255.0, 0xa8 / 255.0, 0x68 / 255.0},
    {0x7b / 255.0, 0xc9 / 255.0, 0x7b / 255.0}, {0xd9 / 255.0, 0x8e / 255.0, 0xc6 / 255.0},
    {0x8d / 255.0, 0x8d / 255.0, 0xf0 / 255.0}, {0xe5 / 255.0, 0x73 / 255.0, 0x73 / 255.0}};

// A line of assistant text naming a laid-out display formula: U+E024 and its number.
inline constexpr std::string_view kFormulaLine = kFormulaRef;

// Characters of one document: the role's face, else the body face, else a fallback face.
class DocumentGlyphs : public GlyphSource {
 public:
  explicit DocumentGlyphs(const FontChoice& fonts) : fonts_(fonts) {}

  Pick pick(char32_t cp, FontRole role) override;

 private:
  FontChoice fonts_;
  std::unordered_map<std::uint64_t, Pick> cache_;
};

class Document {
 public:
  Document(const DocumentInput& in, const PdfOptions& options);

  std::string render();

 private:
  using Pick = GlyphSource::Pick;

  // Page model and pagination (pdf_document.cpp).
  bool at_page_top() const { return y_ >= top_ - 0.5; }
  double content_height() const { return top_ - bottom_; }
  double centred_x(double width) const { return left_ + (full_ - width) / 2; }
  void new_page();
  void ensure(double h);
  void draw_simple_line(const std::string& text, double size, Colour colour, double x_offset = 0);
  void draw_title();
  void draw_header();
  void draw_footer(Canvas& c, int page, int total);
  void load_logo();

  // Laid-out lines (document_lines.cpp).
  void draw_emoji(const LaidChar& c, double x, double baseline, double size, Colour base);
  void draw_line(const LaidLine& line, double x, double baseline, double size, Colour base,
                 bool pills = true);
  void draw_coloured(const ColouredLine& line, double x, double baseline, double size);
  void draw_line_on(Canvas& c, const LaidLine& line, double x, double baseline, double size,
                    Colour colour);

  // Messages and their blocks (document_messages.cpp).
  void draw_message(const ChatMessage& m, const ChatMessage* previous);
  void draw_assistant_head(const std::string& label);
  void draw_system_block(const std::string& line);
  void draw_block(const Block& b, const ChatMessage& m);

  // Formulas (document_formulas.cpp).
  std::string typeset_formulas(const std::string& lifted, const std::vector<MathSpan>& spans,
                               const std::vector<MathFormula>& formulas);
  const Formula* formula_numbered(std::string_view digits) const;
  std::vector<InlineRun> assistant_runs(const std::string& text) const;
  std::pair<double, double> formula_overhang(const LaidLine& line) const;
  const Formula* formula_line(const std::string& trimmed) const;
  void draw_display_formula(const Formula& f);

  // Text, headings, lists and quotations (document_text.cpp).
  void draw_assistant_text(const std::string& text);
  void draw_paragraph(const std::string& text);
  void draw_list_item(const std::string& marker, const std::string& text);
  void draw_heading(const std::string& text, double size);
  void draw_reasoning(const std::string& reasoning);
  void draw_quotation(const std::vector<std::string>& lines, Colour colour = kLabel);

  // Code blocks and attached files (document_code.cpp), tables (document_tables.cpp).
  struct BoxStyle {
    Colour background;
    std::optional<Colour> border;
    std::string label;  // heads the box's first part; "" for none
    FontRole label_font = FontRole::Mono;
    Colour label_colour = kCodeLabel;
  };
  struct CodeTitle {
    std::string title;
    std::string file;  // "" when not shown
  };
  double box_start_height(const BoxStyle& style) const;
  // The lines wrapped to the box's width, in boxes over as many pages as they need.
  void draw_box(const std::vector<ColouredLine>& lines, const BoxStyle& style);
  void draw_box_title(const CodeTitle& title, const BoxStyle& box);
  void draw_code_block(const std::vector<std::string>& raw_lines, const std::string& lang,
                       const CodeTitle* title = nullptr);
  void draw_attached_files(const std::vector<AttachedFile>& files);
  void draw_table(const PipeTable& table);

  // Images and galleries (document_images.cpp).
  std::string image_word() const;
  void draw_image_fallback(const std::string& alt, const std::string& address = {});
  void draw_image(const BlockImage& img, bool large, bool right_aligned);
  void clip_round_square(double x, double y, double side, double r);
  void draw_in_square(const Picture& pic, double x, double y, double side, double scale);
  void square_thumbnail(const std::string& address, double x, double y, double side);
  void draw_tiles(const std::vector<BlockImage>& items, bool row);

  // Product cards and charts (document_cards.cpp).
  void draw_products(const Json& items_json);
  void text_at(const std::string& text, double x, double baseline, double size, Colour c);
  void draw_product_card(const Json& item, bool hero);
  void draw_product_grid(const std::vector<const Json*>& items);
  void draw_chart(const Json& chart);

  // User and participant bubbles (document_bubbles.cpp).
  // Lines of a bubble's text laid out over the inner width; the runs stay alive with them.
  struct BubbleLine {
    LaidLine laid;
    bool code = false;  // a line of a fenced block: fixed-width face, no pill
  };
  struct BubbleText {
    std::vector<std::vector<InlineRun>> runs;
    std::vector<BubbleLine> lines;
    double widest = 0;
  };
  std::string participant_name(const ChatMessage& m) const;
  void draw_participant(const ChatMessage& m, const ChatMessage* previous);
  void draw_user_label();
  void draw_user_content(const std::string& expanded, const ChatMessage& m);
  BubbleText bubble_text(const std::string& text, double inner, bool markdown);
  void draw_user_bubble(const std::string& text, bool with_label);
  void draw_participant_bubble(const std::string& text);

  const DocumentInput& in_;
  const PdfOptions& options_;
  PdfSettings settings_;
  DocumentGlyphs glyphs_;
  Canvas canvas_;
  ImageStore images_;
  std::string lang_;
  bool keep_reasoning_ = false;
  double mm_ = kMm;
  double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0, full_ = 0;
  double body_ = 10, header_ = 11, title_ = 14;
  double lh_ = 14, gap_ = 5, bubble_maxw_ = 300;
  double y_ = 0;
  Colour user_bubble_, code_bg_, code_text_, glyph_colour_;
  std::optional<Colour> code_border_;
  std::string code_style_;
  std::string assistant_label_;
  double logo_mm_ = 5.5;
  PicturePtr logo_;
  std::vector<Formula> formulas_;  // laid out, named by number in the text
};

}  // namespace kivo::render::pdf
