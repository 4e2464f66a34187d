/*
 * Checks what the readiness check, the enumerations, the entity builders and the queries answer
 * for a store filled by hand and a core that replies from a script. The fixture shares one store,
 * one core and a main-account flag within a test. A typical test signs in, loads chats or writes
 * messagesByThread directly, starts a task, runs it to its end with Finish and compares the
 * identifiers found, in order. The core's request list then shows whether the answer came from
 * memory or had to be fetched, so tests that expect a fetch script its reply before starting the
 * task.
 */
#include "app/system/intent_entities.h"

#include <gtest/gtest.h>

#include "app/store/chat_store.h"
#include "app/system/intents_test_support.h"

namespace app::system {
namespace {

using std::chrono::milliseconds;

// ---- readiness ----
TEST_F(IntentFixture, ReadinessTable) {
  // The wait ends inside the 25 s a desktop-bus caller gives by default;
  // a context may shorten it.
  struct Case {
    const char* name;
    bool main, signedIn, chats;
    // Empty means the check must succeed, even where it first used up the whole wait.
    std::optional<std::string> error;
    // Compared for equality, not as an upper bound: refusing the wrong account must take no time
    // at all, and a missing store must use the full wait.
    milliseconds waited;
    int waitSeconds = kIntentReadyWaitSeconds;
  };
  // The third row is the subtle one: once an account is known, chats that never load cost the full
  // 20 s but do not refuse the caller. Only a missing account turns the end of the wait into an
  // error.
  const std::vector<Case> cases = {
      {"another account", false, true, true, ErrOtherAccount.Text(), milliseconds(0)},
      {"nobody signed in after 20 s", true, false, false, "Zedadorad isn't logged in.", milliseconds(20'000)},
      {"main account without chats waits 20 s", true, true, false, std::nullopt, milliseconds(20'000)},
      {"main account with chats", true, true, true, std::nullopt, milliseconds(0)},
      {"a shorter wait", true, false, false, "Zedadorad isn't logged in.", milliseconds(3'000), 3},
  };
  EXPECT_EQ(ErrOtherAccount.Text(),
            "Zedadorad is using another account. Switch to your main account in the Account menu.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework runs SetUp once for the whole test, so each row stops the store and sets
    // up again. Otherwise an account or chats from an earlier row would still be there and the
    // later waits would end at once.
    StopScriptedStore();
    SetUp();
    mainAccount = c.main;
    if (c.signedIn) SignIn();
    if (c.chats) LoadChats();
    IntentContext ctx = Context();
    ctx.readyWaitSeconds = c.waitSeconds;
    auto ready = ensureIntentReady(ctx);
    milliseconds waited{};
    auto result = Finish(ready, &waited);
    EXPECT_EQ(waited, c.waited);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
    // Being ready is only waited for; the check itself asks the core for nothing, whether it
    // succeeds or fails.
    EXPECT_TRUE(core->Requests().empty());
  }
}

TEST_F(IntentFixture, EveryQueryRunsTheReadinessCheckFirst) {
  mainAccount = false;
  SignIn();
  LoadChats();
  // ASSERT macros return from the enclosing function, so here they leave only this lambda. That
  // keeps Get() from being read on an unfinished task, while the checks of the other tasks still
  // run.
  auto check = [](auto& task) {
    ASSERT_TRUE(task.Done());
    ASSERT_FALSE(task.Get());
    EXPECT_EQ(task.Get().error().Text(), ErrOtherAccount.Text());
  };
  // The query objects are temporaries, gone at the end of each statement, before Drain runs the
  // tasks. This works only because a task holds its own copy of the context.
  auto a = MessagePersonQuery{Context()}.entitiesMatching("a");
  auto b = ConversationEntityQuery{Context()}.suggestedEntities();
  auto c = MessageEntityQuery{Context()}.entitiesFor({"c1|m1"});
  testkit::Drain();
  check(a);
  check(b);
  check(c);
  // The people search would send contacts.search if it got past the check, so an empty list shows
  // that the refusal comes before the work.
  EXPECT_TRUE(core->Requests().empty());
}

// ---- enumerations ----
TEST(IntentEnums, RawValuesCaseListsAndTexts) {
  EXPECT_EQ(FromRaw<ConversationAttribute>("group"), ConversationAttribute::group);
  // Near misses: wrong case, a display text instead of a raw value, an empty text and a longer
  // word. None may fall back to the first case.
  for (const char* raw : {"Group", "End-to-end encrypted", "", "groups"}) {
    EXPECT_EQ(FromRaw<ConversationAttribute>(raw), std::nullopt) << raw;
  }
  EXPECT_EQ(DisplayText(ConversationAttribute::encrypted), "End-to-end encrypted");
  EXPECT_EQ(DisplayText(MessageAttribute::sent), "Sent by me");
  EXPECT_EQ(FromRaw<MessageAttribute>("unsent"), MessageAttribute::unsent);
  EXPECT_EQ(FromRaw<MessageType>("unspecified"), MessageType::unspecified);
  EXPECT_EQ(FromRaw<MessageEffect>("None"), std::nullopt);

  std::vector<std::string> raws, texts;
  // The argument only selects the overload by its type. Comparing whole lists below also pins the
  // order of the cases, not just their presence.
  for (const auto& c : AllCases(Tapback{})) {
    raws.emplace_back(c.raw);
    texts.emplace_back(c.display);
  }
  EXPECT_EQ(raws, (std::vector<std::string>{"love", "haha", "wow", "sad", "angry", "like"}));
  // The heart is two code points, the second being the variation selector that asks for emoji
  // style. Without it the text would not compare equal.
  EXPECT_EQ(texts, (std::vector<std::string>{"\u2764\uFE0F", "\U0001F606", "\U0001F62E", "\U0001F622", "\U0001F620",
                                             "\U0001F44D"}));

  // which() goes by the variant's index, so the alternative stored decides the case: a Tapback
  // sits at index 0, a text at index 1.
  EXPECT_EQ(ReadReaction::Resolve(Tapback::wow).which(), ReadReaction::Case::customReaction);
  EXPECT_EQ(ReadReaction::Resolve(std::string("x")).which(), ReadReaction::Case::attributedString);
  EXPECT_EQ(ReadReaction::RawValue(ReadReaction::Case::attributedString), "attributedString");
  EXPECT_TRUE(CustomAttachmentEntity::entitiesFor({"a", "b"}).empty());
}

TEST(IntentEnums, PersonNames) {
  // A new person holds the monostate alternative, which has no usable form and so yields
  // "Unknown".
  IntentPerson p;
  EXPECT_EQ(personName(p), "Unknown");
  p.name = std::string("Ana B");
  EXPECT_EQ(personName(p), "Ana B");
  p.name = PersonNameComponents{"Ana", "Berg"};
  EXPECT_EQ(personName(p), "Ana Berg");
}

// ---- builders ----
struct BuilderTest : IntentFixture {
  // The base must run first, since signing in and loading chats need the store it sets up. Tests
  // then start with c1 (Ana, read), c2 (the unread group "CAFE" with u2, me and u3) and c3
  // ("Tea").
  void SetUp() override {
    IntentFixture::SetUp();
    SignIn();
    LoadChats();
  }
  // Returns a copy, so a test may alter the record without touching the store. The identifier must
  // be in the chat list, as the result is dereferenced unchecked.
  model::Conversation chat(const std::string& id) { return *store->conversation(id); }
};

TEST_F(BuilderTest, ConversationEntities) {
  auto group = makeConversationEntity(*store, chat("c2"));
  // The account's own user is left out of the recipients, although c2 lists it between u2 and u3.
  EXPECT_EQ(Ids(group.recipients), (std::vector<std::string>{"u2", "u3"}));
  EXPECT_EQ(group.displayName, "CAFE");
  EXPECT_EQ(group.conversationName, "CAFE");
  EXPECT_FALSE(group.isRead);
  EXPECT_EQ(group.attributes, (std::set{ConversationAttribute::group, ConversationAttribute::muted,
                                        ConversationAttribute::encrypted}));
  // The model counts milliseconds and entities count seconds, fraction included, hence the
  // division by a floating-point 1000.
  EXPECT_EQ(group.dateLastActive, double(kLast - 1000) / 1000.0);
  EXPECT_EQ(group.title(), "CAFE");
  EXPECT_EQ(group.subtitle(), "preview of CAFE");

  auto single = makeConversationEntity(*store, chat("c1"));
  EXPECT_EQ(Ids(single.recipients), std::vector<std::string>{"u1"});
  EXPECT_FALSE(single.recipients[0].person.isMe);
  EXPECT_EQ(single.recipients[0].title(), "Ana");
  // Only the group carries a conversation name; a chat with one other person has none.
  EXPECT_EQ(single.conversationName, std::nullopt);
  EXPECT_TRUE(single.isRead);
  EXPECT_TRUE(single.attributes.empty());

  store->account.reset();
  // With no account nothing identifies the own user, so "me" stays among the recipients at its
  // place in the list.
  EXPECT_EQ(Ids(makeConversationEntity(*store, chat("c2")).recipients), (std::vector<std::string>{"u2", "me", "u3"}));
  auto empty = chat("c3");
  empty.snippet.clear();
  // An empty snippet gives a subtitle that is present but empty; a missing one would not equal "".
  EXPECT_EQ(makeConversationEntity(*store, empty).subtitle(), "");
}

TEST_F(BuilderTest, MessageReadState) {
  struct Case {
    const char* name;
    std::string thread;
    int64_t offset;  // from the chat's last activity
    bool mine;
    bool isRead;
  };
  // A message is unread only if the chat is unread, someone else sent it and it is not older than
  // the chat's last activity. At offset 0 it is unread, one millisecond earlier it is read.
  const std::vector<Case> cases = {
      {"incoming at the last activity, chat unread", "c2", 0, false, false},
      {"incoming after the last activity, chat unread", "c2", 5, false, false},
      {"incoming before the last activity, chat unread", "c2", -1, false, true},
      {"mine after the last activity, chat unread", "c2", 5, true, true},
      {"incoming after the last activity, chat read", "c1", 5, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conversation = chat(c.thread);
    auto m = Msg("m", c.thread, c.mine ? "me" : "u2", "hi", conversation.lastActivity + c.offset, c.mine);
    auto e = makeMessageEntity(*store, m, conversation);
    EXPECT_EQ(e.isRead, c.isRead);
    EXPECT_EQ(e.attributes.contains(MessageAttribute::sent), c.mine);
  }
}

TEST_F(BuilderTest, MessageAuthorsReactionsAndBodies) {
  auto group = chat("c2");
  struct Case {
    const char* name;
    bool account;
    std::string sender;
    bool mine;
    std::vector<model::Reaction> reactions;
    std::string author;
    std::optional<std::string> reaction;
  };
  // In the third row two reactions are mine, and the first of them counts; the one from u2 is
  // ignored. The last row shows that without an account no reaction is recognised as mine.
  const std::vector<Case> cases = {
      {"mine with an account", true, "me", true, {}, "Mia", std::nullopt},
      {"mine without an account", false, "me", true, {}, "Me", std::nullopt},
      {"a participant", true, "u2", false, {{"u2", "\U0001F62E", {}}, {"me", "\U0001F44D", {}}, {"me", "x", {}}},
       "Bo", "\U0001F44D"},
      {"not a participant", true, "u9", false, {{"u2", "\U0001F62E", {}}}, "Unknown", std::nullopt},
      {"my reaction without an account", false, "u2", false, {{"me", "\U0001F44D", {}}}, "Bo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in both directions for each row, because an earlier row may have removed the account.
    if (c.account) SignIn();
    else store->account.reset();
    auto m = Msg("m7", "c2", c.sender, "hello", kLast, c.mine);
    m.reactions = c.reactions;
    m.isEdited = true;
    auto e = makeMessageEntity(*store, m, group);
    EXPECT_EQ(e.id, "c2|m7");
    // A sender outside the chat keeps its identifier even though its name becomes "Unknown".
    EXPECT_EQ(e.author.id, c.sender);
    EXPECT_EQ(e.author.title(), c.author);
    EXPECT_EQ(e.author.person.isMe, c.account && c.sender == "me");
    // The expected value is built from a string, so it is the text alternative. The thumbs-up is
    // also the display text of Tapback::like, but a reaction holding that Tapback would not
    // compare equal.
    EXPECT_EQ(e.reaction, c.reaction ? std::optional(ReadReaction::Resolve(*c.reaction)) : std::nullopt);
    EXPECT_TRUE(e.attributes.contains(MessageAttribute::edited));
    EXPECT_EQ(e.date, double(kLast) / 1000.0);
  }
  auto silent = makeMessageEntity(*store, Msg("m8", "c2", "u2", "", kLast), group);
  // Unlike a chat's empty preview, an empty message text becomes no body at all, and title() turns
  // that back into "".
  EXPECT_EQ(silent.body, std::nullopt);
  EXPECT_EQ(silent.title(), "");
  EXPECT_EQ(silent.subtitle(), "CAFE");
}

TEST_F(BuilderTest, DirectoryKeepsTheFirstRecordOfEachPerson) {
  auto c4 = Thread("c4", "Other", {Someone("u1", "Ana (second)"), Someone("u5", "Eve")}, kLast - 3000);
  Event("thread", c4);
  const auto directory = participantDirectory(*store);
  // u1 is in both c1 and c4; the record met first in the chat list wins and the later one must not
  // overwrite it.
  EXPECT_EQ(directory.at("u1").name, "Ana");
  EXPECT_EQ(directory.at("u5").name, "Eve");
  EXPECT_EQ(directory.size(), 6u);  // me, u1..u5
  auto people = MessagePersonQuery{Context()}.entitiesFor({"u5", "nobody", "u1"});
  auto found = Finish(people);
  ASSERT_TRUE(found);
  // Results follow the order of the identifiers asked for, and an unknown one is dropped without
  // failing the query.
  EXPECT_EQ(Ids(*found), (std::vector<std::string>{"u5", "u1"}));
}

// ---- identifiers ----
TEST_F(BuilderTest, MessageIdentifiers) {
  store->messagesByThread["c1"] = {Msg("m1", "c1", "u1", "a", kLast - 5), Msg("m1|x", "c1", "u1", "b", kLast - 4)};
  int pages = 0;
  core->On("messages.list", [&](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
    ++pages;
    return model::Encode(model::MessageBatch{{Msg("p1", "c3", "u4", "first page", kLast - 9)}, true}).value();
  });
  struct Case {
    std::string identifier;
    std::optional<std::string> message;
  };
  // The identifier is cut at its first bar, so "c1|m1|x" names message "m1|x" in c1. An empty
  // half, no bar or an unknown chat finds nothing and loads nothing. "c3|older" loads c3's first
  // page and still misses; "c3|p1" is then answered from that page in memory.
  const std::vector<Case> cases = {
      {"c1|m1", "m1"},    {"c1|m1|x", "m1|x"}, {"|m1", std::nullopt}, {"c1|", std::nullopt},
      {"c1", std::nullopt}, {"c9|m1", std::nullopt}, {"c3|older", std::nullopt}, {"c3|p1", "p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    auto resolving = resolveMessageEntity(*store, c.identifier);
    auto found = Finish(resolving);
    ASSERT_EQ(found.has_value(), c.message.has_value());
    if (found) {
      EXPECT_EQ(found->first.id, *c.message);
      // Taking two characters works because the chat identifiers in this table are that long.
      EXPECT_EQ(found->second.id, c.identifier.substr(0, 2));
    }
  }
  EXPECT_EQ(pages, 1);  // c3's first page, once
  auto entities = MessageEntityQuery{Context()}.entitiesFor({"c3|p1", "bad", "c1|m1|x"});
  auto result = Finish(entities);
  ASSERT_TRUE(result);
  EXPECT_EQ(Ids(*result), (std::vector<std::string>{"c3|p1", "c1|m1|x"}));
}

// ---- searches and suggestions ----
TEST_F(BuilderTest, SearchesIgnoreCaseAndAccents) {
  store->messagesByThread["c3"] = {Msg("t1", "c3", "u4", "Meet at the CAFÉ?", kLast - 10),
                                   Msg("t2", "c3", "u4", "or at home", kLast - 9)};
  auto chats = ConversationEntityQuery{Context()}.entitiesMatching("cafe");
  auto foundChats = Finish(chats);
  ASSERT_TRUE(foundChats);
  EXPECT_EQ(Ids(*foundChats), (std::vector<std::string>{"c1", "c2"}));
  auto messages = MessageEntityQuery{Context()}.entitiesMatching("cafe");
  auto foundMessages = Finish(messages);
  ASSERT_TRUE(foundMessages);
  EXPECT_EQ(Ids(*foundMessages), std::vector<std::string>{"c3|t1"});
  EXPECT_EQ((*foundMessages)[0].subtitle(), "Tea");
  EXPECT_TRUE(core->Requests().empty());  // searches only what is in memory
}

TEST_F(BuilderTest, MessageSearchAnswersTheFiftyNewestInCollectionOrder) {
  // c1 and c2 hold 30 matching messages each at the same times; c1 comes first in the list.
  for (const char* t : {"c1", "c2"}) {
    auto& list = store->messagesByThread[t];
    for (int i = 0; i < 30; ++i) list.push_back(Msg(t + std::to_string(i), t, "u2", "word", kLast - 30'000 + i * 1000));
  }
  auto messages = MessageEntityQuery{Context()}.entitiesMatching("WORD");
  auto found = Finish(messages);
  ASSERT_TRUE(found);
  std::vector<std::string> expected;
  // Of 60 matches the 50 newest remain: positions 29 down to 5 make 25 times, with two messages
  // each. At equal times c1 goes before c2, following the chat list, and position 4 falls just
  // outside the limit.
  for (int i = 29; i >= 5; --i) {
    expected.push_back("c1|c1" + std::to_string(i));
    expected.push_back("c2|c2" + std::to_string(i));
  }
  EXPECT_EQ(Ids(*found), expected);
}

TEST_F(BuilderTest, Suggestions) {
  std::vector<model::Conversation> more;
  for (int i = 0; i < 25; ++i) {
    const std::string n = std::to_string(i);
    // Times fall as i grows, making s0 the newest. The own user is listed first, so a suggestion
    // must pick the other participant rather than simply the first.
    auto c = Thread("s" + n, "Chat " + n, {Someone("me", "Mia"), Someone("p" + n, "P" + n)}, kLast + 100 - i);
    c.isGroup = i % 5 == 0;
    more.push_back(c);
  }
  LoadChats(more);
  auto people = MessagePersonQuery{Context()}.suggestedEntities();
  auto foundPeople = Finish(people);
  ASSERT_TRUE(foundPeople);
  std::vector<std::string> expected;
  for (int i = 0; i < 25 && expected.size() < 20; ++i) {
    if (i % 5 != 0) expected.push_back("p" + std::to_string(i));
  }
  expected.push_back("u1");  // c1 after the 20 newest chats; groups skipped
  // The loop already gathers 20 people, 25 chats less the five groups, so u1 is the 21st and is
  // cut off here. The last one kept is p24, from the 25th chat: the limit counts people, not chats
  // looked at.
  expected.erase(expected.begin() + 20, expected.end());
  EXPECT_EQ(Ids(*foundPeople), expected);

  auto chats = ConversationEntityQuery{Context()}.suggestedEntities();
  auto foundChats = Finish(chats);
  ASSERT_TRUE(foundChats);
  EXPECT_EQ(foundChats->size(), 20u);
  // s0 is a group, so chat suggestions keep the groups that people suggestions skip.
  EXPECT_EQ(foundChats->front().id, "s0");

  store->messagesByThread["s1"] = {Msg("a", "s1", "me", "mine", kLast, true), Msg("b", "s1", "me", "gone", kLast, true),
                                   Msg("c", "s1", "p1", "theirs", kLast)};
  store->messagesByThread["s1"][1].isUnsent = true;
  store->messagesByThread["s2"] = {Msg("d", "s2", "p2", "theirs", kLast)};
  store->messagesByThread["c1"] = {Msg("e", "c1", "me", "too old a chat", kLast, true)};
  auto messages = MessageEntityQuery{Context()}.suggestedEntities();
  auto foundMessages = Finish(messages);
  ASSERT_TRUE(foundMessages);
  // Only "a" qualifies: "b" is unsent, "c" and "d" come from others, and c1 lies beyond the 20
  // newest chats.
  EXPECT_EQ(Ids(*foundMessages), std::vector<std::string>{"s1|a"});
}

TEST_F(BuilderTest, PeopleSearchGoesToTheCore) {
  core->On("contacts.search", [](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
    return model::Encode(std::vector<model::Participant>{Someone("u8", "Zoe"), Someone("u1", "Ana")}).value();
  });
  auto people = MessagePersonQuery{Context()}.entitiesMatching("o");
  auto found = Finish(people);
  ASSERT_TRUE(found);
  // The core's answer is taken as it is, in its order: "Ana" has no "o" and u8 is in none of the
  // loaded chats, yet both are returned.
  EXPECT_EQ(Ids(*found), (std::vector<std::string>{"u8", "u1"}));
  EXPECT_EQ(Sent("contacts.search"), std::vector<std::string>{R"({"text":"o"})"});
}

}  // namespace
}  // namespace app::system
