// Markdown saves that write their embedded images as files beside the document.
#include "save/image_files.h"

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/encoding.h"
#include "core/image_types.h"
#include "core/localization.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "core/url.h"
#include "render/edition_renderers.h"
#include "render_test_util.h"
#include "sample_conversation.h"
#include "save/output_writer.h"
#include "support/test_env.h"

namespace kivo::save {
namespace {

using test::files_below;
using test::read_text;

// A real PNG, and the first bytes of the other formats (enough for their magic).
const std::string& png() {
  static const std::string bytes = parse_data_uri(test::png_data_uri(2, 2, 0x3366cc))->bytes;
  return bytes;
}
// The 11-byte prefix is given with an explicit length because it contains NUL bytes, which would
// end the literal early without a count. The 40 trailing bytes give the image a body beyond its
// header.
const std::string kJpeg =
    std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(40, 'j');
// A complete SVG document. It serves both as an extension-detection case and as the body of the
// "drawing" image, which must come back byte for byte from the saved file.
const std::string kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width=\"4\" "
    "height=\"4\"/></svg>";

// Builds a base64 data URI. For example, mime "image/png" with png() gives
// "data:image/png;base64,…", the exact string the HTML check below searches for.
std::string data_uri(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base64_encode(bytes);
}

// Defaults leave src and alt empty, so each case sets only the fields it exercises.
ImageBlock image(const std::string& title, const std::string& data, const std::string& src = "",
                 const std::string& alt = "") {
  ImageBlock b;
  b.title = title;
  b.data_uri = data;
  b.src = src;
  b.alt = alt;
  return b;
}

ChatMessage message(const std::string& role, const std::string& text,
                    std::vector<ImageBlock> images) {
  // The empty third argument is the list of code blocks, which the artifacts test fills instead.
  return test::make_message(role, text, {}, std::move(images));
}

// The destinations of every image a real Markdown renderer (cmark-gfm) finds in the document.
std::vector<std::string> image_destinations(const std::string& markdown) {
  std::vector<std::string> out;
  // The whole text is parsed with default options, so a destination counts only if a standard
  // CommonMark reader would really see an image there.
  cmark_node* doc = cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT);
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    // Image nodes can have children, so the walk reports both an enter and an exit for each one.
    // Taking only ENTER counts each image once, in document order.
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_IMAGE)
      out.emplace_back(cmark_node_get_url(node));
  }
  // The iterator is freed before the tree it walks. Both belong to this function.
  cmark_iter_free(iter);
  cmark_node_free(doc);
  return out;
}

// The declared MIME type is ignored even when it is empty or names another format. A "<svgfoo/>"
// root or SVG nested in HTML is not SVG. A leading BOM, XML declaration, comment and doctype are
// skipped before the root tag. Unrecognised bytes fall back to ".bin".
TEST(ImageFileNames, ExtensionComesFromTheBytesNotTheDeclaredType) {
  struct Case {
    std::string bytes, declared, expected;
  };
  const std::vector<Case> cases = {
      {png(), "image/jpeg", ".png"},
      {kJpeg, "image/png", ".jpg"},
      {"GIF87a....", "image/png", ".gif"},
      {"GIF89a....", "", ".gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/png", ".webp"},
      {kSvg, "text/plain", ".svg"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<!DOCTYPE svg>\n<svg>\n</svg>",
       "", ".svg"},
      {"<svgfoo/>", "image/svg+xml", ".bin"},
      {"<html><svg></svg></html>", "text/html", ".bin"},
      {"\0\0\0\x1c"
       "ftypavif",
       "image/avif", ".avif"},
      {"plain words", "text/plain", ".bin"},
  };
  // The bytes are streamed on failure, so the failing case can be told apart.
  for (const auto& c : cases)
    EXPECT_EQ(image_file_extension(c.bytes, c.declared), c.expected) << c.bytes;
}

