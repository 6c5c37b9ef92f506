// KIVO for Claude: the service at claude.ai.
#include "editions/claude/claude.h"

#include "editions/edition.h"

namespace kivo::editions {

// Builds the edition once through a lambda that initialises a function-local static. other_origins
// stays empty and group_chats keeps its default of false.
const Edition& claude() {
  static const Edition e = [] {
    Edition x;
    x.kind = "claude";
    x.tool_id = "Claude_KIVO";
    x.program = "kivo-claude";
    x.display_name = "KIVO for Claude";
    x.service_name = "Claude";
    x.app_url = "https://claude.ai";
    x.default_title = "Claude_Conversation";
    x.default_port = 32112;
    x.package_name = "claude_kivo";
    x.nmh_host = "com.kivo.claude_nmh";
    x.extension_id = KIVO_CLAUDE_EXTENSION_ID;
    x.extension_folder = "claude_extension";
    x.env_name = "CLAUDE";
    x.crash_buffer_name = "claude";
    // Group 1 captures the id after "/chat/": "/chat/abc-1" gives "abc-1".
    x.conv_id_regex = R"(/chat/([A-Za-z0-9\-]+))";
    x.conversation_paths = {"/chat/"};
    // Titles are compared in lower case, and "untitled" also counts as naming no conversation.
    x.generic_titles = {"claude_conversation", "new chat", "new conversation", "claude",
                        "untitled"};
    x.texts = claude_edition::texts();
    return x;
  }();
  return e;
}

}  // namespace kivo::editions
