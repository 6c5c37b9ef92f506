// The image policy: modes, the web fetch with its budget and size cap (against a local server),
// and the downscaling of large embedded images.

#include "render/image_policy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QBuffer>
#include <QImage>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "render/renderers.h"
#include "render/text_support.h"
#include "support/test_env.h"

namespace kivo::render {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "not really a png, but bytes";

// A server on 127.0.0.1 with a few image routes; counts the requests it answers.
class ImageServer {
 public:
  // Every route is registered before binding. listen_after_bind then runs on its own thread, and
  // the constructor polls is_running every 5 ms, so a test's first request never reaches a server
  // that is not yet accepting. Each handler increments hits_ first, so 404s and redirects are
  // counted too.
  ImageServer() {
    server_.Get("/img.png", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // The mixed-case type with a charset parameter is expected to come back as plain image/png
      // in the data URI.
      res.set_content(kPng, "Image/PNG; charset=binary");
    });
    server_.Get("/untyped", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // A non-image type: the test expects the bytes to be accepted anyway and labelled
      // image/jpeg.
      res.set_content("bytes", "application/octet-stream");
    });
    server_.Get("/empty", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // An empty body with an image type, expected to fail.
      res.set_content("", "image/png");
    });
    server_.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // A 404 must fail even though it carries a body.
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // A relative redirect, so following it must give exactly the data URI of /img.png.
      res.set_redirect("/img.png");
    });
    server_.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      // Redirects to whatever the to parameter holds, either another server's absolute URL or a
      // path on this same server.
      res.set_redirect(req.get_param_value("to"));
    });
    // A body without Content-Length, 4000 bytes in chunks: only the write callback can stop it.
    server_.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // offset is the count of bytes already sent. Calls at 0, 500, …, 3500 each write one chunk,
      // and the ninth call ends the stream.
      res.set_chunked_content_provider("image/png", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 4000) {
          sink.done();
          return true;
        }
        const std::string chunk(500, 'x');
        sink.write(chunk.data(), chunk.size());
        return true;
      });
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // A 250 ms delay per response makes elapsed time add up: two responses take about 0.5 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      res.set_content(kPng, "image/png");
    });
    server_.Get("/agent", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      // Echoes the User-Agent and Accept headers the fetcher sent. The custom media type shows
      // that the response's type is carried into the data URI.
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("Accept"),
                      "image/x-test");
    });
    // bind_to_any_port picks a free port, so two servers can run side by side in one test.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop must come before join, otherwise listen never returns and join blocks forever.
  ~ImageServer() {
    server_.stop();
    thread_.join();
  }
  // path may include a query string, as the /redirect and numbered /img.png URLs do.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because handlers run on server threads while the test thread reads the count.
  std::atomic<int> hits_{0};
};

// The real check refuses every loopback address; these tests reach their own server only through
// a check that lets 127.0.0.1 through, on one port when g_only_port is set.
std::atomic<int> g_only_port{0};
bool test_server_address(const sockaddr* a) {
  if (a->sa_family != AF_INET) return false;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
  const int port = ntohs(v4->sin_port);
  return ntohl(v4->sin_addr.s_addr) == INADDR_LOOPBACK && (g_only_port == 0 || port == g_only_port);
}
// Default FetchLimits with only the address check replaced, so attempt, time and size budgets keep
// their defaults.
FetchLimits loopback_limits() {
  FetchLimits limits;
  limits.allow_address = test_server_address;
  return limits;
}

// Builds the exact string the fetcher and the downscaler are expected to produce, for
// byte-for-byte comparison.
std::string data_uri(const std::string& media, const std::string& bytes) {
  return "data:" + media + ";base64," + base64_encode(bytes);
}

// Only src and inline_image are set; data_uri stays empty until a policy fills it.
ImageBlock web(const std::string& src, bool inline_image = false) {
  ImageBlock b;
  b.src = src;
  b.inline_image = inline_image;
  return b;
}

