// Markdown documents whose embedded images and artifacts are real files in a folder beside them,
// so that any Markdown viewer shows them: "<name>.md" links "<name>_files/photo.png" and
// "<name>_files/todo_app.jsx".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/message.h"

namespace kivo::save {

namespace fs = std::filesystem;

// MARKDOWN_IMAGES_AS_FILES (the settings file, then the environment); on unless turned off.
bool markdown_images_as_files(const Json& settings);

// The folder beside "<document_name>.md" that holds its images and artifacts.
std::string image_folder_name(const std::string& document_name);

// ".png", ".jpg", ".gif", ".webp", ".bmp" or ".svg" from the bytes themselves; for bytes none of
// those, the extension of the declared image type when it is a known one; else ".bin".
std::string image_file_extension(std::string_view bytes, std::string_view declared_mime);

// A safe single file name without extension for an image: its title, else the last segment of
// its web address (an image extension there is dropped, the bytes decide it), else
// "image-<first 16 digits of content_hash>".
std::string image_file_stem(const ImageBlock& image, const std::string& content_hash);

// The name of an artifact's copy as stem and extension: the last segment of its file name (a
// folder part never survives), cleaned like a folder name and cut to 100 bytes, with a plain
// extension of up to ten letters and digits kept (else ".txt"); the title when the file name
// leaves nothing, else "artifact-<first 16 digits of content_hash>". A Windows device name
// ("con", "nul.txt", "com1") gets a leading "_".
std::pair<std::string, std::string> artifact_file_parts(const CodeBlock& block,
                                                        const std::string& content_hash);

// A relative path as a Markdown link target every viewer opens: each segment percent-encoded
// (spaces, parentheses, non-ASCII and everything else but unreserved characters).
std::string markdown_link_target(std::string_view relative_path);

using MarkdownRender = std::function<std::string(const std::vector<ChatMessage>& messages)>;

// Writes a Markdown document in `dir` and returns its path; nothing existing is ever replaced.
// Without image data or artifacts this is write_new_document. With them, the name is the first
// free "<base>[ (n)]" for which neither "<name>.md" nor "<name>_files" exists; the folder is made
// exclusively, every distinct image and artifact body is written once (temporary file, synced,
// renamed without replacing; a name already taken in the folder gets " (n)") and the document,
// rendered with links to those files, is renamed into place last.
// A failure removes the folder again and throws (a FileError with the errno where there was one),
// so a folder without its document is never left as if complete. Without `sync` nothing is
// synced here: the caller makes the whole batch durable at once (as for write_new_document).
fs::path write_markdown_with_image_files(const fs::path& dir, const std::string& base,
                                         const std::vector<ChatMessage>& messages,
                                         const MarkdownRender& render, bool sync = true);

}  // namespace kivo::save
