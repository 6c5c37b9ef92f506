// A Google Takeout "Gemini Apps" activity at the sizes people have, in both of its forms: listing it
// and reading every conversation for an import, against the cost of only inflating its activity file.
//
// Generates one archive holding `MyActivity.json` and one holding the same records as an English
// `MyActivity.html` (default 20,000 prompts, about 10 KB each as in real exports; newest first;
// conversations of a few prompts minutes apart, hours between them), then runs, each in a fresh
// child process so its peak memory is its own: (a) the floor, inflating the activity file, (b) the
// listing, and (c) what an import reads: the archive opened once (conversations spooled) and every
// listed conversation taken from it. Reports the times, their ratios to the floor, the cost per
// conversation and peak memory against the activity file's size.
// Usage: gemini_takeout_bench [--records N] [--runs R] [--keep]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "importer/export_zip.h"
#include "importer/gemini_reader.h"
#include "importer/import_batch.h"
#include "importer/vendors.h"

namespace fs = std::filesystem;
using kivo::bench::Rng;
using kivo::bench::Run;
using kivo::bench::add_member;
using kivo::bench::now_seconds;
using kivo::bench::spawn;
using kivo::importer::ExportZip;

namespace {

const char* const kWords[] = {
    "the",  "parser",   "cache",  "request", "handler", "worker", "queue",      "should",  "stay",   "simple",
    "before", "after",  "schema", "index",   "memory",  "thread", "predictable", "設定",    "ファイル", "分割",
    "保守",  "しやすく", "接続",   "ログ",    "確認",    "データ", "処理時間",    "短縮",    "例えば", "結果",
};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

void words(Rng& rng, std::string& out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng.below(kWordCount)];
  }
}

// An answer as Takeout writes it: paragraphs, a list, now and then code or a table.
std::string answer_html(Rng& rng) {
  std::string h;
  for (std::size_t p = 0, n = 4 + rng.below(8); p < n; ++p) {
    h += "<p>";
    words(rng, h, 40 + rng.below(60));
    h += ".</p>";
    if (p == 1) {
      h += "<ul>";
      for (std::size_t i = 0, m = 3 + rng.below(4); i < m; ++i) {
        h += "<li><strong>";
        words(rng, h, 2);
        h += "</strong>: ";
        words(rng, h, 12 + rng.below(12));
        h += "</li>";
      }
      h += "</ul>";
    }
  }
  if (rng.below(3) == 0) {
    h += "<pre><code class=\"language-python\">def handle(request):\n    if request.retry &lt; 3:\n"
         "        return queue.put(request)\n    return None\n</code></pre>";
  }
  if (rng.below(6) == 0) {
    h += "<table><thead><tr><th>name</th><th>value</th></tr></thead><tbody>";
    for (int r = 0; r < 5; ++r) h += "<tr><td>cache</td><td>" + std::to_string(r * 17) + " ms</td></tr>";
    h += "</tbody></table>";
  }
  return h;
}

std::string json_escaped(const std::string& s) {
  std::string o;
  o.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '<': o += "\\u003c"; break;  // as Google writes it
      case '>': o += "\\u003e"; break;
      default: o += c;
    }
  }
  return o;
}

struct Prompt {
  std::time_t when;
  std::string prompt, html;
};

// Oldest first: a conversation of 1 to 6 prompts 1 to 10 minutes apart, then 1 to 48 hours.
std::vector<Prompt> activity(std::size_t count) {
  Rng rng{0x9E3779B97F4A7C15ull};
  std::vector<Prompt> out;
  out.reserve(count);
  std::time_t t = 1735689600;  // 2025-01-01
  while (out.size() < count) {
    for (std::size_t i = 0, n = 1 + rng.below(6); i < n && out.size() < count; ++i) {
      Prompt p;
      p.when = t;
      words(rng, p.prompt, 8 + rng.below(30));
      p.html = answer_html(rng);
      out.push_back(std::move(p));
      t += 60 + static_cast<std::time_t>(rng.below(540));
    }
    t += 3600 + static_cast<std::time_t>(rng.below(47 * 3600));
  }
  return out;
}

