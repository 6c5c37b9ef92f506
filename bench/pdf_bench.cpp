// Rendering the 400-message conversation to PDF, against a floor measured in the same run: cairo
// writing the same message text with the same font as plain lines, one after another, with no
// layout at all. When node, playwright-core and /usr/bin/chromium are present, headless Chromium
// printing our own HTML of the conversation (browser already started) is measured as well.
// Reports medians and ratios; run a Release build.

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "editions/edition.h"
#include "editions/looks.h"
#include "render/edition_look.h"
#include "render/edition_renderers.h"
#include "render/pdf/fonts.h"
#include "render/pdf/pdf_renderer.h"
#include "sample_conversation.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's samples untouched. For an even count
// it returns the upper middle value, e.g. index 5 of 10. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Only the calling thread's CPU time, in milliseconds; time spent in other threads or processes is
// not counted, which is why wall time is reported beside it.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Each vector gets one sample per round, and timings are indexed in the same order as the jobs
// passed to measure.
struct Timing {
  std::vector<double> wall_ms, cpu_ms;
};

// Runs the jobs in turn, `runs` rounds, so a busy machine slows all of them alike.
std::vector<Timing> measure(int runs, const std::vector<std::function<std::size_t()>>& jobs) {
  std::vector<Timing> timings(jobs.size());
  // The returned sizes are summed and tested afterwards, so each job's result is used and the
  // rendering cannot be dropped as dead work.
  std::size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      const auto start = Clock::now();
      const double cpu_start = thread_cpu_ms();
      // The CPU span is started after the wall start and ended before the wall end, so it always
      // lies inside the wall span.
      sink += jobs[j]();
      timings[j].cpu_ms.push_back(thread_cpu_ms() - cpu_start);
      timings[j].wall_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  // This prints only when every job returned zero bytes in every round.
  if (sink == 0) std::puts("(empty output)");
  return timings;
}

// This is cairo's write callback: each chunk of PDF output is appended to the std::string passed
// as closure, and success is always reported.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The floor: every line of every message drawn with cairo_show_text in the body font, 14 pt
// apart, a new A4 page when the margin is reached. No markers, wrapping, colours or images.
std::string floor_pdf(const std::vector<kivo::ChatMessage>& messages, cairo_font_face_t* face) {
  std::string out;
  // A4 in points (210 x 297 mm at 72 points per inch), with a 20 mm margin on every side.
  const double w = 595.2756, h = 841.8898, margin = 56.69;
  // The PDF streams into out through append, so no file is written; the surface is finished before
  // out is returned.
  cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(append, &out, w, h);
  cairo_t* cr = cairo_create(pdf);
  cairo_set_font_face(cr, face);
  cairo_set_font_size(cr, 10);
  double y = margin;
  for (const auto& m : messages) {
    std::size_t from = 0;
    // The <= test yields a final line even after a trailing newline or for empty text. "a\nb"
    // gives "a" and "b", "a\n" gives "a" and "", and "" gives one empty line.
    while (from <= m.text.size()) {
      std::size_t nl = m.text.find('\n', from);
      if (nl == std::string::npos) nl = m.text.size();
      const std::string line = m.text.substr(from, nl - from);
      from = nl + 1;
      // The page break is checked before drawing, so baselines run from 56.69 to at most 785.2 pt.
      // That fits 52 lines a page at 14.17 pt spacing before the next page starts at the top
      // margin.
      if (y > h - margin) {
        cairo_show_page(cr);
        y = margin;
      }
      cairo_move_to(cr, margin, y);
      cairo_show_text(cr, line.c_str());
      y += 14.17;
    }
  }
  // The last page is closed before the context is destroyed. The surface is then finished, which
  // flushes the whole document into out before the surface is released.
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(pdf);
  cairo_surface_destroy(pdf);
  return out;
}

// Prints "<median ms> <bytes>" for page.setContent + page.pdf of the HTML file, `runs` times,
// with the browser started once before timing.
constexpr const char* kChromiumScript = R"js(
const { chromium } = require('playwright-core');
const fs = require('fs');
(async () => {
  const [html, runs, out] = [fs.readFileSync(process.argv[2], 'utf8'), +process.argv[3], process.argv[4]];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'] });
  const page = await browser.newPage();
  const footer = '<div style="font-size:8px;width:100%;text-align:right;margin-right:20mm">' +
                 '<span class="pageNumber"></span> / <span class="totalPages"></span></div>';
  const times = [];
  let pdf;
  for (let i = 0; i < runs + 1; i++) {
    const t = process.hrtime.bigint();
    await page.setContent(html, { waitUntil: 'load' });
    pdf = await page.pdf({ format: 'A4', printBackground: true, displayHeaderFooter: true,
      headerTemplate: '<span></span>', footerTemplate: footer,
      margin: { top: '20mm', bottom: '20mm', left: '20mm', right: '20mm' } });
    if (i > 0) times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  fs.writeFileSync(out, pdf);
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(times.length / 2)].toFixed(2), pdf.length);
  await browser.close();
})().catch(e => { console.error(e); process.exit(1); });
)js";

