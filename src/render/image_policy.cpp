/*
 * Turns the image blocks of chat messages into what a saved document embeds, following one mode.
 * apply_image_policy walks every image block. "mark" clears both data and source, and "link"
 * clears the data. "full" and "downscale" first fetch web sources through one WebImageFetcher, and
 * "downscale" then passes the data URI through downscale_data_uri. Each fetch is bounded by curl
 * options, a size-capped write callback and a socket callback that asks FetchLimits::allow_address
 * about every resolved address. The results are counted in ImagePolicyStats and in one log
 * summary.
 */
#include "render/image_policy.h"

#include <curl/curl.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "core/logging.h"
#include "core/text_util.h"
#include "render/doc_common.h"
#include "render/renderers.h"
#include "render/text_support.h"

namespace kivo::render {

namespace {

// curl_global_init must run before the first easy handle is made, and only once per process;
// call_once also covers callers on several threads.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// cap is copied from max_bytes, and over records that the cap, not the network, ended the
// transfer.
struct Body {
  std::string bytes;
  std::size_t cap = 0;
  bool over = false;
};

// The size cap lives here: a body without Content-Length (chunked) is only stopped by this.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // Returning fewer bytes than were offered makes curl abort with a write error, so fetch sees a
  // failed perform and also checks over.
  if (body->bytes.size() + n > body->cap) {
    body->over = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

// Refuses the connection (curl reports a connect error) unless the resolved address passes.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* limits = static_cast<const FetchLimits*>(user);
  // Only IP connections pass, and only when a check is set and accepts the resolved address; a
  // null address or a null check refuses too.
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr || limits->allow_address == nullptr ||
      !limits->allow_address(&address->addr)) {
    log_warning("Image fetch refused: not a public address");
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from being inherited by a program this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool public_ipv4(std::uint32_t a) {  // host byte order
  // in() compares the top bits of a and net. With bits 12, both must agree in their highest 12
  // bits, and the lower 20 are ignored. Any match makes the address not public.
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
           in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
           in(0xE0000000, 4) || in(0xF0000000, 4));
}

bool lower_http(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

bool is_public_address(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // ntohl puts the address in host order, the order the masks in public_ipv4 are written in.
    return public_ipv4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  const unsigned char* b = v6->sin6_addr.s6_addr;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // When the first 12 bytes match either prefix table, the last four bytes are read as an IPv4
  // address and judged by the IPv4 rules.
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) {
    return public_ipv4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  }
  // Global unicast is 2000::/3; 2002::/16 (6to4) carries an IPv4 address, 2001:db8::/32 is for
  // documentation. Everything else (::, ::1, fc00::/7, fe80::/10, ff00::/8, ...) is not public.
  if ((b[0] & 0xE0) != 0x20) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
  // Bytes 2 to 5 are read as that IPv4 address, most significant byte first.
  if (b[0] == 0x20 && b[1] == 0x02)
    return public_ipv4((std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) | (std::uint32_t{b[4]} << 8) | b[5]);
  return true;
}

WebImageFetcher::Result WebImageFetcher::fetch(const std::string& url) {
  if (!lower_http(url)) return {};
  // The budget is checked before the attempt is counted. A refused call leaves attempts_ and
  // spent_ as they were and returns the default Skipped result.
  if (attempts_ >= limits_.max_attempts || spent_.count() >= limits_.max_seconds) return {};
  ensure_curl();
  const auto started = std::chrono::steady_clock::now();
  ++attempts_;
  // The outcome stays Failed unless the body is accepted below, which includes the case where
  // curl_easy_init returns null; the attempt still counts.
  Result result{Outcome::Failed, {}};
  CURL* curl = curl_easy_init();
  if (curl != nullptr) {
    Body body;
    body.cap = limits_.max_bytes;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "User-Agent: Mozilla/5.0 (KIVO)");
    headers = curl_slist_append(headers, "Accept: image/*");
    // Seconds become milliseconds, truncated: 2.5 gives 2500. The same value limits the connect
    // and the whole transfer.
    const long timeout_ms = static_cast<long>(limits_.timeout_seconds * 1000.0);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Every connection, the first and each redirect's, passes the address check after name
    // resolution; a proxy from the environment would hide the real address, so none is used.
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    // The callback reads allow_address from this fetcher's own copy of the limits.
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &limits_);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // An HTTP status of 400 or above becomes a curl error, so an error page is never embedded.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // A response whose announced size is over the cap is rejected up front; write_body catches
    // bodies that announce no size.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    // An empty body stays Failed even when curl reports success.
    if (rc == CURLE_OK && !body.over && !body.bytes.empty()) {
      const char* content_type = nullptr;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
      std::string media = content_type ? content_type : "";
      // Parameters after ";" are cut, then the type is trimmed and lower-cased: "Image/PNG; q=1"
      // becomes "image/png".
      media = to_lower_ascii(trim(media.substr(0, media.find(';'))));
      // A missing or non-image type is labelled image/jpeg rather than rejected.
      if (!media.starts_with("image/")) media = "image/jpeg";
      result.outcome = Outcome::Ok;
      result.data_uri = "data:" + media + ";base64," + base64_encode(body.bytes);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  // Time is added for every attempt, failed ones included, so slow failures use up max_seconds.
  spent_ += std::chrono::steady_clock::now() - started;
  return result;
}

std::string normalize_image_mode(const std::string& mode) {
  const std::string m = to_lower_ascii(trim(mode));
  // Trimmed and lower-cased first: " Full" gives "full", while "" or "thumbnail" gives
  // "downscale".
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
    // Only base64 data URIs are handled; anything else comes back unchanged. The payload starts 8
    // characters past the marker, the length of ";base64,".
    const std::size_t marker = data_uri.find(";base64,");
    if (marker == std::string::npos) return data_uri;
    const auto decoded = base64_decode(std::string_view(data_uri).substr(marker + 8));
    // Data that fails to decode, and images no larger than kDownscaleMinBytes, are kept untouched.
    if (!decoded || decoded->size() <= kDownscaleMinBytes) return data_uri;

    QByteArray input(decoded->data(), static_cast<int>(decoded->size()));
    QBuffer in_buffer(&input);
    in_buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&in_buffer);
    // Re-encoding drops EXIF, so the orientation is applied to the pixels first.
    reader.setAutoTransform(true);
    // Measured before decoding: a small file can unpack to gigabytes of pixels.
    const QSize size = reader.size();
    // A size that cannot be read: not decoded here, kept as it came.
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return data_uri;
    // The 64-bit product keeps two large int sides from overflowing.
    const long long pixels = static_cast<long long>(size.width()) * size.height();
    const bool jpeg = reader.format() == "jpeg";
    // JPEG is allowed kMaxScaledJpegFactor times as many pixels, because only for JPEG is the
    // reader asked for a reduced size below.
    if (pixels > (jpeg ? kMaxDecodePixels * kMaxScaledJpegFactor : kMaxDecodePixels)) {
      log_warning("Image left out: too many pixels to decode",
                  {{"width", std::to_string(size.width())}, {"height", std::to_string(size.height())}});
      return {};
    }
    if (jpeg && std::max(size.width(), size.height()) > kDownscaleMaxSide) {
      // For a limit of 1024, a 4000x3000 JPEG gives f = 0.256 and is decoded as 1024x768.
      const double f = static_cast<double>(kDownscaleMaxSide) / std::max(size.width(), size.height());
      reader.setScaledSize(QSize(std::max(1, static_cast<int>(size.width() * f)),
                                 std::max(1, static_cast<int>(size.height() * f))));
    }
    QImage image = reader.read();
    if (image.isNull()) return data_uri;

