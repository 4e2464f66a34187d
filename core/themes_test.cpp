/*
 * Checks how colour texts are normalised, how a theme's colours are read and cached, and when a
 * change of a chat's theme is stored and announced. The tests run a core with a scripted client,
 * feed it replies, app requests or tables, and then look at the store, the emitted events, the log
 * and the recorded tasks. Most of them seed the store before the core starts, so that themes are
 * already cached or chats already exist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "core/themes.h"

namespace core {
namespace {

using testing::FullThread;
using testing::NewTable;
using testing::SyncCore;

TEST(ArgbToHex, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // The refused inputs each fail differently: after one "#" is removed, "##aa00ff" still has seven
  // characters, "#12345" has five, and "#GG0000" has the right length but no hexadecimal digits at
  // its start.
  for (const auto& c : std::vector<Case>{{"#FF0070F6", "#0070f6"},
                                         {"AA00FF", "#aa00ff"},
                                         {"#aa00ff", "#aa00ff"},
                                         {"##aa00ff", std::nullopt},
                                         {"#12345", std::nullopt},
                                         {"#GG0000", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(argbToHex(c.in), c.want) << c.in;
  }
}

// `gradient` is pasted in as a JSON array, `fallback` as bare text that gets its quotes here. The
// extra "other" field shows that unknown fields don't break the decoding.
std::string ThemeReply(const std::string& gradient, const std::string& fallback) {
  return R"({"data":{"zedadorad_thread_theme":{"gradient_colors":)" + gradient + R"(,"fallback_color":")" + fallback +
         R"(","other":1}}})";
}

TEST(ThemeColors, RulesAndCache) {
  SyncCore c;
  std::map<std::string, std::string> replies = {
      {"1", ThemeReply(R"(["FF0070F6","#AA00FF"])", "")},  // the default pair, reversed
      {"2", ThemeReply(R"(["#112233","bad"])", "FF445566")},
      {"3", ThemeReply(R"(["bad"])", "nope")},
      {"4", R"({"data":{}})"},
      {"5", "not json"},
      {"6", ThemeReply(R"(["#112233","#445566"])", "")},
  };
  c.client->graphql = [&](std::string_view, std::string_view vars) -> platform::Result<std::string> {
    // The text before the ID has 7 characters and the text after it has 2, so the length is the
    // size less 9: the 10 characters of {"id":"3"} leave "3".
    std::string id(vars.substr(7, vars.size() - 9));  // {"id":"N"}
    return replies.at(id);
  };
  auto colors = [&](int64_t theme) { return c.peer().themeColors(platform::Background(), theme); };

  ASSERT_TRUE(colors(1));
  // This second call is answered from the cache, so the stored word "default" must read back as an
  // empty list too.
  EXPECT_TRUE(colors(1)->empty());
  EXPECT_EQ(c.store().Get("themecolors:1"), "default");
  // One valid gradient colour isn't enough, so the fallback is used, without its alpha byte.
  EXPECT_EQ(colors(2).value(), std::vector<std::string>{"#445566"});
  EXPECT_EQ(colors(3).error().Text(), "theme has no colors");
  // A failed theme leaves nothing in the cache, which is why it is asked for again further down.
  EXPECT_EQ(c.store().Get("themecolors:3"), "");
  EXPECT_EQ(colors(4).error().Text(), R"(theme 4 not in the response: {"data":{}})");
  EXPECT_TRUE(colors(5).error().Text().starts_with("theme 5: "));
  EXPECT_EQ(colors(6).value(), (std::vector<std::string>{"#112233", "#445566"}));
  EXPECT_EQ(c.store().Get("themecolors:6"), "#112233,#445566");
  EXPECT_TRUE(colors(0).value().empty());

  // Cached themes are served without asking; theme 3 is asked again.
  auto asked = [&] {
    int n = 0;
    // The scripted client records a GraphQL call as the query's name followed by its variables;
    // each match adds one to the count.
    for (const auto& t : c.client->Tasks()) n += t.starts_with(kThemeQuery);
    return n;
  };
  int before = asked();
  EXPECT_EQ(colors(6).value().size(), 2u);
  EXPECT_TRUE(colors(1).value().empty());
  EXPECT_EQ(asked(), before);
  (void)colors(3);
  EXPECT_EQ(asked(), before + 1);
  EXPECT_EQ(c.client->Tasks().back(), std::string(kThemeQuery) + R"( {"id":"3"})");
}

TEST(ThreadTheme, SetByTheAppEmitsOnlyChanges) {
  SyncCore c([](Store& s) { s.EnsureThread("10", 2, "inbox"); });
  // Sends one request and gives the events it caused. The mark is taken first, so events of an
  // earlier step aren't counted.
  auto set = [&](const std::string& params) {
    size_t from = c.Mark();
    std::string resp = c.Request(R"({"id":1,"method":"web.setThreadTheme","params":)" + params + "}");
    EXPECT_EQ(resp, R"({"type":"response","id":1,"result":{}})");
    return c.EventsSince(from);  // the response follows the request's events
  };
  // Colours and emoji both change, yet the chat is announced once.
  EXPECT_EQ(set(R"({"threadID":"10","colors":["#112233","#445566"],"emoji":"x"})").size(), 1u);
  EXPECT_EQ(c.store().Get("colors:10"), "#112233,#445566");
  EXPECT_EQ(c.store().Get("emoji:10"), "x");
  // The same values again change nothing in the store, so no event may follow.
  EXPECT_TRUE(set(R"({"threadID":"10","colors":["#112233","#445566"],"emoji":"x"})").empty());
  auto ev = set(R"({"threadID":"10","colors":["#112233","#445566"],"emoji":"y"})");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find(R"("quickEmoji":"y")"), std::string::npos) << ev[0];
  // An invalid colour stores nothing, the emoji included.
  EXPECT_TRUE(set(R"({"threadID":"10","colors":["#ABCDEF"],"emoji":"z"})").empty());
  // The refused request carried "z"; the stored "y" shows that the check comes before either
  // write.
  EXPECT_EQ(c.store().Get("emoji:10"), "y");
  EXPECT_NE(c.Log().find("Ignoring invalid bubble colors"), std::string::npos);
  // An oversized emoji is dropped: the stored one is deleted.
  EXPECT_EQ(set(R"({"threadID":"10","colors":["#112233","#445566"],"emoji":")" + std::string(65, 'e') + R"("})").size(), 1u);
  // 65 bytes is one more than the limit, so this is the smallest size that is dropped.
  EXPECT_EQ(c.store().Get("emoji:10"), "");
  EXPECT_NE(c.Log().find("Ignoring invalid quick reaction emoji"), std::string::npos);
}

TEST(ThreadTheme, FullRowsWithAndWithoutTheme) {
  SyncCore c([](Store& s) {
    s.Set("colors:10", "#112233");
    s.Set("colors:20", "#112233");
    // With theme 7 in the cache its colours are applied inside handleTable, so the checks can
    // follow directly without waiting for a background read.
    s.Set("themecolors:7", "#aabbcc,#ddeeff");
  });
  auto t = NewTable();
  FullThread(*t, 10, 2, "inbox", 0, "e");  // no theme: colours cleared, emoji set
  testing::AddRow(*t, t->KSUpdateOrInsertThread, [](auto& r) {  // no theme: colours kept
    r.ThreadKey = 20;
    r.ThreadType.value = 2;
  });
  FullThread(*t, 30, 2, "inbox", 7, "");  // a known theme
  c.peer().handleTable(t);
  EXPECT_EQ(c.store().Get("colors:10"), "");
  EXPECT_EQ(c.store().Get("emoji:10"), "e");
  // The row for chat 20 is of a kind that says nothing about themes, so it must not clear the
  // colours, unlike the full row for chat 10.
  EXPECT_EQ(c.store().Get("colors:20"), "#112233");
  EXPECT_EQ(c.store().Get("colors:30"), "#aabbcc,#ddeeff");
}

// Theme notes apply in row order: a theme-less row clears what an earlier
// row of its batch stored, also when nothing was stored before the batch.
TEST(ThreadTheme, ThemeLessRowClearsWhatAnEarlierRowOfItsBatchStored) {
  // No chat has colours or an emoji yet. This is the case where a check made once, before the
  // batch, would wrongly find nothing to clear.
  SyncCore c([](Store& s) { s.Set("themecolors:7", "#aabbcc,#ddeeff"); });
  auto t = NewTable();
  FullThread(*t, 10, 2, "inbox", 7, "e");
  FullThread(*t, 20, 2, "inbox", 7, "");
  // The second row for chat 10 has neither theme nor emoji and must undo the first row's, while
  // chat 20 in between keeps its colours.
  FullThread(*t, 10, 2, "inbox", 0, "");
  FullThread(*t, 30, 2, "inbox", 0, "");
  c.peer().handleTable(t);
  EXPECT_EQ(c.store().Get("colors:10"), "");
  EXPECT_EQ(c.store().Get("emoji:10"), "");
  EXPECT_EQ(c.store().Get("colors:20"), "#aabbcc,#ddeeff");
  EXPECT_EQ(c.store().Get("colors:30"), "");
  // The next batch's theme-less row clears what the first one stored.
  auto next = NewTable();
  FullThread(*next, 20, 2, "inbox", 0, "");
  c.peer().handleTable(next);
  EXPECT_EQ(c.store().Get("colors:20"), "");
}

// Chat 10 has an encrypted type and chat 20 doesn't. Both requests succeed, but only the second
// may reach the client.
TEST(ThreadTheme, RefreshOfAnEncryptedChatAsksNothing) {
  SyncCore c([](Store& s) {
    s.EnsureThread("10", 15, "inbox");
    s.EnsureThread("20", 1, "inbox");
  });
  EXPECT_EQ(c.Request(R"({"id":1,"method":"threads.refreshTheme","params":{"threadID":"10"}})"),
            R"({"type":"response","id":1,"result":{}})");
  // Checked before the second request, so a task recorded for the encrypted chat would show up
  // here.
  EXPECT_TRUE(c.client->Tasks().empty());
  c.execute = [] { return platform::Result<std::shared_ptr<parlox::table::KSTable>>(NewTable()); };
  c.client->execute = c.execute;
  EXPECT_EQ(c.Request(R"({"id":2,"method":"threads.refreshTheme","params":{"threadID":"20"}})"),
            R"({"type":"response","id":2,"result":{}})");
  auto tasks = c.client->Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The chat's text ID "20" must arrive as a number in the task.
  EXPECT_TRUE(tasks[0].starts_with(R"(209 20 {"thread_dvid":20,)")) << tasks[0];
}

}  // namespace
}  // namespace core
