// Whether PDF output works here, and what the settings dialog's "Install PDF support" action
// does on Linux. PDF drawing is built into the program, so what can be missing at run time are
// the fonts it needs: one that shows Japanese (required) and the colour emoji font (optional).
// Nothing is ever downloaded or run: the actions report what is missing and the command that
// installs it from the system's packages.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::render {

struct PdfSupportStatus {
  bool built_in = false;                      // this build draws PDF documents
  std::filesystem::path japanese_font;        // "" when no face shows Japanese
  std::filesystem::path emoji_font;           // "" when colour emoji have no local font
  std::vector<std::string> missing_packages;  // Debian packages that supply what is missing
};

// Looks only at font files and fontconfig's index; loads no font.
PdfSupportStatus pdf_support_status();

// Built in, and a font that shows Japanese is present.
bool has_pdf_library();
// A PDF document was drawn in this process.
bool is_pdf_library_in_use();
void mark_pdf_library_in_use();

// "sudo apt install <packages>".
std::string pdf_install_command(const std::vector<std::string>& packages);

struct PdfSupportOutcome {
  bool ok = false;          // install: support present afterwards; uninstall: absent afterwards
  std::string message_key;  // "" when there is nothing to show
  std::string message;      // the translated text
  bool warning = false;     // a warning rather than an information
};

// Present: ok without a message. Otherwise a warning: without PDF drawing in this build, the
// refusal text; with it, the missing fonts and the command installing them.
PdfSupportOutcome install_pdf_library();
// What install_pdf_library reports for a given status.
PdfSupportOutcome install_outcome(const PdfSupportStatus& status);
// Always refused with its text: the program cannot remove a part of itself while running.
PdfSupportOutcome uninstall_pdf_library();

}  // namespace kivo::render
