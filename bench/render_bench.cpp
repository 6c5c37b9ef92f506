// Rendering a long conversation to HTML, Markdown and text, against the floor of cmark-gfm
// alone converting the same message texts (tables and hard breaks, as the HTML renderer uses
// it). Reports medians and ratios; run a Release build.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_look.h"
#include "render/edition_renderers.h"
#include "sample_conversation.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
  std::vector<double> wall_ms, cpu_ms;
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs the jobs in turn, `runs` rounds, so a busy machine slows all of them alike. Thread CPU
// time is reported beside wall time: on a shared machine it is the steadier of the two.
std::vector<Timing> measure(int runs, const std::vector<std::function<std::size_t()>>& jobs) {
  std::vector<Timing> timings(jobs.size());
  std::size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      const auto start = Clock::now();
      const double cpu_start = thread_cpu_ms();
      sink += jobs[j]();
      timings[j].cpu_ms.push_back(thread_cpu_ms() - cpu_start);
      timings[j].wall_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  if (sink == 0) std::puts("(empty output)");
  return timings;
}

std::size_t cmark_floor(const std::vector<kivo::ChatMessage>& messages) {
  static cmark_syntax_extension* table = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  const int options = CMARK_OPT_HARDBREAKS | CMARK_OPT_UNSAFE;
  std::size_t bytes = 0;
  for (const auto& m : messages) {
    cmark_parser* parser = cmark_parser_new(options);
    cmark_parser_attach_syntax_extension(parser, table);
    cmark_parser_feed(parser, m.text.data(), m.text.size());
    cmark_node* doc = cmark_parser_finish(parser);
    char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
    bytes += std::char_traits<char>::length(html);
    cmark_get_default_mem_allocator()->free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  return bytes;
}

}  // namespace

