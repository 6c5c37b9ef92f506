// kivo-import: opens the import page of whichever KIVO edition is available, starting it when it
// is installed but not running. For a desktop menu entry. Usage: kivo-import [chatgpt|claude|gemini]
#include <cstdio>
#include <string>

#include "importer/launcher.h"

int main(int argc, char** argv) {
  using namespace kivo::importer;
  std::optional<ExportKind> preferred;
  if (argc > 1) {
    const ExportKind kind = export_kind_from_name(argv[1]);
    if (kind == ExportKind::unknown) {
      std::fprintf(stderr, "usage: %s [chatgpt|claude|gemini]\n", argv[0]);
      return 2;
    }
    preferred = kind;
  }
  const auto [ok, reason] = launcher::open_any(preferred);
  if (ok) return 0;
  std::fprintf(stderr, "%s\n%s\n", launcher::message("open_failed").c_str(), reason.c_str());
  return 1;
}
