// Recognising files by their first bytes, for archives that store attachments without extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/image_types.h"

namespace kivo::importer {

// The largest image embedded into a document: the limit the browser extension applies too.
inline constexpr std::uint64_t kMaxImageBytes = std::uint64_t{8} << 20;

// Recognising an image by its bytes is shared with the save pipeline.
using kivo::image_extension_for_mime;
using kivo::sniff_image_mime;

// True when `name` ends with an image extension (.png .jpg .jpeg .gif .webp .bmp, any case).
bool has_image_extension(std::string_view name);

// Decoded as UTF-8 with invalid sequences dropped, not empty and free of control characters
// other than tab, line feed, vertical tab, form feed and carriage return.
bool looks_like_text(std::string_view head);

// The extension for a file that is not an image, from its first 512 bytes: ".pdf", ".zip",
// ".ico", ".gz", ".ogg", ".mp3", ".html", ".json", ".md", ".txt", else ".dat".
std::string sniff_other_extension(std::string_view head);

// "data:<mime>;base64,<bytes in standard Base64>".
std::string make_data_uri(std::string_view mime, std::string_view bytes);

}  // namespace kivo::importer
