/*
 * Tests the update check: version comparison, ISO time parsing, fetching the version document from
 * a local httplib server, and the startup check's once-a-day rule and notice silencing. The
 * StartupCheck fixture enables the check in settings and replaces fetching, notice display, the
 * installed version and the clock with lambdas over its own fields. Tests steer each
 * run_startup_update_check call by changing document, installed, tick and now between calls, then
 * read back the fetch counter, the recorded notices and the saved settings.
 */
#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/update_check.h"
#include "core/settings.h"
#include "support/test_env.h"

namespace kivo::edition {
namespace {

using namespace std::chrono_literals;

TEST(UpdateCheck, VersionComparison) {
  struct Case {
    std::string local, remote;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.0.5.14", "1.0.6", true}, {"1.0.5.14", "1.0.5.14", false}, {"1.0", "1.0.0", false},
      {"1.0.x", "1.0.0", false},   {"1.0.x", "1.0.1", true},        {"", "9", false},
      {"2.0", "1.9.9", false},     {"1.0.5.14", "1.0.6.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.local, c.remote), c.newer) << c.local << " vs " << c.remote;
}

TEST(UpdateCheck, IsoTimes) {
  // The time carries microseconds and an explicit +00:00 offset.
  const auto t = parse_iso_time("2026-12-14T17:08:06.123456+00:00");
  ASSERT_TRUE(t.has_value());
  // A time without an offset is read as UTC; only the cast drops t's fractional part, so the
  // parser keeps it.
  EXPECT_EQ(parse_iso_time("2026-12-14T17:08:06"), std::chrono::time_point_cast<std::chrono::seconds>(*t));
  // Offsets are applied: 18:08:06 at +01:00 is the same instant as 17:08:06Z.
  EXPECT_EQ(*parse_iso_time("2026-12-14T18:08:06+01:00"), *parse_iso_time("2026-12-14T17:08:06Z"));
  EXPECT_FALSE(parse_iso_time("yesterday").has_value());
  // Writing with utc_iso_with_offset and parsing again gives back the exact instant, fraction
  // included.
  EXPECT_EQ(parse_iso_time(utc_iso_with_offset(*t)), *t);
}

TEST(UpdateCheck, FetchAcceptsOnlyJsonObjectsWithinTheSizeCap) {
  httplib::Server server;
  std::string seen_agent;
  server.Get("/ok", [&](const httplib::Request& req, httplib::Response& res) {
    seen_agent = req.get_header_value("User-Agent");
    res.set_content(R"({"latest_version": {"ChatGPT_KIVO": "9.9"}})", "application/json");
  });
  server.Get("/array", [](const httplib::Request&, httplib::Response& res) { res.set_content("[1]", "application/json"); });
  server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    // A body of 3 << 20 'a' characters (3 MiB), which the fetch is expected to reject for its
    // size.
    res.set_content("{\"x\": \"" + std::string(3 << 20, 'a') + "\"}", "application/json");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // bind_to_any_port picks a free loopback port, so parallel runs do not collide.
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks, so it runs on its own thread; the loop waits until the server is
  // running before the first request.
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto doc = fetch_latest_version_info(base + "/ok");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["latest_version"]["ChatGPT_KIVO"], "9.9");
  // The handler captured the User-Agent header the fetch sent.
  EXPECT_EQ(seen_agent, "KIVO-update-check");
  // Valid JSON that is not an object is refused.
  EXPECT_FALSE(fetch_latest_version_info(base + "/array").has_value());
  EXPECT_FALSE(fetch_latest_version_info(base + "/huge").has_value());
  EXPECT_FALSE(fetch_latest_version_info(base + "/missing").has_value());
  // A file URL yields nothing.
  EXPECT_FALSE(fetch_latest_version_info("file:///etc/passwd").has_value());
  // Stopping first lets listen_after_bind return, so join does not hang.
  server.stop();
  th.join();
}

class StartupCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    Json s = load_settings();
    // Each test starts with the check enabled; DisabledFetchesAndStoresNothing switches it off
    // again.
    s["UPDATE_CHECK_ENABLED"] = true;
    save_settings(s);
    // Counts each call and returns whatever document holds at that moment; resetting document
    // stands for a failed fetch.
    deps.fetch = [this]() -> std::optional<Json> {
      ++fetches;
      return document;
    };
    // Records "<latest> over <installed>" and returns tick. A true result is what stores the
    // dismissed version, as NoticeForANewerVersionUntilTheUserSilencesIt shows.
    deps.show_notice = [this](const Json& info, const std::string& current) -> std::optional<bool> {
      shown.push_back(info["latest_version"].get<std::string>() + " over " + current);
      return tick;
    };
    deps.installed_version = [this] { return installed; };
    // The clock reads the now field, so later() moves time forward without sleeping.
    deps.now = [this] { return now; };
  }
  void later(std::chrono::hours h) { now += h; }

