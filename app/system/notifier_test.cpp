/*
 * Exercises the Notifier through the two ways it is driven: records arriving from the scripted
 * core, and actions coming back from a notification or a reply window. Event encodes a record,
 * feeds it in and drains the main loop, so an expectation can follow directly; the results are
 * read from the recording centre, the logs and the requests sent to the core. Delays run on fake
 * time, so a test must advance env itself for a waiting notification to be decided. The body texts
 * and the picture encoding are tested apart from the fixture, by calling their functions directly.
 */
#include "app/system/notifier.h"

#include "app/model/params.h"
#include "app/system/notification_texts.h"
#include "app/system/notifier_test_support.h"
#include "app/system/png_thumbnail.h"
#include "platform/base/sync.h"
#include "testkit/deadline.h"

#include <gdk/gdk.h>

namespace app::system {
namespace {

using platform::notify::Notification;
using std::chrono::milliseconds;

// ---- the message rule ----

TEST_F(NotifierFixture, MessageRule) {
  // A row that stops after change keeps the defaults, chat t1 and sender u1, and its empty title
  // means that nothing may be posted.
  struct Case {
    const char* what;
    // The clock moves before the message is stamped, so age counts back from launch plus this
    // value.
    int64_t clockAfterLaunch;  // ms the clock has moved since the Notifier was made
    int64_t age;               // ms the message is older than now (negative: in the future)
    std::function<void(model::ChatMessage&)> change;
    std::string thread = "t1";
    std::string sender = "u1";
    // Expected: nothing when the title is empty.
    std::string title = {};
    std::string body = {};
  };
  // Two limits are tested apart. At launch itself, 29 s old passes and 31 s does not. With the
  // clock 400 s on, a message 299 s old dates from 101 s after launch and one 301 s old from 99 s
  // after it, so the launch limit cannot decide and only the age does.
  const Case cases[] = {
      {"29 s before launch", 0, 29'000, nullptr, "t1", "u1", "Elena", "hello"},
      {"31 s before launch", 0, 31'000, nullptr},
      {"299 s old", 400'000, 299'000, nullptr, "t1", "u1", "Elena", "hello"},
      {"301 s old", 400'000, 301'000, nullptr},
      {"a future time", 0, -60'000, nullptr, "t1", "u1", "Elena", "hello"},
      {"own message", 0, 0, [](model::ChatMessage& m) { m.isFromMe = true; }},
      {"system message", 0, 0, [](model::ChatMessage& m) { m.isSystem = true; }},
      {"unsent message", 0, 0, [](model::ChatMessage& m) { m.isUnsent = true; }},
      {"pending message", 0, 0, [](model::ChatMessage& m) { m.pendingID = "pending:1"; }},
      {"muted chat", 0, 0, nullptr, "m1", "u6"},
      {"unknown chat", 0, 0, nullptr, "elsewhere", "u1"},
      {"message request", 0, 0, nullptr, "r1", "u7", "Sam", "Message request\nhello"},
      {"group", 0, 0, nullptr, "g1", "u3", "Hike club", "Priya\nhello"},
      {"unknown sender in a group", 0, 0, nullptr, "g1", "u9", "Hike club", "Hike club\nhello"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A Notifier made at kLaunch, on a clock of its own.
    notifier.reset();
    // The previous Notifier is already gone here, so the environment it was built on can be
    // replaced. The store stays on env.
    notifierEnv = std::make_unique<platform::mainloop::FakeEnv>(std::chrono::system_clock::time_point(milliseconds(kLaunch)));
    // Now() reads this pointer, so message times follow the Notifier's clock and not the store's.
    clock = notifierEnv->fakeClock();
    // Also empties the centre, so sent holds only what this case posts.
    MakeNotifier();
    clock->Advance(milliseconds(c.clockAfterLaunch));
    auto m = Message("m" + std::to_string(++n), c.thread, c.sender);
    // Replaces the time that Message stamped. The age of -60'000 puts the message one minute ahead
    // of the clock.
    m.timestamp = Now() - c.age;
    if (c.change) c.change(m);
    Event("message", m);
    if (c.title.empty()) {
      EXPECT_TRUE(center.sent.empty());
      continue;
    }
    // The lines below read sent[0], so a case that posted nothing has to end the test here.
    ASSERT_EQ(center.sent.size(), 1u);
    const Notification& sent = center.sent[0];
    EXPECT_EQ(sent.id, m.id);
    EXPECT_EQ(sent.title, c.title);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.defaultAction, "app.notification-open");
    // The target is the chat first, then the message; handleAction expects the same order when the
    // notification is clicked.
    EXPECT_EQ(sent.defaultTarget, (std::vector<std::string>{c.thread, m.id}));
    ASSERT_EQ(sent.buttons.size(), 2u);
    EXPECT_EQ(sent.buttons[0].label, "Reply");
    EXPECT_EQ(sent.buttons[0].action, "app.notification-reply");
    EXPECT_EQ(sent.buttons[1].label, "Mark as Read");
    EXPECT_EQ(sent.buttons[1].action, "app.notification-mark-read");
    EXPECT_EQ(sent.buttons[1].target, sent.defaultTarget);
    EXPECT_TRUE(notifier->notifiedThreads().contains(c.thread));
  }
}

// The message ID decides, not the content: an edited text under a known ID does not notify again.
TEST_F(NotifierFixture, AMessageIsConsideredOnce) {
  auto m = Message("m1", "t1", "u1");
  Event("message", m);
  m.text = "hello (edited)";
  m.isEdited = true;
  Event("message", m);
  EXPECT_EQ(center.sentIDs(), std::vector<std::string>{"m1"});

  // Skipped while its chat was on screen: an update later does not notify either.
  visibleThreads.insert("t2");
  // The chat is made visible before the message arrives, so the message is considered and skipped.
  // That alone must use up its one chance.
  auto shown = Message("m2", "t2", "u2");
  Event("message", shown);
  visibleThreads.clear();
  shown.text = "updated";
  Event("message", shown);
  EXPECT_EQ(center.sentIDs(), std::vector<std::string>{"m1"});

  // A long run keeps only what could still notify.
  for (int i = 0; i < 300; ++i) {
    auto other = Message("bulk" + std::to_string(i), "t2", "u2");
    Event("message", other);
  }
  // Brings the bulk messages to an age of 300 s, where they are no longer worth remembering, while
  // the later ones are stamped with the new time.
  clock->Advance(milliseconds(300'000));
  for (int i = 0; i < 300; ++i) Event("message", Message("later" + std::to_string(i), "t2", "u2"));
  // Without forgetting, the set would hold 602 IDs: m1, m2, 300 bulk and 300 later. A bound of 400
  // leaves room for some old ones but not for all of them.
  EXPECT_LT(notifier->notifiedIDs().size(), 400u);
  EXPECT_FALSE(notifier->notifiedIDs().contains("bulk0"));
  EXPECT_TRUE(notifier->notifiedIDs().contains("later0"));
  Event("message", Message("later0", "t2", "u2"));  // still known: once only
  auto ids = center.sentIDs();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "later0"), 1);

  // After a log-out the same message may notify again.
  notifier->removeAll();
  // The message was stamped 300 s ago; without a new time its age could keep it back, whatever
  // removeAll forgot.
  m.timestamp = Now();
  Event("message", m);
  EXPECT_EQ(center.sentIDs().back(), "m1");
}

// ---- bodies and pictures ----

model::Attachment Attachment(model::Attachment::Kind kind) {
  // Everything but the kind keeps its default, which gives the cases where an attachment comes
  // without its details.
  model::Attachment a;
  a.kind = kind;
  return a;
}

TEST(NotificationTexts, MessageBodies) {
  using K = model::Attachment::Kind;
  using Outcome = model::Attachment::Call::Outcome;
  // An empty text makes the body depend on the attachments; fromMe matters for the missed call.
  auto with = [](std::vector<model::Attachment> list, std::string text = "", bool fromMe = false) {
    model::ChatMessage m;
    m.text = std::move(text);
    m.attachments = std::move(list);
    m.isFromMe = fromMe;
    return m;
  };
  auto link = [](std::optional<std::string> url) {
    auto a = Attachment(K::link);
    a.url = std::move(url);
    return a;
  };
  auto call = [](bool video, Outcome outcome) {
    auto a = Attachment(K::call);
    a.call = model::Attachment::Call{video, outcome, {}, {}};
    return a;
  };
  // The poll itself is present here, so a missing question and an empty one can be told apart: the
  // first gives "Created a poll", the second the emoji and a space.
  auto poll = [](std::optional<std::string> question) {
    auto a = Attachment(K::poll);
    a.poll = model::Poll{};
    a.poll->question = std::move(question);
    return a;
  };
  // Unlike a poll's question, an empty name counts as no name, and both give "Shared a location".
  auto place = [](std::optional<std::string> name) {
    auto a = Attachment(K::location);
    a.location = model::Attachment::Location{};
    a.location->name = std::move(name);
    return a;
  };
  // Text wins over attachments and keeps its white space. Otherwise the first attachment picks the
  // wording, and a leading photo counts the whole list: three photos and one file give "Sent 4
  // photos". A missed call is called missed only when the user did not make it.
  struct Case {
    const char* what;
    model::ChatMessage message;
    std::string body;
  } cases[] = {
      {"text kept untrimmed", with({Attachment(K::image)}, "  two lines\n "), "  two lines\n "},
      {"no attachment", with({}), "Sent a message"},
      {"one photo", with({Attachment(K::image)}), "Sent a photo"},
      {"three photos and a file, a photo first",
       with({Attachment(K::image), Attachment(K::image), Attachment(K::file), Attachment(K::image)}), "Sent 4 photos"},
      {"a file first", with({Attachment(K::file), Attachment(K::image)}), "Sent a file"},
      {"GIF", with({Attachment(K::gif)}), "Sent a GIF"},
      {"video", with({Attachment(K::video)}), "Sent a video"},
      {"voice", with({Attachment(K::audio)}), "Sent a voice message"},
      {"sticker", with({Attachment(K::sticker)}), "Sent a sticker"},
      {"link with its URL", with({link("https://example.org/a")}), "https://example.org/a"},
      {"link without URL", with({link(std::nullopt)}), "Sent a link"},
      {"call without details", with({Attachment(K::call)}), "Call"},
      {"video call", with({call(true, Outcome::ended)}), "Video Call"},
      {"missed audio call", with({call(false, Outcome::missed)}), "Missed Audio Call"},
      {"missed call made by the user", with({call(true, Outcome::missed)}, "", true), "Video Call"},
      {"poll with an empty question", with({poll("")}), "\U0001F4CA "},
      {"poll with a question", with({poll("Where?")}), "\U0001F4CA Where?"},
      {"poll without question", with({poll(std::nullopt)}), "Created a poll"},
      {"location with a name", with({place("Café Nero")}), "\U0001F4CD Café Nero"},
      {"location with an empty name", with({place("")}), "\U0001F4CD Shared a location"},
      {"location without name", with({place(std::nullopt)}), "\U0001F4CD Shared a location"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageBody(c.message), c.body) << c.what;
}

// The fixture's picture source records each address it is asked for and answers with fixed bytes,
// so both the picture chosen and the lookups made can be checked.
TEST_F(NotifierFixture, Pictures) {
  struct Case {
    const char* what;
    std::string thread, sender;
    std::string icon;  // PNG bytes; none when empty
  } cases[] = {
      {"the sender's picture", "t1", "u1", "png:elena"},
      {"none of the sender's in a one-to-one chat: the chat's", "t2", "u2", "png:chat-marco"},
      {"an unknown sender in a one-to-one chat: the chat's", "t2", "u9", "png:chat-marco"},
      {"none of the sender's in a group: none", "g1", "u3", ""},
      {"the sender's in a group", "g1", "u4", "png:luca"},
      {"an address that is not a URL: none", "t3", "u5", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new ID for every case, since a repeated one would not notify.
    auto m = Message("p" + std::to_string(++n), c.thread, c.sender);
    Event("message", m);
    // Guards the next line: if a case posted nothing, back() would show the picture of the case
    // before.
    ASSERT_EQ(center.sent.size(), static_cast<size_t>(n)) << c.what;
    EXPECT_EQ(center.sent.back().iconPNG, c.icon) << c.what;
  }
  // The source does have bytes for this address, so an empty icon alone would not show why; the
  // list of lookups proves that it was not tried.
  EXPECT_EQ(std::count(picturesAsked.begin(), picturesAsked.end(), "https://pics.example/hike.png"), 0)
      << "a group never shows its own picture";
  EXPECT_EQ(std::count(picturesAsked.begin(), picturesAsked.end(), "not a picture address"), 0);
}

// ---- the delay ----

TEST_F(NotifierFixture, DelayWithASecondLook) {
  // Set after the Notifier was made, so the delay has to be read when a message arrives and not
  // kept from the start.
  defaults.SetJson(Notifier::kDelayKey, "2000").value();
  store->messagesByThread["t1"] = {};

  // Read on another device within the delay: nothing.
  Event("message", Message("m1", "t1", "u1"));
  env.advance(milliseconds(1000));
  SetUnread("t1", 0);
  // Completes the 2000 ms, the moment at which the message would be posted if its chat were still
  // unread.
  env.advance(milliseconds(1000));
  EXPECT_TRUE(center.sent.empty());

  // Unsent meanwhile: nothing.
  SetUnread("t1", 1);
  // The chat is unread again by now; otherwise the silence below would prove nothing about
  // unsending.
  auto m = Message("m2", "t1", "u1");
  Event("message", m);
  m.isUnsent = true;
  Event("message", m);
  env.advance(milliseconds(2000));
  EXPECT_TRUE(center.sent.empty());

  // Still unread after the delay: posted then, not before.
  Event("message", Message("m3", "t1", "u1"));
  // One millisecond short of the delay, so the next step shows that posting happens at exactly
  // 2000 ms.
  env.advance(milliseconds(1999));
  EXPECT_TRUE(center.sent.empty());
  env.advance(milliseconds(1));
  EXPECT_EQ(center.sentIDs(), std::vector<std::string>{"m3"});
}

TEST_F(NotifierFixture, WithoutDelayPostedAtOnceAndWithdrawnWhenRead) {
  Event("message", Message("m1", "t1", "u1"));
  Event("reaction", Reaction("t1", "mine", "u1", "👍"));
  Event("message", Message("m2", "t2", "u2"));
  EXPECT_EQ(center.sentIDs(), (std::vector<std::string>{"m1", "reaction-mine-u1", "m2"}));
  // Without a delay the notification is posted while the event is handled, and no timer is left
  // behind.
  EXPECT_EQ(env.pendingTimers(), 0u);

  SetUnread("t1", 0);  // read elsewhere
  // Reading the chat takes down its message and its reaction alike, although the two are recorded
  // in different places.
  EXPECT_EQ(center.withdrawn, (std::vector<std::string>{"m1", "reaction-mine-u1"}));
  EXPECT_FALSE(notifier->notifiedThreads().contains("t1"));
  EXPECT_FALSE(notifier->reactionNotifications.contains("t1"));
  EXPECT_EQ(center.shown.size(), 1u) << "the other chat keeps its notification";
}

// ---- reactions ----

TEST(NotificationTexts, ReactionBodies) {
  // Exactly the longest quote that is kept whole; one character more is cut and gets an ellipsis
  // inside the quotation marks.
  const std::string sixty(60, 'a');
  struct Case {
    const char* what;
    std::string text, body;
  } cases[] = {
      {"61 characters", sixty + "b", "Reacted ❤️ to \u201C" + sixty + "\u2026\u201D"},
      {"60 characters", sixty, "Reacted ❤️ to \u201C" + sixty + "\u201D"},
      {"trimmed before counting", " \n" + sixty + "\t ", "Reacted ❤️ to \u201C" + sixty + "\u201D"},
      {"white space only", " \n\t\u00A0", "Reacted ❤️ to your message"},
      {"no text", "", "Reacted ❤️ to your message"},
      // 61 flags of two code points each: cut after 60 whole characters.
      {"characters of several code points", [] {
         // A flag is two code points and eight bytes in UTF-8, so this is 122 code points.
         // Counting code points would cut after 30 flags, and counting bytes could split one in
         // the middle.
         std::string s;
         for (int i = 0; i < 61; ++i) s += "🇭🇺";
         return s;
       }(),
       [] {
         std::string s = "Reacted ❤️ to \u201C";
         for (int i = 0; i < 60; ++i) s += "🇭🇺";
         return s + "\u2026\u201D";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(reactionBody("❤️", c.text), c.body) << c.what;
}

TEST_F(NotifierFixture, ReactionRule) {
  // Too old: nothing.
  auto old = Reaction("t1", "mine", "u1", "👍");
  clock->Advance(milliseconds(400'000));
  // Dates the reaction 99 s after launch, so it is its age that rules it out and not the launch.
  old.timestamp = Now() - 301'000;
  Event("reaction", old);
  EXPECT_TRUE(center.sent.empty());

  // The same person with two emoji: one id twice, two entries.
  Event("reaction", Reaction("t1", "mine", "u1", "👍"));
  // The ID is built from the message and the sender without the emoji, so this posts again under
  // the same ID. The once-only rule does tell emoji apart.
  Event("reaction", Reaction("t1", "mine", "u1", "😂"));
  Event("reaction", Reaction("t1", "mine", "u1", "😂"));  // the same again: once only
  EXPECT_EQ(center.sentIDs(), (std::vector<std::string>{"reaction-mine-u1", "reaction-mine-u1"}));
  EXPECT_EQ(center.sent[0].title, "Elena");
  EXPECT_EQ(center.sent[0].body, "Reacted 👍 to \u201Clunch?\u201D");
  // The second value is the message reacted to, so a click can open the chat there.
  EXPECT_EQ(center.sent[0].defaultTarget, (std::vector<std::string>{"t1", "mine"}));
  EXPECT_EQ(center.sent[0].iconPNG, "png:elena");
  // One entry for each reaction even under a shared ID, because each has its own time to compare
  // with how far the chat was read.
  ASSERT_EQ(notifier->reactionNotifications["t1"].size(), 2u);
  EXPECT_FALSE(notifier->notifiedThreads().contains("t1")) << "reactions alone do not mark the chat";

  // Muted, visible or unknown chats: nothing.
  visibleThreads.insert("t2");
  Event("reaction", Reaction("t2", "x", "u2", "👍"));
  // Here "m1" is the muted chat, not a message.
  Event("reaction", Reaction("m1", "y", "u6", "👍"));
  Event("reaction", Reaction("nowhere", "z", "u6", "👍"));
  EXPECT_EQ(center.sent.size(), 2u);
}

TEST_F(NotifierFixture, ThreadReadWithdrawsReactionsUpToItsTime) {
  auto first = Reaction("g1", "a", "u3", "👍");
  Event("reaction", first);
  // Puts the second reaction one millisecond after the first, the smallest gap that the read time
  // can fall into.
  clock->Advance(milliseconds(1));
  auto second = Reaction("g1", "b", "u4", "🎉");
  Event("reaction", second);
  EXPECT_EQ(center.sentIDs(), (std::vector<std::string>{"reaction-a-u3", "reaction-b-u4"}));

  // The limit is inclusive: a reaction made at exactly the time read up to counts as read.
  Event("threadRead", model::ThreadReadEvent{"g1", first.timestamp});
  EXPECT_EQ(center.withdrawn, std::vector<std::string>{"reaction-a-u3"}) << "read up to its exact time";
  ASSERT_EQ(notifier->reactionNotifications["g1"].size(), 1u);
  EXPECT_EQ(notifier->reactionNotifications["g1"][0].identifier, "reaction-b-u4") << "one millisecond later stays";

  // One person's later reaction to the same message replaces the earlier
  // one under the same id: reading up to the earlier one keeps it on screen.
  auto again = Reaction("g1", "b", "u4", "❤️");
  // The reaction was stamped when it was built, before this step, so it needs the new time to be
  // later than second.
  clock->Advance(milliseconds(5));
  again.timestamp = Now();
  Event("reaction", again);
  // This covers the 🎉 but not the ❤️ made 5 ms later. Both use reaction-b-u4, so withdrawing that
  // ID now would take an unread reaction off the screen.
  Event("threadRead", model::ThreadReadEvent{"g1", second.timestamp});
  EXPECT_EQ(center.withdrawn, std::vector<std::string>{"reaction-a-u3"});
  EXPECT_TRUE(center.shown.contains("reaction-b-u4"));
  Event("threadRead", model::ThreadReadEvent{"g1", again.timestamp});
  EXPECT_EQ(center.withdrawn, (std::vector<std::string>{"reaction-a-u3", "reaction-b-u4"}));
}

TEST_F(NotifierFixture, AReactionReadWithinTheDelayIsNeitherPostedNorRecorded) {
  defaults.SetJson(Notifier::kDelayKey, "2000").value();
  auto r = Reaction("t1", "mine", "u1", "👍");
  Event("reaction", r);
  // Makes sure that the store holds the reaction as unseen, so the silence after the delay comes
  // from the reading and not from a reaction that never arrived.
  ASSERT_TRUE(store->unseenReactions.contains("t1"));
  Event("threadRead", model::ThreadReadEvent{"t1", r.timestamp});
  env.advance(milliseconds(2000));
  EXPECT_TRUE(center.sent.empty());
  EXPECT_FALSE(notifier->reactionNotifications.contains("t1"));

  // Unread after the delay: posted and recorded.
  auto later = Reaction("t1", "mine", "u1", "🎉");
  // Another emoji than before, since the same person's same reaction to the same message is
  // considered only once.
  Event("reaction", later);
  env.advance(milliseconds(2000));
  EXPECT_EQ(center.sentIDs(), std::vector<std::string>{"reaction-mine-u1"});
  // The recorded time is that of the reaction, not that of the posting two seconds later, because
  // threadRead compares against it.
  EXPECT_EQ(notifier->reactionNotifications["t1"],
            (std::vector<chat::ReactionNotice>{{"reaction-mine-u1", later.timestamp}}));
}

TEST_F(NotifierFixture, PostingFailuresAreLoggedAndNotRecorded) {
  center.failure = platform::Error("the desktop refused");
  Event("message", Message("m1", "t1", "u1"));
  // A chat or ledger entry for something never shown would later lead to withdrawing a
  // notification that does not exist.
  EXPECT_TRUE(notifier->notifiedThreads().empty());
  EXPECT_TRUE(notifier->ledger().empty());
  EXPECT_EQ(printed, std::vector<std::string>{"Notifier: posting failed: the desktop refused"});
  // The core's log already holds the authorization line from the start, so only its last line is
  // compared.
  EXPECT_EQ(coreLog.back(), "Notifier: posting failed: the desktop refused");
}

TEST_F(NotifierFixture, RemoveAllWithdrawsEverythingAndStopsDeliveries) {
  Event("message", Message("m1", "t1", "u1"));
  Event("reaction", Reaction("g1", "a", "u3", "👍"));
  // Set after the first two were posted, so only m2 is still waiting when removeAll runs.
  defaults.SetJson(Notifier::kDelayKey, "2000").value();
  Event("message", Message("m2", "t2", "u2"));  // waiting for its delay
  notifier->removeAll();
  std::vector<std::string> withdrawn = center.withdrawn;
  // Sorted because the order of withdrawal is not part of the rule.
  std::sort(withdrawn.begin(), withdrawn.end());
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"m1", "reaction-a-u3"}));
  env.advance(milliseconds(2000));
  // The two are m1 and the reaction from before the log-out; m2's time has passed without a post.
  EXPECT_EQ(center.sent.size(), 2u) << "nothing posted for the account that left";
  EXPECT_TRUE(notifier->ledger().empty());
  EXPECT_TRUE(notifier->notifiedIDs().empty());
  EXPECT_TRUE(notifier->reactionNotifications.empty());
}

TEST_F(NotifierFixture, AReplyStillWaitingForTheStoreIsDroppedAtLogOut) {
  notifier->handleAction(Notifier::kReplyAction, {"t1", "m1"});
  testkit::Drain();
  ASSERT_EQ(replyWindows.size(), 1u);
  auto account = store->account;
  // With no account the send has to wait, which leaves a reply pending for removeAll to drop.
  store->account.reset();  // the store waits for an account again
  replyWindows[0].send("see you");
  testkit::Drain();
  notifier->removeAll();
  store->account = account;
  // The account is back and time moves on, so a reply that had survived the log-out would have its
  // chance to go out now.
  env.advance(milliseconds(1000));
  testkit::Drain();
  EXPECT_TRUE(Sent("messages.send").empty());
  EXPECT_TRUE(Sent("threads.markRead").empty());
}

// ---- responses ----

TEST_F(NotifierFixture, Reply) {
  Event("message", Message("m1", "t1", "u1", "lunch at one?"));
  Event("reaction", Reaction("t1", "mine", "u1", "👍"));
  notifier->handleAction(Notifier::kReplyAction, {"t1", "m1"});
  testkit::Drain();
  ASSERT_EQ(replyWindows.size(), 1u);
  EXPECT_EQ(replyWindows[0].title, "Elena");
  EXPECT_TRUE(Sent("messages.send").empty()) << "Reply only opens the window";

  // Spaces and line breaks: nothing sent, the chat stays unread.
  replyWindows[0].send(" \n \n");
  // The send callback only starts the work; draining lets it finish, so the empty lists below mean
  // refused and not merely late.
  testkit::Drain();
  EXPECT_TRUE(Sent("messages.send").empty());
  EXPECT_TRUE(Sent("threads.markRead").empty());
  EXPECT_TRUE(center.withdrawn.empty());

  // "ok" and a line break: "ok" goes, the chat is read and its notifications go.
  replyWindows[0].send("ok\n");
  testkit::Drain();
  ASSERT_EQ(Sent("messages.send").size(), 1u);
  // Decodes the request as the core would receive it, so the trimmed text and the chat are checked
  // in what is really sent.
  auto params = model::Decode<model::TextParams>(Sent("messages.send")[0]).value();
  EXPECT_EQ(params.threadID, "t1");
  EXPECT_EQ(params.text, "ok");
  // The reply goes out as an ordinary message and does not refer to the one in the notification.
  EXPECT_FALSE(params.replyTo);
  EXPECT_EQ(Sent("threads.markRead").size(), 1u);
  std::vector<std::string> withdrawn = center.withdrawn;
  std::sort(withdrawn.begin(), withdrawn.end());
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"m1", "reaction-mine-u1"}));
  EXPECT_FALSE(notifier->reactionNotifications.contains("t1"));
}

TEST_F(NotifierFixture, TheReplyWindowQuotesTheNotifiedMessageWhenTheStoreHoldsIt) {
  auto m = Message("m1", "t1", "u1", "lunch at one?");
  store->messagesByThread["t1"] = {m};
  notifier->handleAction(Notifier::kReplyAction, {"t1", "m1"});
  // A message that the store does not hold still opens the window, only without a quote.
  notifier->handleAction(Notifier::kReplyAction, {"t1", "gone"});
  testkit::Drain();
  ASSERT_EQ(replyWindows.size(), 2u);
  EXPECT_EQ(replyWindows[0].quoted, "lunch at one?");
  EXPECT_EQ(replyWindows[1].quoted, "");
}

TEST_F(NotifierFixture, OpenAndMarkRead) {
  Event("reaction", Reaction("g1", "reacted-to", "u3", "👍"));
  ASSERT_EQ(center.sent.size(), 1u);
  // Passes back the target that the notification itself carried, as a click on the desktop does.
  notifier->handleAction(Notifier::kOpenAction, center.sent[0].defaultTarget);
  testkit::Drain();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, "g1");
  EXPECT_EQ(opened[0].second, "reacted-to") << "a reaction opens at the reacted message";

  notifier->handleAction(Notifier::kMarkReadAction, center.sent[0].buttons[1].target);
  testkit::Drain();
  EXPECT_EQ(Sent("threads.markRead").size(), 1u);
  // Marking as read reaches reactions too, even though no message of this chat was ever notified.
  EXPECT_EQ(center.withdrawn, std::vector<std::string>{"reaction-reacted-to-u3"});
}

TEST_F(NotifierFixture, TargetsOfUnknownChatsAreIgnored) {
  for (const char* action : {Notifier::kOpenAction, Notifier::kReplyAction, Notifier::kMarkReadAction}) {
    notifier->handleAction(action, {"not-a-chat", "m1"});
    // An empty target names neither chat nor message and has to be ignored before either value is
    // read.
    notifier->handleAction(action, {});
  }
  testkit::Drain();
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(replyWindows.empty());
  EXPECT_TRUE(Sent("threads.markRead").empty());
}

TEST_F(NotifierFixture, SampleNotifications) {
  notifier->postTestNotifications();
  ASSERT_EQ(center.sent.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {{"test-chat-a", "Test message 1"},
                                                          {"test-chat-a", "Test message 2"},
                                                          {"test-chat-b", "Test message 3"},
                                                          {"test-chat-b", "Test message 4"}};
  // The samples are numbered from 0 in their IDs but from 1 in their texts: test-0 carries "Test
  // message 1".
  for (int k = 0; k < 4; ++k) {
    const auto& n = center.sent[static_cast<size_t>(k)];
    EXPECT_EQ(n.id, "test-" + std::to_string(k));
    EXPECT_EQ(n.title, expected[k].first);
    EXPECT_EQ(n.body, expected[k].second);
    // No action and no buttons, since the sample chats do not exist and a click would have nothing
    // to open.
    EXPECT_EQ(n.defaultAction, "");
    EXPECT_TRUE(n.buttons.empty());
    EXPECT_EQ(n.iconPNG, "");
  }
  center.failure = platform::Error("refused");
  notifier->postTestNotifications();  // ignored
  // Unlike a failed message, a failed sample prints nothing.
  EXPECT_TRUE(printed.empty());
}

// ---- authorisation ----

TEST_F(NotifierFixture, Authorisation) {
  // SetUp has already started a Notifier with notifications allowed, and this line is its answer.
  EXPECT_EQ(coreLog, std::vector<std::string>{"Notifier: authorization granted: true"});
  EXPECT_EQ(alerts, 0);

  allowed = false;
  // Making another Notifier does not empty this log, so the first answer has to go before the
  // second is compared.
  coreLog.clear();
  MakeNotifier();
  EXPECT_EQ(coreLog, std::vector<std::string>{"Notifier: authorization granted: false"});
  EXPECT_EQ(alerts, 1);

  defaults.SetBool("NotificationsOffAlertSuppressed", true);
  MakeNotifier();
  // The count runs on across Notifiers, so staying at 1 means that this start added no alert.
  EXPECT_EQ(alerts, 1) << "suppressed";
  EXPECT_TRUE(printed.empty()) << "the answer goes to the core's log only";
}

TEST_F(NotifierFixture, DelaySetting) {
  struct Case {
    const char* json;  // none: absent
    // Only a JSON number above zero is a delay. Zero and negative numbers mean none, and so do
    // "2000" in quotes and true; 1 is the smallest that counts.
    std::optional<int64_t> ms;
  } cases[] = {{nullptr, std::nullopt}, {"0", std::nullopt},  {"-5", std::nullopt}, {"1", 1},
               {"2000", 2000},          {"\"2000\"", std::nullopt}, {"true", std::nullopt}};
  for (const auto& c : cases) {
    if (c.json) {
      defaults.SetJson(Notifier::kDelayKey, c.json).value();
    } else {
      defaults.Remove(Notifier::kDelayKey);
    }
    // The same Notifier is asked each time, so a changed or removed setting takes effect without a
    // restart.
    auto delay = notifier->notificationDelay();
    EXPECT_EQ(delay ? std::optional<int64_t>(delay->count()) : std::nullopt, c.ms) << (c.json ? c.json : "absent");
  }
}

// A notification's picture is encoded on the worker: the main thread only
// waits for it.
TEST(NotificationPictures, AreEncodedOnTheWorker) {
  // Four bytes for each of 30 by 20 pixels, 2400 in all; a row takes 30 * 4 = 120 bytes, the
  // stride given to the texture.
  std::string rgba(static_cast<size_t>(30) * 20 * 4, '\x40');
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  // The wrapper takes over the new texture's reference, and the texture keeps its own reference to
  // the bytes, so ours can be dropped straight after.
  auto texture = Glib::wrap(gdk_memory_texture_new(30, 20, GDK_MEMORY_R8G8B8A8, bytes, 30 * 4));
  g_bytes_unref(bytes);

  images::JobQueue jobs{"test pictures", 1};
  struct Events {
    platform::Event started, released;
  };
  auto held = std::make_shared<Events>();  // the job may touch them after the release
  // Occupies the queue's single worker, so that the encoding has to wait behind this job.
  ASSERT_TRUE(jobs.Submit([held] {
    held->started.Set();
    // The wait has a limit, so a test that fails before the release does not leave the worker
    // blocked for good.
    held->released.WaitFor(testkit::kWaitDeadline);
  }));
  // Until the worker has really begun this job, nothing shows that it is busy when the encoding is
  // submitted.
  ASSERT_TRUE(held->started.WaitFor(testkit::kWaitDeadline));
  // Declared before tasks and so destroyed after it: the coroutine writes here through a
  // reference. The same holds for jobs.
  std::optional<std::string> png;
  platform::mainloop::TaskScope tasks;
  // Everything is passed as a parameter and nothing captured, because the lambda object is gone
  // after this statement while the coroutine, still suspended, keeps its parameters.
  tasks.Spawn([](images::JobQueue& q, Glib::RefPtr<Gdk::Texture> t, std::optional<std::string>& out) -> Task<> {
    auto encoding = pngBytes(q, t);
    out = co_await encoding;
  }(jobs, texture, png));
  // Lets the main loop do all it can while the worker is held; a result now could only have been
  // made on the main thread.
  testkit::Drain();
  EXPECT_FALSE(png) << "encoded on the main thread";
  held->released.Set();
  ASSERT_TRUE(testkit::RunUntil([&] { return png.has_value(); }));
  // Decoding the bytes again shows that they are a readable image of the right size without
  // comparing the encoder's exact output.
  GBytes* encoded = g_bytes_new(png->data(), png->size());
  GdkTexture* decoded = gdk_texture_new_from_bytes(encoded, nullptr);
  g_bytes_unref(encoded);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(gdk_texture_get_width(decoded), 30);
  EXPECT_EQ(gdk_texture_get_height(decoded), 20);
  g_object_unref(decoded);
}

}  // namespace
}  // namespace app::system
