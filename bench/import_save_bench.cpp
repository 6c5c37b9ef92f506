// Saving 1,000 imported conversations unattended as Markdown and HTML, the way the save route
// does it (ledger loaded, conversation saved, ledger written back, one at a time), against only
// rendering the same conversations into the same two formats in the same run (the floor).
//
// Usage: import_save_bench [--conversations N] [--keep]
// Runs in a temporary profile and save folder, removed at the end unless --keep is given.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/edition.h"
#include "core/message.h"
#include "core/text_util.h"
#include "importer/ledger.h"
#include "importer/unattended_save.h"
#include "render/edition_renderers.h"
#include "save/save_context.h"
#include "save/title_names.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kWords[] = {
    "the", "parser", "cache", "request", "handler", "worker", "queue", "should", "stay", "simple", "before",
    "after", "transaction", "schema", "migration", "index", "database", "config", "retry", "timeout", "latency",
    "memory", "thread", "設定ファイル", "を", "分割", "しておくと", "保守", "しやすく", "なります", "接続", "ログ",
};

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
  const int turns = 2 + static_cast<int>(rng() % 8);
  for (int t = 0; t < turns; ++t) {
    kivo::ChatMessage user;
    user.role = "user";
    user.text = sentence(rng, 8 + static_cast<int>(rng() % 20));
    out.push_back(user);

    kivo::ChatMessage answer;
    answer.role = "assistant";
    const int paragraphs = 2 + static_cast<int>(rng() % 5);
    for (int p = 0; p < paragraphs; ++p) {
      answer.text += sentence(rng, 20 + static_cast<int>(rng() % 40)) + "\n\n";
      if (rng() % 3 == 0) answer.text += "- " + sentence(rng, 6) + "\n- " + sentence(rng, 7) + "\n\n";
      if (rng() % 4 == 0) {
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

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--conversations" && i + 1 < argc) count = std::atoi(argv[++i]);
    if (a == "--keep") keep = true;
  }

  const fs::path root = fs::temp_directory_path() / ("kivo-import-save-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "save");
  kivo::env_set("ChatGPT_KIVO_DATA_DIR", (root / "data").string());
  kivo::env_set("LOCALAPPDATA", (root / "appdata").string());
  kivo::env_set("XDG_STATE_HOME", (root / "state").string());
  kivo::env_set("OUTPUT_FORMATS", "md,html");
  kivo::env_set("LOG_INFO_TO_FILE", "0");
  kivo::edition::register_edition();

  kivo::save::SaveContext ctx;
  using Messages = std::vector<kivo::ChatMessage>;
  using Tags = std::optional<std::string>;
  ctx.render_markdown = [](const std::string& t, const std::string& u, const std::string& ts, const Messages& m,
                           const Tags& tags, bool tmp) { return kivo::render::chatgpt::render_markdown(t, u, ts, m, tags, tmp); };
  ctx.render_html = [](const std::string& t, const std::string& u, const std::string& ts, const Messages& m,
                       const Tags& tags, bool tmp) { return kivo::render::chatgpt::render_html(t, u, ts, m, tags, tmp); };
  ctx.detect_project_from_title = [](const std::string& t) { return kivo::save::detect_project_from_title(t); };
  const fs::path save_root = root / "save";
  ctx.current_save_dir = [save_root] { return save_root; };
  kivo::save::VendorSpec vendor;
  vendor.vendor_name = "chatgpt";
  vendor.default_title = "ChatGPT_Conversation";

  std::mt19937 rng(20240601);
  std::vector<Messages> conversations;
  std::size_t messages = 0;
  for (int i = 0; i < count; ++i) {
    conversations.push_back(conversation(rng));
    messages += conversations.back().size();
  }

  // Warm-up: the renderers' one-time set-up is not part of either figure.
  kivo::render::chatgpt::render_html("warm", "", "", conversations.front());

  // Floor: render both formats, write nothing.
  std::size_t rendered_bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    rendered_bytes += ctx.render_markdown("Conversation " + std::to_string(i), "https://chatgpt.com/c/x", "2024-06-01 12:00:00",
                                          conversations[i], std::nullopt, false).size();
    rendered_bytes += ctx.render_html("Conversation " + std::to_string(i), "https://chatgpt.com/c/x", "2024-06-01 12:00:00",
                                      conversations[i], std::nullopt, false).size();
  }
  const double floor_s = seconds_since(start);

  // The route's work per conversation.
  double ledger_load_s = 0, ledger_write_s = 0;
  int saved = 0;
  start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string id = "bench-" + std::to_string(i);
    auto lock = kivo::importer::lock_ledger();
    auto t0 = Clock::now();
    kivo::importer::ImportLedger ledger = kivo::importer::load_ledger(save_root);
    ledger_load_s += seconds_since(t0);
    const auto r = kivo::importer::save_imported_conversation(ctx, vendor, conversations[i],
                                                              "Conversation " + std::to_string(i),
                                                              "https://chatgpt.com/c/" + id, id, 1717243200.0 + i,
                                                              &ledger, false);
    t0 = Clock::now();
    if (r.saved) kivo::importer::save_ledger(ledger);
    ledger_write_s += seconds_since(t0);
    saved += r.saved ? 1 : 0;
  }
  const double save_s = seconds_since(start);

  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(save_root)) files += e.is_regular_file() ? 1 : 0;

  std::printf("conversations:            %d (%zu messages, %.1f MB rendered per format pair)\n", count, messages,
              rendered_bytes / 1048576.0);
  std::printf("render only (floor):      %.2f s  %.1f conversations/s\n", floor_s, count / floor_s);
  std::printf("unattended save md+html:  %.2f s  %.1f conversations/s  (%d saved, %zu files)\n", save_s,
              count / save_s, saved, files);
  std::printf("  of which ledger load:      %.2f s\n", ledger_load_s);
  std::printf("  of which ledger write:     %.2f s\n", ledger_write_s);
  std::printf("ratio save / floor:       %.2fx\n", save_s / floor_s);

  if (!keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::printf("kept: %s\n", root.c_str());
  }
  return saved == count ? 0 : 1;
}