std::string iso_time(std::time_t t) {
  char buf[40];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string page_time(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  // "Jan 2, 2025, 3:04:05 PM UTC", a narrow no-break space before the half of the day.
  std::snprintf(buf, sizeof buf, "%s %d, %d, %d:%02d:%02d\u202F%s UTC",
                kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12,
                tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string json_form(const std::vector<Prompt>& prompts) {
  std::string out = "[";
  for (auto it = prompts.rbegin(); it != prompts.rend(); ++it) {
    if (out.size() > 1) out += ",\n";
    out += "{\"header\": \"Gemini Apps\", \"title\": \"Prompted " + json_escaped(it->prompt) +
           "\", \"time\": \"" + iso_time(it->when) + "\", \"products\": [\"Gemini Apps\"], "
           "\"activityControls\": [\"Gemini Apps Activity\"], \"safeHtmlItem\": [{\"html\": \"" +
           json_escaped(it->html) + "\"}]}";
  }
  return out + "]";
}

std::string html_form(const std::vector<Prompt>& prompts) {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>My Activity</title></head><body>"
      "<div class=\"mdl-grid\">";
  for (auto it = prompts.rbegin(); it != prompts.rend(); ++it) {
    out += "<div class=\"outer-cell mdl-cell mdl-cell--12-col mdl-shadow--2dp\"><div class=\"mdl-grid\">"
           "<div class=\"header-cell mdl-cell mdl-cell--12-col\"><p class=\"mdl-typography--title\">Gemini "
           "Apps<br></p></div><div class=\"content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1\">"
           "Prompted " + it->prompt + "<br>" + page_time(it->when) + "<br>" + it->html +
           "</div><div class=\"content-cell mdl-cell mdl-cell--12-col mdl-typography--caption\">"
           "<b>Products:</b><br>&emsp;Gemini Apps<br></div></div></div>";
  }
  return out + "</div></body></html>";
}

const kivo::importer::VendorReader& reader() {
  static const kivo::importer::VendorReader r = *kivo::importer::reader_for(kivo::importer::ExportKind::gemini);
  return r;
}

int child(const std::string& op, const fs::path& zip_path) {
  const double t0 = now_seconds();
  std::size_t count = 0;
  if (op == "floor") {
    ExportZip zip(zip_path);
    for (const auto* entry : kivo::importer::gemini::activity_files(zip).members) {
      const std::uint64_t size = zip.checked_size(*entry);
      std::unique_ptr<char[]> buf(new char[size + 64]);
      zip.read_into(*entry, buf.get(), size);
      count += static_cast<std::size_t>(buf[size / 2]) & 1;  // keep the read observable
    }
  } else if (op == "list") {
    ExportZip zip(zip_path);
    count = reader().list_conversations(zip).size();
  } else {
    // What an import reads: the listing the page shows, the archive opened once for the run and
    // every conversation taken from it.
    std::vector<std::string> ids;
    {
      ExportZip zip(zip_path);
      for (const auto& row : reader().list_conversations(zip)) ids.push_back(row.conv_id);
    }
    const auto archive = kivo::importer::open_import_archive(reader(), zip_path.string());
    ExportZip zip(zip_path);
    for (const auto& id : ids) {
      if (auto raw = kivo::importer::stored_conversation(archive.get(), reader(), zip, id)) count += !raw->empty();
    }
  }
  kivo::bench::child_result(now_seconds() - t0, count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    try {
      return child(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      return 1;
    }
  }
  std::size_t records = 20000;
  int runs = 3;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) records = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--keep") keep = true;
  }

  int rc = 0;
  try {
    const kivo::bench::ScratchDir scratch("kivo-gemini-bench", keep);
    const fs::path& dir = scratch.path();
    const double g0 = now_seconds();
    const std::vector<Prompt> prompts = activity(records);
    struct Form {
      const char* name;
      fs::path zip;
      std::size_t bytes;
    };
    std::vector<Form> forms;
    {
      const std::string json = json_form(prompts);
      forms.push_back({"MyActivity.json", dir / "takeout-json.zip", json.size()});
      add_member(forms.back().zip, "Takeout/My Activity/Gemini Apps/MyActivity.json", json);
    }
    {
      const std::string html = html_form(prompts);
      forms.push_back({"MyActivity.html", dir / "takeout-html.zip", html.size()});
      add_member(forms.back().zip, "Takeout/My Activity/Gemini Apps/MyActivity.html", html);
    }
    std::printf("generated %zu prompts in both forms in %.1f s\n", records, now_seconds() - g0);

    for (const Form& form : forms) {
      std::vector<Run> floors, lists, loads;
      for (int r = 0; r < runs; ++r) {
        floors.push_back(spawn("/proc/self/exe", "floor", form.zip));
        lists.push_back(spawn("/proc/self/exe", "list", form.zip));
        loads.push_back(spawn("/proc/self/exe", "load", form.zip));
      }
      const Run f = kivo::bench::fastest(floors), l = kivo::bench::fastest(lists), d = kivo::bench::fastest(loads);
      const double file_mib = static_cast<double>(form.bytes) / 1048576.0;
      std::printf("%s: %.1f MiB, archive %.1f MiB, %zu conversations listed\n", form.name, file_mib,
                  static_cast<double>(fs::file_size(form.zip)) / 1048576.0, l.count);
      std::printf("  floor (inflate only)     %8.3f s                 peak RSS %7.1f MiB\n", f.seconds,
                  f.max_rss_kb / 1024.0);
      std::printf("  listing                  %8.3f s  %6.2fx floor  peak RSS %7.1f MiB (%.2fx the file)\n",
                  l.seconds, l.seconds / f.seconds, l.max_rss_kb / 1024.0, l.max_rss_kb / 1024.0 / file_mib);
      std::printf("  listing + every load     %8.3f s  %6.2fx floor  peak RSS %7.1f MiB (%.2fx the file)\n",
                  d.seconds, d.seconds / f.seconds, d.max_rss_kb / 1024.0, d.max_rss_kb / 1024.0 / file_mib);
      const double per = (d.seconds - l.seconds) / static_cast<double>(std::max<std::size_t>(1, d.count));
      std::printf("  reading for the import, past the listing: %.3f ms per conversation\n", per * 1e3);
      if (d.count != l.count) {
        std::printf("ERROR: %zu of %zu listed conversations could be read\n", d.count, l.count);
        rc = 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gemini_takeout_bench: %s\n", e.what());
    rc = 1;
  }
  return rc;
}
