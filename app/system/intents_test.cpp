/*
 * Runs the send, edit, unsend and mark intents against the scripted store and judges them by the
 * task's result, the staged files on disk and the requests that reached the core. A test prepares
 * messages or answers first, calls perform, drives the task to its end with Finish, and then reads
 * the request log through Sent. Some requests can follow the end of their task, so those are
 * waited for with RunUntil, while tests that expect none call Drain before looking. The cleaning
 * of staged file names is tested on its own, without a store.
 */
#include "app/system/intents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/store/chat_store.h"
#include "app/system/intent_catalog.h"
#include "app/system/intents_test_support.h"

namespace app::system {
namespace {

namespace fs = std::filesystem;

struct IntentTest : IntentFixture {
  // Filled in the order the folders are asked for, so index i belongs to file i of the intent.
  std::vector<fs::path> folders;
  bool brokenFolders = false;  // hands out folders that do not exist

  void SetUp() override {
    IntentFixture::SetUp();
    SignIn();
    LoadChats();
    core->Answer("messages.sendMedia", "{}");
    core->Answer("messages.send", "{}");
  }

  // The callback names each folder by the count so far: f0, then f1. It records the folder even
  // when brokenFolders leaves it uncreated, so a test can count the attempts.
  IntentEnvironment Env() {
    return {Context(), [this] {
              fs::path folder = dir.path() / "outgoing" / ("f" + std::to_string(folders.size()));
              if (!brokenFolders) fs::create_directories(folder);
              folders.push_back(folder);
              return folder;
            }};
  }
  // The id must belong to a loaded chat, because the lookup result is dereferenced at once.
  ConversationEntity Chat(const std::string& id) { return makeConversationEntity(*store, *store->conversation(id)); }

