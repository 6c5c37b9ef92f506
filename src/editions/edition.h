// One edition of KIVO (ChatGPT, Claude, ...): every value that tells the editions apart. The shared
// core takes these from the registered edition and never asks which edition it runs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/translation_table.h"

namespace kivo::editions {

struct Edition {
  std::string kind;          // the export kind it imports: "chatgpt", "claude", "gemini"
  std::string tool_id;       // "ChatGPT_KIVO": per-user folders, files, lock, logger
  std::string program;       // the executable beside kivo-nmh: "kivo", "kivo-claude"
  std::string display_name;  // "KIVO for ChatGPT"
  std::string service_name;  // "ChatGPT": the service as its users call it
  std::string app_url;       // the service's origin
  std::vector<std::string> other_origins;  // former origins still accepted for conversation pages
  std::string default_title;               // the title when the page gives none
  int default_port = 0;                    // preferred receiver port (test mode adds 100)
  std::string package_name;                // "chatgpt_kivo"
  std::string nmh_host;                    // "com.kivo.chatgpt_nmh"
  std::string extension_id;                // the pinned id of the edition's browser extension
  std::string extension_folder;   // "chatgpt_extension": the loadable extension beside the program
  std::string env_name;           // "CHATGPT", as in KIVO_LOAD_LOCAL_CHATGPT_EXTENSION
  std::string crash_buffer_name;  // "chatgpt": journal file names and their folder's platform
  std::string conv_id_regex;      // the conversation id in a page address (group 1)
  std::vector<std::string> conversation_paths;  // path parts of a reopenable conversation: "/c/"
  std::vector<std::string> generic_titles;      // lower-cased titles that name no conversation
  bool group_chats = false;                     // the service has group chats (their own subfolder)
  std::span<const TranslationEntry> texts;      // the edition's texts over the shared table
};

const Edition& chatgpt();
const Edition& claude();
const Edition& gemini();
// Every edition this build knows, in the launcher's order of preference.
std::span<const Edition* const> all();

const Edition* by_kind(std::string_view kind);
// The edition whose extension has this origin ("chrome-extension://<id>/"), or null.
const Edition* by_extension_origin(std::string_view origin);

// Registers the tool and its translation table (the shared table with the edition's texts on top);
// called first thing in every program.
void register_edition(const Edition& edition);
// The registered edition; the ChatGPT edition when none was registered (tools and tests).
const Edition& current();

// How the edition's documents look (editions/looks.h, in kivo_edition_looks: it needs the
// renderers' option types, which kivo-nmh does not link).

}  // namespace kivo::editions
