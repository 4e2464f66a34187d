// The "New Chat" picker under Xvfb over the real store on a scripted core:
// when people are searched, what is offered, how picks become tokens, and
// what the action hands on.
#include "app/compose/new_chat_view.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "app/images/testing/no_pictures.h"
#include "app/store/scripted_store_test.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

using namespace std::chrono_literals;
using testkit::Drain;
using testkit::RunUntil;

constexpr const char* kSearch = "contacts.searchPeople";

struct NewChatSheet : ::testing::Test, store::ScriptedChatStore {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    parent = std::make_unique<Gtk::Window>();
    StartScriptedStore(dir.path());
  }
  void TearDown() override {
    sheet.reset();
    parent.reset();
    StopScriptedStore();
  }
  // Makes the sheet and shows it over a window of its own.
  void Open(std::set<std::string> excluded = {}) {
    NewChatViewController::Options o;
    o.store = store.get();
    o.images = &pictures;
    o.excludedIDs = std::move(excluded);
    o.beep = [this] { ++beeps; };
    sheet = std::make_unique<NewChatViewController>(env, std::move(o));
    sheet->onCreate = [this](const std::vector<std::string>& ids) {
      created.push_back(ids);
      shownAtCreate = sheet->isShown();
    };
    parent->present();
    sheet->present(*parent);
    ASSERT_TRUE(RunUntil([&] { return sheet->field().text().get_mapped(); }));
  }
  void Type(const std::string& text) {
    sheet->field().text().set_text(text);
    Drain();
  }
  // Appends text at the end, as typing does.
  void Append(const std::string& text) {
    int position = sheet->field().text().get_text_length();
    sheet->field().text().insert_text(text, -1, position);
    Drain();
  }
  // Lets the pause before a search pass; the request then leaves.
  void Pause() {
    env.advance(kNewChatSearchDelay);
    Drain();
  }
  std::vector<std::string> Searched() {
    std::vector<std::string> out;
    for (const auto& r : core->RequestsFor(kSearch)) out.push_back(r.params);
    return out;
  }
  std::vector<std::string> Offered() {
    std::vector<std::string> out;
    if (!sheet->picker().isVisible()) return out;
    for (const auto& c : sheet->picker().candidates()) out.push_back(c.id);
    return out;
  }
  // Answers every search from a table of queries.
  void AnswerSearches(std::map<std::string, std::string> answers) {
    core->On(kSearch, [answers](const bridge::ScriptedCore::Sent& s) -> platform::Result<std::string> {
      for (const auto& [query, json] : answers) {
        if (s.params == R"({"text":")" + query + R"("})") return json;
      }
      return std::string("[]");
    });
  }

  testkit::TempDir dir{"orvane-new-chat"};
  platform::mainloop::FakeEnv env;  // the search's delay
  images::NoPictures pictures;
  std::unique_ptr<Gtk::Window> parent;
  std::unique_ptr<NewChatViewController> sheet;
  std::vector<std::vector<std::string>> created;
  bool shownAtCreate = true;
  int beeps = 0;
};

constexpr const char* kAnPeople = R"([{"id":"u1","name":"Ann"},{"id":"u2","name":"Anna"}])";
constexpr const char* kAnnPeople = R"([{"id":"u1","name":"Ann"}])";

