// MathML from a page through the cleaning the HTML document relies on: whatever comes in, what
// comes out holds only allow-listed elements, no attribute that can run or load anything, and
// the TeX only as escaped annotation text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "render/mathml.h"

namespace {

bool allowed_tag(std::string_view name) {
  static constexpr std::string_view kTags[] = {
      "math",        "semantics",     "annotation", "menclose", "merror", "mfrac",   "mi",
      "mlabeledtr",  "mmultiscripts", "mn",         "mo",       "mover",  "mpadded", "mphantom",
      "mprescripts", "mroot",         "mrow",       "ms",       "mspace", "msqrt",   "mstyle",
      "msub",        "msubsup",       "msup",       "mtable",   "mtd",    "mtext",   "mtr",
      "munder",      "munderover",    "none"};
  for (std::string_view t : kTags)
    if (t == name) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the TeX, the rest the MathML.
  const std::size_t nl = input.find('\n');
  const std::string_view tex =
      nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  const std::string_view mathml = nl == std::string_view::npos ? input : input.substr(nl + 1);
  const auto out = kivo::render::sanitized_mathml(mathml, tex, size % 2 == 0);
  if (!out) return 0;
  const std::string& s = *out;
  if (!s.starts_with("<math") || !s.ends_with("</annotation></semantics></math>")) __builtin_trap();
  for (std::size_t lt = s.find('<'); lt != std::string::npos; lt = s.find('<', lt + 1)) {
    std::size_t p = lt + 1;
    if (p < s.size() && s[p] == '/') ++p;
    std::size_t e = p;
    while (e < s.size() && s[e] != ' ' && s[e] != '>') ++e;
    if (!allowed_tag(std::string_view(s).substr(p, e - p))) __builtin_trap();
    const std::size_t gt = s.find('>', lt);
    if (gt == std::string::npos) __builtin_trap();
    // Inside a tag: only ` name="value"` pairs, no name that runs or loads anything, no value
    // with a quote, colon or angle bracket.
    std::string_view rest = std::string_view(s).substr(e, gt - e);
    while (!rest.empty()) {
      if (rest[0] != ' ') __builtin_trap();
      const std::size_t eq = rest.find("=\"");
      if (eq == std::string_view::npos) __builtin_trap();
      const std::string_view name = rest.substr(1, eq - 1);
      const std::size_t close = rest.find('"', eq + 2);
      if (close == std::string_view::npos) __builtin_trap();
      const std::string_view value = rest.substr(eq + 2, close - eq - 2);
      if (name.starts_with("on") || name == "href" || name == "style" || name == "src" ||
          name.find(':') != std::string_view::npos)
        __builtin_trap();
      if (name != "encoding" && value.find_first_of(":<>") != std::string_view::npos)
        __builtin_trap();
      rest.remove_prefix(close + 1);
    }
  }
  return 0;
}