// Each case gets a fresh fetcher, so attempts spent by one path cannot use up the budget of the
// next.
TEST(WebImageFetch, ResultsPerResponse) {
  ImageServer server;
  WebImageFetcher::Outcome ok = WebImageFetcher::Outcome::Ok;
  WebImageFetcher::Outcome failed = WebImageFetcher::Outcome::Failed;
  struct Case {
    std::string path;
    WebImageFetcher::Outcome outcome;
    std::string data_uri;
  } cases[] = {
      {"/img.png", ok, data_uri("image/png", kPng)},
      {"/untyped", ok, data_uri("image/jpeg", "bytes")},
      {"/moved", ok, data_uri("image/png", kPng)},
      {"/agent", ok, data_uri("image/x-test", "Mozilla/5.0 (KIVO)|image/*")},
      {"/empty", failed, ""},
      {"/missing", failed, ""},
      {"/chunked", failed, ""},  // over the 1000-byte cap below
  };
  FetchLimits limits = loopback_limits();
  // A 1000-byte cap sits well above kPng's 35 bytes and below the 4000-byte chunked body.
  limits.max_bytes = 1000;
  for (const auto& c : cases) {
    WebImageFetcher fetcher(limits);
    const auto result = fetcher.fetch(server.url(c.path));
    EXPECT_EQ(result.outcome, c.outcome) << c.path;
    EXPECT_EQ(result.data_uri, c.data_uri) << c.path;
  }
  // The cap is inclusive: a body of exactly max_bytes is accepted.
  limits.max_bytes = 4000;  // exactly the body: accepted
  EXPECT_EQ(WebImageFetcher(limits).fetch(server.url("/chunked")).outcome, ok);

  // Only lower-case http(s) addresses are tried; nothing is counted for the others.
  WebImageFetcher fetcher;
  // Read after the cases above, so only requests made by this loop could change the count.
  const int before = server.hits();
  for (const std::string url :
       {"HTTP://127.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
    EXPECT_EQ(fetcher.fetch(url).outcome, WebImageFetcher::Outcome::Skipped) << url;
  }
  EXPECT_EQ(fetcher.attempts(), 0);
  EXPECT_EQ(server.hits(), before);
  // A closed port fails quickly.
  EXPECT_EQ(fetcher.fetch("http://127.0.0.1:1/x").outcome, failed);
}

// Two servers on different ports stand for a host that is allowed and one that is not. The default
// address check is tried first, then test_server_address limited by g_only_port.
TEST(WebImageFetch, OnlyPublicAddressesAfterResolutionAndOnEveryRedirect) {
  ImageServer a, b;
  // The program's own check: loopback by number and by name, as the receiver's token address.
  const int before = a.hits();
  // Each of these loopback or unspecified forms must be refused by a default fetcher. An unchanged
  // a.hits() shows that no connection was made.
  for (const std::string& url : {a.url("/img.png"), "http://localhost:" + std::to_string(a.port()) + "/img.png",
                                 a.url("/bridge-info"), "http://[::1]:" + std::to_string(a.port()) + "/img.png",
                                 "http://0.0.0.0:" + std::to_string(a.port()) + "/img.png"}) {
    WebImageFetcher fetcher;
    const auto r = fetcher.fetch(url);
    EXPECT_EQ(r.outcome, WebImageFetcher::Outcome::Failed) << url;
    EXPECT_TRUE(r.data_uri.empty()) << url;
  }
  EXPECT_EQ(a.hits(), before) << "no connection was even made";
  // apply_image_policy without a limits argument uses the default check as well, so in full mode
  // the block gets no data_uri.
  std::vector<ChatMessage> messages(1);
  messages[0].image_blocks.push_back(web(a.url("/img.png")));
  apply_image_policy(messages, "full");
  EXPECT_TRUE(messages[0].image_blocks[0].data_uri.empty());
  EXPECT_EQ(a.hits(), before);

  // Allowed to reach A only: A's image comes, a redirect from A to B does not.
  g_only_port = a.port();
  FetchLimits only_a;
  only_a.allow_address = test_server_address;
  EXPECT_EQ(WebImageFetcher(only_a).fetch(a.url("/img.png")).outcome, WebImageFetcher::Outcome::Ok);
  const int b_before = b.hits();
  // A's /redirect points at B's absolute URL. The fetch must fail because B's port differs from
  // g_only_port.
  const auto redirected = WebImageFetcher(only_a).fetch(a.url("/redirect?to=" + b.url("/img.png")));
  EXPECT_EQ(redirected.outcome, WebImageFetcher::Outcome::Failed);
  EXPECT_EQ(b.hits(), b_before) << "the redirect target was checked before connecting";
  // A redirect to A itself is still followed.
  EXPECT_EQ(WebImageFetcher(only_a).fetch(a.url("/redirect?to=/img.png")).outcome, WebImageFetcher::Outcome::Ok);
  // The earlier checks are EXPECTs, which do not return, so this reset runs even when they fail
  // and later tests see 0.
  g_only_port = 0;
}

// Calls is_public_address directly on addresses built by inet_pton. The EXPECT on inet_pton's
// result catches a mistyped test address instead of silently testing zeros.
TEST(WebImageFetch, PublicAddressRanges) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    return is_public_address(reinterpret_cast<const sockaddr*>(&a));
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return is_public_address(reinterpret_cast<const sockaddr*>(&a));
  };
  for (const char* ip : {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "151.101.1.1"}) EXPECT_TRUE(v4(ip)) << ip;
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                         "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.1", "255.255.255.255", "192.0.2.1",
                         "198.18.0.1"})
    EXPECT_FALSE(v4(ip)) << ip;
  for (const char* ip : {"2606:4700::1111", "2a00:1450:4001::200e", "::ffff:8.8.8.8"}) EXPECT_TRUE(v6(ip)) << ip;
  for (const char* ip : {"::1", "::", "fe80::1", "fc00::1", "fd12:3456::1", "ff02::1", "::ffff:127.0.0.1",
                         "::ffff:10.0.0.1", "64:ff9b::a00:1", "2001:db8::1", "2002:7f00:1::1"})
    EXPECT_FALSE(v6(ip)) << ip;
}

