// The ChatGPT edition's renderers: the shared renderers with this edition's assistant label,
// head mark and colours.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/message.h"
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

}  // namespace kivo::render::chatgpt
