/*
 * Tests the scaling decision as a pure function of display density and current factor. It then
 * tests the probe that apply_tk_scaling records on a real window, and the environment switch that
 * turns the probe off.
 */
#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "ui/dpi.h"

namespace kivo::ui {
namespace {

TEST(Scaling, DecisionFollowsTheDisplayDensity) {
  struct Case {
    double dpi, current;
    bool apply;
    double desired;
  };
  // In every case desired equals dpi / 72. Apply is true only when desired differs enough from
  // current: 144 gives 2.0 against 1.333 and is applied, while 110 gives about 1.528 against 1.45
  // (off by about 0.078) and is left alone.
  const std::vector<Case> cases = {
      {144, 1.333, true, 2.0},
      {96, 1.333, false, 96.0 / 72.0},
      {120, 1.5, true, 120.0 / 72.0},  // off by 0.167
      {110, 1.45, false, 110.0 / 72.0},
  };
  for (const auto& c : cases) {
    auto d = decide_scaling(c.dpi, c.current);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->apply, c.apply) << c.dpi;
    EXPECT_DOUBLE_EQ(d->desired, c.desired);
  }
  EXPECT_FALSE(decide_scaling(0, 1.0).has_value());
}

TEST(Scaling, ProbeIsRecordedOnTheWindowAndTheSwitchesWork) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QWidget window;
  auto probe = apply_tk_scaling(&window);
  ASSERT_TRUE(probe.has_value());
  EXPECT_GT(probe->dpi, 0);
  EXPECT_FALSE(probe->applied) << "Qt already renders at the screen's density";
  EXPECT_TRUE(window.property("kivoScalingProbe").isValid());

  test::ScopedEnv env("KIVO_DISABLE_TK_SCALING", " Yes ");
  QWidget other;
  EXPECT_FALSE(apply_tk_scaling(&other).has_value());
  EXPECT_FALSE(other.property("kivoScalingProbe").isValid());
}

}  // namespace
}  // namespace kivo::ui
