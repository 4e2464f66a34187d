/*
 * Checks confirmations, alerts, failure alerts and the row host. Tests that build real widgets
 * begin with ORVANE_WIDGET_TEST(); the other two work on recorded sheets or on plain Alert values.
 * Dialogs are answered by emitting a response in code, and spawned actions are carried to their
 * end by turning the main loop with RunUntil or Drain.
 */
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <string>
#include <utility>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/widgets/alert.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "app/widgets/row_host.h"
#include "platform/mainloop/executor.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::widgets {
namespace {

using platform::mainloop::Task;

// Records failures instead of showing them. The function from Fn() points back to this object,
// which must outlive any task holding it.
struct Sheets {
  std::vector<std::pair<std::string, std::string>> shown;
  FailureSheet Fn() {
    return [this](Gtk::Window*, const std::string& h, const std::string& b) { shown.emplace_back(h, b); };
  }
};

TEST(Confirm, RunsOnlyWhenConfirmedAndReportsFailureOnce) {
  platform::mainloop::TaskScope tasks;
  int runs = 0;
  bool finished = false;
  auto failing = [&]() -> Task<platform::Status> {
    ++runs;
    // The hop through the main executor leaves the action half done until the loop turns, which
    // lets the test look at the state in between.
    co_await platform::mainloop::ResumeOn{platform::mainloop::MainExecutor::Default()};
    finished = true;
    co_return platform::Fail("no network");
  };
  Sheets sheets;
  // Two ids are tried, so that a check for "cancel" alone would not pass.
  RunConfirmedAction("cancel", failing, "Log Out", nullptr, tasks, sheets.Fn());
  RunConfirmedAction("close", failing, "Log Out", nullptr, tasks, sheets.Fn());
  EXPECT_EQ(runs, 0);

  RunConfirmedAction(kConfirmResponse, failing, "Log Out", nullptr, tasks, sheets.Fn());
  // The loop has not turned yet: the action is expected to start inside RunConfirmedAction and run
  // up to its first suspension.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sheets.shown.empty());  // the action has not finished yet
  ASSERT_TRUE(testkit::RunUntil([&] { return finished; }));
  // `finished` is set before the action returns its error, so the loop is drained to let the
  // reporting step run as well.
  testkit::Drain();
  ASSERT_EQ(sheets.shown.size(), 1u);
  // An error made by platform::Fail has no special kind, so its text becomes the body unchanged.
  EXPECT_EQ(sheets.shown[0], (std::pair<std::string, std::string>{"Log Out failed", "no network"}));

  Sheets quiet;
  auto ok = [&]() -> Task<platform::Status> {
    ++runs;
    co_return platform::Ok();
  };
  RunConfirmedAction(kConfirmResponse, ok, "Block", nullptr, tasks, quiet.Fn());
  testkit::Drain();
  // The counter is shared with the failing action: one run there and one here.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(quiet.shown.empty());
}

// The dialog's buttons, default and close responses as given; the handler
// hears one answer with the window, and nothing once its handle is gone.
TEST(Alert, BuildsTheDialogAndAnswersOnce) {
  ORVANE_WIDGET_TEST();
  Gtk::Window parent;
  std::vector<std::string> answers;
  std::vector<Gtk::Window*> windows;
  auto handler = [&](std::string_view response, Gtk::Window* w) {
    answers.emplace_back(response);
    windows.push_back(w);
  };
  Alert alert{"Delete the chat?", "It cannot be undone.",
              {{"delete", "Delete", true}, {"cancel", "Cancel", false}}, "cancel", "cancel", nullptr};
  // `alert` is passed as a copy because the second half of the test shows it again.
  auto shown = ShowAlert(&parent, alert, handler);
  auto* dialog = ADW_MESSAGE_DIALOG(shown.dialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_heading(dialog), "Delete the chat?");
  EXPECT_STREQ(adw_message_dialog_get_body(dialog), "It cannot be undone.");
  EXPECT_TRUE(adw_message_dialog_has_response(dialog, "delete"));
  EXPECT_EQ(adw_message_dialog_get_response_appearance(dialog, "delete"), ADW_RESPONSE_DESTRUCTIVE);
  EXPECT_EQ(adw_message_dialog_get_response_appearance(dialog, "cancel"), ADW_RESPONSE_DEFAULT);
  EXPECT_STREQ(adw_message_dialog_get_default_response(dialog), "cancel");
  EXPECT_STREQ(adw_message_dialog_get_close_response(dialog), "cancel");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), parent.gobj());
  adw_message_dialog_response(dialog, "delete");
  // A second answer to the same dialog must not reach the handler, so `answers` below holds
  // "delete" alone.
  adw_message_dialog_response(dialog, "cancel");
  EXPECT_EQ(answers, std::vector<std::string>{"delete"});
  EXPECT_EQ(windows, std::vector<Gtk::Window*>{&parent});
  // After close() the handle no longer points to a dialog.
  shown.close();
  EXPECT_EQ(shown.dialog(), nullptr);

  // A handle that went takes its handler along; the dialog stays until answered.
  GtkWidget* orphan = nullptr;
  {
    auto dropped = ShowAlert(&parent, alert, handler);
    orphan = dropped.dialog();
    // The extra reference keeps the widget valid after its handle goes and after it is answered,
    // up to the unref at the end.
    g_object_ref(orphan);
  }
  adw_message_dialog_response(ADW_MESSAGE_DIALOG(orphan), "delete");
  // Still the one answer from the first half: the dropped handle's handler heard nothing.
  EXPECT_EQ(answers.size(), 1u);
  gtk_window_destroy(GTK_WINDOW(orphan));
  g_object_unref(orphan);
}

