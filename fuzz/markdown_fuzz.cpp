// Message text through the content markers and the Markdown converter into HTML, with a few code
// blocks for the markers to point at; no link that is not safe may come out of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/markdown_html.h"
#include "render/markers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<kivo::CodeBlock> codes = {{"x = 1\nif x < 2: pass", "python"}, {"ls -la", ""}, {"", "json"}};
  const std::string html = kivo::render::markdown_to_html(text, &codes);
  (void)kivo::render::strip_breaks_before_block_ends(html);
  (void)kivo::render::fallback_markdown_to_html(text);
  std::vector<kivo::ImageBlock> images(2);
  images[0].src = "https://a.test/x.png";
  images[1].data_uri = "data:image/png;base64,iVBORw0KGgo=";
  for (const auto& how : {kivo::render::MarkerExpansion{},
                          kivo::render::MarkerExpansion{.code = kivo::render::CodeForm::Fenced,
                                                        .title = kivo::render::TitleForm::Markdown,
                                                        .image = kivo::render::ImageForm::Mark,
                                                        .caption_text = true,
                                                        .chart_table = true,
                                                        .products_text = true}})
    (void)kivo::render::expand_markers(text, codes, images, how);
  // A link's address in the output never starts a script.
  const std::string open = "<a href=\"";
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const std::size_t from = at + open.size();
    const std::size_t end = html.find('"', from);
    const std::string target = html.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!target.empty() && !kivo::render::is_safe_link_target(target) && target.find(':') != std::string::npos &&
        target.find(':') < target.find_first_of("/?#")) {
      __builtin_trap();
    }
  }
  return 0;
}
