// Texts this edition replaces in the shared table (they name ChatGPT, its folders and its title).
#pragma once

#include <span>

#include "core/translation_table.h"

namespace kivo::edition {

std::span<const TranslationEntry> edition_translation_overrides();

}  // namespace kivo::edition