  // The files of every media send, and the texts of every text send, once the store's send ended.
  std::vector<std::string> MediaSent() {
    std::vector<std::string> out;
    for (const auto& p : Sent("messages.sendMedia")) out.push_back(p);
    return out;
  }
  // A file that can't be opened reads as an empty string, so a case needs non-empty data to prove
  // that its file exists.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(IntentTest, SendTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<IntentFile> files;
    std::optional<std::string> error;
    // Runs parallel to files: entry i is the name expected in the folder handed out for file i.
    std::vector<std::string> stagedNames;
    size_t texts;  // text sends expected
  };
  // Only an empty text without files is refused; three spaces still go out, untrimmed. In
  // "dir/\x01y" the escape ends before y, which is no hex digit, so the base name is a control
  // byte and then y.
  const std::vector<Case> cases = {
      {"two files with one name and no text", "", {{"a.txt", "one"}, {"a.txt", "two"}}, std::nullopt,
       {"a.txt", "a.txt"}, 0},
      {"a file without a name", "hi", {{"", "x"}}, std::nullopt, {"Attachment"}, 1},
      {"a path as the name", "", {{"../../x", "x"}, {"dir/\x01y", "y"}}, std::nullopt, {"x", "y"}, 0},
      {"nothing to send", "", {}, "There's nothing to send.", {}, 0},
      {"spaces only", "   ", {}, std::nullopt, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text sends are counted exactly, so each case restarts the store to keep earlier requests
    // out. The temporary directory stays, and clearing folders restarts the numbering at f0, so a
    // new case should use staged names that earlier cases did not leave in the same folder.
    StopScriptedStore();
    IntentTest::SetUp();
    folders.clear();
    auto sending = perform(SendToChatIntent{Chat("c1"), c.text, c.files}, Env());
    auto result = Finish(sending);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().Text();
    }
    ASSERT_EQ(folders.size(), c.stagedNames.size());
    // The set drops duplicates, so equal sizes mean that each file got its own folder. That is how
    // two files can both stay "a.txt" without one overwriting the other.
    EXPECT_EQ(std::set(folders.begin(), folders.end()).size(), folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
      EXPECT_EQ(Read(folders[i] / c.stagedNames[i]), c.files[i].data);
    }
    // Every staged file reaches a media send (one request per group), and the text its own.
    auto allSent = [&] {
      // One request can carry several files, so the params are joined and searched for each full
      // path instead of being matched one to one.
      std::string all;
      for (const auto& p : MediaSent()) all += p;
      for (size_t i = 0; i < folders.size(); ++i) {
        if (all.find((folders[i] / c.stagedNames[i]).string()) == std::string::npos) return false;
      }
      return Sent("messages.send").size() == c.texts;
    };
    EXPECT_TRUE(testkit::RunUntil(allSent));
    // The text is compared as raw JSON, so a case whose text needs escaping, such as one with a
    // quote, would not match here.
    if (c.texts == 1) {
      EXPECT_NE(Sent("messages.send")[0].find("\"text\":\"" + c.text + "\""), std::string::npos);
    }
  }
}

TEST_F(IntentTest, AFailedStagedWriteSendsNothing) {
  brokenFolders = true;
  auto sending = perform(SendToChatIntent{Chat("c1"), "text too", {{"a", "1"}, {"b", "2"}}}, Env());
  auto result = Finish(sending);
  EXPECT_FALSE(result);
  EXPECT_EQ(folders.size(), 1u);  // stopped at the first file
  // Lets queued work run first; otherwise a late request would go unnoticed by the checks for
  // none.
  testkit::Drain();
  EXPECT_TRUE(Sent("messages.send").empty());
  EXPECT_TRUE(Sent("messages.sendMedia").empty());
}

TEST_F(IntentTest, AnotherAccountDoesNothing) {
  mainAccount = false;
  // Gives edit and unsend a message they could act on, so the account check is the only reason
  // left for them to fail.
  store->messagesByThread["c1"] = {Msg("m1", "c1", "me", "mine", kLast, true)};
  std::vector<Task<platform::Status>> runs;
  runs.push_back(perform(SendToChatIntent{Chat("c1"), "hi", {{"a", "1"}}}, Env()));
  runs.push_back(perform(EditLastMessageIntent{Chat("c1"), "new"}, Env()));
  runs.push_back(perform(UnsendLastMessageIntent{Chat("c1")}, Env()));
  runs.push_back(perform(MarkChatIntent{Chat("c2"), true}, Env()));
  runs.push_back(perform(MarkChatIntent{Chat("c1"), false}, Env()));
  for (auto& r : runs) {
    auto result = Finish(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), ErrOtherAccount.Text());
  }
  testkit::Drain();
  EXPECT_TRUE(folders.empty());
  // Looks at the whole log, so signing in and loading the chats must not cause requests either.
  EXPECT_TRUE(core->Requests().empty());
  EXPECT_TRUE(store->markedUnread.empty());
}

TEST_F(IntentTest, EditAndUnsendTakeTheNewestOwnMessageNotUnsent) {
  auto gone = Msg("m3", "c1", "me", "gone", kLast - 1, true);
  gone.isUnsent = true;
  // From newest to oldest, m4 is someone else's and m3 is unsent, so m2 at kLast - 2 is the
  // target, ahead of the older m1.
  store->messagesByThread["c1"] = {Msg("m1", "c1", "me", "old", kLast - 3, true),
                                   Msg("m2", "c1", "me", "edit me", kLast - 2, true), gone,
                                   Msg("m4", "c1", "u1", "theirs", kLast)};
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> coreError;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"an edit", "better", std::nullopt, std::nullopt},
      {"an empty new text", "", std::nullopt, std::nullopt},
      {"the core refuses", "x", "too late to edit", "too late to edit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case because it captures the loop's c by reference.
    core->On("messages.edit", [&](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
      if (c.coreError) return platform::Fail(*c.coreError);
      return std::string("{}");
    });
    // The store is kept between cases here, so the log grows from 1 to 3 edits. Exactly one more
    // per case also shows that a refused edit is not sent again.
    const size_t before = Sent("messages.edit").size();
    auto editing = perform(EditLastMessageIntent{Chat("c1"), c.text}, Env());
    auto result = Finish(editing);
    if (c.error) {
      ASSERT_FALSE(result);
      // Searches for the core's message instead of comparing it whole, which leaves room for
      // wording around it.
      EXPECT_NE(result.error().Text().find(*c.error), std::string::npos) << result.error().Text();
    } else {
      EXPECT_TRUE(result);
    }
    const auto edits = Sent("messages.edit");
    ASSERT_EQ(edits.size(), before + 1);
    EXPECT_NE(edits.back().find("\"messageID\":\"m2\""), std::string::npos) << edits.back();
    EXPECT_NE(edits.back().find("\"text\":\"" + c.text + "\""), std::string::npos) << edits.back();
  }
  auto unsending = perform(UnsendLastMessageIntent{Chat("c1")}, Env());
  EXPECT_TRUE(Finish(unsending));
  ASSERT_TRUE(testkit::RunUntil([&] { return !Sent("messages.unsend").empty(); }));
  EXPECT_NE(Sent("messages.unsend")[0].find("\"messageID\":\"m2\""), std::string::npos);
}

