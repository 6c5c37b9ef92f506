// The shared PDF renderer with the running edition's look.
#include "render/edition_renderers.h"
#include "render/pdf/pdf_renderer.h"

namespace kivo::render::edition {

// Builds the document input from the conversation in this edition's look and hands it, with the
// edition's PDF options, to the shared renderer.
void render_pdf(const std::string& title, const std::string& url, const std::string& ts,
                const std::vector<ChatMessage>& messages, const std::filesystem::path& out_path,
                const std::optional<std::string>& tags, std::optional<bool> is_temporary_chat) {
  kivo::render::render_pdf(document_input(title, url, ts, messages, tags, is_temporary_chat),
                           out_path, pdf_options());
}

// Passes on the shared renderer's answer.
bool pdf_support_available() {
  return kivo::render::pdf_support_available();
}

}  // namespace kivo::render::edition
