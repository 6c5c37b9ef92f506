/*
 * Decodes image bytes into cairo surfaces and caches them for one document. decode_picture reads
 * the size from the header first and refuses images whose size is unknown or too large. Upright,
 * non-grey JPEG is attached unchanged as MIME data to a blank surface; anything else is decoded,
 * scaled down if needed, optionally greyed, and copied row by row into a new surface.
 * ImageStore::picture gets bytes through bytes_for, which decodes data URIs directly and fetches
 * each http(s) address at most once, and it caches pictures by address and grey flag. emoji tries
 * the local bitmap, then the configured image host, and caches misses as nullptr as well.
 */
#include "render/pdf/images.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/logging.h"
#include "render/image_policy.h"
#include "render/pdf/fonts.h"
#include "render/text_support.h"

namespace kivo::render::pdf {

namespace {

// The image is converted to premultiplied ARGB32 when it has alpha and to RGB32 otherwise, so its
// words match the cairo format chosen below; a failed conversion or surface gives nullptr.
cairo_surface_t* surface_from(const QImage& source) {
  const bool alpha = source.hasAlphaChannel();
  const QImage img =
      source.convertToFormat(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  if (img.isNull()) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                  img.width(), img.height());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // cairo needs a flush before its pixel data is written directly and a mark_dirty afterwards.
  cairo_surface_flush(s);
  // Qt's ARGB32 and cairo's ARGB32 are both native-endian 32-bit words.
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // Only width*4 bytes are copied per row, because cairo's stride can be wider than a row of
  // pixels.
  const auto row_bytes = static_cast<std::size_t>(img.width()) * 4;
  for (int y = 0; y < img.height(); ++y)
    std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * stride, img.constScanLine(y), row_bytes);
  cairo_surface_mark_dirty(s);
  return s;
}

// Frees the malloc'd JPEG copy when cairo releases the MIME data.
void free_bytes(void* p) {
  std::free(p);
}

}  // namespace

Picture::~Picture() {
  if (surface != nullptr) cairo_surface_destroy(surface);
}

std::optional<std::string> data_uri_bytes(std::string_view address) {
  if (!address.starts_with("data:")) return std::nullopt;
  const std::size_t marker = address.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  // Adding 8 skips ";base64,", so "data:image/png;base64,AAAA" decodes "AAAA". The media type is
  // not checked, and an empty result counts as failure.
  auto bytes = base64_decode(address.substr(marker + 8));
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

PicturePtr decode_picture(std::string_view bytes, bool grey, int grey_level) {
  try {
    // QByteArray takes an int size. fromRawData does not copy, so `bytes` must stay alive while
    // the reader runs, which it does within this call.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    const long long pixels =
        size.isValid() ? static_cast<long long>(size.width()) * size.height() : 0;
    // An image whose size cannot be read from its header is not decoded: it could be any size.
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) {
      log_warning("Image not decoded: its size is unknown", {{"format", reader.format().toStdString()}});
      return nullptr;
    }
    // Only JPEG is really decoded at a reduced size; other formats are decoded whole first.
    const bool scalable = reader.format() == "jpeg";
    // JPEG may exceed kMaxSourcePixels by kMaxScaledJpegFactor because it can be decoded at a
    // reduced size; the decoded result is checked again after read().
    if (pixels > (scalable ? kMaxSourcePixels * kMaxScaledJpegFactor : kMaxSourcePixels)) {
      log_warning("Image not decoded: too many pixels",
                  {{"width", std::to_string(size.width())}, {"height", std::to_string(size.height())}});
      return nullptr;
    }

    // Upright JPEG goes into the PDF as it is: no decoding, no quality lost.
    if (!grey && reader.format() == "jpeg" && size.isValid() && pixels <= kMaxSourcePixels &&
        reader.transformation() == QImageIOHandler::TransformationNone) {
      auto pic = std::make_shared<Picture>();
      pic->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width(), size.height());
      if (cairo_surface_status(pic->surface) == CAIRO_STATUS_SUCCESS) {
        auto* copy = static_cast<unsigned char*>(std::malloc(bytes.size()));
        if (copy != nullptr) {
          std::memcpy(copy, bytes.data(), bytes.size());
          // On success cairo owns `copy` and frees it through free_bytes. On failure it is freed
          // here, and the code falls through to a normal decode; the discarded surface is
          // destroyed with `pic`.
          if (cairo_surface_set_mime_data(pic->surface, CAIRO_MIME_TYPE_JPEG, copy, bytes.size(),
                                          free_bytes, copy) == CAIRO_STATUS_SUCCESS) {
            pic->width = size.width();
            pic->height = size.height();
            pic->passthrough = true;
            return pic;
          }
          std::free(copy);
        }
      }
    }

    if (size.isValid() && std::max(size.width(), size.height()) > kMaxDecodeSide) {
      // A 4800x3000 image gives f = 0.5 and a 2400x1500 decode; max(1, ...) keeps very thin images
      // at least one pixel wide.
      const double f = static_cast<double>(kMaxDecodeSide) / std::max(size.width(), size.height());
      reader.setScaledSize(QSize(std::max(1, static_cast<int>(size.width() * f)),
                                 std::max(1, static_cast<int>(size.height() * f))));
    }
    QImage img = reader.read();
    if (img.isNull() || img.width() <= 0 || img.height() <= 0) return nullptr;
    if (static_cast<long long>(img.width()) * img.height() > kMaxSourcePixels) return nullptr;
    if (grey) {
      img = img.convertToFormat(QImage::Format_RGB32);
      for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
          const QRgb p = line[x];
          // With grey_level 240, white (255) becomes 240 and black stays 0; the RGB32 conversion
          // has already dropped alpha.
          line[x] = qRgb(qRed(p) * grey_level / 255, qGreen(p) * grey_level / 255,
                         qBlue(p) * grey_level / 255);
        }
      }
    }
    auto pic = std::make_shared<Picture>();
    pic->surface = surface_from(img);
    if (pic->surface == nullptr) return nullptr;
    pic->width = img.width();
    pic->height = img.height();
    return pic;
  } catch (...) {
    log_swallowed_exception_once("render.pdf.decode_image", "An image could not be decoded");
    return nullptr;
  }
}

