// KIVO for ChatGPT: the service at chatgpt.com (formerly chat.openai.com).
#include "editions/chatgpt/chatgpt.h"

#include "editions/edition.h"

namespace kivo::editions {

// Builds the edition once, on the first call, through a lambda that initialises a function-local
// static. Every caller gets the same object.
const Edition& chatgpt() {
  static const Edition e = [] {
    Edition x;
    x.kind = "chatgpt";
    x.tool_id = "ChatGPT_KIVO";
    x.program = "kivo";
    x.display_name = "KIVO for ChatGPT";
    x.service_name = "ChatGPT";
    x.app_url = "https://chatgpt.com";
    // The former origin is still accepted for conversation pages.
    x.other_origins = {"https://chat.openai.com"};
    x.default_title = "ChatGPT_Conversation";
    x.default_port = 32111;
    x.package_name = "chatgpt_kivo";
    x.nmh_host = "com.kivo.chatgpt_nmh";
    x.extension_id = KIVO_CHATGPT_EXTENSION_ID;
    x.extension_folder = "chatgpt_extension";
    x.env_name = "CHATGPT";
    x.crash_buffer_name = "chatgpt";
    // Group 1 captures the id after "/c/" or "/gg/": "/c/abc-123" gives "abc-123".
    x.conv_id_regex = R"(/(?:c|gg)/([A-Za-z0-9\-]+))";
    x.conversation_paths = {"/c/", "/gg/"};
    x.generic_titles = {"chatgpt_conversation", "new chat", "chatgpt"};
    x.group_chats = true;
    // Stores a span over this edition's static override table.
    x.texts = chatgpt_edition::texts();
    return x;
  }();
  return e;
}

}  // namespace kivo::editions