TEST(ImageFileNames, StemIsOneSafeNameFromTitleAddressOrHash) {
  // The hash is passed in rather than computed by the stem function. The fallback names below use
  // its first 16 hex digits.
  const std::string hash = sha256_hex(png());
  std::string long_title;
  // "写真" is 6 bytes in UTF-8, so 60 repeats give 360 bytes, well past the 100-byte cap.
  for (int i = 0; i < 60; ++i) long_title += "写真";  // 360 bytes
  struct Case {
    ImageBlock block;
    std::string expected;
  };
  // The title wins over src and loses its extension. Whitespace is trimmed, ":" and "/" become
  // "_", and leading "../" parts are dropped. A newline becomes "_" and the bidi override
  // vanishes. With no title, the last segment of src is used, percent-decoded and stripped of
  // query, fragment and extension. Names that leave nothing fall back to "image-" plus the hash
  // prefix.
  const std::vector<Case> cases = {
      {image("photo.PNG", ""), "photo"},
      {image(" Holiday: day 1/2 ", ""), "Holiday_ day 1_2"},
      {image("../../etc/passwd", ""), "etc_passwd"},
      {image("a\nb\u202Ec.jpeg", ""), "a_bc"},
      {image("", "", "https://x.test/img/Sunset%20Beach.JPEG?size=large#top"), "Sunset Beach"},
      {image("...", ""), "image-" + hash.substr(0, 16)},
      {image("", "", "https://x.test/"), "image-" + hash.substr(0, 16)},
      {image("", ""), "image-" + hash.substr(0, 16)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(image_file_stem(c.block, hash), c.expected) << c.block.title << c.block.src;

  // The cut is by bytes. Decoding must not yield U+FFFD, which would show a multi-byte character
  // split in half.
  const std::string cut = image_file_stem(image(long_title, ""), hash);
  EXPECT_LE(cut.size(), 100u);
  EXPECT_TRUE(cut.starts_with("写真写真"));
  EXPECT_EQ(utf8_decode(cut).find(U'\uFFFD'), std::u32string::npos) << "cut inside a character";
}

// Each path segment is encoded on its own and the "/" between segments is kept. Spaces,
// parentheses, brackets, angle brackets, "#" and "%" are escaped, as are non-ASCII bytes. Letters,
// digits and "-._~" pass through unchanged.
TEST(ImageFileNames, LinkTargetsArePercentEncodedPerSegment) {
  EXPECT_EQ(markdown_link_target("Trip (draft)_files/写真 1.png"),
            "Trip%20%28draft%29_files/%E5%86%99%E7%9C%9F%201.png");
  EXPECT_EQ(markdown_link_target("a_files/x[1]<2>#3%4.png"), "a_files/x%5B1%5D%3C2%3E%233%254.png");
  EXPECT_EQ(markdown_link_target("plain-name_files/a.b~c.png"), "plain-name_files/a.b~c.png");
}

// Names of artifact copies come from the service and are not trusted: whatever they say, the
// copy is one plain file name inside the document's folder.
TEST(ArtifactFileNames, OneSafeNameWhateverTheServiceSends) {
  // The hash of the body feeds the "artifact-" fallback name.
  const std::string hash = sha256_hex("body");
  std::string long_name;
  for (int i = 0; i < 60; ++i) long_name += "資料";  // 360 bytes
  struct Case {
    std::string file_name, title, stem, ext;
  } cases[] = {
      {"todo_app.jsx", "Todo app", "todo_app", ".jsx"},
      {"Report.MD", "", "Report", ".MD"},
      {"../../x", "t", "x", ".txt"},
      {"..\\..\\evil.sh", "t", "evil", ".sh"},
      {"/etc/passwd", "t", "passwd", ".txt"},
      {"..", "Plan: v2", "Plan_ v2", ".txt"},
      {".bashrc", "t", "bashrc", ".txt"},
      {"con", "t", "_con", ".txt"},
      {"NUL.txt", "t", "_NUL", ".txt"},
      {"com1.tar.gz", "t", "_com1.tar", ".gz"},
      {"lpt9 ", "t", "_lpt9", ".txt"},
      {"console.log", "t", "console", ".log"},
      {"a\nb\u202Ec<d>.py", "t", "a_bc_d", ".py"},
      {"name.with spaces", "t", "name.with spaces", ".txt"},
      {"", "", "artifact-" + hash.substr(0, 16), ".txt"},
      {"", "../", "artifact-" + hash.substr(0, 16), ".txt"},
  };
  for (const auto& c : cases) {
    // The artifact is given as body, language, title and file name, the same field order the
    // artifacts test uses.
    const auto [stem, ext] = artifact_file_parts({"body", "", c.title, c.file_name}, hash);
    EXPECT_EQ(stem, c.stem) << c.file_name;
    EXPECT_EQ(ext, c.ext) << c.file_name;
    // filename() returns the whole string only if no directory separator survived in stem or
    // extension.
    EXPECT_EQ(fs::path(stem + ext).filename().string(), stem + ext) << c.file_name;
  }
  // The extension is split off before cutting, so ".md" survives while the stem is cut to at most
  // 100 bytes.
  const auto [cut, ext] = artifact_file_parts({"", "", "", long_name + ".md"}, hash);
  EXPECT_LE(cut.size(), 100u);
  EXPECT_EQ(ext, ".md");
  EXPECT_EQ(utf8_decode(cut).find(U'\uFFFD'), std::u32string::npos) << "cut inside a character";
}

class MarkdownImageSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsetting these variables keeps the developer's environment from changing formats, folder or
    // image mode during the test.
    for (const char* v : {"OUTPUT_FORMATS", "OUTPUT_FORMAT", "SAVE_DIRECTORY",
                          "MARKDOWN_IMAGES_AS_FILES", "IMAGE_EMBED_MODE"})
      profile.env().set(v, std::nullopt);
    set_lang_override("en");
    // md is listed first, so written[0] is the Markdown document and written[1] the HTML one.
    update_settings({{"OUTPUT_FORMAT", {"md", "html"}}});
  }
  // The language override is process-wide, so it is cleared for the tests that follow.
  void TearDown() override { set_lang_override(std::nullopt); }

  // The edition's real renderers.
  SaveContext context() {
    SaveContext ctx;
    using Messages = std::vector<ChatMessage>;
    using Tags = std::optional<std::string>;
    // Each lambda only forwards to the real renderer. The save code receives renderers through
    // this context, not directly.
    ctx.render_markdown = [](const std::string& title, const std::string& url,
                             const std::string& ts, const Messages& m, const Tags& tags,
                             bool temporary) {
      return render::edition::render_markdown(title, url, ts, m, tags, temporary);
    };
    ctx.render_html = [](const std::string& title, const std::string& url, const std::string& ts,
                         const Messages& m, const Tags& tags, bool temporary) {
      return render::edition::render_html(title, url, ts, m, tags, temporary);
    };
    ctx.render_text = [](const std::string& title, const std::string& url, const std::string& ts,
                         const Messages& m, const Tags& tags, bool temporary) {
      return render::edition::render_text(title, url, ts, m, tags, temporary);
    };
    // Saves land inside the isolated profile, never in a real save folder.
    ctx.current_save_dir = [this] { return save_root(); };
    return ctx;
  }

  // A user photo, the same photo again in the answer under another title, an untitled JPEG,
  // an SVG drawing and an image known only by its web address.
  SaveRequest request(const std::string& base = "Trip (draft) 旅行") {
    SaveRequest r;
    r.render_title = "Trip";
    r.url = "https://chatgpt.com/c/abc";
    r.ts = "2025-01-31 09:15:02";
    // Image placeholders count from 0 within each message's own image list. The user photo and the
    // answer's "copy" share bytes, which tests deduplication. The JPEG has no title, the SVG comes
    // as a percent-encoded (not base64) data URI, and the last image has only a src.
    r.messages = {
        message("user", "Look: [[KIVO_IMAGE_0]]",
                {image("my photo (1).png", data_uri("image/png", png()), "", "my photo")}),
        message(
            "assistant",
            "Again [[KIVO_IMAGE_0]] and [[KIVO_IMAGE_1]] [[KIVO_IMAGE_2]] [[KIVO_IMAGE_3]]",
            {image("copy", data_uri("image/png", png())), image("", data_uri("image/jpeg", kJpeg)),
             image("drawing", "data:image/svg+xml," + percent_encode(kSvg)),
             image("", "", "https://x.test/web.png", "web")}),
    };
    r.base = base;
    return r;
  }

  SaveOutcome save(const SaveRequest& r) {
    // Saving prints "Saved:" lines. Capturing and discarding them keeps the test output readable.
    testing::internal::CaptureStdout();
    SaveOutcome outcome = render_save_outputs_impl(context(), r, vendor);
    testing::internal::GetCapturedStdout();
    return outcome;
  }

  fs::path save_root() const { return profile.root() / "saves"; }
  fs::path md_dir() const { return save_root() / "md"; }

  test::IsolatedProfile profile;
  VendorSpec vendor{
      "chatgpt", "ChatGPT_Conversation", {"chatgpt_conversation", "new chat", "chatgpt"}, "", "",
      ""};
};

