// The import page asks for window work (its file picker, the settings) through the main-thread
// queue. While a dialog waits for the user, the main loop is parked inside it, so the dialog's own
// tick must run that queue, or the page's requests hang until the dialog is closed.
#include <httplib.h>

#include <QPushButton>
#include <atomic>
#include <thread>

#include "bridge/local_receiver.h"
#include "gui_test_support.h"
#include "importer/import_routes.h"
#include "ui/dialog_foundation.h"
#include "ui/message_boxes.h"
#include "ui/save_flow_dialogs.h"

namespace kivo::ui {
namespace {

using test::child;
using test::GuiTest;
using test::OnWindow;

class DialogMainThreadCalls : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    profile_->env().set("KIVO_LOCAL_RECEIVER_PORT", "0");
    receiver = bridge::start_local_receiver();
    ASSERT_NE(receiver, nullptr);
  }
  void TearDown() override {
    if (receiver) receiver->stop();
    GuiTest::TearDown();
  }

  // POSTs to an import route as the page does; (status, body) or (0, "") without an answer.
  std::pair<int, Json> post(const std::string& route) {
    httplib::Client client("127.0.0.1", receiver->port());
    client.set_read_timeout(20, 0);
    auto res = client.Post((route + "?token=" + receiver->token()).c_str(), "", "application/json");
    if (!res) return {0, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  std::unique_ptr<bridge::LocalReceiver> receiver;
};

TEST_F(DialogMainThreadCalls, SettingsAndPickerRequestsAreServedWhileADialogWaits) {
  std::atomic<bool> settings_opened{false};
  std::atomic<bool> dialog_was_open{false};
  importer::ImportContext ctx;
  ctx.vendor_spec.vendor_name = "chatgpt";
  ctx.started_for_import = false;
  // The real picker: on the offscreen platform it has no display to show itself on.
  ctx.pick_zip = [] { return pick_export_zip(); };
  ctx.open_settings = [&] {
    dialog_was_open = test::find_window("realtime_dialog") != nullptr;
    settings_opened = true;
  };
  ASSERT_TRUE(importer::install_import_routes(*receiver, ctx));

  WidgetPollContext poll;
  poll.run_main_thread_calls = [] { importer::run_pending_main_thread_calls(); };
  set_widget_poll_context(poll);

  std::pair<int, Json> settings_answer, pick_answer;
  OnWindow on("realtime_dialog", [&](QWidget* w) {
    std::atomic<bool> done{false};
    std::thread page([&] {
      settings_answer = post("/import/api/settings");
      pick_answer = post("/import/api/pick");
      done = true;
    });
    // Only the dialog's tick can serve the page now; the test keeps the dialog open meanwhile.
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }, 15000));
    page.join();
    child<QPushButton>(w, "cancel_button")->click();
  });
  EXPECT_EQ(show_realtime_dialog([] { return Json(0); }), std::optional<bool>(false));
  ASSERT_TRUE(on.fired());

  EXPECT_EQ(settings_answer, std::make_pair(200, Json{{"ok", true}}));
  EXPECT_TRUE(settings_opened);
  EXPECT_TRUE(dialog_was_open) << "the settings request ran while the dialog was still up";
  // A picker that cannot be shown is reported with its reason, never as a cancellation.
  EXPECT_EQ(
      pick_answer,
      std::make_pair(200, Json{{"ok", true},
                               {"path", ""},
                               {"reason", "no_response"},
                               {"error", "there is no display to show the file chooser on"}}));
}

}  // namespace
}  // namespace kivo::ui
