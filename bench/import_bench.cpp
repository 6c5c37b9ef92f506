// Listing a large ChatGPT export against the cost of only inflating its conversation members.
//
// Generates a deterministic export (default: 12 members of about 26 MB of conversation JSON,
// over 300 MB in all) in a temporary folder, then runs, each in a fresh child process so peak
// memory is the operation's own: (a) the floor, inflating every conversation member into a
// buffer of its size and dropping it, and (b) the listing. Reports both times, the ratio, and
// the listing's peak resident memory against the largest member. The folder is removed at the
// end. Usage: import_bench [--members N] [--member-mb M] [--runs R] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "importer/chatgpt_reader.h"
#include "importer/export_zip.h"

namespace fs = std::filesystem;
using kivo::importer::ExportZip;
using kivo::bench::Rng;
using kivo::bench::Run;
using kivo::bench::add_member;
using kivo::bench::now_seconds;
using kivo::bench::spawn;

namespace {

// ---- deterministic export generator ---------------------------------------------------------

const char* const kWords[] = {
    "the", "parser", "cache", "request", "handler", "worker", "queue", "should", "stay", "simple", "before",
    "after", "transaction", "commits", "schema", "migration", "index", "database", "config", "file", "retry",
    "timeout", "connection", "drops", "latency", "memory", "allocator", "thread", "safe", "predictable",
    "設定ファイル", "を", "分割", "しておくと", "保守", "しやすく", "なります", "。", "接続", "が", "切れた", "場合",
    "は", "ログ", "に", "出して", "確認", "してください", "処理時間", "短縮", "できます", "例えば", "データ",
};
// The count follows the array's size, so words can be added or removed freely; Rng::below uses it
// as the modulus, which keeps every index in range.
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Appends straight onto `out`, so a member grows in one buffer with no temporary strings. `words`
// words are separated by single spaces and followed by a period: words = 3 might give "cache the
// retry.", and words = 0 gives only ".". Several words are multi-byte UTF-8, so the byte count
// runs above the character count.
void sentence(Rng& rng, std::string& out, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng.below(kWordCount)];
  }
  out += ".";
}

// Takes the low four bits of each draw as one hex digit, 32 digits in all, with a hyphen before
// digits 8, 12, 16 and 20. That gives the 8-4-4-4-12 layout of 36 characters. The same Rng state
// always yields the same id.
std::string uuid(Rng& rng) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[rng.next() & 15];
  }
  return out;
}

