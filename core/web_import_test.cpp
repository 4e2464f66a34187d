/*
 * Exercises the import of a web page's chat list into the store, from small text helpers up to
 * whole requests. The first tests feed age texts, picture URLs and avatar keys straight to the
 * helpers that read them. The later ones build a WebCore, often seeded through a callback on its
 * store, send rows to "web.importThreads" and read threads, contacts and the "webmap:" and
 * "webid:" entries back. The last test covers the look-ups that turn a stored thread into a web ID
 * and a page path. Expected times are offsets from the constant WebCore::kNow, so results do not
 * depend on the real clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/web_import.h"
#include "core/web_import_util_test.h"

namespace core {
namespace {

using testing::WebCore;
using namespace std::chrono_literals;

// All in milliseconds, the scale of the stored activity times, so they can be subtracted from kNow
// directly.
constexpr int64_t kMin = 60'000, kHour = 60 * kMin, kDay = 24 * kHour;
constexpr int64_t kNow = WebCore::kNow;

// Besides the age, the parser reports the length of one unit, which tells how coarse the text is:
// "3w" is 21 days with a unit of 7 days. Months count as 30 days and years as 365, so "2y" is 730
// days. Unreadable text gives a zero age and a zero unit, but empty or blank text keeps a unit of
// one minute; both have ok false.
TEST(ParseAge, Forms) {
  struct Case {
    std::string text;
    std::chrono::milliseconds age, unit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"5m", 5min, 1min, true},
      {"2 h", 2h, 1h, true},
      {"an hour", 1h, 1h, true},
      {"a day ago", 24h, 24h, true},
      {"one week", 24h * 7, 24h * 7, true},
      {"3w", 24h * 21, 24h * 7, true},
      {"1 mo", 24h * 30, 24h * 30, true},
      {"10 mins", 10min, 1min, true},
      {"2y", 24h * 730, 24h * 365, true},
      {"4d", 24h * 4, 24h, true},
      {"  7 Hours  ", 7h, 1h, true},
      {"5 perce", 5min, 1min, true},
      {"3 órája", 3h, 1h, true},
      {"2 napja", 48h, 24h, true},
      {"2 hete", 24h * 14, 24h * 7, true},
      {"3 hét", 24h * 21, 24h * 7, true},
      {"4 hónapja", 24h * 120, 24h * 30, true},
      {"egy éve", 24h * 365, 24h * 365, true},
      {"Just now", 0ms, 1min, true},
      {"now", 0ms, 1min, true},
      {"Most", 0ms, 1min, true},
      {"Épp most", 0ms, 1min, true},
      // A number too large for an integer counts as 0.
      {"99999999999999999999 d", 0ms, 24h, true},
      // The first number with a unit word counts; a dot ends the word.
      {"12.5h", 5h, 1h, true},
      {"yesterday", 0ms, 0ms, false},
      {"5 xyz", 0ms, 0ms, false},
      {"5", 0ms, 0ms, false},
      {"a", 0ms, 0ms, false},
      {"banana 5", 0ms, 0ms, false},
      {"", 0ms, 1min, false},
      {"   ", 0ms, 1min, false},
  };
  // The input is printed with each failure, and EXPECT lets the remaining cases run after one has
  // failed.
  for (const auto& c : cases) {
    webAge got = parseAge(c.text);
    EXPECT_EQ(got.age, c.age) << c.text;
    EXPECT_EQ(got.unit, c.unit) << c.text;
    EXPECT_EQ(got.ok, c.ok) << c.text;
  }
}

// This number still fits in 64 bits, so it is not the case that counts as 0. Multiplied by a year
// in milliseconds, about 3.15e10, it would overflow, so the result has to be limited. Staying
// below half the maximum leaves room to add or subtract a present-day timestamp.
TEST(ParseAge, HugeNumbersStayFarFromOverflow) {
  webAge got = parseAge("9000000000000000000 y");
  ASSERT_TRUE(got.ok);
  EXPECT_GT(got.age.count(), 0);
  EXPECT_LT(got.age.count(), std::numeric_limits<int64_t>::max() / 2);
}

// The key is the last three number groups before "_n" and the extension: "1_2_3_4_n.png" gives
// "2_3_4", and a query string is ignored. Fewer than three groups, or another suffix such as "_s",
// gives an empty key.
TEST(AvatarKey, FromPictureURLs) {
  struct Case {
    std::string url, key;
  };
  for (const auto& c : std::vector<Case>{
           {"https://cdn.example/v/t39/123_456_789_n.jpg?stp=dst", "123_456_789"},
           {"https://cdn.example/v/1_2_3_4_n.png", "2_3_4"},
           {"https://cdn.example/v/123_456_789_s.jpg", ""},
           {"https://cdn.example/v/123_456_n.jpg", ""},
           {"", ""},
       }) {
    EXPECT_EQ(avatarKey(c.url), c.key) << c.url;
  }
}

// A key's "_", "%" and "\" match only themselves.
TEST(ContactByAvatarKey, MatchesTheKeyExactly) {
  // As a wildcard pattern, "10_20_30" would also match "10x20y30" and "5%6" would match "5abc6". A
  // backslash read as an escape would make "7\8" look for "78" and miss contact 3.
  WebCore c([](Store& s) {
    // Listed first, so a wildcard match would find these.
    s.UpsertContact("1", "", "https://cdn.example/10x20y30_n.jpg");
    s.UpsertContact("2", "", "https://cdn.example/5abc6.jpg");
    s.UpsertContact("3", "", "https://cdn.example/7\\8.jpg");
    s.UpsertContact("4", "", "https://cdn.example/10_20_30_n.jpg");
    s.UpsertContact("5", "", "https://cdn.example/5%6.jpg");
  });
  struct Case {
    std::string key, want;
  };
  // The empty key has to find nobody. As a plain substring it would occur in each URL and return
  // an arbitrary contact.
  for (const auto& k : std::vector<Case>{{"10_20_30", "4"}, {"5%6", "5"}, {"7\\8", "3"}, {"10_20_31", ""}, {"", ""}}) {
    EXPECT_EQ(c.store().ContactByAvatarKey(k.key), k.want) << k.key;
  }
}

requestParams Rows(std::vector<webThreadRow> rows) {
  requestParams p;
  p.rows = std::move(rows);
  return p;
}

// Leaves the name and the avatar URL unset; tests that need them fill them in on the returned row.
webThreadRow Row(std::string webID, std::string userID, std::string age, std::string snippet = "") {
  webThreadRow r;
  r.webID = std::move(webID);
  r.userID = std::move(userID);
  r.age = std::move(age);
  r.snippet = std::move(snippet);
  return r;
}

// The sender is the thread's own ID, because a one-to-one chat here is stored under the other
// person's user ID. ThreadID must be copied before SenderID takes the string by move; in the other
// order it would copy a moved-from string.
messageRow Message(std::string id, std::string threadID, int64_t ts, std::string text) {
  messageRow m;
  m.ID = std::move(id);
  m.ThreadID = threadID;
  m.SenderID = std::move(threadID);
  m.Timestamp = ts;
  m.Text = std::move(text);
  return m;
}

// Each readable age becomes now minus that age, so "2d" gives kNow - 2 * kDay. The row without an
// age is still imported and counted, but its last activity stays 0.
TEST(ImportWebThreads, AgesPlaceTheChatsInThePagesOrder) {
  WebCore c;
  auto r = c.CallWith("web.importThreads", Rows({Row("w1", "101", "5m"), Row("w2", "102", "1h"),
                                                 Row("w3", "103", ""), Row("w4", "104", "2d")}));
  EXPECT_EQ(WebCore::Result(r), R"({"imported":4,"unresolved":[]})");
  struct Want {
    std::string id;
    int64_t activity;
  };
  // The third row's guess is 1 ms below the second's, but an empty age moves no activity.
  for (const auto& w : std::vector<Want>{{"101", kNow - 5 * kMin}, {"102", kNow - kHour}, {"103", 0}, {"104", kNow - 2 * kDay}}) {
    auto t = c.store().GetThread(w.id);
    // Stops the test before a missing thread is dereferenced.
    ASSERT_TRUE(t) << w.id;
    EXPECT_EQ(t->LastActivity, w.activity) << w.id;
    EXPECT_EQ(t->Type, kEncryptedOneToOneType) << w.id;
    EXPECT_EQ(t->Folder, "inbox") << w.id;
  }
}

// Rows with the ages 5m, 1h, "" and 2d have the floors now-6m, now-2h,
// now-3d (the fourth row's) and now-3d: a stored message at or above the
// floor wins over the guess, an older one is superseded.
TEST(ImportWebThreads, StoredHistoryAboveTheFloorWins) {
  struct Case {
    std::string threadID;
    int64_t stored;      // time of the chat's newest stored message
    int64_t activity;    // the chat's last activity after the import
    std::string snippet;
  };
  // A floor is the guess minus one more unit: "5m" gives now-5m-1m, "2d" gives now-2d-1d. The
  // stored times sit right at these edges. 101 is exactly on its floor and 103 is 1 ms above, so
  // both keep their history; 102 and 104 are 1 ms below and take the page's time and snippet.
  const std::vector<Case> cases = {
      {"101", kNow - 6 * kMin, kNow - 6 * kMin, "stored 101"},
      {"102", kNow - 2 * kHour - 1, kNow - kHour, "page 102"},
      {"103", kNow - 3 * kDay + 1, kNow - 3 * kDay + 1, "stored 103"},
      {"104", kNow - 3 * kDay - 1, kNow - 2 * kDay, "page 104"},
  };
  WebCore c([&](Store& s) {
    for (const auto& k : cases) {
      s.EnsureEncryptedDirectThread(k.threadID, "42");
      // The message and the thread's latest fields get the same time and text, so the seeded
      // history is consistent whichever of them is consulted.
      s.PutMessage(Message("m" + k.threadID, k.threadID, k.stored, "stored " + k.threadID));
      s.SetThreadLatest(k.threadID, k.stored, "stored " + k.threadID, k.threadID);
    }
  });
  c.CallWith("web.importThreads", Rows({Row("w1", "101", "5m", "page 101"), Row("w2", "102", "1h", "page 102"),
                                        Row("w3", "103", "", "page 103"), Row("w4", "104", "2d", "page 104")}));
  for (const auto& k : cases) {
    auto t = c.store().GetThread(k.threadID);
    ASSERT_TRUE(t) << k.threadID;
    EXPECT_EQ(t->LastActivity, k.activity) << k.threadID;
    EXPECT_EQ(t->Snippet, k.snippet) << k.threadID;
  }
}

// A row can reach a person by its own user ID, by an earlier "webmap:" entry or by the key of its
// picture. A row that offers none of these, or that points to the account's own ID 42, is reported
// as unresolved.
TEST(ImportWebThreads, ResolvesRowsToPeople) {
  WebCore c([](Store& s) {
    s.Set("webmap:w-known", "201");
    // The stored URL and the row's differ only in their query, so both give the key 11_22_33. The
    // import then replaces the stored URL with the page's newer one but keeps "Known Name" instead
    // of "Page Name".
    s.UpsertContact("202", "Known Name", "https://cdn.example/11_22_33_n.jpg?old");
  });
  auto row = [](std::string webID, std::string userID, std::string avatar, std::string name = "") {
    webThreadRow r = Row(std::move(webID), std::move(userID), "5m");
    r.avatarURL = std::move(avatar);
    r.name = std::move(name);
    return r;
  };
  auto r = c.CallWith("web.importThreads",
                      Rows({row("w-direct", "200", "https://cdn.example/pic200.jpg", "Direct"),
                            row("w-known", "", "", "Mapped"),
                            row("w-avatar", "", "https://cdn.example/11_22_33_n.jpg?new", "Page Name"),
                            row("w-nobody", "", "https://cdn.example/99_99_99_n.jpg"),
                            row("w-self", "42", "")}));
  EXPECT_EQ(WebCore::Result(r), R"({"imported":3,"unresolved":["w-nobody","w-self"]})");
  struct Want {
    std::string webID, userID, name, avatar;
  };
  for (const auto& w : std::vector<Want>{{"w-direct", "200", "Direct", "https://cdn.example/pic200.jpg"},
                                         {"w-known", "201", "Mapped", ""},
                                         {"w-avatar", "202", "Known Name", "https://cdn.example/11_22_33_n.jpg?new"}}) {
    // The mapping is kept in both directions, web ID to user ID and back, and the two entries have
    // to agree.
    EXPECT_EQ(c.store().Get("webmap:" + w.webID), w.userID);
    EXPECT_EQ(c.store().Get("webid:" + w.userID), w.webID);
    EXPECT_EQ(c.store().ContactName(w.userID), w.name) << w.userID;
    EXPECT_EQ(c.store().ContactAvatarURL(w.userID), w.avatar) << w.userID;
    std::vector<std::string> members;
    for (const auto& p : c.store().Participants(w.userID)) members.push_back(p.UserID);
    EXPECT_THAT(members, ::testing::UnorderedElementsAre("42", w.userID));
  }
  // Unresolved rows change nothing.
  for (const std::string id : {"w-nobody", "w-self"}) EXPECT_EQ(c.store().Get("webmap:" + id), "") << id;
  // No reverse entry and no thread may appear for the account itself, or it would show up as a
  // chat with oneself.
  EXPECT_EQ(c.store().Get("webid:42"), "");
  EXPECT_FALSE(c.store().GetThread("42"));
}

// The avatar key of a scraped picture finds only the contact whose picture
// has that key, not one whose URL matches it with "_" as a wildcard.
TEST(ImportWebThreads, AvatarKeyWithUnderscoresFindsOnlyItsContact) {
  // Contact 301 comes first, so a wildcard search would be likely to return it. The row's URL has
  // a different directory from 302's, which leaves the key as the only thing they share.
  WebCore c([](Store& s) {
    s.UpsertContact("301", "Wildcard", "https://cdn.example/10x20y30_n.jpg");
    s.UpsertContact("302", "Exact", "https://cdn.example/10_20_30_n.jpg");
  });
  webThreadRow r = Row("w-pic", "", "1h");
  r.avatarURL = "https://cdn.example/other/10_20_30_n.jpg";
  EXPECT_EQ(WebCore::Result(c.CallWith("web.importThreads", Rows({r}))), R"({"imported":1,"unresolved":[]})");
  EXPECT_EQ(c.store().Get("webmap:w-pic"), "302");
  EXPECT_FALSE(c.store().GetThread("301"));
}

// Three rows with one text mark it as page filler, and their snippets are stored empty. Two rows
// are not enough: "See you" may well be a real message in both chats.
TEST(ImportWebThreads, SnippetsSharedByThreeRowsArePlaceholders) {
  WebCore c;
  c.CallWith("web.importThreads",
             Rows({Row("a1", "401", "5m", "Tap to chat"), Row("a2", "402", "6m", "Tap to chat"),
                   Row("a3", "403", "7m", "Tap to chat"), Row("b1", "404", "8m", "See you"),
                   Row("b2", "405", "9m", "See you")}));
  for (const std::string id : {"401", "402", "403"}) EXPECT_EQ(c.store().GetThread(id)->Snippet, "") << id;
  for (const std::string id : {"404", "405"}) EXPECT_EQ(c.store().GetThread(id)->Snippet, "See you") << id;
}

// Snippets that differ only in spacing and emoji skin tone count as the same text, and the page's
// form replaces the stored one while the sender stays. "Okay" is merely the start of "Okay then",
// so that stored snippet is kept.
TEST(ImportWebThreads, PagesRenderingOfTheSameSnippetWins) {
  WebCore c([](Store& s) {
    for (const std::string id : {"501", "502"}) {
      s.EnsureEncryptedDirectThread(id, "42");
      // Newer than the guess: the row moves no activity.
      s.SetThreadLatest(id, WebCore::kNow, id == "501" ? "Okay 👍" : "Okay then", id);
    }
  });
  c.CallWith("web.importThreads", Rows({Row("w1", "501", "5m", "Okay👍🏽"), Row("w2", "502", "5m", "Okay")}));
  auto first = c.store().GetThread("501");
  EXPECT_EQ(first->Snippet, "Okay👍🏽");
  EXPECT_EQ(first->SnippetSenderID, "501");
  EXPECT_EQ(c.store().GetThread("502")->Snippet, "Okay then");
}

// Flattens the threads and their contact data into one string, in the order of the given IDs, so
// two states can be compared with a single check. A missing thread gets its own "none" line, so
// its appearance or loss also shows up as a difference.
std::string Snapshot(Store& s, const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    auto t = s.GetThread(id);
    if (!t) {
      out += id + ": none\n";
      continue;
    }
    out += id + ": " + t->DVKey + "|" + std::to_string(t->Type) + "|" + t->Name + "|" + t->Snippet + "|" +
           t->SnippetSenderID + "|" + std::to_string(t->LastActivity) + "|" + std::to_string(t->LastRead) + "|" +
           t->Folder + "|" + s.ContactName(id) + "|" + s.ContactAvatarURL(id) + "|" + s.Get("webid:" + id) + "\n";
  }
  return out;
}

// The rows mix a readable age, an empty one, a plain word and a chat with stored history, so
// repeated imports are checked on different paths.
TEST(ImportWebThreads, ASecondImportOfTheSameRowsChangesNothing) {
  WebCore c([](Store& s) {
    s.EnsureEncryptedDirectThread("603", "42");
    s.PutMessage(Message("m603", "603", WebCore::kNow - 30 * kMin, "stored"));
  });
  std::vector<webThreadRow> rows = {Row("w1", "601", "5m", "hi"), Row("w2", "602", "", "hello"),
                                    Row("w3", "603", "1h", "page"), Row("w4", "604", "later", "x")};
  rows[0].name = "Ann";
  rows[0].avatarURL = "https://cdn.example/1_2_3_n.jpg";
  const std::vector<std::string> ids = {"601", "602", "603", "604"};
  c.CallWith("web.importThreads", Rows(rows));
  std::string first = Snapshot(c.store(), ids);
  c.CallWith("web.importThreads", Rows(rows));
  EXPECT_EQ(Snapshot(c.store(), ids), first);
  // Equal snapshots alone would also pass if nothing had been imported. This pins one real result:
  // the message from 30 minutes ago lies above the "1h" row's floor of two hours, so its time,
  // text and sender win over "page".
  EXPECT_THAT(first, ::testing::HasSubstr("603: |15||stored|603|" + std::to_string(WebCore::kNow - 30 * kMin)));
}

TEST(ImportWebThreads, AnnouncesTheChats) {
  WebCore c;
  // Taken before the import, so that only events caused by it are examined. The second row cannot
  // be resolved and must not be announced, which leaves one event.
  size_t from = c.Mark();
  c.CallWith("web.importThreads", Rows({Row("w1", "701", "5m", "hey"), Row("w2", "", "5m")}));
  auto events = c.EventsSince(from);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], ::testing::StartsWith(R"("thread","data":{"id":"701")"));
}

// Encrypted chats (types 15 and 16) use their thread key as web ID, unless it is missing or equals
// the thread ID; then the "webid:" entry is used. Without either, both the web ID and the path are
// empty. Plain chats build their path from the key, or from the thread ID if the key is empty.
TEST(WebThreadLookUps, IDAndPath) {
  WebCore c([](Store& s) {
    auto put = [&](std::string id, std::string key, int64_t type, std::string folder) {
      threadRow t;
      t.ID = std::move(id);
      t.DVKey = std::move(key);
      t.Type = type;
      t.Folder = std::move(folder);
      s.PutThread(t);
    };
    put("1001", "777", 15, "inbox");      // mapped encrypted chat: the thread key is its web ID
    put("1002", "1002", 15, "inbox");     // its own key: the web ID comes from the chat list import
    s.Set("webid:1002", "888");
    put("1003", "", 15, "inbox");         // no web ID known
    put("1004", "999", 16, "pending");    // an encrypted message request
    put("1005", "", 1, "pending");        // a plain message request
    put("1006", "5555", 1, "other");
    put("1007", "", 2, "archived");
    s.Set("webid:1005", "plain");         // plain chats use their thread key
  });
  struct Case {
    std::string threadID, webID, path;
  };
  // The folder picks the branch of the path: "pending" and "other" lead to requests, while
  // "archived" uses the normal one. Thread 1005 shows that a plain chat can report a web ID and
  // still have its path built from 1005. Thread 1006 shows that a plain chat's key goes into the
  // path but is not reported as a web ID.
  for (const auto& k : std::vector<Case>{
           {"1001", "777", "/messages/e2ee/t/777/"},
           {"1002", "888", "/messages/e2ee/t/888/"},
           {"1003", "", ""},
           {"1004", "999", "/messages/e2ee/requests/t/999/"},
           {"1005", "plain", "/messages/requests/t/1005/"},
           {"1006", "", "/messages/requests/t/5555/"},
           {"1007", "", "/messages/t/1007/"},
           {"1008", "", "/messages/t/1008/"},  // no row at all
       }) {
    std::string params = R"({"threadID":")" + k.threadID + R"("})";
    EXPECT_EQ(WebCore::Result(c.Call("web.threadWebID", params)), R"({"webID":")" + k.webID + R"("})") << k.threadID;
    EXPECT_EQ(WebCore::Result(c.Call("web.threadPath", params)), R"({"path":")" + k.path + R"("})") << k.threadID;
  }
}

}  // namespace
}  // namespace core
