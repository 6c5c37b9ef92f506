/*
 * Identifies image formats from leading bytes, maps image MIME types to file extensions,
 * recognises SVG text and decodes "data:" addresses. sniff_image_mime and looks_like_svg read only
 * a fixed prefix, 16 and 4096 bytes, so callers may pass the start of a large file. parse_data_uri
 * hands the payload to base64_decode or percent_decode depending on its header.
 */
#include "core/image_types.h"

#include "core/encoding.h"
#include "core/text_util.h"
#include "core/url.h"

namespace kivo {

namespace {

bool has_prefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

std::optional<std::string> sniff_image_mime(std::string_view head) {
  head = head.substr(0, 16);
  if (has_prefix(head, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (has_prefix(head, "\xFF\xD8\xFF")) return "image/jpeg";
  if (has_prefix(head, "GIF87a") || has_prefix(head, "GIF89a")) return "image/gif";
  // Only two bytes are compared, so any input starting with "BM" is reported as a BMP.
  if (has_prefix(head, "BM")) return "image/bmp";
  // WebP is a RIFF container whose form type sits at bytes 8 to 11, so at least 12 bytes are
  // needed.
  if (has_prefix(head, "RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP")
    return "image/webp";
  return std::nullopt;
}

std::string image_extension_for_mime(std::string_view mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg") return ".jpg";
  if (mime == "image/gif") return ".gif";
  if (mime == "image/webp") return ".webp";
  if (mime == "image/bmp") return ".bmp";
  if (mime == "image/svg+xml") return ".svg";
  return "";
}

bool looks_like_svg(std::string_view bytes) {
  std::string_view rest = bytes.substr(0, 4096);
  if (has_prefix(rest, "\xEF\xBB\xBF")) rest.remove_prefix(3);
  auto skip_space = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                             rest.front() == '\n'))
      rest.remove_prefix(1);
  };
  // Skips one construct that may stand before the root element; false when none starts here.
  auto skip_until = [&](std::string_view open, std::string_view close) {
    if (!has_prefix(rest, open)) return false;
    const std::size_t end = rest.find(close, open.size());
    // An unclosed construct empties the rest, so the later <svg test fails.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + close.size());
    return true;
  };
  for (;;) {
    skip_space();
    if (skip_until("<?", "?>") || skip_until("<!--", "-->") || skip_until("<!DOCTYPE", ">") ||
        skip_until("<!doctype", ">"))
      continue;
    break;
  }
  // E.g. "<svg>" and "<svg xmlns=...>" pass, while "<svgx" fails because the element name must end
  // at the fifth byte.
  if (!has_prefix(rest, "<svg") || rest.size() < 5) return false;
  const char after = rest[4];
  return after == ' ' || after == '>' || after == '\t' || after == '\r' || after == '\n' ||
         after == '/';
}

std::optional<DataUri> parse_data_uri(std::string_view address) {
  const std::string_view text = address.substr(0, 5);
  // The scheme matches in any case; input shorter than five characters fails here.
  if (to_lower_ascii(text) != "data:") return std::nullopt;
  const std::size_t comma = address.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The whole header is lower-cased, so "data:Image/PNG;Base64,..." gives mime "image/png" and
  // still selects Base64.
  const std::string header = to_lower_ascii(address.substr(5, comma - 5));
  const std::string_view payload = address.substr(comma + 1);
  DataUri out;
  out.mime = trim(header.substr(0, header.find(';')));
  if (out.mime.empty()) out.mime = "text/plain";
  // Only a final ";base64" parameter selects Base64; anything else is percent-decoded.
  const bool base64 = header.size() >= 7 && header.ends_with(";base64");
  if (base64) {
    auto bytes = base64_decode(payload);
    if (!bytes) return std::nullopt;
    out.bytes = std::move(*bytes);
  } else {
    out.bytes = percent_decode(payload);
  }
  return out;
}

}  // namespace kivo