// One conversation shaped like the export's: hidden system root, user/assistant turns, the odd
// regenerated answer (a branch), tool calls, metadata, children lists.
void conversation(Rng& rng, std::string& out, double t0) {
  // Every value in the export comes from one Rng stream in a fixed order. Reordering or adding any
  // draw here changes every conversation generated after it.
  const std::string conv_id = uuid(rng);
  // 6 to 25 turns per conversation.
  const int turns = 6 + static_cast<int>(rng.below(20));
  struct Node {
    std::string id, parent, role, content_type, text;
    std::vector<std::string> children;
    bool hidden = false;
  };
  std::vector<Node> nodes;
  // The root has an empty role, which is what makes its entry write `"message": null`; its empty
  // parent writes `"parent": null`.
  nodes.push_back({"client-created-root", "", "", "", "", {}});
  // The true flag marks this system node hidden, which selects the hidden-from-conversation
  // metadata when the node is written.
  nodes.push_back({uuid(rng), "client-created-root", "system", "text", "", {}, true});
  nodes[0].children.push_back(nodes[1].id);
  // Index of the node the next user turn hangs from. It starts at the system node and then becomes
  // each turn's last answer, so when a turn has two answers the first is left as a dead branch.
  std::size_t parent = 1;
  for (int t = 0; t < turns; ++t) {
    Node user{uuid(rng), nodes[parent].id, "user", "text", "", {}};
    for (std::size_t s = 0, n = 1 + rng.below(3); s < n; ++s) sentence(rng, user.text, 8 + rng.below(20));
    // The parent is reached by index rather than by a held reference, because push_back on `nodes`
    // may reallocate and would leave a reference dangling.
    nodes[parent].children.push_back(user.id);
    nodes.push_back(user);
    const std::size_t u = nodes.size() - 1;
    // About one turn in ten gets two answers. Both are children of the same user node, which
    // mimics a regenerated reply.
    const int answers = rng.below(10) == 0 ? 2 : 1;
    std::size_t last = u;
    for (int a = 0; a < answers; ++a) {
      // One answer in four is preceded by a tool node with content type "code", also hung under
      // the user node rather than under the answer.
      if (rng.below(4) == 0) {
        Node tool{uuid(rng), nodes[u].id, "tool", "code", "print(\"hello\")\nfor i in range(10):\n    pass", {}};
        nodes[u].children.push_back(tool.id);
        nodes.push_back(tool);
      }
      Node answer{uuid(rng), nodes[u].id, "assistant", "text", "", {}};
      // 4 to 15 sentences. After sentences 3, 7, 11 (s % 4 == 3) comes a blank line that ends a
      // paragraph; after the others comes a space.
      for (std::size_t s = 0, n = 4 + rng.below(12); s < n; ++s) {
        sentence(rng, answer.text, 10 + rng.below(25));
        answer.text += s % 4 == 3 ? "\n\n" : " ";
      }
      if (rng.below(3) == 0) answer.text += "\n```python\ndef f(x):\n    return x * 2\n```\n";
      nodes[u].children.push_back(answer.id);
      nodes.push_back(answer);
      // When the loop ends, `last` is the turn's final answer. It becomes the next parent, and for
      // the last turn it is `nodes.back()`, which is written as current_node.
      last = nodes.size() - 1;
    }
    parent = last;
  }
  // Escapes only the quote, the backslash and the newline. Those are the only characters in the
  // generated text that need escaping.
  const auto esc = [](const std::string& s) {
    std::string o;
    o.reserve(s.size() + 16);
    for (char c : s) {
      switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        default: o += c;
      }
    }
    return o;
  };
  // `num` is reused. It is first formatted with create_time and then with update_time, and that
  // second value is the one each message's create_time below receives.
  char num[64];
  std::snprintf(num, sizeof num, "%.6f", t0);
  out += "{\"title\": \"";
  sentence(rng, out, 3 + rng.below(4));
  out += "\", \"create_time\": ";
  out += num;
  // update_time is t0 plus 0 to 99 whole hours.
  std::snprintf(num, sizeof num, "%.6f", t0 + 3600.0 * static_cast<double>(rng.below(100)));
  out += ", \"update_time\": ";
  out += num;
  out += ", \"mapping\": {";
  // Nodes are written in creation order, so every parent appears before its children. Each entry
  // is keyed by its id and repeats that id inside.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    if (i) out += ", ";
    out += "\"" + n.id + "\": {\"id\": \"" + n.id + "\", \"message\": ";
    if (n.role.empty()) {
      out += "null";
    } else {
      out += "{\"id\": \"" + n.id + "\", \"author\": {\"role\": \"" + n.role +
             "\", \"name\": null, \"metadata\": {}}, \"create_time\": " + num +
             ", \"update_time\": null, \"content\": {\"content_type\": \"" + n.content_type + "\", ";
      // Code nodes carry a language and a single "text" field; all other nodes carry a one-element
      // "parts" array.
      out += n.content_type == "code" ? "\"language\": \"unknown\", \"text\": \"" + esc(n.text) + "\"}"
                                      : "\"parts\": [\"" + esc(n.text) + "\"]}";
      out += ", \"status\": \"finished_successfully\", \"end_turn\": true, \"weight\": 1.0, \"metadata\": {";
      out += n.hidden ? "\"is_visually_hidden_from_conversation\": true" : "\"model_slug\": \"gpt-5\", \"citations\": []";
      out += "}, \"recipient\": \"all\", \"channel\": null}";
    }
    out += ", \"parent\": ";
    out += n.parent.empty() ? "null" : "\"" + n.parent + "\"";
    out += ", \"children\": [";
    // Writes the children as a JSON array; only the first element lacks a leading comma.
    for (std::size_t c = 0; c < n.children.size(); ++c) out += (c ? ", \"" : "\"") + n.children[c] + "\"";
    out += "]}";
  }
  // conversation_id and id both carry conv_id.
  out += "}, \"moderation_results\": [], \"current_node\": \"" + nodes.back().id +
         "\", \"plugin_ids\": null, \"conversation_id\": \"" + conv_id + "\", \"conversation_template_id\": null, "
         "\"gizmo_id\": null, \"is_archived\": false, \"safe_urls\": [], \"default_model_slug\": \"auto\", \"id\": \"" +
         conv_id + "\"}";
}

// json_bytes and largest cover only the conversation members, not user.json. `largest` sets the
// memory budget in main, and `conversations` is the count the listing must match.
struct Generated {
  std::uint64_t json_bytes = 0;
  std::uint64_t largest = 0;
  std::size_t conversations = 0;
};

// Members are added one at a time (the archive is rewritten each time) so the generator never
// holds more than one member in memory.
Generated generate(const fs::path& zip_path, int members, std::uint64_t member_bytes) {
  Generated g;
  // A fixed seed, so every run builds a byte-identical export.
  Rng rng{0x9E3779B97F4A7C15ull};
  // Advances 1000 seconds per conversation across all members, so create times rise strictly
  // through the whole export.
  double t = 1.6e9;
  for (int m = 0; m < members; ++m) {
    std::string data = "[";
    // The loop stops only once the size has passed member_bytes, so the last conversation
    // overshoots it. The extra 1 MiB absorbs that overshoot without a reallocation, unless a
    // single conversation is larger.
    data.reserve(member_bytes + (1 << 20));
    bool first = true;
    // A member always gets at least one conversation when member_bytes is 2 or more. With
    // --member-mb 0, each member is the empty array "[]".
    while (data.size() < member_bytes) {
      if (!first) data += ", ";
      first = false;
      conversation(rng, data, t);
      t += 1000.0;
      ++g.conversations;
    }
    data += "]";
    char name[64];
    // Zero-padded to three digits, e.g. conversations-007.json, so name order matches member order
    // for up to 1000 members.
    std::snprintf(name, sizeof name, "conversations-%03d.json", m);
    add_member(zip_path, name, data);
    g.json_bytes += data.size();
    g.largest = std::max<std::uint64_t>(g.largest, data.size());
  }
  add_member(zip_path, "user.json", "{\"id\": \"user-1\"}");
  return g;
}