  test::IsolatedProfile profile;
  UpdateCheckDeps deps;
  std::optional<Json> document = Json{{"latest_version", {{"ChatGPT_KIVO", "1.0.6.0"}, {"Claude_KIVO", "3.0"}}},
                                      {"github_url", "https://example.test/dl"}};
  std::string installed = "1.0.5.14";
  bool tick = false;
  int fetches = 0;
  std::vector<std::string> shown;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(StartupCheck, DisabledFetchesAndStoresNothing) {
  update_settings({{"UPDATE_CHECK_ENABLED", false}});
  run_startup_update_check(deps);
  EXPECT_EQ(fetches, 0);
  // The last-checked time stays "", so nothing was stored.
  EXPECT_EQ(load_settings()["UPDATE_CHECK_LAST_CHECKED_AT"], "");
}

TEST_F(StartupCheck, AtMostOneFetchADayEvenWhenItFailed) {
  // Even a failed fetch stores the check time, so the next attempt has to wait.
  document.reset();
  run_startup_update_check(deps);
  EXPECT_EQ(fetches, 1);
  EXPECT_NE(load_settings()["UPDATE_CHECK_LAST_CHECKED_AT"], "");
  // 23 hours later no fetch happens; at 25 hours in total it fetches again.
  later(std::chrono::hours(23));
  run_startup_update_check(deps);
  EXPECT_EQ(fetches, 1);
  later(std::chrono::hours(2));
  run_startup_update_check(deps);
  EXPECT_EQ(fetches, 2);
}

TEST_F(StartupCheck, NoticeForANewerVersionUntilTheUserSilencesIt) {
  // The notice reports the user silenced this version.
  tick = true;
  run_startup_update_check(deps);
  EXPECT_EQ(shown, std::vector<std::string>{"1.0.6.0 over 1.0.5.14"});
  EXPECT_EQ(load_settings()["UPDATE_NOTICE_DISMISSED_VERSION"], "1.0.6.0");

  // A day later the same version is fetched again but not shown.
  later(std::chrono::hours(25));
  run_startup_update_check(deps);
  EXPECT_EQ(shown.size(), 1u) << "silenced version";

  later(std::chrono::hours(25));
  // latest_version may also be a plain string rather than a per-tool object.
  document = Json{{"latest_version", "1.0.7"}};
  run_startup_update_check(deps);
  EXPECT_EQ(shown.size(), 2u) << "a later version shows again";
}

TEST_F(StartupCheck, NothingShownForSameVersionMissingEntryOrUnknownInstall) {
  // Three runs, each 25 hours apart so each one fetches: the same version, a document without a
  // ChatGPT_KIVO entry, and an unknown installed version. None of them shows a notice.
  document = Json{{"latest_version", {{"ChatGPT_KIVO", "1.0.5.14"}}}};
  run_startup_update_check(deps);
  later(std::chrono::hours(25));
  document = Json{{"latest_version", {{"Claude_KIVO", "9.0"}}}};
  run_startup_update_check(deps);
  later(std::chrono::hours(25));
  document = Json{{"latest_version", "9.0"}};
  installed = "";
  run_startup_update_check(deps);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(fetches, 3);
}

}  // namespace
}  // namespace kivo::edition