// A document name that needs escaping exercises both the folder layout and the link encoding.
TEST_F(MarkdownImageSave, EachImageIsOneFileThatARealMarkdownRendererFinds) {
  const SaveOutcome outcome = save(request());
  ASSERT_TRUE(outcome.complete()) << describe_failures(outcome.failed);
  // The document name is the request's base verbatim, parentheses and non-ASCII included.
  const fs::path md = md_dir() / "Trip (draft) 旅行.md";
  EXPECT_EQ(outcome.written[0], md);
  // The untitled JPEG is named from the first 16 hex digits of its bytes' hash.
  const std::string hash_jpeg = sha256_hex(kJpeg).substr(0, 16);
  // The same bytes twice make one file; the folder holds nothing else.
  EXPECT_EQ(files_below(md_dir()),
            (std::vector<std::string>{"Trip (draft) 旅行.md", "Trip (draft) 旅行_files/drawing.svg",
                                      "Trip (draft) 旅行_files/image-" + hash_jpeg + ".jpg",
                                      "Trip (draft) 旅行_files/my photo (1).png"}));

  const std::string text = read_text(md);
  EXPECT_EQ(text.find("data:"), std::string::npos);
  // Without a src the image would get a file, but a web-only image stays an ordinary link. That
  // leaves exactly four image destinations: two PNG references, the JPEG and the SVG.
  EXPECT_NE(text.find("[web](https://x.test/web.png)"), std::string::npos)
      << "a web-only image stays a link";
  const std::map<std::string, std::string> bytes_of = {
      {"my photo (1).png", png()}, {"image-" + hash_jpeg + ".jpg", kJpeg}, {"drawing.svg", kSvg}};
  const std::vector<std::string> targets = image_destinations(text);
  ASSERT_EQ(targets.size(), 4u) << text;
  for (const auto& target : targets) {
    // A raw space or parenthesis would end or confuse an unbracketed Markdown destination, so the
    // encoding must remove them.
    EXPECT_EQ(target.find_first_of(" ()"), std::string::npos) << target;
    // Decoding turns the link back into the on-disk path relative to the document's folder.
    const fs::path file = md.parent_path() / percent_decode(target);
    ASSERT_TRUE(fs::is_regular_file(file)) << target;
    // Both PNG references resolve to the single file named after the first title, "my photo
    // (1).png".
    EXPECT_EQ(read_text(file), bytes_of.at(file.filename().string())) << target;
    EXPECT_EQ(file.parent_path().filename().string(), "Trip (draft) 旅行_files");
  }

  // The HTML document stays self-contained.
  ASSERT_EQ(outcome.written_formats[1], "html");
  // The HTML stays self-contained: it must still carry the base64 image and never point into the
  // Markdown's folder.
  const std::string html = read_text(outcome.written[1]);
  EXPECT_NE(html.find("data:image/png;base64," + base64_encode(png())), std::string::npos);
  EXPECT_EQ(html.find("_files/"), std::string::npos);
}