TEST(Confirm, AsksWithADestructiveButtonAndRunsTheActionOnConfirming) {
  ORVANE_WIDGET_TEST();
  Gtk::Window parent;
  int runs = 0;
  auto action = [&]() -> Task<platform::Status> {
    ++runs;
    co_return platform::Ok();
  };
  // Declared after the counter and the action, so the scope goes first and no task is left using
  // them.
  platform::mainloop::TaskScope tasks;
  auto cancelled = Confirm(&parent, {"Block Ada?", "She can't message you.", "Block"}, action, tasks);
  auto* dialog = ADW_MESSAGE_DIALOG(cancelled.dialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_heading(dialog), "Block Ada?");
  EXPECT_STREQ(adw_message_dialog_get_response_label(dialog, kConfirmResponse), "Block");
  EXPECT_EQ(adw_message_dialog_get_response_appearance(dialog, kConfirmResponse), ADW_RESPONSE_DESTRUCTIVE);
  EXPECT_STREQ(adw_message_dialog_get_close_response(dialog), "cancel");
  // Cancelling goes through the same handler as confirming, and RunConfirmedAction drops it by its
  // id.
  adw_message_dialog_response(dialog, "cancel");
  cancelled.close();
  EXPECT_EQ(runs, 0);
  auto confirmed = Confirm(&parent, {"Block Ada?", "She can't message you.", "Block"}, action, tasks);
  adw_message_dialog_response(ADW_MESSAGE_DIALOG(confirmed.dialog()), kConfirmResponse);
  // The task belongs to `tasks` and not to the handle, so closing the alert does not take it
  // along.
  confirmed.close();
  testkit::Drain();
  EXPECT_EQ(runs, 1);
}

