// Recognising images by their bytes, and the bytes of "data:" addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// "image/png", "image/jpeg", "image/gif", "image/bmp" or "image/webp" from the first 16 bytes;
// nullopt when the bytes are not one of those images.
std::optional<std::string> sniff_image_mime(std::string_view head);

// ".png", ".jpg", ".gif", ".webp", ".bmp" for an image MIME type from sniff_image_mime, ".svg"
// for "image/svg+xml"; "" else.
std::string image_extension_for_mime(std::string_view mime);

// Whether the bytes are an SVG document: after an optional byte-order mark, white space, an XML
// declaration, comments and a doctype, the first element is <svg>.
bool looks_like_svg(std::string_view bytes);

struct DataUri {
  std::string mime;   // lower-cased, without parameters; "text/plain" when the address names none
  std::string bytes;  // decoded
};

// The media type and decoded bytes of a "data:" address in Base64 or percent-encoding; nullopt
// when the text is not such an address or its Base64 does not decode.
std::optional<DataUri> parse_data_uri(std::string_view address);

}  // namespace kivo