// The first two saves take "Plan" and "Plan (1)". A name counts as taken if either the document or
// its "_files" folder exists.
TEST_F(MarkdownImageSave, ANameIsFreeOnlyWhenNeitherDocumentNorFolderExists) {
  ASSERT_TRUE(save(request("Plan")).complete());
  ASSERT_TRUE(save(request("Plan")).complete());
  // Something else holds the next two names: a folder alone, a document alone.
  fs::create_directories(md_dir() / "Plan (2)_files");
  test::write_text(md_dir() / "Plan (3).md", "someone else's");
  // Number 2 is blocked by a folder and number 3 by a document, so the fourth save must reach
  // "Plan (4)".
  const SaveOutcome fourth = save(request("Plan"));
  ASSERT_TRUE(fourth.complete()) << describe_failures(fourth.failed);

  EXPECT_EQ(fourth.written[0], md_dir() / "Plan (4).md");
  // The stray folder and the foreign document must both be left exactly as they were.
  EXPECT_TRUE(fs::is_empty(md_dir() / "Plan (2)_files"));
  EXPECT_EQ(read_text(md_dir() / "Plan (3).md"), "someone else's");
  EXPECT_FALSE(fs::exists(md_dir() / "Plan (3)_files"));
  // For example, "Plan (1)" encodes to "Plan%20%281%29", so each document's links must start with
  // that prefix plus "_files/".
  for (const std::string name : {"Plan", "Plan (1)", "Plan (4)"}) {
    const std::string text = read_text(md_dir() / (name + ".md"));
    const std::string folder = percent_encode(name) + "_files/";
    for (const auto& target : image_destinations(text)) {
      EXPECT_TRUE(target.starts_with(folder)) << name << ": " << target;
      EXPECT_TRUE(fs::is_regular_file(md_dir() / percent_decode(target))) << target;
    }
  }
}