// 61 distinct URLs (the n parameter keeps them apart) exceed the attempt budget by one. The first
// 60 are fetched, and the 61st is neither requested nor changed: its src stays and its data_uri
// stays empty.
TEST(WebImageFetch, BudgetOfAttemptsAndTime) {
  ImageServer server;
  std::vector<ChatMessage> messages(1);
  for (int i = 0; i < 61; ++i)
    messages[0].image_blocks.push_back(web(server.url("/img.png?n=" + std::to_string(i))));
  const auto stats = apply_image_policy(messages, "full", loopback_limits());
  EXPECT_EQ(stats.fetch_ok, 60);
  EXPECT_EQ(stats.fetch_skipped, 1);
  EXPECT_EQ(server.hits(), 60);
  EXPECT_TRUE(messages[0].image_blocks[60].data_uri.empty());
  EXPECT_EQ(messages[0].image_blocks[60].src, server.url("/img.png?n=60"));

  // Accumulated time: after the attempt that passes the limit no further one is made.
  FetchLimits limits = loopback_limits();
  // With 250 ms per /slow response, the first attempt ends near 0.25 s, under 0.4. The second ends
  // near 0.5 s, past the limit, so the last three are skipped: 2 ok, 3 skipped, 2 hits.
  limits.max_seconds = 0.4;
  std::vector<ChatMessage> slow(1);
  for (int i = 0; i < 5; ++i) slow[0].image_blocks.push_back(web(server.url("/slow")));
  const int before = server.hits();
  const auto timed = apply_image_policy(slow, "full", limits);
  EXPECT_EQ(timed.fetch_ok, 2);
  EXPECT_EQ(timed.fetch_skipped, 3);
  EXPECT_EQ(server.hits() - before, 2);
}