// ran is true only when node exited with status 0 and printed a median and a byte count; otherwise
// note holds a skip or failure reason for the report.
struct Chromium {
  bool ran = false;
  double median_ms = 0;
  std::size_t bytes = 0;
  std::string note;
};

// Writes the HTML and the script into dir, then runs node with NODE_PATH set to the project's
// node_modules. It reads the single line the script prints, and stderr goes to err.txt for the
// failure note.
Chromium run_chromium(const std::string& html, int runs, const fs::path& dir) {
  Chromium c;
  const fs::path modules = fs::path(KIVO_SOURCE_DIR) / "node_modules";
  // Each prerequisite is checked first, so a missing one yields a skip note instead of a failed
  // run.
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(modules / "playwright-core") ||
      std::system("command -v node > /dev/null 2>&1") != 0) {
    c.note = "skipped: needs node, playwright-core (npm install) and /usr/bin/chromium";
    return c;
  }
  std::ofstream(dir / "doc.html", std::ios::binary) << html;
  std::ofstream(dir / "print.js") << kChromiumScript;
  // Every path is wrapped in single quotes for the shell, so spaces in the temporary folder's path
  // survive.
  const std::string cmd = "NODE_PATH='" + modules.string() + "' node '" +
                          (dir / "print.js").string() + "' '" + (dir / "doc.html").string() + "' " +
                          std::to_string(runs) + " '" + (dir / "chromium.pdf").string() + "' 2>'" +
                          (dir / "err.txt").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    c.note = "skipped: node could not be started";
    return c;
  }
  char buf[256] = {};
  // Only the first line of output is read, at most 255 characters.
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  const int rc = pclose(p);
  // No output, a non-zero exit, or a line that does not parse as a number and a byte count all
  // give the failure note, with up to 300 characters of stderr.
  if (!got || rc != 0 || std::sscanf(buf, "%lf %zu", &c.median_ms, &c.bytes) != 2) {
    std::ifstream err(dir / "err.txt");
    std::stringstream ss;
    ss << err.rdbuf();
    c.note = "failed: " + ss.str().substr(0, 300);
    return c;
  }
  c.ran = true;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds default to 10; a count below 1, or text that atoi reads as 0, becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // Chromium is measured unless the second argument is exactly --no-chromium.
  const bool with_chromium = !(argc > 2 && std::string(argv[2]) == "--no-chromium");
  // Rendering reads settings; keep the user's own out of the measurement.
  const fs::path dir = fs::temp_directory_path() / "kivo-pdf-bench";
  fs::create_directories(dir);
  // The third argument 1 overwrites any existing value, for this process only; all four variables
  // are set before the first document is built.
  setenv("ChatGPT_KIVO_DATA_DIR", dir.c_str(), 1);
  setenv("BODY_INCLUDE_TIMESTAMP", "1", 1);
  setenv("BODY_INCLUDE_URL", "1", 1);
  setenv("HTML_STYLE", "modern", 1);
  kivo::editions::register_edition(kivo::editions::chatgpt());
  kivo::render::use_edition_look(kivo::editions::look_of(kivo::editions::chatgpt()));

  const auto messages = kivo::test::long_conversation(400, 100, 20);
  std::size_t text_bytes = 0;
  for (const auto& m : messages) text_bytes += m.text.size();
  const std::string title = "ベンチマーク Benchmark";
  const std::string url = "https://chatgpt.com/c/bench";
  const std::string ts = "2026-01-01 00:00:00";
  namespace r = kivo::render;
  const r::DocumentInput input =
      r::edition::document_input(title, url, ts, messages, std::nullopt, false);
  const r::PdfOptions options = r::edition::pdf_options();
  const r::DocumentInput math_input = r::edition::document_input(
      title, url, ts, kivo::test::long_conversation(400, 100, 20, /*math=*/true), std::nullopt,
      false);
  // The math variants are rendered once here and written to dir for inspection; the timed rounds
  // overwrite the strings but not the files.
  std::string with_math = r::render_pdf(math_input, options);
  std::ofstream(dir / "kivo-math.pdf", std::ios::binary) << with_math;
  // The same formulas with the MathML the page sends: display formulas typeset.
  auto mathml_messages = kivo::test::long_conversation(400, 100, 20, /*math=*/true);
  kivo::test::attach_mathml(mathml_messages);
  const r::DocumentInput mathml_input =
      r::edition::document_input(title, url, ts, mathml_messages, std::nullopt, false);
  std::string with_mathml = r::render_pdf(mathml_input, options);
  std::ofstream(dir / "kivo-mathml.pdf", std::ios::binary) << with_mathml;
  // The floor draws with the same body face that the renderer's font choice yields, so both sides
  // pay for the same glyph outlines.
  cairo_font_face_t* face = kivo::render::pdf::choose_fonts("").body->cairo_face();

  // One-time preparation (fonts, highlighter repository, style rules) is not measured.
  std::string ours = r::render_pdf(input, options);
  // The floor also runs once untimed, so its first-use costs stay out of the rounds as well.
  std::string floor = floor_pdf(messages, face);
  std::ofstream(dir / "kivo.pdf", std::ios::binary) << ours;

  // Every round runs the jobs in this order, and t is indexed alike: 0 floor, 1 plain, 2 math, 3
  // MathML. Each job stores its output back into the string printed later, so the byte counts are
  // from the last round.
  const auto t = measure(runs, {
                                   [&] { return (floor = floor_pdf(messages, face)).size(); },
                                   [&] { return (ours = r::render_pdf(input, options)).size(); },
                                   [&] { return (with_math = r::render_pdf(math_input, options)).size(); },
                                   [&] { return (with_mathml = r::render_pdf(mathml_input, options)).size(); },
                               });
  std::printf("conversation: %zu messages, %zu bytes of message text, 100 code blocks, 20 tables\n",
              messages.size(), text_bytes);
  std::printf("%d rounds; medians, and their ratio to the floor's\n", runs);
  std::printf("  %-26s %10s %7s %10s %7s %10s\n", "", "wall ms", "ratio", "cpu ms", "ratio",
              "bytes");
  // The floor's medians are the denominators of every ratio column.
  const double floor_wall = median(t[0].wall_ms);
  const double floor_cpu = median(t[0].cpu_ms);
  auto line = [&](const char* name, const Timing& tm, std::size_t bytes) {
    const double w = median(tm.wall_ms);
    const double c = median(tm.cpu_ms);
    // For example, a median of 120 ms against a floor of 15 ms prints 8.00x.
    std::printf("  %-26s %10.2f %6.2fx %10.2f %6.2fx %10zu\n", name, w, w / floor_wall, c,
                c / floor_cpu, bytes);
  };
  line("floor (cairo plain lines)", t[0], floor.size());
  line("KIVO PDF", t[1], ours.size());
  // Every answer with an inline and a display formula added.
  line("KIVO PDF, math", t[2], with_math.size());
  // These ratios compare the math document with the plain one rather than with the floor.
  std::printf("  PDF with math / without: wall %.2fx, cpu %.2fx\n",
              median(t[2].wall_ms) / median(t[1].wall_ms), median(t[2].cpu_ms) / median(t[1].cpu_ms));
  line("KIVO PDF, math as MathML", t[3], with_mathml.size());
  std::printf("  PDF with typeset math / without math: wall %.2fx, cpu %.2fx\n",
              median(t[3].wall_ms) / median(t[1].wall_ms), median(t[3].cpu_ms) / median(t[1].cpu_ms));

  if (with_chromium) {
    // The HTML comes from the plain messages without math, so Chromium is set against t[1], the
    // plain PDF.
    const std::string html = r::edition::render_html(title, url, ts, messages, std::nullopt, false);
    // Browser runs are half the rounds but at least 3, e.g. 10 rounds give 5 and 4 give 3; the
    // script adds one untimed warm-up of its own.
    const Chromium c = run_chromium(html, std::max(3, runs / 2), dir);
    if (c.ran) {
      const double w = median(t[1].wall_ms);
      std::printf("  %-26s %10.2f %6.2fx %10s %7s %10zu\n", "Chromium page.pdf()", c.median_ms,
                  c.median_ms / floor_wall, "-", "", c.bytes);
      // Speed is Chromium's median over ours, so a value above 1 means ours is faster; size is our
      // last PDF's bytes over Chromium's.
      std::printf(
          "  KIVO PDF is %.1fx faster than Chromium (goal >= 5x); file %.2fx Chromium's "
          "size (goal <= 1x)\n",
          c.median_ms / w, static_cast<double>(ours.size()) / static_cast<double>(c.bytes));
    } else {
      std::printf("  Chromium: %s\n", c.note.c_str());
    }
  }
  // dir is left in place so the written PDFs can be opened afterwards.
  std::printf("  documents written to %s\n", dir.c_str());
  return 0;
}