// ---- the measured operations (run in child processes) ---------------------------------------

int child(const std::string& op, const fs::path& zip_path) {
  // The clock starts before the archive is opened, so both operations include opening it.
  const double t0 = now_seconds();
  std::size_t count = 0;
  ExportZip zip(zip_path);
  if (op == "floor") {
    // Each member is inflated into a buffer of its own size, which is freed at the end of the
    // iteration. Peak memory therefore tracks the largest member, not the sum of all members.
    for (const auto* entry : kivo::importer::chatgpt::conversation_members(zip)) {
      const std::uint64_t size = zip.checked_size(*entry);
      std::unique_ptr<char[]> buf(new char[size + 64]);
      zip.read_into(*entry, buf.get(), size);
      count += static_cast<std::size_t>(buf[size / 2]) & 1;  // keep the read observable
    }
  } else {
    // Here count is the number of listed conversations, which main checks against the generated
    // total.
    count = kivo::importer::chatgpt::list_conversations(zip).size();
  }
  kivo::bench::child_result(now_seconds() - t0, count);
  return 0;
}

}  // namespace

// The binary is also its own child. Given exactly `--child <op> <path>`, it runs that one
// operation and exits, and spawn relies on this when it re-executes /proc/self/exe.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    try {
      return child(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      return 1;
    }
  }
  int members = 12;
  std::uint64_t member_mb = 26;
  int runs = 3;
  bool keep = false;
  // Unknown arguments are ignored, as is a flag left without its value at the end.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--members" && i + 1 < argc) members = std::atoi(argv[++i]);
    else if (a == "--member-mb" && i + 1 < argc) member_mb = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
  }

  int rc = 0;
  try {
    const kivo::bench::ScratchDir scratch("kivo-import-bench", keep);
    const fs::path zip_path = scratch.path() / "export.zip";
    const double g0 = now_seconds();
    // Shifting by 20 converts MiB to bytes: the default 26 gives 27,262,976 bytes per member.
    const Generated g = generate(zip_path, members, member_mb << 20);
    std::printf("generated %d members, %.1f MB of conversation JSON (largest %.1f MB), %zu conversations, "
                "archive %.1f MB, in %.1f s\n",
                members, g.json_bytes / 1e6, g.largest / 1e6, g.conversations, fs::file_size(zip_path) / 1e6,
                now_seconds() - g0);

    std::vector<Run> floors, lists;
    // Floor and listing runs alternate, so both see much the same machine state.
    for (int r = 0; r < runs; ++r) {
      floors.push_back(spawn("/proc/self/exe", "floor", zip_path));
      lists.push_back(spawn("/proc/self/exe", "list", zip_path));
    }
    // Memory is the worst peak over all runs, while time is taken from the fastest run.
    const auto peak = [](const std::vector<Run>& v) {
      long m = 0;
      for (const auto& r : v) m = std::max(m, r.max_rss_kb);
      return m;
    };
    const Run f = kivo::bench::fastest(floors), l = kivo::bench::fastest(lists);
    const double floor_mb = peak(floors) / 1024.0, list_mb = peak(lists) / 1024.0;
    // Converted to MiB to match the RSS figures, which are kB divided by 1024; the generation
    // summary uses decimal MB.
    const double largest_mb = g.largest / 1048576.0;
    // With the default 26 MiB members, largest_mb is a little over 26, giving a budget of about
    // 139 MiB.
    const double budget_mb = 1.5 * largest_mb + 100.0;
    std::printf("floor (inflate only): %.3f s, peak RSS %.1f MiB\n", f.seconds, floor_mb);
    std::printf("listing:              %.3f s, peak RSS %.1f MiB, %zu conversations listed\n", l.seconds, list_mb,
                l.count);
    std::printf("time ratio listing/floor: %.2f (goal <= 2.00)\n", l.seconds / f.seconds);
    std::printf("memory: listing peak %.1f MiB vs 1.5 x largest member + 100 MiB = %.1f MiB: ratio %.2f (goal < 1.00)\n",
                list_mb, budget_mb, list_mb / budget_mb);
    std::printf("throughput: floor %.0f MB/s, listing %.0f MB/s of JSON\n", g.json_bytes / 1e6 / f.seconds,
                g.json_bytes / 1e6 / l.seconds);
    // The exit status is 1 when the listing found a different number of conversations than were
    // generated.
    if (l.count != g.conversations) {
      std::printf("ERROR: listed %zu of %zu conversations\n", l.count, g.conversations);
      rc = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "import_bench: %s\n", e.what());
    rc = 1;
  }
  return rc;
}