TEST_F(NewChatSheet, SearchesAfterAPauseOncePerQueryAndAgainAfterAFailure) {
  Open();
  Type("a");
  EXPECT_EQ(env.pendingTimers(), 0u);  // one character is never searched
  EXPECT_FALSE(sheet->picker().isVisible());

  Type("an");
  env.advance(kNewChatSearchDelay - 1ms);
  Drain();
  EXPECT_TRUE(Searched().empty());
  env.advance(1ms);
  Drain();
  ASSERT_EQ(Searched(), std::vector<std::string>{R"({"text":"an"})"});
  core->Respond(core->RequestsFor(kSearch)[0].id, kAnPeople);
  ASSERT_TRUE(RunUntil([&] { return Offered() == std::vector<std::string>{"u1", "u2"}; }));

  // While "ann" waits and is searched, the answer for "an" stays on screen.
  Append("n");
  EXPECT_EQ(Offered(), (std::vector<std::string>{"u1", "u2"}));
  Pause();
  ASSERT_EQ(Searched().size(), 2u);
  EXPECT_EQ(Searched()[1], R"({"text":"ann"})");
  EXPECT_EQ(Offered(), (std::vector<std::string>{"u1", "u2"}));
  core->Respond(core->RequestsFor(kSearch)[1].id, kAnnPeople);
  ASSERT_TRUE(RunUntil([&] { return Offered() == std::vector<std::string>{"u1"}; }));

  // "ANN" is answered from the cache of "ann": no pause, no request.
  Type("an");
  ASSERT_TRUE(RunUntil([&] { return Offered().size() == 2; }));
  Type("ANN");
  EXPECT_EQ(Offered(), std::vector<std::string>{"u1"});
  EXPECT_EQ(env.pendingTimers(), 0u);
  EXPECT_EQ(Searched().size(), 2u);

  // A query typed within the pause replaces the one before it.
  Type("bo");
  env.advance(100ms);
  Type("bob");
  Pause();
  EXPECT_EQ(Searched().back(), R"({"text":"bob"})");
  EXPECT_EQ(Searched().size(), 3u);

  // A failed search is not taken for "nobody": typing the query again searches again.
  core->RespondError(core->RequestsFor(kSearch)[2].id, "offline");
  ASSERT_TRUE(RunUntil([&] { return !sheet->isSearchPending(); }));
  Type("bob ");
  Pause();
  ASSERT_EQ(Searched().size(), 4u);
  EXPECT_EQ(Searched().back(), R"({"text":"bob"})");
}

TEST_F(NewChatSheet, AnsweredSearchesAreNotSentAgain) {
  Open();
  AnswerSearches({{"zed", "[]"}});
  Type("zed");
  Pause();
  ASSERT_TRUE(RunUntil([&] { return !sheet->isSearchPending(); }));
  Type("ZED ");  // the same query, answered
  EXPECT_EQ(env.pendingTimers(), 0u);
  EXPECT_EQ(Searched().size(), 1u);
  EXPECT_FALSE(sheet->picker().isVisible());
}

