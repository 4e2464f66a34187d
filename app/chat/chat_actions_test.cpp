// The message actions on the real store over a scripted core: copying,
// unsending with and without the confirmation, pinning, the not-delivered
// alert and a row measured again.
#include <gtest/gtest.h>

#include "app/chat/chat_table_view.h"
#include "app/chat/scripted_pane_test.h"
#include "app/widgets/confirm.h"

namespace app::chat {
namespace {

using platform::mainloop::Drain;
using platform::mainloop::RunUntil;
using testing::PaneMessage;
using Status = model::ChatMessage::Status;

model::ChatMessage Edited(model::ChatMessage m, const std::function<void(model::ChatMessage&)>& change) {
  change(m);
  return m;
}

// The text the pane put on the clipboard (held locally).
std::string ClipboardText(Gtk::Widget& widget) {
  GdkContentProvider* content = gdk_clipboard_get_content(gtk_widget_get_clipboard(GTK_WIDGET(widget.gobj())));
  if (!content) return "<none>";
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_STRING);
  std::string text = "<no text>";
  if (gdk_content_provider_get_value(content, &value, nullptr)) text = g_value_get_string(&value);
  g_value_unset(&value);
  return text;
}

struct ActionFixture : ::testing::Test, testing::ScriptedPane {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    model::Attachment gone;  // a file that is no longer there
    gone.id = "a1";
    gone.kind = model::Attachment::Kind::file;
    startPane("chat-actions",
              {PaneMessage("m1", "me", 1), PaneMessage("o1", "ann", 2),
               Edited(PaneMessage("e", "me", 3), [](auto& m) { m.text = ""; }), PaneMessage("m2", "me", 4),
               Edited(PaneMessage("p", "me", 5), [](auto& m) { m.status = Status::pending; }),
               Edited(PaneMessage("f", "me", 6), [](auto& m) { m.status = Status::failed; }),
               Edited(PaneMessage("ff", "me", 7), [gone](auto& m) {
                 m.status = Status::failed;
                 m.attachments = {gone};
               })});
  }
  void TearDown() override { stopPane(); }

  model::ChatMessage message(const std::string& id) {
    for (const auto& m : store->messagesByThread["t1"]) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  std::vector<model::ChatMessage> messages(std::initializer_list<const char*> ids) {
    std::vector<model::ChatMessage> out;
    for (const char* id : ids) out.push_back(message(id));
    return out;
  }
};

TEST_F(ActionFixture, CopyingTextSkipsEmptyTextsAndCtrlCFallsBackToTheBell) {
  pane->copyText(messages({"m1", "e", "m2"}));
  EXPECT_EQ(ClipboardText(pane->widget()), "text of m1\ntext of m2");
  pane->runMenuAction("copy", {"o1"});
  EXPECT_EQ(ClipboardText(pane->widget()), "text of o1");
  // Ctrl+C: the texts when there are any, else (no pictures either) the bell.
  pane->copyMessages(messages({"e", "m1"}));
  EXPECT_EQ(ClipboardText(pane->widget()), "text of m1");
  pane->copyMessages(messages({"e"}));
  EXPECT_EQ(bells, 1);
  EXPECT_EQ(ClipboardText(pane->widget()), "text of m1");
}

TEST_F(ActionFixture, UnsendAsksForOwnSentMessagesOnly) {
  struct Case {
    std::vector<std::string> ids;
    std::string heading, body;  // none: the bell
  } cases[] = {
      {{"m1", "o1"}, "", ""},  // another person's
      {{"m1", "p"}, "", ""},   // pending
      {{"f"}, "", ""},         // failed: it still has its pending ID
      {{}, "", ""},
      {{"m1"}, "Unsend this message?", "It will be removed for everyone in the chat."},
      {{"m1", "m2"}, "Unsend 2 messages?", "They will be removed for everyone in the chat."},
  };
  int expectedBells = 0;
  size_t unsent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    std::vector<model::ChatMessage> list;
    for (const auto& id : c.ids) list.push_back(message(id));
    pane->setSelection({c.ids.begin(), c.ids.end()}, std::nullopt, true);
    pane->confirmUnsend(list);
    Drain();
    if (c.heading.empty()) {
      EXPECT_EQ(bells, ++expectedBells);
      EXPECT_EQ(alertCount(), 0u);
      continue;
    }
    auto* alert = ADW_MESSAGE_DIALOG(pane->messageAlert());
    ASSERT_TRUE(alert);
    EXPECT_EQ(adw_message_dialog_get_heading(alert), c.heading);
    EXPECT_EQ(adw_message_dialog_get_body(alert), c.body);
    EXPECT_EQ(adw_message_dialog_get_response_appearance(alert, widgets::kConfirmResponse), ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_response(alert, widgets::kConfirmResponse);
    unsent += c.ids.size();
    ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("messages.unsend").size() == unsent; }));
    EXPECT_EQ(core->RequestsFor("messages.unsend").back().params,
              R"({"threadID":"t1","messageID":")" + c.ids.back() + R"("})");
    EXPECT_TRUE(pane->selectedMessageIDs.empty());
  }
}

