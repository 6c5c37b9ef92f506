// Reading the conversation message record (core/message.h) from the extension's wire data, and
// writing it back in the same form.
#pragma once

#include <optional>
#include <vector>

#include "core/json.h"
#include "core/message.h"

namespace kivo::bridge {

// One element of a "messages" array; nullopt for a non-object, an empty role or blank text.
std::optional<ChatMessage> parse_message(const Json& item);
// Every valid element of `items` (nothing when it is not an array).
std::vector<ChatMessage> parse_messages(const Json& items);

// The record as JSON with the wire's member names; optional members only when present.
Json message_to_json(const ChatMessage& message);
Json messages_to_json(const std::vector<ChatMessage>& messages);

}  // namespace kivo::bridge
