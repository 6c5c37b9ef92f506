// Which formats a save writes, into which folders, under names that never overwrite a file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "save/part_files.h"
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

// Makes a new document in `dir` without ever leaving a partial file under a final name: `produce`
// fills a temporary file in the same folder (a PartFile), which is synced and
// renamed, never over an existing file, to "<base>.<ext>", else "<base> (1).<ext>" ... "(999)",
// else a name with a unique time suffix. Every name is cut (by bytes, at a character boundary) to
// fit the file system's 255 bytes with its suffix and extension. Returns the final path; throws
// (a FileError with the errno where the system gave one) after removing the temporary file.
// With `sync` false the file and its name are left for the caller to make durable (make_durable),
// so a batch of documents costs one flush instead of one per document.
fs::path write_new_document(const fs::path& dir, const std::string& base, const std::string& ext,
                            const std::function<void(const fs::path& tmp)>& produce, bool sync = true);

// A file that could not be made durable, with the reason ("disk_full", "io_error", ...).
struct DurabilityFailure {
  fs::path path;
  std::string reason;
  std::string detail;
};

// Makes files written without their own sync durable together, names included: one syncfs per
// file system they are on. Where that reports an error, each file and its folder are synced on
// their own (a Markdown document with the image folder beside it) to find the ones that are not
// on disk. Returns those.
std::vector<DurabilityFailure> make_durable(const std::vector<fs::path>& files);

// Writes the whole text into an existing file (truncating it) and flushes it to disk (unless
// `sync` is false).
void write_document_file(const fs::path& path, const std::string& text, bool sync = true);

// Whether `path`, with symlinks resolved as far as it exists, lies inside `root`.
bool path_is_within(const fs::path& root, const fs::path& path);

struct SaveRequest {
  std::string render_title;
  std::string url;
  std::string ts;
  std::vector<ChatMessage> messages;
  std::optional<std::string> tags_for_body;
  std::string base;
  ChatPlacement chat;
  std::optional<fs::path> base_dir;  // a precomputed folder; the format name is added to it
  // Leave the written documents unsynced; the caller makes them durable (make_durable) before
  // telling anyone they are saved.
  bool defer_sync = false;
};

// A format that could not be written, with a reason a user can act on ("disk_full",
// "permission", "name_too_long", "not_a_folder", "outside_save_folder", "pdf_unavailable",
// "render_failed", "io_error") and the folder it was meant for.
struct FormatFailure {
  std::string fmt;
  std::string reason;
  std::string detail;
  fs::path folder;
};

struct SaveOutcome {
  std::vector<std::string> requested;       // the formats tried, in writing order
  std::vector<fs::path> written;            // final paths, each synced to disk unless deferred
  std::vector<std::string> written_formats;  // parallel to `written`
  std::vector<FormatFailure> failed;
  bool any_written() const { return !written.empty(); }
  bool complete() const { return failed.empty() && !written.empty(); }
  bool partial() const { return !failed.empty() && !written.empty(); }
};

// Renders and writes every selected format (or `only_formats`) in the order md, html, txt, pdf. A
// format that fails is logged and reported in the outcome; the others are still written.
SaveOutcome render_save_outputs_impl(const SaveContext& ctx, SaveRequest request, const VendorSpec& vendor,
                                     const std::optional<std::set<std::string>>& only_formats = std::nullopt);

// One line per failed format for a message to the user: "<FMT>: <reason> (<folder>)".
std::string describe_failures(const std::vector<FormatFailure>& failed);

// The first line of the first user message (at most 120 characters), or `fallback`/nullopt.
std::optional<std::string> choose_title_from_messages(const std::vector<ChatMessage>& messages,
                                                      bool replace_invalid_chars,
                                                      const std::string& fallback = "");

bool is_generic_chat_title(const std::string& title, const VendorSpec& vendor);

}  // namespace kivo::save
