// Images of one PDF document: bytes from data URIs or the web within the document's budget,
// decoded into cairo surfaces once per address (JPEG passed through undecoded), grey-multiplied
// shopping tiles, and emoji images from the colour emoji font or the emoji image host.
#pragma once

#include <cairo.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "render/pdf/pdf_renderer.h"
#include "render/render_config.h"

namespace kivo::render::pdf {

// A picture ready for cairo. The surface lives as long as the picture; cairo's recorded pages
// refer to it, so pictures are kept until the document is written.
struct Picture {
  cairo_surface_t* surface = nullptr;
  int width = 0;
  int height = 0;
  bool passthrough = false;  // JPEG bytes embedded as they are
  Picture() = default;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture();
};
using PicturePtr = std::shared_ptr<Picture>;

// Largest side in pixels an image is decoded at; larger ones are scaled down while decoding.
inline constexpr int kMaxDecodeSide = 2400;
// Images of more pixels are refused, except JPEG, which is decoded at a reduced size.
inline constexpr long long kMaxSourcePixels = kMaxDecodePixels;

// Decodes image bytes (every format QImage reads). Opaque, upright JPEG is kept as it is; the
// grey form multiplies every channel by grey/255 (white becomes the tile grey). nullptr when the
// bytes are not a usable image.
PicturePtr decode_picture(std::string_view bytes, bool grey = false, int grey_level = 240);

// The decoded bytes of a "data:...;base64," address; nullopt for any other address or bad
// Base64.
std::optional<std::string> data_uri_bytes(std::string_view address);

class ImageStore {
 public:
  explicit ImageStore(const PdfFetchLimits& limits);
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // The picture for an address ("data:" or http(s)); nullptr when there are no bytes or they
  // are not an image. Each address is fetched and decoded at most once per form.
  PicturePtr picture(const std::string& address, bool grey = false);

  // The emoji image for a character, or nullptr (the caller draws the character).
  cairo_surface_t* emoji(char32_t cp);

  int web_fetches() const { return fetched_; }

 private:
  std::optional<std::string> bytes_for(const std::string& address);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int fetched_ = 0;
};

}  // namespace kivo::render::pdf
