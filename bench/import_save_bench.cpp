// Saving 1,000 imported conversations unattended as Markdown and HTML, the way the save route
// does it (ledger loaded, conversation saved, ledger written back, one at a time), against only
// rendering the same conversations into the same two formats in the same run (the floor).
//
// Usage: import_save_bench [--conversations N] [--keep]
// Runs in a temporary profile and save folder, removed at the end unless --keep is given.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_look.h"
#include "bridge/message.h"
#include "core/message.h"
#include "core/text_util.h"
#include "importer/import_batch.h"
#include "importer/ledger.h"
#include "importer/unattended_save.h"
#include "render/edition_renderers.h"
#include "save/output_writer.h"
#include "save/save_context.h"
#include "save/title_names.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Pool of words for the generated messages; `std::size` gives the element count used for the
// distribution's inclusive upper bound.
const char* const kWords[] = {
    "the", "parser", "cache", "request", "handler", "worker", "queue", "should", "stay", "simple", "before",
    "after", "transaction", "schema", "migration", "index", "database", "config", "retry", "timeout", "latency",
    "memory", "thread", "設定ファイル", "を", "分割", "しておくと", "保守", "しやすく", "なります", "接続", "ログ",
};

// Builds a fresh string of `words` words chosen uniformly from the whole pool, separated by spaces
// and ending with a period.
std::string sentence(std::mt19937& rng, int words) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[pick(rng)];
  }
  return out + ".";
}

// A conversation as the page's parser hands it over: turns of prose, lists and code blocks.
std::vector<kivo::ChatMessage> conversation(std::mt19937& rng) {
  std::vector<kivo::ChatMessage> out;
  // 2 to 9 turns, each a user message followed by one assistant message.
  const int turns = 2 + static_cast<int>(rng() % 8);
  for (int t = 0; t < turns; ++t) {
    kivo::ChatMessage user;
    user.role = "user";
    user.text = sentence(rng, 8 + static_cast<int>(rng() % 20));
    out.push_back(user);

    kivo::ChatMessage answer;
    answer.role = "assistant";
    // 2 to 6 paragraphs, each followed by a blank line. One in three is followed by a two-item
    // list and one in four by a code-block marker.
    const int paragraphs = 2 + static_cast<int>(rng() % 5);
    for (int p = 0; p < paragraphs; ++p) {
      answer.text += sentence(rng, 20 + static_cast<int>(rng() % 40)) + "\n\n";
      if (rng() % 3 == 0) answer.text += "- " + sentence(rng, 6) + "\n- " + sentence(rng, 7) + "\n\n";
      if (rng() % 4 == 0) {
        // The marker is written before the block is pushed, so its number is the block's index:
        // the first block is marked [[KIVO_CODE_BLOCK_0]]. Swapping the two steps would shift
        // every marker by one.
        answer.text += "[[KIVO_CODE_BLOCK_" + std::to_string(answer.code_blocks.size()) + "]]\n\n";
        answer.code_blocks.push_back({"def handler(request):\n    for item in request.items:\n        queue.put(item)\n"
                                      "    return len(request.items)\n",
                                      "python"});
      }
    }
    out.push_back(answer);
  }
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Conversation `i` of the generated run: the same for every run and every caller.
std::vector<kivo::ChatMessage> conversation_no(int i) {
  // Seeded from a fixed base plus i, so each caller rebuilds conversation i identically. The
  // floor, the imports and the live saves all regenerate conversations instead of holding them.
  std::mt19937 rng(20240601u + static_cast<unsigned>(i));
  return conversation(rng);
}

// Per-conversation times are means over the first and the last tenth; `saved` counts only items
// that were both saved and recorded.
struct RunFigures {
  double total_s = 0, first_tenth_per = 0, last_tenth_per = 0;
  int saved = 0;
};

// Imports conversations [0, count) into `save_root` in batches of `batch`, as the import page
// does, timing each batch.
RunFigures batched_import(const kivo::importer::ImportBatchContext& base, int count, int batch) {
  RunFigures f;
  // One time per conversation, filled batch by batch.
  std::vector<double> per(count, 0.0);
  const auto start = Clock::now();
  // The last batch may be short: count 20 with batch 16 gives batches of 16 and 4.
  for (int at = 0; at < count; at += batch) {
    const int end = std::min(count, at + batch);
    // `items` hold pointers into `wire`. Every element is added before any address is taken, and
    // `wire` lives until its batch has been saved.
    std::vector<kivo::Json> wire;
    std::vector<kivo::importer::ImportItem> items;
    wire.reserve(end - at);
    for (int i = at; i < end; ++i) wire.push_back(kivo::bridge::messages_to_json(conversation_no(i)));
    for (int i = at; i < end; ++i) {
      kivo::importer::ImportItem item;
      item.id = "bench-" + std::to_string(i);
      item.title = "Conversation " + std::to_string(i);
      item.url = "https://chatgpt.com/c/" + item.id;
      // updated and created rise with the index, so every item has its own times as well as its
      // own id and URL.
      item.updated = 1717243200.0 + i;
      item.created = 1717243200.0 + i;
      item.messages = &wire[i - at];
      items.push_back(std::move(item));
    }
    // Only the save call is timed per batch. total_s also includes generating and converting the
    // conversations.
    const auto t0 = Clock::now();
    for (const auto& r : kivo::importer::save_import_batch(base, items)) f.saved += r.result.saved && r.recorded ? 1 : 0;
    // Each conversation in a batch gets the batch's mean: 16 items in 40 ms gives 2.5 ms each.
    const double each = seconds_since(t0) / (end - at);
    for (int i = at; i < end; ++i) per[i] = each;
  }
  f.total_s = seconds_since(start);
  // At least 1. With count 2000, the tenth is 200, and per[0..199] is compared with
  // per[1800..1999] to show whether saving slows as the folder fills.
  const int tenth = std::max(1, count / 10);
  for (int i = 0; i < tenth; ++i) {
    f.first_tenth_per += per[i] / tenth;
    f.last_tenth_per += per[count - 1 - i] / tenth;
  }
  return f;
}

// One live save (each document synced on its own, then recorded) into `save_root`; its time.
double live_save(const kivo::save::SaveContext& base, const kivo::save::VendorSpec& vendor, const fs::path& save_root,
                 int i) {
  // A copy, so only this call's save folder changes; the lambda captures save_root by value.
  kivo::save::SaveContext ctx = base;
  ctx.current_save_dir = [save_root] { return save_root; };
  // The time covers building the request and regenerating its conversation as well as rendering,
  // writing and recording.
  const auto t0 = Clock::now();
  kivo::save::SaveRequest request;
  request.render_title = "Live save";
  request.url = "https://chatgpt.com/c/live";
  request.ts = "2024-06-01 12:00:00";
  // Always the same conversation, so a difference in time comes from the folder, not from the
  // content.
  request.messages = conversation_no(7);
  // A different base each time, so every save writes new documents.
  request.base = "Live save " + std::to_string(i);
  const auto outcome = kivo::save::render_save_outputs_impl(ctx, std::move(request), vendor);
  std::vector<std::string> paths;
  for (const auto& p : outcome.written) paths.push_back(p.string());
  // Records the paths that were actually written under the id "live-<i>" in save_root.
  kivo::importer::record_saved_conversation(save_root, vendor.vendor_name, "live-" + std::to_string(i), "Live save",
                                            paths);
  return seconds_since(t0);
}

// Sorts a copy. For 41 values, it returns the 21st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes `n` documents of `bytes` unsynced into `dir`.
std::vector<fs::path> unsynced_files(const fs::path& dir, int n, std::size_t bytes) {
  fs::create_directories(dir);
  std::vector<fs::path> out;
  // Every file gets the same content, so the two flush measurements sync equal amounts of data.
  const std::string text(bytes, 'd');
  for (int i = 0; i < n; ++i) {
    out.push_back(kivo::save::write_new_document(
        dir, "doc", "md", [&](const fs::path& tmp) { kivo::save::write_document_file(tmp, text, false); }, false));
  }
  return out;
}

// Opens and fsyncs each file in turn: the per-file way that make_durable is compared against.
void fsync_each(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
  }
}