// entries() is rebuilt for each mode so every case starts from the same seven blocks. They are: a
// fetchable URL, the same URL inline, a block that already has data, an empty block, a 404 URL, an
// upper-case scheme padded with spaces, and a file URL.
TEST(ImagePolicy, ModesNormaliseEntries) {
  ImageServer server;
  const std::string png = data_uri("image/png", kPng);
  const std::string small = data_uri("image/jpeg", "tiny");
  auto entries = [&] {
    ImageBlock with_data = web("https://x.test/a.png");
    with_data.data_uri = small;
    ImageBlock none;
    ImageBlock local = web("file:///tmp/a.png");
    return std::vector<ImageBlock>{
        web(server.url("/img.png")), web(server.url("/img.png"), true), with_data, none,
        web(server.url("/missing")), web(" HTTP://127.0.0.1:1/x "),     local};
  };
  struct Expect {
    std::string data_uri;
    std::string src;
  };
  const std::string miss = server.url("/missing");
  const std::string img = server.url("/img.png");
  struct Case {
    const char* mode;
    std::vector<Expect> images;
    ImagePolicyStats stats;  // total, embedded, linked, placeholder, ok, ng, skipped
    int hits;
  } cases[] = {
      {"mark",
       {{"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}},
       {7, 0, 0, 7, 0, 0, 0},
       0},
      {" LINK ",
       {{"", img},
        {"", img},
        {"", "https://x.test/a.png"},
        {"", ""},
        {"", miss},
        {"", " HTTP://127.0.0.1:1/x "},
        {"", "file:///tmp/a.png"}},
       {7, 0, 6, 1, 0, 0, 0},
       0},
      {"full",
       {{png, img},
        {"", img},
        {small, "https://x.test/a.png"},
        {"", ""},
        {"", miss},
        {"", " HTTP://127.0.0.1:1/x "},
        {"", "file:///tmp/a.png"}},
       {7, 2, 4, 1, 1, 1, 1},
       2},
      {"bogus",  // anything unknown means downscale; small images are kept as they are
       {{png, img},
        {"", img},
        {small, "https://x.test/a.png"},
        {"", ""},
        {"", miss},
        {"", " HTTP://127.0.0.1:1/x "},
        {"", "file:///tmp/a.png"}},
       {7, 2, 4, 1, 1, 1, 1},
       2},
  };
  // Images sit only in the second message, so the policy must walk past an empty first one. In
  // full and unknown modes two hits are expected, /img.png and /missing; the inline copy of
  // /img.png is left as a link. src is never rewritten: padding and case survive.
  for (const auto& c : cases) {
    std::vector<ChatMessage> messages(2);
    messages[1].image_blocks = entries();
    const int before = server.hits();
    const auto stats = apply_image_policy(messages, c.mode, loopback_limits());
    EXPECT_EQ(server.hits() - before, c.hits) << c.mode;
    for (std::size_t i = 0; i < c.images.size(); ++i) {
      EXPECT_EQ(messages[1].image_blocks[i].data_uri, c.images[i].data_uri)
          << c.mode << " image " << i;
      EXPECT_EQ(messages[1].image_blocks[i].src, c.images[i].src) << c.mode << " image " << i;
    }
    const ImagePolicyStats& e = c.stats;
    // Comparing all seven counters as one vector reports every mismatch of a mode in a single
    // message.
    EXPECT_EQ(std::vector<int>({stats.total, stats.embedded, stats.linked, stats.placeholder,
                                stats.fetch_ok, stats.fetch_ng, stats.fetch_skipped}),
              std::vector<int>({e.total, e.embedded, e.linked, e.placeholder, e.fetch_ok,
                                e.fetch_ng, e.fetch_skipped}))
        << c.mode;
  }
}

// The environment wins over the settings file, and values are trimmed and lower-cased. An unknown
// environment value such as everything goes straight to downscale; it does not fall back to the
// settings file's link.
TEST(ImagePolicy, ModeComesFromEnvironmentThenSettings) {
  test::IsolatedProfile profile;
  profile.env().set("IMAGE_EMBED_MODE", std::nullopt);
  EXPECT_EQ(image_embed_mode(), "downscale");
  test::write_text(profile.settings_file(), R"({"IMAGE_EMBED_MODE": " Link "})");
  EXPECT_EQ(image_embed_mode(), "link");
  profile.env().set("IMAGE_EMBED_MODE", "MARK");
  EXPECT_EQ(image_embed_mode(), "mark");
  profile.env().set("IMAGE_EMBED_MODE", "everything");
  EXPECT_EQ(image_embed_mode(), "downscale");

  // apply_image_embed_policy reads the mode itself. Mark clears both data_uri and src, so nothing
  // of the image is left but its text.
  std::vector<ChatMessage> messages(1);
  messages[0].image_blocks.push_back(web("https://x.test/a.png"));
  messages[0].image_blocks[0].data_uri = "data:image/png;base64,QQ==";
  profile.env().set("IMAGE_EMBED_MODE", "mark");
  apply_image_embed_policy(messages);
  EXPECT_TRUE(messages[0].image_blocks[0].data_uri.empty());
  EXPECT_TRUE(messages[0].image_blocks[0].src.empty());
}

// ---- downscaling -------------------------------------------------------------------------------

// A gradient with `noise` levels of pseudo-random jitter (noise makes it compress badly).
QImage test_image(int w, int h, bool alpha, int noise) {
  // The fixed seed makes equal arguments give identical pixels, so the encoded sizes the tests
  // assert on are reproducible.
  QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  std::uint32_t state = 2463534242u;
  auto jitter = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The generator advances on every call. state % (noise + 1) gives jitter from 0 to noise, and
    // noise 0 adds nothing.
    return noise == 0 ? 0 : static_cast<int>(state % static_cast<std::uint32_t>(noise + 1));
  };
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      // Masking with 0xFF wraps values that jitter pushes past 255 rather than clamping them.
      const int r = (x * 255 / w + jitter()) & 0xFF;
      const int g = (y * 255 / h + jitter()) & 0xFF;
      // Alpha rises with x, so the alpha image really has transparency for the downscaler to
      // preserve.
      line[x] = qRgba(r, g, 128, alpha ? (x * 255 / w) : 255);
    }
  }
  return img;
}

