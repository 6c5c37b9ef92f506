/*
 * Picks an edition's render look by comparing its address with the edition singletons; an edition
 * that matches none gets chatgpt's look.
 */
#include "editions/looks.h"

#include "editions/chatgpt/chatgpt.h"
#include "editions/claude/claude.h"
#include "editions/gemini/gemini.h"

namespace kivo::editions {

render::EditionLook look_of(const Edition& edition) {
  if (&edition == &claude()) return claude_edition::look();
  if (&edition == &gemini()) return gemini_edition::look();
  return chatgpt_edition::look();
}

}  // namespace kivo::editions
