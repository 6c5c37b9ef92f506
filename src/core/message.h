// The conversation message record shared by the whole program: parsed from the extension's wire
// data and from export archives, read by every renderer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

struct CodeBlock {
  std::string body;  // unchanged
  std::string lang;  // trimmed fence word, may be empty
  // Set for an artifact (a document or program the model made), empty otherwise: its title, and
  // a file name with a fitting extension as the service gave it (untrusted, never a path).
  std::string title = {};
  std::string file_name = {};
  // Set for a Markdown document only: the percent-encoded relative address of an artifact's copy
  // saved beside it (file_name then names that copy).
  std::string local_href = {};
};

struct ImageBlock {
  std::string alt;  // unchanged
  std::string src;
  std::string data_uri;
  std::string title;
  std::string img_ref;
  std::string render_as;
  bool inline_image = false;  // "inline" on the wire
  bool gen = false;           // a generated image
  // Set for a Markdown document only: the percent-encoded relative address of the image's copy
  // saved beside it, which the document shows instead of the data.
  std::string local_href;
};

// A formula of the message text, found by lift_tex_math (core/tex_math.h).
struct MathSpan {
  std::string tex;     // the TeX source, never altered
  std::string source;  // as written in the message, delimiters included
  bool display = false;
};

// A formula as the page or the import page showed it: its TeX and, when a typesetter made one, its
// MathML as received (untrusted: the HTML renderer cleans it before it is written).
struct MathFormula {
  std::string tex;
  bool display = false;
  std::string mathml;  // empty when none came
};

// A file the user attached or text the user pasted, as its extracted text.
struct AttachedFile {
  std::string name;  // on one line; may be empty
  std::string text;  // shown as written
  std::string mime = {};
  std::optional<std::uint64_t> size = {};  // in bytes, when known
};

struct ChatMessage {
  std::string role;  // trimmed, lower-cased, never empty
  std::string text;  // not trimmed; holds the content markers
  std::optional<std::string> msg_id;
  std::vector<CodeBlock> code_blocks;
  std::vector<ImageBlock> image_blocks;  // empty means "absent"
  std::optional<std::string> display_role;
  bool attachment_only = false;
  std::string reasoning;          // the model's reasoning summary (Markdown); empty when none came
  std::vector<MathFormula> math;  // "math" on the wire; empty when none came
  std::vector<AttachedFile> attached_files = {};  // "attached_files" on the wire
};

}  // namespace kivo
