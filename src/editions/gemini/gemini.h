// The Gemini edition's own pieces, which gemini() puts together.
#pragma once

#include <span>

#include "core/translation_table.h"
#include "render/edition_look.h"

namespace kivo::editions::gemini_edition {

// Texts this edition puts in place of the shared ones.
std::span<const TranslationEntry> texts();
// How its documents look (look.cpp, in kivo_edition_looks).
render::EditionLook look();

}  // namespace kivo::editions::gemini_edition