// quality -1 leaves the choice to Qt's default for the format.
std::string encode(const QImage& img, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, format, quality);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QImage decode_uri(const std::string& uri) {
  // The media type before the first comma is ignored; Qt detects the format from the bytes.
  const auto bytes = base64_decode(uri.substr(uri.find(',') + 1));
  QImage img;
  img.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size()));
  return img;
}

// The 200 KiB assertions place each input above the size where downscaling applies. Both outputs
// end with a long side of 1024: 2048x1024 opaque becomes a 1024x512 JPEG, and 800x1600 with alpha
// becomes a 512x1024 PNG that keeps its alpha channel.
TEST(Downscale, LargeImagesShrinkSmallOrUnhelpfulOnesStay) {
  const std::string opaque_png = encode(test_image(2048, 1024, false, 3), "PNG", 90);
  ASSERT_GT(opaque_png.size(), 200u * 1024u);
  const std::string out = downscale_data_uri(data_uri("image/png", opaque_png));
  ASSERT_TRUE(out.starts_with("data:image/jpeg;base64,")) << out.substr(0, 40);
  EXPECT_EQ(decode_uri(out).size(), QSize(1024, 512));

  const std::string alpha_png = encode(test_image(800, 1600, true, 3), "PNG", 90);
  ASSERT_GT(alpha_png.size(), 200u * 1024u);
  const std::string alpha_out = downscale_data_uri(data_uri("image/png", alpha_png));
  ASSERT_TRUE(alpha_out.starts_with("data:image/png;base64,")) << alpha_out.substr(0, 40);
  const QImage alpha_img = decode_uri(alpha_out);
  EXPECT_EQ(alpha_img.size(), QSize(512, 1024));
  EXPECT_TRUE(alpha_img.hasAlphaChannel());

  // Kept as they are: small images, images re-encoding would make bigger, non-images, other values.
  const std::string small = data_uri("image/png", encode(test_image(300, 300, false, 0), "PNG"));
  // A flat 300x300 gradient stays under the threshold.
  ASSERT_LE(base64_decode(small.substr(small.find(',') + 1))->size(), 200u * 1024u);
  const std::string coarse_jpeg =
      data_uri("image/jpeg", encode(test_image(1000, 1000, false, 255), "JPEG", 40));
  // Noise of 255 at quality 40 makes a large JPEG that re-encoding would not shrink. The 4/3
  // factor turns the 200 KiB byte threshold into a base64 length.
  ASSERT_GT(coarse_jpeg.size(), 200u * 1024u * 4 / 3);
  // 300 KiB of x labelled as PNG cannot be decoded and must come back unchanged.
  const std::string junk = data_uri("image/png", std::string(300 * 1024, 'x'));
  // Also unchanged: a web URL, a data URI without base64, and one whose base64 does not decode.
  for (const std::string& keep :
       {small, coarse_jpeg, junk, std::string("https://x.test/a.png"),
        std::string("data:image/png,raw"), std::string("data:image/png;base64,!!!")}) {
    EXPECT_EQ(downscale_data_uri(keep), keep) << keep.substr(0, 40);
  }
}

