/*
 * Registers the edition's identity, then the shared translations, then the edition's overrides;
 * this order puts the edition's texts on top.
 */
#include "app/edition.h"

#include "app/edition_texts.h"
#include "core/localization.h"
#include "core/registration.h"

namespace kivo::edition {

void register_edition() {
  register_tool(kToolId, kAppUrl, kDefaultTitle, kDefaultPort, kPackageName);
  register_translations(shared_translation_entries());
  register_translations(edition_translation_overrides());
}

}  // namespace kivo::edition
