// Generated conversations for document tests and the render benchmark.
#pragma once

#include <string>
#include <vector>

#include "core/message.h"

namespace kivo::test {

ChatMessage make_message(const std::string& role, const std::string& text,
                         std::vector<CodeBlock> code_blocks = {},
                         std::vector<ImageBlock> image_blocks = {});

// Small solid-colour images as data URIs (PNG, built pixel by pixel).
std::string png_data_uri(int width, int height, unsigned rgb, bool with_alpha = false);

// A conversation with every marker kind, Japanese and English prose, emoji, 20 code blocks in 20
// languages, pipe tables, a chart, products, captions, uploaded, generated, inline and chart
// images, participants, a tool and a system message, and typed HTML.
std::vector<ChatMessage> rich_conversation();

// The prose phrases of a message text that every document format must show: the text with
// markers removed, cut at Markdown punctuation and line breaks, pieces of two or more
// characters.
std::vector<std::string> prose_phrases(const std::string& text);

// A long conversation for the benchmark: `messages` messages alternating user and assistant,
// Japanese and English, with `code_blocks` code blocks and `tables` pipe tables spread evenly;
// with `math`, every answer also holds an inline and a display formula in the service's TeX.
std::vector<ChatMessage> long_conversation(int messages, int code_blocks, int tables,
                                           bool math = false);
// The formulas of long_conversation(..., math = true) given the MathML KaTeX makes of them, as the
// page and the import page send it.
void attach_mathml(std::vector<ChatMessage>& messages);

}  // namespace kivo::test