TEST_F(NewChatSheet, OfferingAndPicking) {
  enum class Pick { returnKey, tab, comma, click };
  struct Case {
    const char* name;
    Pick pick;
    int row;
    std::string id, tokenName;
  };
  const Case cases[] = {
      {"Return", Pick::returnKey, 1, "u2", "Anna"},
      {"Tab", Pick::tab, 0, "u1", "Ann"},
      {"a comma", Pick::comma, 1, "u2", "Anna"},
      {"a click", Pick::click, 2, "u3", "Anne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open({"u9"});
    EXPECT_EQ(sheet->field().text().get_placeholder_text(), kNewChatPlaceholder);
    AnswerSearches({{"an", R"([{"id":"u1","name":"Ann"},{"id":"u9","name":"Andy"},{"id":"u2","name":"Anna"},)"
                           R"({"id":"u3","name":"Anne"}])"}});
    Type("an");
    Pause();
    ASSERT_TRUE(RunUntil([&] { return Offered() == std::vector<std::string>{"u1", "u2", "u3"}; }));  // not u9
    for (int i = 0; i < c.row; ++i) EXPECT_TRUE(sheet->handleKey(GDK_KEY_Down));
    switch (c.pick) {
      case Pick::returnKey: EXPECT_TRUE(sheet->handleKey(GDK_KEY_Return)); break;
      case Pick::tab: EXPECT_TRUE(sheet->handleKey(GDK_KEY_Tab)); break;
      case Pick::comma: Append(","); break;
      case Pick::click: sheet->picker().clicked(c.row); break;
    }
    EXPECT_EQ(sheet->field().tokenNames(), std::vector<std::string>{c.tokenName});
    EXPECT_EQ(sheet->field().text().get_text(), "");
    EXPECT_EQ(sheet->field().text().get_placeholder_text(), "");  // beside a token, no "To:"
    EXPECT_FALSE(sheet->picker().isVisible());
    EXPECT_EQ(sheet->currentQuery(), "");

    // The token's person is offered no more.
    Type("an");
    ASSERT_TRUE(RunUntil([&] { return Offered().size() == 2; }));
    for (const auto& id : Offered()) EXPECT_NE(id, c.id);
    EXPECT_EQ(sheet->selectedUserIDs(), std::vector<std::string>{c.id});
  }
}

TEST_F(NewChatSheet, TheListHidesWhenEveryoneIsFilteredAwayAndTypedCommasGo) {
  Open({"u2"});
  AnswerSearches({{"an", R"([{"id":"u1","name":"Ann"},{"id":"u2","name":"Anna"}])"}});
  Type("an");
  Pause();
  ASSERT_TRUE(RunUntil([&] { return Offered() == std::vector<std::string>{"u1"}; }));
  EXPECT_TRUE(sheet->handleKey(GDK_KEY_Escape));  // taken by the list
  EXPECT_FALSE(sheet->picker().isVisible());
  Append(",");  // the list is hidden: the comma goes again
  EXPECT_EQ(sheet->field().text().get_text(), "an");
  EXPECT_TRUE(sheet->field().tokenNames().empty());
  EXPECT_FALSE(sheet->handleKey(GDK_KEY_Return));  // left to the action button
  EXPECT_FALSE(sheet->handleKey(GDK_KEY_Escape));  // left to the close button

  model::Participant ann;
  ann.id = "u1";
  ann.name = "Ann";
  sheet->addPerson(ann);
  Type("an");
  Drain();
  EXPECT_FALSE(sheet->picker().isVisible());  // Ann is a token, Anna excluded
}

TEST_F(NewChatSheet, TheActionHandsOnTokensAndAnExactTypedNameAfterClosing) {
  Open();
  sheet->createChat();  // nothing chosen: the bell, and the sheet stays
  EXPECT_EQ(beeps, 1);
  EXPECT_TRUE(sheet->isShown());
  EXPECT_TRUE(created.empty());

  AnswerSearches({{"an", R"([{"id":"u1","name":"Ann Lee"},{"id":"u2","name":"Bo"},{"id":"u3","name":"Bo"}])"}});
  Type("an");
  Pause();
  ASSERT_TRUE(RunUntil([&] { return Offered().size() == 3; }));
  sheet->handleKey(GDK_KEY_Down);
  sheet->handleKey(GDK_KEY_Return);  // Bo (u2)
  Type("Bo");  // two people are called Bo: the typed name picks no one more
  EXPECT_EQ(sheet->selectedUserIDs(), std::vector<std::string>{"u2"});
  Type(" Ann Lee ");
  sheet->createChat();
  EXPECT_EQ(created, (std::vector<std::vector<std::string>>{{"u2", "u1"}}));
  EXPECT_FALSE(shownAtCreate);
  EXPECT_FALSE(sheet->isShown());
  EXPECT_EQ(beeps, 1);
}

TEST_F(NewChatSheet, OnePersonOpensTheDirectChatSeveralMakeAGroup) {
  model::Conversation direct, group;
  direct.id = "t1";
  group.id = "g1";
  group.isGroup = true;
  core->Answer("threads.open", model::Encode(direct).value());
  core->Answer("threads.createGroup", model::Encode(group).value());
  struct Case {
    std::vector<std::string> ids;
    std::string method, params, threadID;
  };
  const Case cases[] = {
      {{"u1"}, "threads.open", R"({"userID":"u1"})", "t1"},
      {{"u2", "u1"}, "threads.createGroup", R"({"userIDs":["u2","u1"]})", "g1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto task = openNewChat(*store, c.ids);
    ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
    auto chat = std::move(task.Get());
    ASSERT_TRUE(chat.has_value()) << chat.error().Text();
    EXPECT_EQ(chat->id, c.threadID);
    EXPECT_EQ(core->Requests().back().method, c.method);
    EXPECT_EQ(core->Requests().back().params, c.params);
  }
}

}  // namespace
}  // namespace app::compose