TEST_F(MarkdownImageSave, ADocumentNamedByAnotherSaveMeanwhileMovesThisOneOn) {
  const fs::path dir = md_dir();
  fs::create_directories(dir);
  const SaveRequest r = request();
  // The renderer is called once per name the save tries, so this counter tells the first attempt
  // from later ones.
  int renders = 0;
  // Between the name check and the rename, another program saves "race.md".
  const fs::path doc = write_markdown_with_image_files(
      dir, "race", r.messages, [&](const std::vector<ChatMessage>& m) {
        // Only the first render writes "race.md", imitating another program that claims the name
        // after it was checked.
        if (renders++ == 0) test::write_text(dir / "race.md", "the other save");
        return render::edition::render_markdown("t", "", "", m);
      });
  // The save moves to the next number. The renderer runs again with messages pointing into the new
  // folder, so the links match it.
  EXPECT_EQ(doc, dir / "race (1).md");
  EXPECT_EQ(read_text(dir / "race.md"), "the other save");
  EXPECT_FALSE(fs::exists(dir / "race_files")) << "the first folder went with its name";
  const auto targets = image_destinations(read_text(doc));
  ASSERT_EQ(targets.size(), 4u);
  for (const auto& target : targets) {
    EXPECT_TRUE(target.starts_with("race%20%281%29_files/")) << target;
    EXPECT_TRUE(fs::is_regular_file(dir / percent_decode(target))) << target;
  }

  // Saves racing for one name each end with a document and a folder of their own.
  std::vector<fs::path> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      got[i] = write_markdown_with_image_files(
          dir, "together", r.messages, [](const std::vector<ChatMessage>& m) {
            return render::edition::render_markdown("t", "", "", m);
          });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<fs::path>(got.begin(), got.end()).size(), got.size());
  for (const auto& p : got) {
    // Each document's links must start with its own encoded stem plus "_files/", never another
    // thread's folder.
    const std::string folder = percent_encode(p.stem().string()) + "_files/";
    for (const auto& target : image_destinations(read_text(p))) {
      EXPECT_TRUE(target.starts_with(folder)) << p << ": " << target;
      EXPECT_TRUE(fs::is_regular_file(dir / percent_decode(target))) << target;
    }
  }
  // No ".kivo-part-" temporary may survive any of these saves.
  for (const auto& f : files_below(dir))
    EXPECT_FALSE(f.find(".kivo-part-") != std::string::npos) << f;
}

