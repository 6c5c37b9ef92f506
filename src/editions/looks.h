// How each edition's documents look. Apart from the identities because it needs the renderers'
// option types, which kivo-nmh and the launcher do not link.
#pragma once

#include "editions/edition.h"
#include "render/edition_look.h"

namespace kivo::editions {

render::EditionLook look_of(const Edition& edition);

}  // namespace kivo::editions
