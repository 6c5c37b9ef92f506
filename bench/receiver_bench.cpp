// Receiver throughput and latency against a do-nothing httplib server (the floor), measured in
// the same run: small event posts from four concurrent clients, and the time to accept one
// 16 MiB snapshot. Run a Release build; figures from a Debug build say little.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using kivo::Json;

// 4 clients x 2500 posts gives 10,000 small posts per measured run.
constexpr int kClients = 4;
constexpr int kPostsPerClient = 2500;
constexpr int kLargeRuns = 9;
// 16 MiB is 16,777,216 bytes, the exact size large_snapshot pads to.
constexpr std::size_t kLargeBytes = 16u * 1024 * 1024;

struct PostStats {
  double posts_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int failures = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  // The min keeps p above 1 from reading past the end.
  return v[std::min(idx, v.size() - 1)];
}

// Four clients post as fast as they can; every request opens its own connection.
PostStats run_small_posts(int port, const std::string& body) {
  // Each thread writes only its own vector, so no lock is needed; the vectors are merged after
  // every thread has joined.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The clock starts before the threads exist, so thread start-up counts against throughput.
  const auto t0 = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      // Five-second timeouts bound how long a stuck request can stall one client's loop.
      client.set_connection_timeout(5);
      client.set_read_timeout(5);
      latencies[c].reserve(kPostsPerClient);
      for (int i = 0; i < kPostsPerClient; ++i) {
        const auto s = Clock::now();
        // Latency is recorded for failed posts too, so a timed-out request adds its full wait to
        // the percentiles.
        auto r = client.Post("/event", body, "application/json");
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        // Only status 202 counts as success; no response or any other status increments the shared
        // atomic counter.
        if (!r || r->status != 202) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  PostStats out;
  // For example, 10,000 posts in 2.5 s give 4000 posts/s.
  out.posts_per_second = static_cast<double>(all.size()) / seconds;
  out.p50_ms = percentile(all, 0.50);
  out.p99_ms = percentile(all, 0.99);
  out.failures = failures.load();
  return out;
}

// A fresh client per post makes each upload pay for its own connection. The 30-second timeouts
// leave room for a 16 MiB body.
double post_once(int port, const std::string& body, int& failures) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  client.set_write_timeout(30);
  const auto s = Clock::now();
  auto r = client.Post("/event", body, "application/json");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
  if (!r || r->status != 202) ++failures;
  return ms;
}

// Median times of posting `body` to each server; runs alternate between the two so that a
// passing disturbance hits both alike. One warm-up post each.
std::pair<double, double> run_large_posts(int ours, int floor, const std::string& body, int& failures) {
  // The warm-up times are thrown away, but their failures still count.
  post_once(ours, body, failures);
  post_once(floor, body, failures);
  std::vector<double> a, b;
  for (int i = 0; i < kLargeRuns; ++i) {
    a.push_back(post_once(ours, body, failures));
    b.push_back(post_once(floor, body, failures));
  }
  // Both medians are taken over kLargeRuns samples each, with the first value for the receiver and
  // the second for the floor.
  return {percentile(a, 0.5), percentile(b, 0.5)};
}

// Built once in main and reused for every small post, carrying the same token the receiver was
// started with.
std::string small_event(const std::string& token) {
  return Json{{"token", token},
              {"event", "status"},
              {"source", {{"url", "https://chatgpt.com/c/5bc8fbbc-bde5-4099-8164-d8399f767c45"}, {"title", "A chat"}}},
              {"payload", {{"pageState", "ready"}, {"url", "https://chatgpt.com/c/5bc8fbbc-bde5-4099-8164-d8399f767c45"}}}}
      .dump();
}

