// Pictures for the PDF: decoding (JPEG passed through), refusal of unusable or oversized input,
// the shopping grey, and the per-document fetch budget against a local server.

#include "render/pdf/images.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <QBuffer>
#include <QImage>
#include <atomic>
#include <thread>

#include "render/pdf/fonts.h"
#include "render/text_support.h"

namespace kivo::render::pdf {
namespace {

// Checks decode_picture, data_uri_bytes and ImageStore. Pictures are made with Qt, encoded to
// bytes and passed to decode_picture. It returns a cairo surface with its size and a passthrough
// flag, or nothing for unusable input. ImageStore tests run against PictureServer, a local HTTP
// server that counts every request. Their limits use an address check that admits only IPv4
// loopback. The hit count shows which lookups reached the network, which were remembered and which
// were refused before any request. Emoji come first from the local colour font, otherwise from a
// configured host.
std::string encode(const QImage& img, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, format);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QImage solid(int w, int h, QRgb colour, QImage::Format format = QImage::Format_RGB32) {
  QImage img(w, h, format);
  img.fill(colour);
  return img;
}

// Flushing makes pending drawing visible in the data. The first pixel is read as a 32-bit word,
// and masking off the top byte leaves the three colour channels: qRgb(10, 20, 30) reads back as
// 0x0a141e.
std::uint32_t first_pixel(cairo_surface_t* s) {
  cairo_surface_flush(s);
  return *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s)) & 0xFFFFFF;
}

TEST(Pictures, DecodeTheFormatsImagesComeIn) {
  const auto png = decode_picture(encode(solid(30, 20, qRgb(10, 20, 30)), "PNG"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 30);
  EXPECT_EQ(png->height, 20);
  EXPECT_FALSE(png->passthrough);
  EXPECT_EQ(first_pixel(png->surface), 0x0a141eu);

  const auto alpha =
      decode_picture(encode(solid(4, 4, qRgba(0, 0, 0, 0), QImage::Format_ARGB32), "PNG"));
  ASSERT_TRUE(alpha);
  EXPECT_EQ(cairo_image_surface_get_format(alpha->surface), CAIRO_FORMAT_ARGB32);

  // JPEG goes into the document as it is: the surface carries the original bytes.
  const std::string jpeg = encode(solid(64, 48, qRgb(200, 100, 50)), "JPEG");
  const auto pass = decode_picture(jpeg);
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->passthrough);
  EXPECT_EQ(pass->width, 64);
  const unsigned char* data = nullptr;
  unsigned long length = 0;
  cairo_surface_get_mime_data(pass->surface, CAIRO_MIME_TYPE_JPEG, &data, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), jpeg);
}

TEST(Pictures, UnusableBytesGiveNothing) {
  const std::string png = encode(solid(8, 8, qRgb(1, 2, 3)), "PNG");
  // A PNG header announcing 50000 x 50000 pixels: refused before any decoding.
  std::string huge = png.substr(0, 33);
  // The eight bytes go at offset 16, where the PNG header chunk holds width and height. The
  // 33-byte prefix is the signature plus that chunk, with no image data after it.
  const unsigned char dims[8] = {0, 0, 0xC3, 0x50, 0, 0, 0xC3, 0x50};
  huge.replace(16, 8, reinterpret_cast<const char*>(dims), 8);
  // Empty input, non-image text, a PNG cut off before its data, the oversized header and bare JPEG
  // start bytes all give nothing.
  for (const std::string& bytes : {std::string(), std::string("hello"), png.substr(0, 40), huge,
                                   std::string("\xff\xd8\xff", 3)}) {
    EXPECT_FALSE(decode_picture(bytes)) << bytes.size() << " bytes";
  }
}

TEST(Pictures, ShoppingGreyTurnsWhiteIntoTheTileGrey) {
  // The true argument asks for the shopping grey. The JPEG is then decoded instead of passed
  // through, since its pixels are changed.
  const auto grey = decode_picture(encode(solid(4, 4, qRgb(255, 255, 255)), "JPEG"), true);
  ASSERT_TRUE(grey);
  EXPECT_FALSE(grey->passthrough);
  const std::uint32_t p = first_pixel(grey->surface);
  // Each shift picks one channel of the masked pixel. The tolerance of 2 allows for JPEG rounding,
  // so white lands near 240.
  for (int shift : {0, 8, 16}) EXPECT_NEAR(static_cast<int>((p >> shift) & 0xFF), 240, 2);
}

TEST(Pictures, DataUriBytes) {
  // Only a base64 data address with a non-empty, well-formed payload gives bytes. A plain data
  // address, invalid characters, an empty payload or a web address give nothing.
  EXPECT_EQ(data_uri_bytes("data:image/png;base64,aGVsbG8="), "hello");
  EXPECT_FALSE(data_uri_bytes("data:image/png,hello"));
  EXPECT_FALSE(data_uri_bytes("data:image/png;base64,@@"));
  EXPECT_FALSE(data_uri_bytes("data:image/png;base64,"));
  EXPECT_FALSE(data_uri_bytes("https://example.com/a.png"));
}