    // Other formats, and any image still too large, are scaled after decoding. Each side is
    // truncated but kept at least 1 pixel.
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
      // JPEG has no alpha, so the pixels are converted to 32-bit RGB first.
      if (!writer.write(image.convertToFormat(QImage::Format_RGB32))) return data_uri;
      media = "image/jpeg";
    }
    // A result that is empty or not smaller than the decoded input loses to the original.
    if (output.isEmpty() || static_cast<std::size_t>(output.size()) >= decoded->size())
      return data_uri;
    return "data:" + media + ";base64," +
           base64_encode(
               std::string_view(output.constData(), static_cast<std::size_t>(output.size())));
  } catch (...) {
    // Any exception in the steps above leaves the image as it came.
    log_swallowed_exception_once("render.downscale",
                                 "Image downscaling failed; image kept as it was");
    return data_uri;
  }
}

ImagePolicyStats apply_image_policy(std::vector<ChatMessage>& messages,
                                    const std::string& requested_mode, FetchLimits limits) {
  const std::string mode = normalize_image_mode(requested_mode);
  ImagePolicyStats stats;
  // One fetcher serves the whole call, so max_attempts and max_seconds limit the fetches of all
  // messages together, not each image.
  WebImageFetcher fetcher(limits);
  const bool fetch_mode = mode == "full" || mode == "downscale";
  for (auto& m : messages) {
    for (auto& b : m.image_blocks) {
      ++stats.total;
      if (mode == "mark") {
        // With neither data nor address left, every block in this mode ends as a placeholder.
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
        // Both fetched images and data that was already present get downscaled.
        if (mode == "downscale" && !trim(b.data_uri).empty())
          b.data_uri = downscale_data_uri(b.data_uri);
      }
      // Each block lands in the first class that fits: data beats address, and address beats
      // placeholder. So embedded + linked + placeholder always equals total.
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
      // In a fetch mode, any placeholder or failed fetch raises the summary to a warning.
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
  // An explicit mode wins over the IMAGE_EMBED_MODE setting. Default fetch limits are used and the
  // counts are discarded.
  apply_image_policy(messages, mode ? *mode : image_embed_mode());
}

}  // namespace kivo::render