TEST_F(IntentTest, WithoutAnOwnMessageNothingIsEditedOrUnsent) {
  store->messagesByThread["c1"] = {Msg("m4", "c1", "u1", "theirs", kLast)};
  // Chat c3 has no messages in memory, so its edit has to ask for a page, and this one holds only
  // a message from u4.
  core->Answer("messages.list", model::Encode(model::MessageBatch{{Msg("p", "c3", "u4", "x", kLast)}, false}).value());
  std::vector<Task<platform::Status>> runs;
  runs.push_back(perform(EditLastMessageIntent{Chat("c1"), "new"}, Env()));
  runs.push_back(perform(UnsendLastMessageIntent{Chat("c1")}, Env()));
  runs.push_back(perform(EditLastMessageIntent{Chat("c3"), "new"}, Env()));  // loads its first page
  for (auto& r : runs) {
    auto result = Finish(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "You haven't sent a message in this chat.");
  }
  testkit::Drain();
  // The single request is for c3; c1 already has a message in memory and is not fetched by either
  // of its two intents.
  EXPECT_EQ(Sent("messages.list").size(), 1u);
  EXPECT_TRUE(Sent("messages.edit").empty());
  EXPECT_TRUE(Sent("messages.unsend").empty());
}

TEST_F(IntentTest, Marking) {
  MarkChatIntent byDefault{Chat("c2")};
  auto read = perform(byDefault, Env());
  EXPECT_TRUE(Finish(read));
  ASSERT_TRUE(testkit::RunUntil([&] { return !Sent("threads.markRead").empty(); }));
  // Marking as unread twice must send the same request twice: the second call neither toggles the
  // mark back nor is skipped.
  for (int i = 0; i < 2; ++i) {
    auto unread = perform(MarkChatIntent{Chat("c1"), false}, Env());
    EXPECT_TRUE(Finish(unread));
  }
  ASSERT_TRUE(testkit::RunUntil([&] { return Sent("threads.setUnread").size() == 2; }));
  for (const auto& p : Sent("threads.setUnread")) EXPECT_NE(p.find("\"enabled\":true"), std::string::npos) << p;
  EXPECT_TRUE(store->markedUnread.contains("c1"));
}

// Control bytes and ".." are dropped within the base name, so "x..y" becomes "xy", while UTF-8
// letters stay. When nothing is left, as with "dir/" or "..", the name falls back to "Attachment".
TEST(StagedNames, KeepOnlyTheBaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a.txt"}, {"", "Attachment"}, {"../x", "x"}, {"/etc/passwd", "passwd"}, {"..", "Attachment"},
      {".", "Attachment"}, {"a\nb\x7f", "ab"}, {"dir/", "Attachment"}, {"x..y", "xy"}, {"Café.png", "Café.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stagedFileName(in), out) << in;
}

}  // namespace
}  // namespace app::system