// A process-wide peak over the whole benchmark (floor, both import runs, live saves, flushes), in
// kilobytes on Linux.
long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--conversations" && i + 1 < argc) count = std::atoi(argv[++i]);
    if (a == "--keep") keep = true;
  }
  // Items passed to each save_import_batch call.
  constexpr int kBatch = 16;

  // The process id in the name keeps concurrent runs apart.
  const fs::path root = fs::temp_directory_path() / ("kivo-import-save-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "save");
  // These are set before the edition is registered or anything is saved, pointing the listed
  // locations at folders under root.
  kivo::env_set("ChatGPT_KIVO_DATA_DIR", (root / "data").string());
  kivo::env_set("LOCALAPPDATA", (root / "appdata").string());
  kivo::env_set("XDG_STATE_HOME", (root / "state").string());
  // Both formats, the same two that the floor renders.
  kivo::env_set("OUTPUT_FORMATS", "md,html");
  kivo::env_set("LOG_INFO_TO_FILE", "0");
  kivo::editions::register_edition(kivo::editions::chatgpt());
  kivo::render::use_edition_look(kivo::editions::look_of(kivo::editions::chatgpt()));

  kivo::save::SaveContext ctx;
  using Messages = std::vector<kivo::ChatMessage>;
  using Tags = std::optional<std::string>;
  // Both renderers wrap the edition's functions. The floor calls these same members, so the floor
  // and the saves render the same way.
  ctx.render_markdown = [](const std::string& t, const std::string& u, const std::string& ts, const Messages& m,
                           const Tags& tags, bool tmp) { return kivo::render::edition::render_markdown(t, u, ts, m, tags, tmp); };
  ctx.render_html = [](const std::string& t, const std::string& u, const std::string& ts, const Messages& m,
                       const Tags& tags, bool tmp) { return kivo::render::edition::render_html(t, u, ts, m, tags, tmp); };
  ctx.detect_project_from_title = [](const std::string& t) { return kivo::save::detect_project_from_title(t); };
  kivo::save::VendorSpec vendor;
  vendor.vendor_name = "chatgpt";
  vendor.default_title = "ChatGPT_Conversation";

  // Warm-up: the renderers' one-time set-up is not part of any figure.
  kivo::render::edition::render_html("warm", "", "", conversation_no(0));

  // Floor: render both formats of the first N, write nothing.
  std::size_t rendered_bytes = 0, messages = 0;
  // Starts after the warm-up, so one-time set-up stays out of floor_s.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto conv = conversation_no(i);
    messages += conv.size();
    rendered_bytes += ctx.render_markdown("Conversation " + std::to_string(i), "https://chatgpt.com/c/x",
                                          "2024-06-01 12:00:00", conv, std::nullopt, false).size();
    rendered_bytes += ctx.render_html("Conversation " + std::to_string(i), "https://chatgpt.com/c/x",
                                      "2024-06-01 12:00:00", conv, std::nullopt, false).size();
  }
  const double floor_s = seconds_since(start);
  std::printf("conversations:              %d (%zu messages, %.1f MB rendered as MD + HTML)\n", count, messages,
              rendered_bytes / 1048576.0);
  std::printf("render only, 1 thread (floor): %.2f s  %.1f conversations/s\n", floor_s, count / floor_s);

  bool all_saved = true;
  fs::path full_folder;
  // Two runs of N and 10 N in separate folders; the default 2000 gives 2000 and 20000. The folder
  // of the second run is the one left in full_folder.
  for (const int n : {count, count * 10}) {
    const fs::path save_root = root / ("save-" + std::to_string(n));
    fs::create_directories(save_root);
    kivo::save::SaveContext run_ctx = ctx;
    run_ctx.current_save_dir = [save_root] { return save_root; };
    kivo::importer::ImportBatchContext batch;
    batch.save_ctx = run_ctx;
    batch.vendor = vendor;
    batch.save_root = save_root;
    // hardware_concurrency may return 0; this keeps 1 or 2 workers (0 gives 1, 8 gives 2).
    batch.workers = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    const RunFigures f = batched_import(batch, n, kBatch);
    all_saved = all_saved && f.saved == n;
    std::printf("batched import of %6d:   %.2f s  %.1f conversations/s  (%d saved and recorded)\n", n, f.total_s,
                n / f.total_s, f.saved);
    std::printf("  per conversation, first tenth %.2f ms, last tenth %.2f ms: last / first %.2fx\n",
                f.first_tenth_per * 1000, f.last_tenth_per * 1000, f.last_tenth_per / f.first_tenth_per);
    // Printed only for the first run, because the floor rendered just `count` conversations.
    if (n == count) std::printf("  ratio import / floor:     %.2fx\n", f.total_s / floor_s);
    full_folder = save_root;
  }

  // A live save in the folder that now holds 10 N conversations against one in an empty folder,
  // taken in turns so both see the same state of the machine.
  {
    const fs::path empty = root / "live-empty";
    fs::create_directories(empty);
    live_save(ctx, vendor, empty, -1);  // warm-up, and the first save's clean-up pass of each folder
    live_save(ctx, vendor, full_folder, -1);
    std::vector<double> in_empty, in_full;
    // 41 pairs, taken empty then full in turn.
    for (int i = 0; i < 41; ++i) {
      in_empty.push_back(live_save(ctx, vendor, empty, i));
      in_full.push_back(live_save(ctx, vendor, full_folder, i));
    }
    std::printf("live save, median of 41:   empty folder %.2f ms, folder of %d conversations %.2f ms: %.2fx\n",
                median(in_empty) * 1000, count * 10, median(in_full) * 1000, median(in_full) / median(in_empty));
  }

  // Making a batch durable: one syncfs against syncing each file.
  {
    // 32 files of 64 KiB (2 MiB) each time, in separate folders. The second set is written only
    // after the first flush, so that flush cannot carry its data.
    const auto a = unsynced_files(root / "flush-a", 32, 64 * 1024);
    auto t0 = Clock::now();
    kivo::save::make_durable(a);
    const double batch_s = seconds_since(t0);
    const auto b = unsynced_files(root / "flush-b", 32, 64 * 1024);
    t0 = Clock::now();
    fsync_each(b);
    const double each_s = seconds_since(t0);
    // A ratio below 1 means syncfs was faster.
    std::printf("flush of 32 documents:     syncfs %.2f ms, fsync each %.2f ms: %.2fx\n", batch_s * 1000,
                each_s * 1000, batch_s / each_s);
  }
  std::printf("peak resident memory:      %.1f MiB\n", peak_rss_kib() / 1024.0);

  if (!keep) {
    std::error_code ec;
    // The error code swallows removal failures, so clean-up never changes the exit status.
    fs::remove_all(root, ec);
  } else {
    std::printf("kept: %s\n", root.c_str());
  }
  // The status is 1 when either import run saved and recorded fewer conversations than asked.
  return all_saved ? 0 : 1;
}
