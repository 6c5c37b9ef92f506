/*
 * Recognises a file's kind from its name or its leading bytes, and wraps bytes in a data URI.
 * Image names are matched by lowercased suffix. Other files are tried against fixed byte
 * signatures in order, then an HTML opening in the first 16 bytes. If none match and the first 512
 * bytes pass looks_like_text, the first non-blank character chooses JSON, Markdown or plain text;
 * otherwise the result is ".dat".
 */
#include "importer/file_types.h"

#include "core/encoding.h"

#include <cstdint>

#include "core/text_util.h"
#include "importer/text_codec.h"

namespace kivo::importer {

namespace {

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool has_image_extension(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}) {
    if (lower.size() >= ext.size() && std::string_view(lower).substr(lower.size() - ext.size()) == ext) return true;
  }
  return false;
}

bool looks_like_text(std::string_view head) {
  // Invalid sequences are dropped, not replaced: a UTF-8 character cut at the 512-byte boundary
  // must not make a text file look binary.
  const std::u32string cps = utf8_decode(head);
  bool any = false;
  for (char32_t c : cps) {
    if (c == 0xFFFD) continue;
    any = true;
    // Rejects 0x00–0x08 and 0x0E–0x1F only; DEL and everything above 0x1F pass.
    if (c < 0x09 || (c >= 0x0E && c <= 0x1F)) return false;
  }
  // Empty input, or input made only of U+FFFD, is not text, so an empty head ends as ".dat".
  return any;
}

std::string sniff_other_extension(std::string_view head) {
  if (has_prefix(head, "%PDF")) return ".pdf";
  if (has_prefix(head, std::string_view("PK\x03\x04", 4))) return ".zip";
  // The explicit length is needed: the literal starts with a NUL, and a length-less string_view
  // would be empty and match every input.
  if (has_prefix(head, std::string_view("\x00\x00\x01\x00", 4))) return ".ico";
  if (has_prefix(head, "\x1F\x8B")) return ".gz";
  if (has_prefix(head, "OggS")) return ".ogg";
  if (has_prefix(head, "ID3")) return ".mp3";
  // Lowercased so "<!DOCTYPE" and "<HTML" match; leading whitespace is not skipped here.
  const std::string lower16 = to_lower_ascii(head.substr(0, 16));
  if (has_prefix(lower16, "<!doctype") || has_prefix(lower16, "<html")) return ".html";
  const std::string_view first = head.substr(0, 512);
  if (looks_like_text(first)) {
    std::size_t i = 0;
    while (i < first.size() && (first[i] == ' ' || (first[i] >= 0x09 && first[i] <= 0x0D))) ++i;
    const std::string_view rest = first.substr(i);
    if (has_prefix(rest, "{") || has_prefix(rest, "[")) return ".json";
    // A heading needs a space after the hashes, so "#title" stays ".txt".
    if (has_prefix(rest, "# ") || has_prefix(rest, "## ")) return ".md";
    return ".txt";
  }
  return ".dat";
}

std::string make_data_uri(std::string_view mime, std::string_view bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += kivo::base64_encode(bytes);
  return out;
}

}  // namespace kivo::importer
