/*
 * Holds the one process-wide EditionLook in a function-local static, which use_edition_look
 * overwrites and edition_look reads without locking.
 */
#include "render/edition_look.h"

namespace kivo::render {

namespace {

EditionLook& look_storage() {
  static EditionLook look;
  return look;
}

}  // namespace

void use_edition_look(EditionLook look) {
  look_storage() = std::move(look);
}

const EditionLook& edition_look() {
  return look_storage();
}

}  // namespace kivo::render