TEST_F(MarkdownImageSave, AnImageThatCannotBeWrittenFailsTheMarkdownAndLeavesNoFolder) {
  // txt is the format that must still succeed while md fails.
  update_settings({{"OUTPUT_FORMAT", {"md", "txt"}}});
  SaveRequest r = request("Big");
  // At more than 256 KiB, this image cannot fit under the 64 KiB limit below, while the request's
  // small images can.
  const std::string big = png() + std::string(256 * 1024, 'x');
  r.messages.push_back(
      message("assistant", "[[KIVO_IMAGE_0]]", {image("large", data_uri("image/png", big))}));
  SaveOutcome outcome;
  {
    // The small images fit, the large one meets a full disk.
    test::FileSizeLimit full(64 * 1024);
    outcome = save(r);
  }
  EXPECT_EQ(outcome.written_formats, std::vector<std::string>{"txt"});
  ASSERT_EQ(outcome.failed.size(), 1u);
  const FormatFailure& f = outcome.failed[0];
  EXPECT_EQ(f.fmt, "md");
  EXPECT_EQ(f.reason, "disk_full") << f.detail;
  // The failure detail names both the file that could not be written and its folder.
  EXPECT_NE(f.detail.find("large.png"), std::string::npos) << f.detail;
  EXPECT_NE(f.detail.find((md_dir() / "Big_files").string()), std::string::npos) << f.detail;
  // The Markdown is written only when every image is written. The half-filled folder is removed
  // and no document is kept.
  EXPECT_TRUE(files_below(md_dir()).empty()) << "neither a document nor a half folder stays";
  EXPECT_FALSE(fs::exists(md_dir() / "Big_files"));

  // With room again the same save succeeds under the name the failed one did not keep.
  const SaveOutcome again = save(r);
  ASSERT_TRUE(again.complete()) << describe_failures(again.failed);
  // The failed save released "Big", so the retry gets it instead of "Big (1)".
  EXPECT_EQ(again.written[0], md_dir() / "Big.md");
  EXPECT_EQ(read_text(md_dir() / "Big_files" / "large.png"), big);
}

TEST_F(MarkdownImageSave, TurnedOffTheMarkdownKeepsItsLabelsAndMakesNoFolder) {
  update_settings({{"MARKDOWN_IMAGES_AS_FILES", false}});
  const SaveOutcome outcome = save(request("Off"));
  ASSERT_TRUE(outcome.complete()) << describe_failures(outcome.failed);
  EXPECT_EQ(files_below(md_dir()), std::vector<std::string>{"Off.md"});
  const std::string text = read_text(md_dir() / "Off.md");
  // With files turned off, each image placeholder becomes a label with the image's title, and no
  // image syntax is produced.
  EXPECT_NE(text.find("Look: [画像: my photo (1).png]"), std::string::npos) << text;
  EXPECT_NE(text.find("[画像: drawing]"), std::string::npos) << text;
  EXPECT_TRUE(image_destinations(text).empty());

  // No images with data: the document alone, as before.
  update_settings({{"MARKDOWN_IMAGES_AS_FILES", true}});
  SaveRequest plain = request("Plain");
  plain.messages = {message("user", "no pictures here", {})};
  ASSERT_TRUE(save(plain).complete());
  EXPECT_EQ(files_below(md_dir()), (std::vector<std::string>{"Off.md", "Plain.md"}));
}