TEST_F(ActionFixture, TheMenusSkipPendingMessagesAndReportAFailure) {
  core->On("messages.unsend", [](const auto&) -> platform::Result<std::string> { return platform::Fail("too old"); });
  pane->runMenuAction("unsendSelected", {"m1", "p", "o1", "f"});
  AdwMessageDialog* alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_STREQ(adw_message_dialog_get_heading(alert), "Unsend failed");
  EXPECT_STREQ(adw_message_dialog_get_body(alert), "too old");
  ASSERT_EQ(core->RequestsFor("messages.unsend").size(), 1u);
  EXPECT_EQ(core->RequestsFor("messages.unsend")[0].params, R"({"threadID":"t1","messageID":"m1"})");
  closeAlerts();

  // Pinning a selection: all pinned when some are not; pending ones left out; one alert for two failures.
  core->On("messages.setPinned", [](const auto&) -> platform::Result<std::string> { return platform::Fail("no"); });
  pane->runMenuAction("togglePinSelected", {"m1", "p", "o1"});
  alert = waitForAlert();
  ASSERT_TRUE(alert);
  EXPECT_STREQ(adw_message_dialog_get_heading(alert), "Pin failed");
  EXPECT_EQ(core->RequestsFor("messages.setPinned").size(), 2u);
  EXPECT_EQ(core->RequestsFor("messages.setPinned")[1].params,
            R"({"threadID":"t1","messageID":"o1","pinned":true})");
  Drain();
  EXPECT_EQ(alertCount(), 1u);
}

TEST_F(ActionFixture, NotDeliveredOffersTryAgainAndDelete) {
  struct Case {
    std::string id, response;
    std::string failure;  // the alert that follows; none when empty
  } cases[] = {
      {"f", "retry", ""},
      {"ff", "retry", "Try Again failed"},  // its file is gone: nothing is sent
      {"m1", "delete", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.response);
    const size_t sends = core->RequestsFor("messages.send").size();
    pane->showNotDeliveredAlert(message(c.id));
    auto* alert = ADW_MESSAGE_DIALOG(pane->messageAlert());
    ASSERT_TRUE(alert);
    EXPECT_STREQ(adw_message_dialog_get_heading(alert), "Your message was not delivered.");
    EXPECT_STREQ(adw_message_dialog_get_body(alert), "You can try sending it again or delete it.");
    EXPECT_EQ(adw_message_dialog_get_response_appearance(alert, "delete"), ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_response(alert, c.response.c_str());
    Drain();
    if (c.response == "delete") {
      EXPECT_FALSE(pane->rowIndex(c.id));
      continue;
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("messages.send").size() == sends + 1; }));
    } else {
      AdwMessageDialog* failure = waitForAlert();
      ASSERT_TRUE(failure);
      EXPECT_EQ(adw_message_dialog_get_heading(failure), c.failure);
      EXPECT_EQ(core->RequestsFor("messages.send").size(), sends);
      closeAlerts();
    }
  }
}

TEST_F(ActionFixture, AMessageMeasuredAgainKeepsTheBottomWhileFollowing) {
  for (int i = 0; i < 40; ++i) store->messagesByThread["t1"].push_back(PaneMessage("n" + std::to_string(i), "ann", 10 + i));
  store->notify(store::ChatStore::Change::messages("t1"));
  store->flushChanges();
  Drain();
  ChatTableView& table = pane->tableView();
  ASSERT_TRUE(RunUntil([&] { return table.unmeasuredRows() == 0; }));
  table.setOriginY(pane->bottomOffset());
  Drain();
  ASSERT_TRUE(pane->followsBottom);
  const size_t last = *pane->rowIndex("n39");
  const double real = table.rectOfRow(last).height;

  // The same height: nothing moves.
  const double origin = table.originY();
  pane->messageHeightChanged("n39");
  EXPECT_EQ(table.rectOfRow(last).height, real);
  EXPECT_EQ(table.originY(), origin);

  // The row was smaller before (its preview had not arrived): the new height shows and the bottom stays.
  pane->rowHeights[pane->rows()[last]] = 10;
  table.noteHeightOfRowsChanged(last);
  table.setOriginY(pane->bottomOffset());
  Drain();
  ASSERT_EQ(table.rectOfRow(last).height, 10);
  pane->messageHeightChanged("n39");
  EXPECT_EQ(table.rectOfRow(last).height, real);
  EXPECT_EQ(table.originY(), pane->bottomOffset());
  EXPECT_TRUE(pane->followsBottom);
}

}  // namespace
}  // namespace app::chat
