// The ChatGPT edition's renderers: the shared renderers with this edition's assistant label,
// head mark and colours.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
#include "render/pdf/pdf_renderer.h"
#include "render/renderers.h"

namespace kivo::render::chatgpt {

inline constexpr const char* kAssistantLabel = "ChatGPT";

// The HTML options this edition passes (glyph, logo files, theme).
HtmlOptions html_options();

// True when the address is on the chat service's host and its query sets "temporary-chat" to a
// true value ("yes", "on", "true", "1").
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
// Headings "[1] User", "[2] ChatGPT".
std::string render_text(const std::string& title, const std::string& url, const std::string& ts,
                        const std::vector<ChatMessage>& messages,
                        const std::optional<std::string>& tags = std::nullopt,
                        std::optional<bool> is_temporary_chat = std::nullopt);

// The renderer input with an unset is_temporary_chat derived from the URL.
DocumentInput document_input(const std::string& title, const std::string& url,
                             const std::string& ts, const std::vector<ChatMessage>& messages,
                             const std::optional<std::string>& tags,
                             std::optional<bool> is_temporary_chat);

// The PDF options this edition passes (label, glyph colour, logo, code and bubble colours).
PdfOptions pdf_options();

// The PDF renderer and its availability live in kivo_render_pdf (link it to use them).
//
// Writes the PDF; throws kivo::save::PdfSupportMissing when this build has no PDF support and
// std::filesystem::filesystem_error when the file cannot be written.
void render_pdf(const std::string& title, const std::string& url, const std::string& ts,
                const std::vector<ChatMessage>& messages, const std::filesystem::path& out_path,
                const std::optional<std::string>& tags = std::nullopt,
                std::optional<bool> is_temporary_chat = std::nullopt);
bool pdf_support_available();

}  // namespace kivo::render::chatgpt
