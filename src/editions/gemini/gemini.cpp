// KIVO for Gemini: the service at gemini.google.com.
#include "editions/gemini/gemini.h"

#include "editions/edition.h"

namespace kivo::editions {

const Edition& gemini() {
  static const Edition e = [] {
    Edition x;
    x.kind = "gemini";
    x.tool_id = "Gemini_KIVO";
    x.program = "kivo-gemini";
    x.display_name = "KIVO for Gemini";
    x.service_name = "Gemini";
    x.app_url = "https://gemini.google.com";
    x.default_title = "Gemini_Conversation";
    x.default_port = 32113;
    x.package_name = "gemini_kivo";
    x.nmh_host = "com.kivo.gemini_nmh";
    x.extension_id = KIVO_GEMINI_EXTENSION_ID;
    x.extension_folder = "gemini_extension";
    x.env_name = "GEMINI";
    x.crash_buffer_name = "gemini";
    // "/app/<id>", "/gem/<gem>/<id>", either under an account slot "/u/<n>/"; the gem editor's
    // "/gems/…" pages are no conversations.
    x.conv_id_regex = R"(/(?:app|gem/[A-Za-z0-9_\-]+)/([A-Za-z0-9]+))";
    x.conversation_paths = {"/app/", "/gem/"};
    x.generic_titles = {"gemini_conversation", "google gemini", "gemini", "new chat",
                        "conversation with gemini"};
    x.texts = gemini_edition::texts();
    return x;
  }();
  return e;
}

}  // namespace kivo::editions