// Artifacts are written into the folder the images use, one file per distinct name and body,
// and the document links each under its title; hostile names stay inside the folder.
TEST_F(MarkdownImageSave, ArtifactsAreFilesBesideTheDocumentLinkedUnderTheirTitles) {
  SaveRequest r = request("Claude 会話");
  // Blocks 0 and 3 are identical, so they give one file. Block 4 reuses the file name with a new
  // body and gets "(1)". "../../x" and "con" are reduced to safe names inside the folder. Block 5
  // has no file name and stays a fenced code block.
  r.messages.push_back(test::make_message(
      "assistant",
      "[[KIVO_CODE_BLOCK_0]]\n[[KIVO_CODE_BLOCK_1]]\n[[KIVO_CODE_BLOCK_2]]\n[[KIVO_CODE_BLOCK_3]]\n"
      "[[KIVO_CODE_BLOCK_4]]\n[[KIVO_CODE_BLOCK_5]]",
      {{"export default 1;", "jsx", "Todo app", "todo_app.jsx"},
       {"escape attempt", "", "Up", "../../x"},
       {"device", "", "Console", "con"},
       {"export default 1;", "jsx", "Todo app", "todo_app.jsx"},     // the same again: one file
       {"export default 2;", "jsx", "Todo app v2", "todo_app.jsx"},  // new body, same name
       {"plain code", "sh"}}));
  const SaveOutcome outcome = save(r);
  ASSERT_TRUE(outcome.complete()) << describe_failures(outcome.failed);
  const fs::path md = md_dir() / "Claude 会話.md";
  const std::string hash_jpeg = sha256_hex(kJpeg).substr(0, 16);
  EXPECT_EQ(files_below(md_dir()),
            (std::vector<std::string>{
                "Claude 会話.md", "Claude 会話_files/_con.txt", "Claude 会話_files/drawing.svg",
                "Claude 会話_files/image-" + hash_jpeg + ".jpg",
                "Claude 会話_files/my photo (1).png", "Claude 会話_files/todo_app (1).jsx",
                "Claude 会話_files/todo_app.jsx", "Claude 会話_files/x.txt"}));
  // Only the two format folders may appear under the save root.
  for (const auto& f : files_below(save_root()))
    EXPECT_TRUE(f.starts_with("md/") || f.starts_with("html/")) << f;
  EXPECT_FALSE(fs::exists(md_dir() / "x")) << "nothing outside the folder";
  EXPECT_EQ(read_text(md_dir() / "Claude 会話_files/todo_app.jsx"), "export default 1;");
  EXPECT_EQ(read_text(md_dir() / "Claude 会話_files/todo_app (1).jsx"), "export default 2;");

  // Every link a real Markdown renderer finds opens the copy of its artifact, named under its
  // title.
  const std::string text = read_text(md);
  struct Link {
    std::string title, target;
  };
  std::vector<Link> links;
  cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
  cmark_iter* iter = cmark_iter_new(doc);
  // Each artifact link is attributed to the bold text seen most recently before it, which is taken
  // to be its title.
  std::string last_strong;
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (ev != CMARK_EVENT_ENTER) continue;
    // The literal is read only when the strong node has a first child, and that child is assumed
    // to be its text.
    if (cmark_node_get_type(node) == CMARK_NODE_STRONG && cmark_node_first_child(node))
      last_strong = cmark_node_get_literal(cmark_node_first_child(node));
    if (cmark_node_get_type(node) == CMARK_NODE_LINK)
      links.push_back({last_strong, cmark_node_get_url(node)});
  }
  cmark_iter_free(iter);
  cmark_node_free(doc);
  const std::map<std::string, std::string> body_of = {{"Todo app", "export default 1;"},
                                                      {"Up", "escape attempt"},
                                                      {"Console", "device"},
                                                      {"Todo app v2", "export default 2;"}};
  // The web image's link comes first. After it come five artifact links, one per block with a file
  // name, even though blocks 0 and 3 share one file.
  ASSERT_EQ(links.size(), 6u) << text;  // the web image's link, then five artifacts
  // The loop starts at 1 to skip the web image's link.
  for (std::size_t i = 1; i < links.size(); ++i) {
    const fs::path file = md.parent_path() / percent_decode(links[i].target);
    ASSERT_TRUE(fs::is_regular_file(file)) << links[i].target;
    EXPECT_EQ(file.parent_path(), md_dir() / "Claude 会話_files");
    EXPECT_EQ(read_text(file), body_of.at(links[i].title)) << links[i].target;
  }
  // A block without a name must stay inline as fenced code.
  EXPECT_NE(text.find("```sh\nplain code\n```"), std::string::npos) << "ordinary code stays as is";
}

}  // namespace
}  // namespace kivo::save
