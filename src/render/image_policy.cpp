#include "render/image_policy.h"

#include <curl/curl.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <mutex>

#include "core/logging.h"
#include "core/text_util.h"
#include "render/doc_common.h"
#include "render/renderers.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string bytes;
  std::size_t cap = 0;
  bool over = false;
};

// The size cap lives here: a body without Content-Length (chunked) is only stopped by this.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > body->cap) {
    body->over = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

bool lower_http(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

WebImageFetcher::Result WebImageFetcher::fetch(const std::string& url) {
  if (!lower_http(url)) return {};
  if (attempts_ >= limits_.max_attempts || spent_.count() >= limits_.max_seconds) return {};
  ensure_curl();
  const auto started = std::chrono::steady_clock::now();
  ++attempts_;
  Result result{Outcome::Failed, {}};
  CURL* curl = curl_easy_init();
  if (curl != nullptr) {
    Body body;
    body.cap = limits_.max_bytes;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "User-Agent: Mozilla/5.0 (KIVO)");
    headers = curl_slist_append(headers, "Accept: image/*");
    const long timeout_ms = static_cast<long>(limits_.timeout_seconds * 1000.0);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK && !body.over && !body.bytes.empty()) {
      const char* content_type = nullptr;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
      std::string media = content_type ? content_type : "";
      media = to_lower_ascii(trim(media.substr(0, media.find(';'))));
      if (!media.starts_with("image/")) media = "image/jpeg";
      result.outcome = Outcome::Ok;
      result.data_uri = "data:" + media + ";base64," + base64_encode(body.bytes);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  spent_ += std::chrono::steady_clock::now() - started;
  return result;
}

std::string normalize_image_mode(const std::string& mode) {
  const std::string m = to_lower_ascii(trim(mode));
  if (m == "full" || m == "downscale" || m == "link" || m == "mark") return m;
  return "downscale";
}

std::string image_embed_mode() {
  SettingsLookup settings;
  return normalize_image_mode(settings.text("IMAGE_EMBED_MODE", "downscale"));
}

std::string downscale_data_uri(const std::string& data_uri) {
  try {
    if (!data_uri.starts_with("data:")) return data_uri;
    const std::size_t marker = data_uri.find(";base64,");
    if (marker == std::string::npos) return data_uri;
    const auto decoded = base64_decode(std::string_view(data_uri).substr(marker + 8));
    if (!decoded || decoded->size() <= kDownscaleMinBytes) return data_uri;

    QByteArray input(decoded->data(), static_cast<int>(decoded->size()));
    QBuffer in_buffer(&input);
    in_buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&in_buffer);
    // Re-encoding drops EXIF, so the orientation is applied to the pixels first.
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return data_uri;

    const int longer = std::max(image.width(), image.height());
    if (longer > kDownscaleMaxSide) {
      const double factor = static_cast<double>(kDownscaleMaxSide) / longer;
      const int w = std::max(1, static_cast<int>(image.width() * factor));
      const int h = std::max(1, static_cast<int>(image.height() * factor));
      image = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    QByteArray output;
    QBuffer out_buffer(&output);
    out_buffer.open(QIODevice::WriteOnly);
    std::string media;
    if (image.hasAlphaChannel()) {
      // zlib's default level: the strongest one takes about ten times as long for a few per cent.
      QImageWriter writer(&out_buffer, "png");
      if (!writer.write(image)) return data_uri;
      media = "image/png";
    } else {
      QImageWriter writer(&out_buffer, "jpeg");
      writer.setQuality(kDownscaleJpegQuality);
      if (!writer.write(image.convertToFormat(QImage::Format_RGB32))) return data_uri;
      media = "image/jpeg";
    }
    if (output.isEmpty() || static_cast<std::size_t>(output.size()) >= decoded->size())
      return data_uri;
    return "data:" + media + ";base64," +
           base64_encode(
               std::string_view(output.constData(), static_cast<std::size_t>(output.size())));
  } catch (...) {
    log_swallowed_exception_once("render.downscale",
                                 "Image downscaling failed; image kept as it was");
    return data_uri;
  }
}

ImagePolicyStats apply_image_policy(std::vector<ChatMessage>& messages,
                                    const std::string& requested_mode, FetchLimits limits) {
  const std::string mode = normalize_image_mode(requested_mode);
  ImagePolicyStats stats;
  WebImageFetcher fetcher(limits);
  const bool fetch_mode = mode == "full" || mode == "downscale";
  for (auto& m : messages) {
    for (auto& b : m.image_blocks) {
      ++stats.total;
      if (mode == "mark") {
        b.data_uri.clear();
        b.src.clear();
      } else if (mode == "link") {
        b.data_uri.clear();
      } else if (fetch_mode) {
        const std::string src = trim(b.src);
        const std::string lower = to_lower_ascii(src);
        if (trim(b.data_uri).empty() && !b.inline_image &&
            (lower.starts_with("http://") || lower.starts_with("https://"))) {
          const auto result = fetcher.fetch(src);
          switch (result.outcome) {
            case WebImageFetcher::Outcome::Ok:
              b.data_uri = result.data_uri;
              ++stats.fetch_ok;
              break;
            case WebImageFetcher::Outcome::Failed:
              ++stats.fetch_ng;
              break;
            case WebImageFetcher::Outcome::Skipped:
              ++stats.fetch_skipped;
              break;
          }
        }
        if (mode == "downscale" && !trim(b.data_uri).empty())
          b.data_uri = downscale_data_uri(b.data_uri);
      }
      if (!trim(b.data_uri).empty()) {
        ++stats.embedded;
      } else if (!trim(b.src).empty()) {
        ++stats.linked;
      } else {
        ++stats.placeholder;
      }
    }
  }
  if (stats.total != 0) {
    try {
      const LogContext ctx = {{"mode", mode},
                              {"total", std::to_string(stats.total)},
                              {"embedded", std::to_string(stats.embedded)},
                              {"linked", std::to_string(stats.linked)},
                              {"placeholder", std::to_string(stats.placeholder)},
                              {"web_fetch_ok", std::to_string(stats.fetch_ok)},
                              {"web_fetch_ng", std::to_string(stats.fetch_ng)},
                              {"web_fetch_skipped", std::to_string(stats.fetch_skipped)}};
      if (fetch_mode && (stats.placeholder != 0 || stats.fetch_ng != 0)) {
        log_warning("image policy summary", ctx);
      } else {
        log_info("image policy summary", ctx);
      }
    } catch (...) {
      // The summary is diagnostics only.
    }
  }
  return stats;
}

void apply_image_embed_policy(std::vector<ChatMessage>& messages, std::optional<std::string> mode) {
  apply_image_policy(messages, mode ? *mode : image_embed_mode());
}

}  // namespace kivo::render