// ---- ImageStore -------------------------------------------------------------------------------

struct ImageStore::Impl {
  PdfFetchLimits limits;
  WebImageFetcher web;
  WebImageFetcher emoji_web;
  // Failed fetches are stored as nullopt so they are not retried.
  std::map<std::string, std::optional<std::string>> bytes;  // by address; nullopt: failed
  std::map<std::pair<std::string, bool>, PicturePtr> pictures;
  std::map<char32_t, PicturePtr> remote_emoji;

  explicit Impl(const PdfFetchLimits& l)
      : limits(l),
        web(FetchLimits{INT_MAX, l.max_seconds, l.timeout_seconds, l.max_bytes, l.allow_address}),
        emoji_web(FetchLimits{INT_MAX, l.emoji_max_seconds, l.emoji_timeout_seconds,
                              l.emoji_max_bytes, l.allow_address}) {}
};

ImageStore::ImageStore(const PdfFetchLimits& limits) : impl_(std::make_unique<Impl>(limits)) {}
ImageStore::~ImageStore() = default;

std::optional<std::string> ImageStore::bytes_for(const std::string& address) {
  // Data URIs are decoded on every call and never cached; addresses that are neither data: nor
  // http(s) give nullopt.
  if (address.starts_with("data:")) return data_uri_bytes(address);
  if (!address.starts_with("http://") && !address.starts_with("https://")) return std::nullopt;
  if (auto it = impl_->bytes.find(address); it != impl_->bytes.end()) return it->second;
  std::optional<std::string> out;
  // Only successful fetches count against the number; every attempt's time counts.
  if (fetched_ < impl_->limits.max_images) {
    const auto result = impl_->web.fetch(address);
    if (result.outcome == WebImageFetcher::Outcome::Ok) {
      ++fetched_;
      out = data_uri_bytes(result.data_uri);
    }
    // Once max_images successful fetches are reached, new addresses are neither fetched nor
    // cached, and give nullopt.
    impl_->bytes.emplace(address, out);
  }
  return out;
}

PicturePtr ImageStore::picture(const std::string& address, bool grey) {
  auto key = std::make_pair(address, grey);
  if (auto it = impl_->pictures.find(key); it != impl_->pictures.end()) return it->second;
  PicturePtr pic;
  // A failed decode is cached as nullptr, so the bytes are not decoded again.
  if (auto bytes = bytes_for(address)) pic = decode_picture(*bytes, grey);
  impl_->pictures.emplace(std::move(key), pic);
  return pic;
}

cairo_surface_t* ImageStore::emoji(char32_t cp) {
  if (cairo_surface_t* local = emoji_bitmap(cp)) return local;
  // Remote emoji are used only when an image base is configured.
  if (impl_->limits.emoji_image_base.empty()) return nullptr;
  if (auto it = impl_->remote_emoji.find(cp); it != impl_->remote_emoji.end())
    return it->second ? it->second->surface : nullptr;
  char key[16];
  // The file name is the code point in lowercase hex, so U+1F600 asks for "1f600.png".
  std::snprintf(key, sizeof key, "%x", static_cast<unsigned>(cp));
  PicturePtr pic;
  // Emoji fetches use their own fetcher, with its own timeout, size and total-time limits.
  const auto result = impl_->emoji_web.fetch(impl_->limits.emoji_image_base + key + ".png");
  if (result.outcome == WebImageFetcher::Outcome::Ok) {
    if (auto bytes = data_uri_bytes(result.data_uri)) pic = decode_picture(*bytes);
  }
  impl_->remote_emoji.emplace(cp, pic);
  return pic ? pic->surface : nullptr;
}

}  // namespace kivo::render::pdf
