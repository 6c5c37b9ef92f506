// How one edition's documents look: the assistant's name, its mark and the colours. Plain values,
// filled in by each edition and handed to the renderers once at start.
#pragma once

#include <string>
#include <vector>

#include "render/pdf/pdf_renderer.h"
#include "render/renderers.h"

namespace kivo::render {

struct EditionLook {
  std::string assistant_label;  // "ChatGPT"; empty: the translated "Assistant"
  HtmlOptions html;             // its assistant_label is taken from above
  PdfOptions pdf;               // likewise
  // Hosts of the service, for telling a temporary chat from its address.
  std::vector<std::string> service_hosts;
  // The query parameter that marks a temporary chat ("temporary-chat"); empty: none does.
  std::string temporary_chat_param;
};

// Sets the look every document of this process uses; call before the first render (the renderers
// read it without a lock). Until then documents carry the translated "Assistant" and no mark.
void use_edition_look(EditionLook look);
const EditionLook& edition_look();

}  // namespace kivo::render
