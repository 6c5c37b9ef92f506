// The edition's URL classifiers. The service's current and former origins both count.
#pragma once

#include <string>

namespace kivo::edition {

// A conversation page of the service (ChatGPT "/c/" and "/gg/", Claude "/chat/"): worth reopening
// later.
bool is_restorable_chat_url(const std::string& url);
// Any page of the service.
bool is_service_url(const std::string& url);
// Temporary chats are recognised by the renderers (kivo::render::edition::is_temporary_chat_url),
// the one place that rule lives.

}  // namespace kivo::edition
