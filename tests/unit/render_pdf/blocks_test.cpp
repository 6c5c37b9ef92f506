// A non-user message cut into the blocks the PDF draws: tables, images, galleries, product and
// chart markers.

#include "render/pdf/blocks.h"

#include <gtest/gtest.h>

#include "render_test_util.h"

namespace kivo::render::pdf {
namespace {

using Kind = Block::Kind;

// Checks split_blocks, which takes a message's text and the images attached to the message and
// returns an ordered list of blocks. Each block has a Kind and carries text, a parsed table,
// decoded marker data or image entries. The helpers build an assistant message with empty text and
// the given images, and wrap JSON into base64 markers, so each test compares the sequence of kinds
// and a few fields. Fenced code keeps tables and markers as text, and malformed markers vanish.
// Lone images in a row join a gallery, unless they are generated or rendered as charts.
std::vector<Kind> kinds(const std::vector<Block>& blocks) {
  std::vector<Kind> out;
  for (const auto& b : blocks) out.push_back(b.kind);
  return out;
}

// Only the text argument of split_blocks is cut; the message supplies the attached images, which
// the gallery test matches by their data address.
ChatMessage message_with(std::vector<ImageBlock> images = {}) {
  return test::make_message("assistant", "", {}, std::move(images));
}

// gen and render_as are the two flags the gallery test uses to keep an image out of a gallery.
ImageBlock image(const std::string& data_uri, bool gen = false, const std::string& render_as = {}) {
  ImageBlock b;
  b.data_uri = data_uri;
  b.gen = gen;
  b.render_as = render_as;
  return b;
}

// The JSON goes in base64, so its own brackets, quotes and newlines never appear inside the
// marker.
std::string products(const std::string& json) {
  return "[[KIVO_PRODUCTS:" + test::b64(json) + "]]";
}
std::string chart(const std::string& json) {
  return "[[KIVO_CHART:" + test::b64(json) + "]]";
}

TEST(Blocks, TextWithoutTablesImagesOrMarkersIsOneBlock) {
  const auto blocks = split_blocks("# Title\n\nplain *text* with a > quote", message_with());
  ASSERT_EQ(kinds(blocks), (std::vector<Kind>{Kind::Text}));
  EXPECT_EQ(blocks[0].text, "# Title\n\nplain *text* with a > quote");
}

TEST(Blocks, TablesProductsAndChartsOutsideCode) {
  const std::string text = "Intro\n| a | b |\n|---|:-:|\n| 1 | 2 | 3 |\n| x |\nafter\n" +
                           products(R"([{"t":"Kettle"}])") + "\n```\n| in | code |\n|---|---|\n" +
                           chart(R"({"cats":["a"],"series":[{"values":[1]}]})") + "\n```\n  " +
                           chart(R"({"cats":["a"],"series":[{"values":[1]}]})") + "  ";
  const auto blocks = split_blocks(text, message_with());
  // The table ends at "after". Its row "| 1 | 2 | 3 |" is cut to the header's two columns, and "|
  // x |" gets an empty second cell. The products marker on its own line becomes a block. The
  // fence, with its table and chart, merges with the text around it into one Text block. The last
  // chart, with spaces around it, still counts as alone on its line.
  ASSERT_EQ(kinds(blocks), (std::vector<Kind>{Kind::Text, Kind::Table, Kind::Text, Kind::Products,
                                              Kind::Text, Kind::Chart}));
  EXPECT_EQ(blocks[1].table.header, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(blocks[1].table.rows, (std::vector<std::vector<std::string>>{{"1", "2"}, {"x", ""}}));
  EXPECT_EQ(blocks[3].data[0]["t"], "Kettle");
  // Inside a fence the table and the marker stay text.
  EXPECT_NE(blocks[4].text.find("| in | code |"), std::string::npos);
  EXPECT_NE(blocks[4].text.find("[[KIVO_CHART:"), std::string::npos);
}

TEST(Blocks, MarkersInsideALineAreDrawnOrDropped) {
  const std::string text = "bad " + std::string("[[KIVO_PRODUCTS:!!]]") + " and " +
                           chart(R"({"cats":[],"series":[]})") + " end, then " +
                           products(R"([{"t":"Mill"}])") + " more";
  const auto blocks = split_blocks(text, message_with());
  // The products marker whose payload is not base64 JSON is removed, and so is the chart with
  // empty categories and series. The spaces around both stay. A valid products marker in mid-line
  // still splits the line into text, block and text.
  ASSERT_EQ(kinds(blocks), (std::vector<Kind>{Kind::Text, Kind::Products, Kind::Text}));
  EXPECT_EQ(blocks[0].text, "bad  and  end, then ");
  EXPECT_EQ(blocks[2].text, " more");
}

TEST(Blocks, LinesOfImagesBecomeImagesOrRows) {
  const struct {
    const char* line;
    Kind kind;
    std::size_t images;
  } cases[] = {
      {"![alt](https://example.com/a.png)", Kind::Image, 1},
      {"  ![](data:image/png;base64,AAAA)  ", Kind::Image, 1},
      {"![a](https://x.test/1.png) ![b](https://x.test/2.png)", Kind::ImageRow, 2},
      {"![tile](https://encrypted-tbn0.gstatic.com/shopping?q=tbn:x)", Kind::ImageRow, 1},
  };
  // One image alone on a line is an Image, with spaces around it allowed. Two images on one line
  // make an ImageRow. The address in the last case makes a row even with one image.
  for (const auto& c : cases) {
    const auto blocks = split_blocks(c.line, message_with());
    ASSERT_EQ(blocks.size(), 1u) << c.line;
    EXPECT_EQ(blocks[0].kind, c.kind) << c.line;
    EXPECT_EQ(blocks[0].images.size(), c.images) << c.line;
  }
  // Extra words, a space inside the address or a broken bracket keep the line as plain text.
  for (const char* text : {"![a](x.png) and words", "![a](has space.png)", "![a(x.png)"}) {
    EXPECT_EQ(kinds(split_blocks(text, message_with())), (std::vector<Kind>{Kind::Text})) << text;
  }
}

TEST(Blocks, LoneImagesSideBySideFormAGalleryExceptChartsAndGeneratedOnes) {
  const auto msg = message_with({image("data:a"), image("data:b"), image("data:gen", true),
                                 image("data:chart", false, "chart"), image("data:c")});
  auto split = [&](const std::string& text) { return kinds(split_blocks(text, msg)); };
  // Images separated only by line breaks or blank lines group into one Gallery. A generated image,
  // or one with render_as "chart", stays a lone Image, and so does an image with a line of words
  // between it and the next.
  EXPECT_EQ(split("![a](data:a)\n\n![b](data:b)"), (std::vector<Kind>{Kind::Gallery}));
  EXPECT_EQ(split("![a](data:a)\n\n![b](data:b)\n![c](data:c)").size(), 1u);
  // Here the pair breaks up, and the blank line between the images survives as its own Text block.
  EXPECT_EQ(split("![a](data:a)\n\n![g](data:gen)"),
            (std::vector<Kind>{Kind::Image, Kind::Text, Kind::Image}));
  EXPECT_EQ(split("![k](data:chart)\n![a](data:a)"), (std::vector<Kind>{Kind::Image, Kind::Image}));
  EXPECT_EQ(split("![a](data:a)\nwords\n![b](data:b)"),
            (std::vector<Kind>{Kind::Image, Kind::Text, Kind::Image}));
  const auto gallery = split_blocks("![a](data:a)\n\n![b](data:b)", msg);
  // Gallery entries keep the order of the text and take their address from the markdown link.
  EXPECT_EQ(gallery[0].images[1].address, "data:b");
}

}  // namespace
}  // namespace kivo::render::pdf
