/*
 * Holds the fixed list of editions and the one this program runs as. register_edition records that
 * edition along with its tool identity and texts, and current() reads it back, giving chatgpt()
 * until any edition has been registered. by_kind and by_extension_origin search the same list.
 */
#include <atomic>

#include "core/localization.h"
#include "core/registration.h"
#include "core/text_util.h"
#include "editions/edition.h"

namespace kivo::editions {

namespace {

// Stays null until register_edition stores an edition, which is why current() needs its fallback.
std::atomic<const Edition*> g_current{nullptr};

}  // namespace

std::span<const Edition* const> all() {
  static const Edition* const editions[] = {&chatgpt(), &claude(), &gemini()};
  return editions;
}

const Edition* by_kind(std::string_view kind) {
  for (const Edition* e : all())
    if (e->kind == kind) return e;
  return nullptr;
}

const Edition* by_extension_origin(std::string_view origin) {
  std::string id = trim(origin);
  constexpr std::string_view scheme = "chrome-extension://";
  if (!id.starts_with(scheme)) return nullptr;
  id.erase(0, scheme.size());
  if (id.ends_with('/')) id.pop_back();
  for (const Edition* e : all())
    if (!e->extension_id.empty() && e->extension_id == id) return e;
  return nullptr;
}

void register_edition(const Edition& edition) {
  register_tool(edition.tool_id, edition.app_url, edition.default_title, edition.default_port,
                edition.package_name);
  // The shared entries go in before the edition's own, which are the ones meant to replace them.
  register_translations(shared_translation_entries());
  register_translations(edition.texts);
  g_current.store(&edition);
}

const Edition& current() {
  const Edition* e = g_current.load();
  return e ? *e : chatgpt();
}

}  // namespace kivo::editions