// Bitwise CRC-32 as PNG chunks require, so the built file passes a reader's checksum check. 0u -
// (crc & 1) is all ones when the low bit is set, which applies the polynomial without a branch.
std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Layout of a chunk: big-endian length of data alone, type, data, then a CRC over type and data
// together.
std::string png_chunk(const std::string& type, const std::string& data) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32_of(type + data));
}

// A PNG whose header announces width x height (the pixel data itself is left out): what an image
// bomb looks like to a reader before it decodes.
std::string announced_png(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Width and height go first, big-endian, followed by five fixed bytes.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // Padding past the downscaling threshold, so the image is worth decoding at all.
  const std::string padding = std::string("Comment\0", 8) + std::string(300 * 1024, 'x');
  // The signature, a header, a padding text chunk, a tiny data chunk and an end chunk. A reader
  // sees the dimensions without any real pixel data behind them.
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("tEXt", padding) +
         png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + png_chunk("IEND", "");
}

// 20000x20000 is 400 million pixels, which is refused. downscale_data_uri returns an empty string,
// and apply_image_policy turns the block into a placeholder. The two-second bound shows that no
// full decode was tried.
TEST(Downscale, TooManyPixelsAreRefusedBeforeDecodingAndBecomeThePlaceholder) {
  const auto started = std::chrono::steady_clock::now();
  const std::string bomb = data_uri("image/png", announced_png(20000, 20000));
  EXPECT_EQ(downscale_data_uri(bomb), "");
  std::vector<ChatMessage> messages(1);
  ImageBlock block;
  block.data_uri = bomb;
  messages[0].image_blocks.push_back(block);
  const auto stats = apply_image_policy(messages, "downscale");
  EXPECT_EQ(stats.placeholder, 1);
  EXPECT_TRUE(messages[0].image_blocks[0].data_uri.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Within the limit the same kind of file is tried as before (and kept when it cannot be read).
  const std::string fits = data_uri("image/png", announced_png(2000, 2000));
  // 2000x2000 is 4 million pixels, so the pixel check passes. The data chunk holds no real image,
  // so decoding fails and the URI is returned unchanged.
  EXPECT_EQ(downscale_data_uri(fits), fits);
}

}  // namespace
}  // namespace kivo::render
