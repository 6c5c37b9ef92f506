// The shared renderers with the running edition's look (assistant label, mark, colours), which the
// program hands over once at start with use_edition_look.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "render/edition_look.h"
#include "render/pdf/pdf_renderer.h"
#include "render/renderers.h"

namespace kivo::render::edition {

// The HTML and PDF options of the edition's look, with its assistant label in place.
HtmlOptions html_options();
PdfOptions pdf_options();

// True when the address is on the service's host and its query sets the look's temporary-chat
// parameter to a true value ("yes", "on", "true", "1").
bool is_temporary_chat_url(const std::string& url);

// An unset is_temporary_chat is derived from the URL.
std::string render_html(const std::string& title, const std::string& url, const std::string& ts,
                        const std::vector<ChatMessage>& messages,
                        const std::optional<std::string>& tags = std::nullopt,
                        std::optional<bool> is_temporary_chat = std::nullopt);
std::string render_markdown(const std::string& title, const std::string& url, const std::string& ts,
                            const std::vector<ChatMessage>& messages,
                            const std::optional<std::string>& tags = std::nullopt,
                            std::optional<bool> is_temporary_chat = std::nullopt);
// Headings "[1] User", "[2] <assistant label>".
std::string render_text(const std::string& title, const std::string& url, const std::string& ts,
                        const std::vector<ChatMessage>& messages,
                        const std::optional<std::string>& tags = std::nullopt,
                        std::optional<bool> is_temporary_chat = std::nullopt);

// The renderer input with an unset is_temporary_chat derived from the URL.
DocumentInput document_input(const std::string& title, const std::string& url,
                             const std::string& ts, const std::vector<ChatMessage>& messages,
                             const std::optional<std::string>& tags,
                             std::optional<bool> is_temporary_chat);

// The PDF renderer and its availability live in kivo_render_pdf (link it to use them).
//
// Writes the PDF; throws kivo::save::PdfSupportMissing when this build has no PDF support and
// std::filesystem::filesystem_error when the file cannot be written.
void render_pdf(const std::string& title, const std::string& url, const std::string& ts,
                const std::vector<ChatMessage>& messages, const std::filesystem::path& out_path,
                const std::optional<std::string>& tags = std::nullopt,
                std::optional<bool> is_temporary_chat = std::nullopt);
bool pdf_support_available();

}  // namespace kivo::render::edition