// A snapshot envelope of exactly `bytes` bytes: messages with text and inline images, the shape
// that makes snapshots large.
std::string large_snapshot(const std::string& token, std::size_t bytes) {
  // The fixed seed makes the body the same from run to run.
  std::mt19937 rng(7);
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Json messages = Json::array();
  std::size_t approx = 0;
  int i = 0;
  // The loop stops 400,000 bytes short of the target to leave room for keys and the envelope. Each
  // message adds about 151,950 bytes to the estimate (about 1,727 of text, 150,022 of data URI,
  // plus 200), so 16 MiB stops after 108 messages.
  while (approx < bytes - 400000) {
    std::string text = "Message " + std::to_string(i) + ": ";
    // 43 of the 300 words (k = 0, 7, ..., 294) are three kana instead of "word", adding multi-byte
    // text.
    for (int k = 0; k < 300; ++k) text += k % 7 ? "word " : "\u3042\u3044\u3046 ";
    std::string data = "data:image/png;base64,";
    // Each image is 150,000 random base64 characters after the prefix.
    for (int k = 0; k < 150000; ++k) data += b64[rng() % 64];
    approx += text.size() + data.size() + 200;
    messages.push_back(Json{{"role", i % 2 ? "assistant" : "user"},
                            {"text", text + "[[KIVO_IMAGE_0]]"},
                            {"msg_id", "m" + std::to_string(i)},
                            {"code_blocks", Json::array()},
                            {"image_blocks", {{{"alt", "img"}, {"data_uri", data}, {"img_ref", "r" + std::to_string(i)}}}}});
    ++i;
  }
  Json envelope{{"token", token},
                {"event", "snapshot"},
                {"source", {{"url", "https://chatgpt.com/c/large"}, {"title", "Large"}}},
                {"payload", {{"messages", messages}, {"timestamp", "2026-06-13T14:04:48.799Z"}, {"pad", ""}}}};
  std::string body = envelope.dump();
  const std::string marker = "\"pad\":\"\"";
  // The gap to the exact size is filled with spaces inside the empty pad string, just before its
  // closing quote. This needs the dump to be shorter than bytes, which the headroom leaves, and to
  // contain the marker exactly as written.
  body.insert(body.find(marker) + marker.size() - 1, std::string(bytes - body.size(), ' '));
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  // --large-only skips the small posts (for profiling the large body alone).
  const bool large_only = argc > 1 && std::string(argv[1]) == "--large-only";
  // BENCH_DIR, when set, replaces the system temp folder as the parent; the pid keeps concurrent
  // runs apart.
  const fs::path dir = fs::path(std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR") : fs::temp_directory_path().c_str()) / ("kivo-receiver-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  kivo::bridge::ReceiverOptions opt;
  // The same token goes into every request body through small_event and large_snapshot.
  opt.token = "bench-token-0123456789abcdefghijk";
  opt.tool_slug = "chatgpt_kivo";
  opt.server_header = "ChatGPTKIVOReceiver/1.0";
  opt.info_path = dir / "extension_bridge.json";
  opt.token_path = dir / "extension_bridge_token.json";
  kivo::bridge::LocalReceiver receiver(opt);
  receiver.start();

  // The floor: httplib with a handler that does nothing, the same one request per connection.
  httplib::Server floor;
  // One request per connection on the floor matches what both clients do, so neither side gains
  // from connection reuse.
  floor.set_keep_alive_max_count(1);
  floor.Post("/event", [](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_content("{\"ok\":true}", "application/json");
  });
  // Binds to a free port first, then listens on its own thread; main polls every millisecond until
  // the server is running, so the first post has a listener.
  const int floor_port = floor.bind_to_any_port("127.0.0.1");
  std::thread floor_thread([&] { floor.listen_after_bind(); });
  while (!floor.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The main loop drains the receiver ten times a second; so does this.
  std::atomic<bool> draining{true};
  // Drains every 100 ms so queued events do not pile up during the posts; it is stopped and joined
  // before the receiver is stopped.
  std::thread drainer([&] {
    while (draining) {
      receiver.drain_events();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const std::string small = small_event(opt.token);
  PostStats ours, base;
  if (!large_only) {
    // The warm-up results are discarded; only the second pair of runs is reported.
    run_small_posts(receiver.port(), small);  // warm-up
    run_small_posts(floor_port, small);
    ours = run_small_posts(receiver.port(), small);
    base = run_small_posts(floor_port, small);
  }

  // The large body is built after the small posts and outside any timing.
  const std::string large = large_snapshot(opt.token, kLargeBytes);
  int large_failures = 0;
  const auto [large_ours, large_base] = run_large_posts(receiver.port(), floor_port, large, large_failures);

  // The drainer stops before the receiver, so drain_events is never called on a stopped receiver.
  draining = false;
  drainer.join();
  receiver.stop();
  floor.stop();
  floor_thread.join();
  fs::remove_all(dir);

  std::printf("receiver_bench: %u hardware threads\n\n", std::thread::hardware_concurrency());
  if (!large_only) {
  std::printf("small event posts (%zu bytes), %d clients x %d posts, one connection per post\n", small.size(),
              kClients, kPostsPerClient);
  std::printf("  %-10s %10s %9s %9s %9s\n", "", "posts/s", "p50 ms", "p99 ms", "failures");
  std::printf("  %-10s %10.0f %9.3f %9.3f %9d\n", "receiver", ours.posts_per_second, ours.p50_ms, ours.p99_ms, ours.failures);
  std::printf("  %-10s %10.0f %9.3f %9.3f %9d\n", "floor", base.posts_per_second, base.p50_ms, base.p99_ms, base.failures);
  std::printf("  ratio receiver/floor: throughput %.2f, p50 %.2f, p99 %.2f\n\n", ours.posts_per_second / base.posts_per_second,
              ours.p50_ms / base.p50_ms, ours.p99_ms / base.p99_ms);
  }
  std::printf("16 MiB snapshot (%zu bytes), median of %d posts each, alternating\n", large.size(), kLargeRuns);
  std::printf("  receiver %.1f ms, floor %.1f ms, ratio %.2f, failures %d\n\n", large_ours, large_base,
              large_ours / large_base, large_failures);

  // With --large-only, ours keeps its zero defaults, so the two small-post goals print MISSED.
  const bool throughput_ok = ours.posts_per_second >= 2000;
  const bool p99_ok = ours.p99_ms < 10.0;
  // For example, a floor median of 40 ms allows the receiver up to 120 ms.
  const bool large_ok = large_ours <= 3.0 * large_base;
  std::printf("goals: >= 2000 posts/s %s; p99 < 10 ms %s; 16 MiB within 3x floor %s\n", throughput_ok ? "met" : "MISSED",
              p99_ok ? "met" : "MISSED", large_ok ? "met" : "MISSED");
  // The exit status reflects failed posts only; missed goals still exit with 0.
  return ours.failures == 0 && large_failures == 0 ? 0 : 1;
}
