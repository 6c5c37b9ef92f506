// MathML from the page cleaned for a saved document: what a typesetter writes stays, anything that
// could run, load or restyle goes.

#include "render/mathml.h"

#include <gtest/gtest.h>

namespace kivo::render {
namespace {

// Namespace declaration that math() puts on the root; the expected outputs from kept() have no
// xmlns, so the sanitizer writes a bare <math> root.
constexpr const char* kNs = "xmlns=\"http://www.w3.org/1998/Math/MathML\"";

// Wraps a body the way a page delivers a formula: a namespaced root, semantics, one mrow, and a
// TeX annotation of "x". The annotation matches the "x" the tests pass as TeX, so the rebuilt
// annotation compares equal.
std::string math(const std::string& inner) {
  return std::string("<math ") + kNs + "><semantics><mrow>" + inner +
         "</mrow><annotation encoding=\"application/x-tex\">x</annotation></semantics></math>";
}

// Builds the expected output: the kept children of the root go inside a new mrow. The input's own
// mrow therefore shows up one level deeper. For example, math("<mi>x</mi>") should come back as
// "<math><semantics><mrow><mrow><mi>x</mi></mrow></mrow><annotation
// …>x</annotation></semantics></math>".
std::string kept(const std::string& body) {
  return "<math><semantics><mrow><mrow>" + body +
         "</mrow></mrow><annotation "
         "encoding=\"application/x-tex\">x</annotation></semantics></math>";
}

// A typesetter's attributes survive (stretchy, mathvariant, width, linethickness); anything else
// is dropped. Elements written self-closed come back with an explicit end tag, as mspace shows.
// Element text survives when the element around it is dropped, but script elements lose their text
// too.
TEST(SanitizedMathml, KeepsPresentationAndDropsEverythingElse) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"a typesetter's formula passes whole",
       math("<mi>E</mi><mo stretchy=\"false\">[</mo><mi mathvariant=\"normal\">∣</mi>"
            "<msup><mi>x</mi><mn>2</mn></msup><mspace width=\"0.1667em\"/>"
            "<mfrac linethickness=\"0px\"><mn>1</mn><mn>3</mn></mfrac>"),
       kept("<mi>E</mi><mo stretchy=\"false\">[</mo><mi mathvariant=\"normal\">∣</mi>"
            "<msup><mi>x</mi><mn>2</mn></msup><mspace width=\"0.1667em\"></mspace>"
            "<mfrac linethickness=\"0px\"><mn>1</mn><mn>3</mn></mfrac>")},
      {"script elements go with their content",
       math("<mi>x</mi><script>alert(1)</script><mi>y</mi>"), kept("<mi>x</mi><mi>y</mi>")},
      {"event, link, style, class and id attributes go",
       math("<mi onclick=\"alert(1)\" href=\"javascript:alert(1)\" style=\"color:red\" class=\"c\" "
            "id=\"i\" mathvariant=\"bold\">x</mi>"),
       kept("<mi mathvariant=\"bold\">x</mi>")},
      {"a value that could end the attribute or name a scheme goes",
       math("<mspace width=\"1em&quot; onload=&quot;alert(1)\"/><mi "
            "mathcolor=\"javascript:x\">a</mi>"),
       kept("<mspace></mspace><mi>a</mi>")},
      {"HTML and SVG inside go, text beside them stays",
       math("<mtext><img xmlns=\"http://www.w3.org/1999/xhtml\" src=\"x\" onerror=\"alert(1)\"/>t"
            "</mtext><svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"),
       kept("<mtext>t</mtext>")},
      {"annotations, actions and glyphs go",
       math("<semantics><mi>a</mi><annotation-xml encoding=\"text/html\"><p>x</p>"
            "</annotation-xml></semantics><maction actiontype=\"toggle\"><mi>b</mi></maction>"
            "<mglyph src=\"https://e.test/x.png\"/>"),
       kept("<mi>a</mi>")},
      {"escaped markup stays text", math("<mtext>&lt;/math&gt;&lt;script&gt;</mtext>"),
       kept("<mtext>&lt;/math&gt;&lt;script&gt;</mtext>")},
      {"comments and processing instructions go", math("<!-- c --><?pi x?><mn>1</mn>"),
       kept("<mn>1</mn>")},
  };
  // ASSERT rather than EXPECT, because *out on an empty result would be read next; the first
  // refused case stops the test.
  for (const auto& c : cases) {
    // The third argument false asks for the inline form, and then the root carries no display
    // attribute.
    const auto out = sanitized_mathml(c.input, "x", false);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.expected) << c.name;
  }
}

// Each of these must give no value at all, not a formula emptied of its content; this includes a
// formula whose only child is the annotation.
TEST(SanitizedMathml, RefusesWhatIsNotOneWellFormedFormula) {
  // 80 mrow levels inside the root plus the mi, built by an immediately called lambda; it is
  // expected to be refused, so the sanitizer's depth limit lies below this nesting.
  const std::string deep = std::string("<math>") + [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "<mrow>";
    s += "<mi>x</mi>";
    for (int i = 0; i < 80; ++i) s += "</mrow>";
    return s;
  }() + "</math>";
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"not closed", "<math><mi>x</math>"},
      {"not MathML at the root", "<mrow><mi>x</mi></mrow>"},
      {"a root of another namespace",
       "<math xmlns=\"http://www.w3.org/1999/xhtml\"><mi>x</mi></math>"},
      {"a declared entity", "<!DOCTYPE math [<!ENTITY e \"x\">]><math><mi>&e;</mi></math>"},
      {"an HTML entity", "<math><mi>&nbsp;</mi></math>"},
      {"a second root", "<math><mi>x</mi></math><math><mi>y</mi></math>"},
      {"nothing left to show",
       "<math><annotation encoding=\"application/x-tex\">x</annotation></math>"},
      {"nested too deep", deep},
  };
  for (const auto& c : cases) EXPECT_FALSE(sanitized_mathml(c.input, "x", false)) << c.name;
}

// A bare root with no semantics gains the semantics, mrow and annotation wrapper. The TeX is
// escaped as text, so "a<b & c" becomes "a&lt;b &amp; c". Passing true rewrites display="inline"
// to "block".
TEST(SanitizedMathml, TexBecomesTheEscapedAnnotationAndDisplayTheBlockForm) {
  const auto out = sanitized_mathml("<math display=\"inline\"><mi>a</mi></math>", "a<b & c", true);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "<math display=\"block\"><semantics><mrow><mi>a</mi></mrow><annotation "
            "encoding=\"application/x-tex\">a&lt;b &amp; c</annotation></semantics></math>");
}

}  // namespace
}  // namespace kivo::render
