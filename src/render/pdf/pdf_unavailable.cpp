// The PDF renderer of a build without PDF support: every call fails with the distinct error the
// save pipeline turns into the PDF warning.
#include "render/pdf/pdf_renderer.h"
#include "save/save_context.h"

namespace kivo::render {

bool pdf_support_available() {
  return false;
}

std::string render_pdf(const DocumentInput&, const PdfOptions&) {
  throw save::PdfSupportMissing();
}

void render_pdf(const DocumentInput&, const std::filesystem::path&, const PdfOptions&) {
  throw save::PdfSupportMissing();
}

}  // namespace kivo::render