// A failed request under the action's own sentence: the body says what went
// wrong by the kind of the failure, the technical text stays out of the
// heading, and "Try Again" is offered only for a failure that may pass, when
// the caller can repeat the action.
TEST(FailureAlert, TheBodyAndTheWaysOnFollowTheKindOfTheFailure) {
  // One row per failure kind. `tryAgain` says whether the second button is expected when the
  // caller can repeat the action.
  struct Case {
    const char* what;
    platform::Error error;
    std::string body;
    bool tryAgain;
  } cases[] = {
      {"undecodable", bridge::MakeUndecodable(platform::Error("result.path: key missing")),
       "Orvane couldn't read the answer it got (result.path: key missing).", false},
      {"no answer", platform::Error::Wrap(bridge::ErrNoReply, "%w to \"media.download\" within 130 s"),
       "Zedadorad didn't answer in time. Try again in a moment.", true},
      {"not connected", bridge::MakeCoreError("not connected"),
       "Orvane isn't connected to Zedadorad. Check your internet connection, then try again.", true},
      {"refused", bridge::MakeCoreError("This person isn't available on Zedadorad."),
       "This person isn't available on Zedadorad.", false},
      {"the app's own", platform::Error("can't copy /x: No space left on device"),
       "can't copy /x: No space left on device", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The caller can retry in each row, so the buttons depend on the kind of the failure alone.
    Alert alert = FailureAlert("The chat couldn't be opened.", c.error, true);
    EXPECT_EQ(alert.heading, "The chat couldn't be opened.");
    EXPECT_EQ(alert.body, c.body);
    std::vector<std::string> labels;
    for (const auto& b : alert.buttons) labels.push_back(b.label);
    // Order counts here: "no answer" wants Close and then Try Again, while "refused" wants just
    // Close.
    const std::vector<std::string> want =
        c.tryAgain ? std::vector<std::string>{"Close", "Try Again"} : std::vector<std::string>{"Close"};
    EXPECT_EQ(labels, want);
    EXPECT_EQ(alert.defaultResponse, c.tryAgain ? kTryAgainResponse : kCloseResponse);
    EXPECT_EQ(alert.closeResponse, kCloseResponse);
    // Without a way to repeat the action there is nothing to try again.
    EXPECT_EQ(FailureAlert("x", c.error, false).buttons.size(), 1u);
  }
}

TEST(FailureAlert, TryAgainRunsTheActionOnceAndCloseNothing) {
  ORVANE_WIDGET_TEST();
  Gtk::Window parent;
  int retries = 0;
  // "not connected" is one of the kinds that may pass; another kind would have no retry button to
  // answer with.
  auto shown = ShowFailure(&parent, "The picture couldn't be copied.", bridge::MakeCoreError("not connected"),
                           [&] { ++retries; });
  auto* dialog = ADW_MESSAGE_DIALOG(shown.dialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(adw_message_dialog_get_heading(dialog), "The picture couldn't be copied.");
  EXPECT_EQ(adw_message_dialog_get_response_appearance(dialog, kTryAgainResponse), ADW_RESPONSE_SUGGESTED);
  adw_message_dialog_response(dialog, kTryAgainResponse);
  EXPECT_EQ(retries, 1);
  auto closed = ShowFailure(&parent, "The picture couldn't be copied.", bridge::MakeCoreError("not connected"),
                            [&] { ++retries; });
  adw_message_dialog_response(ADW_MESSAGE_DIALOG(closed.dialog()), kCloseResponse);
  // Both alerts share the counter, so a retry run by "Close" would make it 2.
  EXPECT_EQ(retries, 1);
  shown.close();
  closed.close();
}

// Each kind's child is made once and only the kind asked for shows.
TEST(RowHost, MakesEachKindOnceAndShowsOneAtATime) {
  ORVANE_WIDGET_TEST();
  RowHost host;
  int made = 0;
  // Returns a factory that counts its calls. `text` is captured by value because the factory is
  // used after this lambda has returned; the managed label is owned by the box it is put in.
  auto label = [&](const char* text) {
    return [&made, text] {
      ++made;
      return Gtk::make_managed<Gtk::Label>(text);
    };
  };
  EXPECT_EQ(host.shownKind(), std::nullopt);
  auto& a = host.show(0, label("a"));
  auto& b = host.show(1, label("b"));
  // Kind 0 already has its child, so this factory must not run: the same widget comes back, `made`
  // stays 2 and the text is still "a".
  EXPECT_EQ(&host.show(0, label("again")), &a);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(host.shownKind(), 0);
  EXPECT_TRUE(a.get_visible());
  EXPECT_FALSE(b.get_visible());
  EXPECT_EQ(host.child(1), &b);
  // A kind that was not shown yet has no child, and asking for it makes none.
  EXPECT_EQ(host.child(2), nullptr);
  EXPECT_EQ(static_cast<Gtk::Label&>(a).get_text(), "a");
}

}  // namespace
}  // namespace app::widgets
