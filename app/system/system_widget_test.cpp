// The notifications-off alert and the reply window, under a display.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "app/system/notifications_off_alert.h"
#include "app/system/reply_window.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::system {
namespace {

// The widgets of `root` and below of GTK type `type`, in tree order.
void Collect(GtkWidget* root, GType type, std::vector<GtkWidget*>& out) {
  // The root is tested before its descendants, so a parent comes ahead of its children in the
  // result.
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) out.push_back(root);
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) Collect(c, type, out);
}

// Gives the first match in tree order, or null when the subtree holds none, so a caller has to
// check the result before casting it.
GtkWidget* Find(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> found;
  Collect(root, type, found);
  return found.empty() ? nullptr : found.front();
}

// The check button and the response are crossed because they act independently: the stored
// suppression follows the tick alone, and the callback follows the response alone. Ticking and
// then opening the settings must therefore do both.
TEST(NotificationsOffAlert, AsksAndStoresTheSuppression) {
  ORVANE_WIDGET_TEST();
  struct Case {
    const char* what;
    bool tick;
    const char* response;
    bool suppressed, opened;
  } cases[] = {
      {"Not Now with the check button", true, kNotNowResponse, true, false},
      {"Not Now alone", false, kNotNowResponse, false, false},
      {"Open Notification Settings", false, kOpenSettingsResponse, false, true},
      {"Open with the check button", true, kOpenSettingsResponse, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The defaults and the counter belong to one row, so a suppression stored by the first does
    // not reach the second. They are declared before the handle, which makes them outlive it,
    // since the alert is given their addresses.
    platform::defaults::Defaults defaults;
    int opened = 0;
    auto handle = ShowNotificationsOffAlert(
        nullptr, {&defaults, "Orvane", [&] { ++opened; }});
    auto* dialog = ADW_MESSAGE_DIALOG(handle.dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(adw_message_dialog_get_heading(dialog), "Notifications are turned off");
    EXPECT_STREQ(adw_message_dialog_get_body(dialog),
                 "Orvane can't tell you about new messages. Turn on Allow Notifications for it in Settings.");
    EXPECT_TRUE(adw_message_dialog_has_response(dialog, kOpenSettingsResponse));
    EXPECT_STREQ(adw_message_dialog_get_response_label(dialog, kNotNowResponse), "Not Now");
    GtkWidget* check = adw_message_dialog_get_extra_child(dialog);
    ASSERT_TRUE(GTK_IS_CHECK_BUTTON(check));
    EXPECT_STREQ(gtk_check_button_get_label(GTK_CHECK_BUTTON(check)), "Don't show this again");
    // The tick has to be set before the response is given, because the suppression is expected to
    // reflect its state at that moment.
    gtk_check_button_set_active(GTK_CHECK_BUTTON(check), c.tick);
    adw_message_dialog_response(dialog, c.response);
    testkit::Drain();
    // An absent key counts as not suppressed, so the rows without a tick pass whether false or
    // nothing was stored.
    EXPECT_EQ(defaults.Bool(kNotificationsOffAlertSuppressed).value_or(false), c.suppressed);
    EXPECT_EQ(opened, c.opened ? 1 : 0);
  }
}

TEST(NotificationsOffAlert, WithoutTheDesktopSettingsOnlyNotNow) {
  ORVANE_WIDGET_TEST();
  platform::defaults::Defaults defaults;
  // With a null callback there is nothing to open, so the alert must leave out that response and
  // keep Not Now.
  auto handle = ShowNotificationsOffAlert(nullptr, {&defaults, "Orvane", nullptr});
  auto* dialog = ADW_MESSAGE_DIALOG(handle.dialog());
  EXPECT_FALSE(adw_message_dialog_has_response(dialog, kOpenSettingsResponse));
  EXPECT_TRUE(adw_message_dialog_has_response(dialog, kNotNowResponse));
  // No response was given in this test, so the dialog is still to be closed here.
  handle.close();
}

TEST(NotificationsOffAlert, GoesOnTheMainWindowElseTheFirstVisible) {
  ORVANE_WIDGET_TEST();
  Gtk::Window main, hidden, shown;
  shown.set_visible(true);
  // The main window was never made visible here and still wins, so visibility matters only for the
  // windows in the list. The hidden one stands first there to show that it is passed over, and
  // alone it yields null.
  EXPECT_EQ(AlertParent(&main, {&hidden, &shown}), &main);
  EXPECT_EQ(AlertParent(nullptr, {&hidden, &shown}), &shown);
  EXPECT_EQ(AlertParent(nullptr, {&hidden}), nullptr);
  shown.set_visible(false);
}

TEST(ReplyWindow, ShowsTheChatAndSendsOnReturn) {
  ORVANE_WIDGET_TEST();
  std::vector<std::string> sent;
  // The callback captures the vector by reference, so the vector is declared first and outlives
  // the window.
  ReplyWindow window({"t1", "Elena", "lunch at one?", [&](const std::string& text) { sent.push_back(text); }});
  window.present();
  ASSERT_TRUE(window.isOpen());
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window.window())), "Elena");
  auto* title = Find(window.window(), ADW_TYPE_WINDOW_TITLE);
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(adw_window_title_get_title(ADW_WINDOW_TITLE(title)), "Elena");
  ASSERT_NE(window.quoteLabel(), nullptr);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(window.quoteLabel())), "lunch at one?");
  EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(window.entry())), "Message");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window.sendButton())), "Send");
  EXPECT_TRUE(sent.empty());

  gtk_editable_set_text(GTK_EDITABLE(window.entry()), "ok");
  // GtkEntry emits this signal on Return. Emission runs the handlers before it returns, so the
  // sent text and the closed window are checked without running the main loop.
  g_signal_emit_by_name(window.entry(), "activate");
  EXPECT_EQ(sent, std::vector<std::string>{"ok"});
  EXPECT_FALSE(window.isOpen());
}

TEST(ReplyWindow, SendButtonWithoutAQuote) {
  ORVANE_WIDGET_TEST();
  std::vector<std::string> sent;
  ReplyWindow window({"t1", "Hike club", "", [&](const std::string& text) { sent.push_back(text); }});
  window.present();
  // An empty quote means no label at all, not a label with empty text.
  EXPECT_EQ(window.quoteLabel(), nullptr);
  gtk_editable_set_text(GTK_EDITABLE(window.entry()), "on my way");
  g_signal_emit_by_name(window.sendButton(), "clicked");
  EXPECT_EQ(sent, std::vector<std::string>{"on my way"});
  EXPECT_FALSE(window.isOpen());
}

}  // namespace
}  // namespace app::system