// Serves a small PNG at /ok/<n>.png, 404 at /missing/<n>, and emoji pictures at /emoji/<hex>.png.
class PictureServer {
 public:
  PictureServer() {
    png_ = encode(solid(6, 6, qRgb(9, 9, 9)), "PNG");
    // Each handler counts the request before answering, so hits() includes failed requests as well
    // as served ones.
    server_.Get(R"(/ok/\d+\.png)", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(png_, "image/png");
    });
    server_.Get(R"(/missing/\d+)", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = 404;
    });
    server_.Get(R"(/emoji/([0-9a-f]+)\.png)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  ++hits_;
                  // Keeps the hex captured from the path, so a test can check how the store names
                  // an emoji file.
                  last_emoji_ = req.matches[1];
                  res.set_content(png_, "image/png");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() must come before join(), because listen_after_bind blocks until the server stops.
  ~PictureServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }
  std::string last_emoji() const { return last_emoji_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string png_;
  // Atomic because the handlers run on the server thread while the test thread reads the count.
  std::atomic<int> hits_{0};
  std::string last_emoji_;
};

// The real check refuses loopback; these tests reach their own server through one that allows it.
PdfFetchLimits loopback_limits() {
  PdfFetchLimits limits;
  limits.allow_address = [](const sockaddr* a) {
    return a->sa_family == AF_INET &&
           ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == INADDR_LOOPBACK;
  };
  return limits;
}

TEST(ImageStore, LoopbackAndPrivateAddressesAreNeverFetched) {
  PictureServer server;
  ImageStore store{PdfFetchLimits{}};
  EXPECT_FALSE(store.picture(server.url("/ok/1.png")));
  EXPECT_FALSE(store.picture("http://localhost:" + server.url("/ok/2.png").substr(17)));
  EXPECT_EQ(server.hits(), 0);
}

TEST(ImageStore, OnlySuccessfulFetchesCountAgainstTheNumber) {
  PictureServer server;
  PdfFetchLimits limits = loopback_limits();
  // Trace with max_images 2. The first 404 is a hit but not a success. ok/1 succeeds (1), and
  // repeating it comes from memory. The second 404 is another hit. ok/2 succeeds (2). That makes
  // four requests, two of them counted.
  limits.max_images = 2;
  ImageStore store(limits);
  EXPECT_FALSE(store.picture(server.url("/missing/1")));
  EXPECT_TRUE(store.picture(server.url("/ok/1.png")));
  EXPECT_TRUE(store.picture(server.url("/ok/1.png")));  // remembered, not fetched again
  EXPECT_FALSE(store.picture(server.url("/missing/2")));
  EXPECT_TRUE(store.picture(server.url("/ok/2.png")));
  EXPECT_EQ(server.hits(), 4);
  // The third success would pass the number: no request at all.
  EXPECT_FALSE(store.picture(server.url("/ok/3.png")));
  EXPECT_EQ(server.hits(), 4);
  EXPECT_EQ(store.web_fetches(), 2);
  // Not a web or data address: nothing.
  EXPECT_FALSE(store.picture("file:///etc/hostname"));
  EXPECT_FALSE(store.picture("/ok/1.png"));
}

TEST(ImageStore, TimeSpentAlsoEndsFetching) {
  PictureServer server;
  PdfFetchLimits limits = loopback_limits();
  // A budget of zero seconds is already spent before the first request, so nothing is fetched.
  limits.max_seconds = 0;
  ImageStore store(limits);
  EXPECT_FALSE(store.picture(server.url("/ok/1.png")));
  EXPECT_EQ(server.hits(), 0);
}

TEST(ImageStore, EmojiComeFromTheLocalFontFirstThenTheHostOncePerCodePoint) {
  PictureServer server;
  PdfFetchLimits limits = loopback_limits();
  limits.emoji_image_base = server.url("/emoji/");
  ImageStore store(limits);
  if (emoji_font_file().empty()) GTEST_SKIP() << "no colour emoji font (fonts-noto-color-emoji)";
  EXPECT_TRUE(store.emoji(U'😀'));
  EXPECT_EQ(server.hits(), 0);
  // Not in the font (unassigned): fetched from the host, once.
  EXPECT_TRUE(store.emoji(U'\U0001FAFF'));
  EXPECT_TRUE(store.emoji(U'\U0001FAFF'));
  EXPECT_EQ(server.hits(), 1);
  // The host file name is the code point in lower-case hex without leading zeros.
  EXPECT_EQ(server.last_emoji(), "1faff");

  // With an empty emoji base there is no host to ask, so a code point missing from the font gives
  // nothing.
  PdfFetchLimits offline;
  offline.emoji_image_base.clear();
  ImageStore no_host(offline);
  EXPECT_FALSE(no_host.emoji(U'\U0001FAFF'));
}

}  // namespace
}  // namespace kivo::render::pdf