// Usage: render_bench [rounds] | render_bench --dump <folder>
// --dump writes the measured documents instead, so two builds' output can be compared byte for
// byte (diff -r) before their timings are.
int main(int argc, char** argv) {
  const bool dump = argc > 2 && std::string_view(argv[1]) == "--dump";
  const int runs = !dump && argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // Rendering reads settings; keep the user's own out of the measurement.
  const auto data = std::filesystem::temp_directory_path() / "kivo-render-bench";
  setenv("ChatGPT_KIVO_DATA_DIR", data.c_str(), 1);
  setenv("BODY_INCLUDE_TIMESTAMP", "1", 1);
  setenv("BODY_INCLUDE_URL", "1", 1);
  setenv("HTML_STYLE", "modern", 1);
  kivo::editions::register_edition(kivo::editions::chatgpt());
  kivo::render::use_edition_look(kivo::editions::look_of(kivo::editions::chatgpt()));

  const auto messages = kivo::test::long_conversation(400, 100, 20);
  const auto with_math = kivo::test::long_conversation(400, 100, 20, /*math=*/true);
  auto with_mathml = with_math;
  kivo::test::attach_mathml(with_mathml);
  std::size_t text_bytes = 0;
  for (const auto& m : messages) text_bytes += m.text.size();
  const std::string title = "ベンチマーク Benchmark";
  const std::string url = "https://chatgpt.com/c/bench";
  const std::string ts = "2026-01-01 00:00:00";
  namespace r = kivo::render::edition;

  if (dump) {
    const std::filesystem::path dir = argv[2];
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const std::string& doc) {
      std::ofstream(dir / name, std::ios::binary) << doc;
    };
    write("plain.html", r::render_html(title, url, ts, messages));
    write("plain.md", r::render_markdown(title, url, ts, messages));
    write("plain.txt", r::render_text(title, url, ts, messages));
    write("math.html", r::render_html(title, url, ts, with_math));
    write("math.md", r::render_markdown(title, url, ts, with_math));
    write("math.txt", r::render_text(title, url, ts, with_math));
    write("mathml.html", r::render_html(title, url, ts, with_mathml));
    return 0;
  }

  // One-time preparation (converter, highlighter repository, style rules) is not measured.
  r::render_html(title, url, ts, messages);

  std::size_t html_size = 0;
  const auto t =
      measure(runs, {
                        [&] { return cmark_floor(messages); },
                        [&] {
                          html_size = r::render_html(title, url, ts, messages).size();
                          return html_size;
                        },
                        [&] { return r::render_markdown(title, url, ts, messages).size(); },
                        [&] { return r::render_text(title, url, ts, messages).size(); },
                        [&] { return r::render_html(title, url, ts, with_math).size(); },
                        [&] { return r::render_markdown(title, url, ts, with_math).size(); },
                        [&] { return r::render_text(title, url, ts, with_math).size(); },
                        [&] { return r::render_html(title, url, ts, with_mathml).size(); },
                        [&] { return cmark_floor(with_math); },
                    });
  std::printf("conversation: %zu messages, %zu bytes of message text, 100 code blocks, 20 tables\n",
              messages.size(), text_bytes);
  std::printf("%d rounds; medians, and their ratio to the floor's\n", runs);
  std::printf("  %-16s %10s %7s %10s %7s\n", "", "wall ms", "ratio", "cpu ms", "ratio");
  const double floor_wall = Timing::median(t[0].wall_ms);
  const double floor_cpu = Timing::median(t[0].cpu_ms);
  auto line = [&](const char* name, const std::vector<double>& wall, const std::vector<double>& cpu,
                  const char* goal) {
    const double w = Timing::median(wall);
    const double c = Timing::median(cpu);
    std::printf("  %-16s %10.2f %6.2fx %10.2f %6.2fx%s\n", name, w, w / floor_wall, c,
                c / floor_cpu, goal);
  };
  line("cmark-gfm floor", t[0].wall_ms, t[0].cpu_ms, "");
  line("HTML", t[1].wall_ms, t[1].cpu_ms, "  (goal <= 4x)");
  line("Markdown", t[2].wall_ms, t[2].cpu_ms, "");
  line("text", t[3].wall_ms, t[3].cpu_ms, "");
  // Markdown and text of the same round added up.
  auto both = [&](const Timing& a, const Timing& b, const char* name) {
    Timing sum;
    for (std::size_t i = 0; i < a.wall_ms.size(); ++i) {
      sum.wall_ms.push_back(a.wall_ms[i] + b.wall_ms[i]);
      sum.cpu_ms.push_back(a.cpu_ms[i] + b.cpu_ms[i]);
    }
    line(name, sum.wall_ms, sum.cpu_ms, "  (goal <= 1x)");
  };
  both(t[2], t[3], "Markdown + text");
  // The same conversation with an inline and a display formula in every answer. These ratios are
  // to the floor without formulas (the formulas add text the floor never sees); the block after
  // gives them against the floor of the same text, formulas included.
  line("HTML, math", t[4].wall_ms, t[4].cpu_ms, "  (goal <= 4x)");
  both(t[5], t[6], "MD + text, math");
  std::printf("  HTML with math / without: wall %.2fx, cpu %.2fx\n",
              Timing::median(t[4].wall_ms) / Timing::median(t[1].wall_ms),
              Timing::median(t[4].cpu_ms) / Timing::median(t[1].cpu_ms));
  // The same formulas with the MathML the page sends, cleaned and written as MathML.
  line("HTML, MathML", t[7].wall_ms, t[7].cpu_ms, "  (goal <= 4x)");
  std::printf("against the floor of the text with formulas (%.2f ms wall, %.2f ms cpu):\n",
              Timing::median(t[8].wall_ms), Timing::median(t[8].cpu_ms));
  auto against_math_floor = [&](const char* name, const Timing& a, const Timing* b, const char* goal) {
    std::vector<double> wall = a.wall_ms, cpu = a.cpu_ms;
    for (std::size_t i = 0; b && i < wall.size(); ++i) wall[i] += b->wall_ms[i], cpu[i] += b->cpu_ms[i];
    const double w = Timing::median(wall), c = Timing::median(cpu);
    std::printf("  %-16s %10.2f %6.2fx %10.2f %6.2fx%s\n", name, w, w / Timing::median(t[8].wall_ms), c,
                c / Timing::median(t[8].cpu_ms), goal);
  };
  against_math_floor("HTML, math", t[4], nullptr, "  (goal <= 4x)");
  against_math_floor("MD + text, math", t[5], &t[6], "  (goal <= 1x)");
  against_math_floor("HTML, MathML", t[7], nullptr, "  (goal <= 4x)");
  std::printf("  HTML document: %zu bytes\n", html_size);
  return 0;
}
