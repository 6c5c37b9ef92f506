// Which formats a save writes, into which folders, under names that never overwrite a file.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "save/save_context.h"

namespace kivo::save {

// The save folder for this save: the user's folder (SAVE_DIRECTORY from the environment or the
// settings) or `default_save_directory`, with or without the "<tool>_Log" folder.
fs::path current_save_dir(const fs::path& default_save_directory);
fs::path current_save_dir(const fs::path& default_save_directory, const Json& settings);

// The formats to write ("md", "html", "txt", "pdf"); never empty.
std::set<std::string> current_output_set();
std::set<std::string> current_output_set(const Json& settings);

struct ChatPlacement {
  bool is_temporary_chat = false;
  std::optional<std::string> project;
  bool is_group_chat = false;
  bool is_code_mode = false;
};

fs::path output_dir_for(const std::string& fmt, const fs::path& save_dir, const ChatPlacement& chat,
                        const Json& settings);

// A new file in `dir` named "<base>.<ext>", else "<base> (1).<ext>" ... "(999)", else a name with
// a unique suffix. The file is created exclusively (so two saves never share a name) and left
// empty; throws std::runtime_error when the folder cannot take a file.
fs::path create_unique_file(const fs::path& dir, const std::string& base, const std::string& ext);

// Writes the whole text into a file made by create_unique_file and flushes it to disk.
void write_document_file(const fs::path& path, const std::string& text);

struct SaveRequest {
  std::string render_title;
  std::string url;
  std::string ts;
  std::vector<ChatMessage> messages;
  std::optional<std::string> tags_for_body;
  std::string base;
  ChatPlacement chat;
  std::optional<fs::path> base_dir;  // a precomputed folder; the format name is added to it
};

// Renders and writes every selected format in the order md, html, txt, pdf and returns the files
// written. A format that fails is logged and skipped; the others are still written.
std::vector<fs::path> render_save_outputs_impl(const SaveContext& ctx, SaveRequest request,
                                               const VendorSpec& vendor);

// The first line of the first user message (at most 120 characters), or `fallback`/nullopt.
std::optional<std::string> choose_title_from_messages(const std::vector<ChatMessage>& messages,
                                                      bool replace_invalid_chars,
                                                      const std::string& fallback = "");

bool is_generic_chat_title(const std::string& title, const VendorSpec& vendor);

}  // namespace kivo::save
