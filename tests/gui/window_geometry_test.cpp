/*
 * Tests the window-geometry store and the placement helpers against a seeded settings document and
 * fake screen-bounds providers. Each test seeds settings with set_settings and reads them back
 * through the getters, or inspects what a setter wrote through settings().
 * set_screen_bounds_providers takes two callables. The cases show the first giving the whole
 * virtual screen and the second the primary work area, and either may return an empty optional for
 * "unknown". Geometry strings have the form "WxH±X±Y". A stored "+-" sign is read and rewritten as
 * a plain "-".
 */
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "gui_test_support.h"
#include "ui/dialog_foundation.h"
#include "ui/window_geometry.h"

namespace kivo::ui {
namespace {

using test::GuiTest;

class GeometryStore : public GuiTest {};

// Reading trims spaces and turns "+-1500" into "-1500". A malformed string, a string missing an
// offset, a non-string value and a missing key all read as nullopt.
TEST_F(GeometryStore, ReadsOnlyValidStringsNormalised) {
  set_settings({{"WINDOW_GEOMETRIES",
                 {{"neg", "400x200+-1500+300"}, {"bad", "abc"}, {"padded", "  10x20+1+2 "}, {"number", 5},
                  {"half", "400x200+10"}}}});
  EXPECT_EQ(get_window_geometry("neg"), "400x200-1500+300");
  EXPECT_EQ(get_window_geometry("padded"), "10x20+1+2");
  EXPECT_EQ(get_window_geometry("bad"), std::nullopt);
  EXPECT_EQ(get_window_geometry("half"), std::nullopt);
  EXPECT_EQ(get_window_geometry("number"), std::nullopt);
  EXPECT_EQ(get_window_geometry("missing"), std::nullopt);

  // A write keeps the string entries and drops the others.
  set_window_geometry("new", "300x100+-5+7");
  const Json stored = settings()["WINDOW_GEOMETRIES"];
  // The value being written is normalised in the same way, so "+-5" is stored as "-5". The other
  // stored strings are kept even when they are invalid.
  EXPECT_EQ(stored["new"], "300x100-5+7");
  EXPECT_EQ(stored["bad"], "abc");
  EXPECT_FALSE(stored.contains("number"));
}

// Reading trims and lower-cases the value and only returns a known state, so "iconic" and a number
// read as nullopt. Writing never drops a key: an unknown value such as "Fullscreen" is stored as
// "normal".
TEST_F(GeometryStore, StatesAreFoldedToTheThreeKnownOnes) {
  set_settings({{"WINDOW_STATES", {{"a", " Maximized "}, {"b", "ZOOMED"}, {"c", "iconic"}, {"d", 3}}}});
  EXPECT_EQ(get_window_state("a"), "maximized");
  EXPECT_EQ(get_window_state("b"), "zoomed");
  EXPECT_EQ(get_window_state("c"), std::nullopt);
  EXPECT_EQ(get_window_state("d"), std::nullopt);

  set_window_state("x", "Fullscreen");
  set_window_state("y", " MAXIMIZED");
  EXPECT_EQ(settings()["WINDOW_STATES"]["x"], "normal");
  EXPECT_EQ(settings()["WINDOW_STATES"]["y"], "maximized");
  EXPECT_FALSE(settings()["WINDOW_STATES"].contains("d"));
}

// In these cases the four values act as left, top, right, bottom. A rect is visible when x+w >
// left+20, x < right-20, y+h > top+20 and y < bottom-20. For example, -2400+500 = -1900 = left+20
// is hidden, while width 501 gives -1899 and is visible. Likewise x=1900 = right-20 is hidden and
// x=1899 is visible.
TEST_F(GeometryStore, VisibilityKeepsATwentyPixelStripOnTheVirtualScreen) {
  set_screen_bounds_providers([] { return std::optional<ScreenBounds>({-1920, 0, 1920, 1080}); }, nullptr);
  struct Case {
    int x, y, w, h;
    bool visible;
  } cases[] = {
      {100, 100, 300, 200, true},   {-1900, 300, 400, 200, true}, {-2400, 300, 500, 200, false},
      {-2400, 300, 501, 200, true}, {1899, 10, 300, 200, true},   {1900, 10, 300, 200, false},
      {10, -180, 300, 200, false},  {10, -179, 300, 200, true},   {10, 1060, 300, 200, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rect_visible(c.x, c.y, c.w, c.h), c.visible) << c.x << "," << c.y;
  // Unknown screens: everything counts as visible.
  set_screen_bounds_providers([] { return std::optional<ScreenBounds>(); }, nullptr);
  EXPECT_TRUE(rect_visible(99999, 99999, 10, 10));
}

// No providers are set here, so the offscreen platform's 800x600 screen decides. An invalid
// string, an off-screen place (x=-1500) and a missing key all fall back to the default. A valid
// on-screen value is used unchanged.
TEST_F(GeometryStore, ApplyFallsBackForInvalidAndOffScreenPlaces) {
  // The offscreen platform has one 800x600 screen.
  struct Case {
    Json stored;
    std::string used;
  } cases[] = {
      {"abc", "320x200+40+30"},
      {"300x150-1500+300", "320x200+40+30"},  // monitor unplugged
      {"300x150+100+50", "300x150+100+50"},
      {nullptr, "320x200+40+30"},
  };
  for (const auto& c : cases) {
    if (c.stored.is_null()) {
      set_settings({{"WINDOW_GEOMETRIES", Json::object()}});
    } else {
      set_settings({{"WINDOW_GEOMETRIES", {{"w", c.stored}}}});
    }
    QWidget window;
    // The return value is the geometry string that was actually applied, and the window is shown
    // as part of applying it.
    EXPECT_EQ(apply_saved_geometry(&window, "w", "320x200+40+30"), c.used);
    EXPECT_TRUE(window.isVisible());
    // The same place is applied again 80 ms later, after the window manager had its say.
    window.move(0, 0);
    // Pumping 200 ms outlasts the 80 ms re-apply, so the move to 0,0 is undone.
    test::pump(200);
    EXPECT_EQ(window_geometry_string(&window), c.used);
  }
}

// With GEOM_DEBUG set to "True", each apply prints "[GEOMDBG " lines to stdout. The lines name the
// key in brackets, give the reason for any fallback, and print the used and actual geometry. With
// "no", nothing is printed.
TEST_F(GeometryStore, DebugTraceNamesTheWindowAndTheFallback) {
  set_settings({{"WINDOW_GEOMETRIES", {{"w", "300x150-1500+300"}, {"x", "abc"}}}});
  profile_->env().set("GEOM_DEBUG", "True");
  QWidget a, b;
  testing::internal::CaptureStdout();
  apply_saved_geometry(&a, "w", "320x200+40+30");
  apply_saved_geometry(&b, "x", "320x200+40+30");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[GEOMDBG "), std::string::npos);
  EXPECT_NE(out.find("[w] geometry 300x150-1500+300 is off-screen"), std::string::npos) << out;
  EXPECT_NE(out.find("[x] invalid stored geometry 'abc'"), std::string::npos) << out;
  EXPECT_NE(out.find("used=320x200+40+30 actual=320x200+40+30"), std::string::npos) << out;

  profile_->env().set("GEOM_DEBUG", "no");
  testing::internal::CaptureStdout();
  apply_saved_geometry(&a, "w", "320x200+40+30");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(GeometryStore, ParserReadsSignsAndRejectsOtherForms) {
  // The result is ordered x, y, w, h, while the string gives the size first. Both "+-1500" and
  // "-5" are read as negative offsets.
  EXPECT_EQ(parse_geometry("400x200+-1500+300"), (GeomXYWH{-1500, 300, 400, 200}));
  EXPECT_EQ(parse_geometry("300x140+20-5"), (GeomXYWH{20, -5, 300, 140}));
  // These are rejected: an empty string, a missing offset, a missing width, a separator other than
  // "x", a third offset and a negative width.
  for (const char* bad : {"", "400x200", "400x200+1", "x200+1+1", "400*200+1+1", "400x200+1+1+1", "-4x2+1+1"})
    EXPECT_EQ(parse_geometry(bad), std::nullopt) << bad;
  // The arguments are width, height, x, y. A negative x is written with its own "-" and no "+".
  EXPECT_EQ(format_geometry(10, 20, -3, 4), "10x20-3+4");
}

class PlacementHelpers : public GuiTest {};

// Despite its name, this check uses the first (virtual-screen) provider. That is why -1500 on the
// monitor left of the primary counts as on-screen. For x=1900, 1900 = right-20 is off-screen. For
// y=-180, -180+200 = 20 = top+20 is off-screen. An unparseable string reports false rather than
// off-screen.
TEST_F(PlacementHelpers, OffScreenTestUsesAllMonitors) {
  set_screen_bounds_providers([] { return std::optional<ScreenBounds>({-1920, 0, 1920, 1080}); }, nullptr);
  EXPECT_FALSE(is_off_primary_work_area("400x200-1500+300"));
  EXPECT_TRUE(is_off_primary_work_area("400x200-2380+300"));  // x + w at left + 20
  EXPECT_TRUE(is_off_primary_work_area("400x200+1900+300"));
  EXPECT_TRUE(is_off_primary_work_area("400x200+10-180"));
  EXPECT_FALSE(is_off_primary_work_area("garbage"));
}

TEST_F(PlacementHelpers, CentredDefaultUsesTheWorkArea) {
  set_screen_bounds_providers(nullptr, [] { return std::optional<ScreenBounds>({0, 40, 1920, 1080}); });
  QWidget w;
  // The window is centred in the work area: (1920-300)/2 = 810, and 40 + (1040-140)/2 = 490. A
  // window larger than the work area is pinned to its top-left corner, 0,40.
  EXPECT_EQ(default_geom_primary_center(&w, 300, 140), "300x140+810+490");
  EXPECT_EQ(default_geom_primary_center(&w, 4000, 2000), "4000x2000+0+40");
  // Unknown work area: the screen's centre (800x600 offscreen).
  set_screen_bounds_providers(nullptr, [] { return std::optional<ScreenBounds>(); });
  // With no work area, the 800x600 screen is used: (800-300)/2 = 250 and (600-140)/2 = 230.
  EXPECT_EQ(default_geom_primary_center(&w, 300, 140), "300x140+250+230");
}

TEST_F(PlacementHelpers, FloorGeometryPlacesAtTheRememberedPositionWithTheContentSize) {
  set_screen_bounds_providers([] { return std::optional<ScreenBounds>({-1920, 0, 1920, 1080}); },
                              [] { return std::optional<ScreenBounds>({0, 0, 1920, 1040}); });
  set_settings({{"WINDOW_GEOMETRIES", {{"k", "999x999+-1500+300"}}}});
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("Some content"));
  // Only the stored position is taken. The size comes from the layout's size hint, not from the
  // stored 999x999 or from the 440x160 passed in.
  apply_floor_geometry(&window, "k", 440, 160);
  EXPECT_EQ(window.pos(), QPoint(-1500, 300)) << "placed absolutely on the monitor left of the primary";
  EXPECT_EQ(window.size(), window.sizeHint()) << "the stored size is not used";

  // Closing stores where the window is now.
  window.show();
  window.move(-1400, 250);
  window.close();
  // Closing writes the window's current geometry back under the same key, so the moved x of -1400
  // replaces -1500.
  EXPECT_EQ(get_window_geometry("k"), window_geometry_string(&window));
  EXPECT_EQ(parse_geometry(*get_window_geometry("k"))->x, -1400);
}

TEST_F(PlacementHelpers, OffScreenMemoryIsReplacedByTheCentredDefault) {
  // A monitor that has been unplugged: only the 1920x1040 primary remains.
  set_screen_bounds_providers([] { return std::optional<ScreenBounds>({0, 0, 1920, 1080}); },
                              [] { return std::optional<ScreenBounds>({0, 0, 1920, 1040}); });
  // On the virtual screen 0..1920, the stored x+w = -1500+300 = -1200 does not reach left+20 = 20,
  // so the place is off-screen.
  set_settings({{"WINDOW_GEOMETRIES", {{"k", "300x140-1500+300"}}}});
  QWidget window;
  window.setFixedSize(300, 140);
  apply_floor_geometry(&window, "k", 300, 140);
  // The centred default in the 1920x1040 work area is (1920-300)/2 = 810 and (1040-140)/2 = 450.
  EXPECT_EQ(window.pos(), QPoint(810, 450));
  // The fallback is saved at once, replacing the off-screen entry.
  EXPECT_EQ(get_window_geometry("k"), "300x140+810+450");
}

}  // namespace
}  // namespace kivo::ui
