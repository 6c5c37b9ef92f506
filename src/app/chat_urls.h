// This edition's URL classifiers. Both the service's current and former origins count.
#pragma once

#include <string>

namespace kivo::edition {

// A conversation ("/c/") or group chat ("/gg/") page of the service: worth reopening later.
bool is_restorable_chat_url(const std::string& url);
// Any page of the service.
bool is_chatgpt_family_url(const std::string& url);
// Temporary chats are recognised by the renderers' edition wrapper
// (kivo::render::chatgpt::is_temporary_chat_url), the one place that rule lives.

}  // namespace kivo::edition
