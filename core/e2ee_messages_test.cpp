// Incoming encrypted messages: what each kind of content stores, shared
// cards, thread types and folders, unsends, edits and reactions with their
// sender and chat checks, message-ID collisions, video thumbnails and the
// read mark after the user's own messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/e2ee_message_util_test.h"
#include "core/recording_e2ee_test.h"
#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "platform/json/json.h"
#include "testkit/wait.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace testing;  // NOLINT: the event builders

// Most tests deliver at times just below this, such as 900 or 950. Subtracting more than a second
// gives negative times, which the read mark test uses.
constexpr int64_t kNow = 1000;  // the harness clock, in Unix milliseconds

// Seeds the contacts the tests use as senders. User 42 is the account's own user, as the read mark
// test relies on.
void FillPeople(Store& s) {
  for (const char* id : {"7", "8", "9", "42"}) s.UpsertContact(id, std::string("Person ") + id, "");
}

// Runs real events through the core against a recording encrypted client. Tests share the client
// with the peer, so they can set its download function after construction and before delivering a
// message.
struct DVMessageTest : ::testing::Test {
  SyncCore c{FillPeople};
  std::shared_ptr<RecordingE2EE> e2ee = std::make_shared<RecordingE2EE>();
  DVMessageTest() { c.peer().setE2EEClient(e2ee); }

  // The tests read the store right after this returns, so storing has to finish within the call.
  // Only downloads and the read mark run later and need a wait.
  template <class App>
  void Deliver(const std::string& id, const kolvanic::types::JID& chat, const kolvanic::types::JID& sender, int64_t ms,
               const App& app) {
    c.peer().handleOXEvent(oxev::Event{DV(id, chat, sender, ms, app)});
  }
  std::optional<messageRow> Stored(const std::string& id) { return c.store().GetMessage(id); }
  // The names of the events since envelope `from`.
  std::vector<std::string> EventNames(size_t from) {
    std::vector<std::string> out;
    // Expects each envelope to start with its quoted name. In "thread" the closing quote is at
    // index 7, so six characters are taken from index 1.
    for (const auto& e : c.EventsSince(from)) out.push_back(e.substr(1, e.find('"', 1) - 1));
    return out;
  }
  size_t Mark() { return c.Mark(); }
  // Waits until `n` events (besides state) were emitted since `from`; gives their names.
  std::vector<std::string> WaitForEvents(size_t from, size_t n) {
    // Waits for at least n events but returns all of them, so an exact match in the caller also
    // catches a surplus event that has arrived. A timeout records a failure and still returns what
    // came.
    EXPECT_TRUE(testkit::WaitUntil([&] { return EventNames(from).size() >= n; }, std::to_string(n) + " events"));
    return EventNames(from);
  }
};

// Fields not given keep their defaults. The empty snippet matters in ThreadTypesAndFolders, where
// it shows that an older message left the chat's preview alone.
threadRow Thread(std::string id, int64_t type, int64_t lastActivity, std::string folder) {
  threadRow t;
  t.ID = std::move(id);
  t.Type = type;
  t.LastActivity = lastActivity;
  t.Folder = std::move(folder);
  return t;
}

// The fallback is not valid JSON, so a failed conversion cannot match an expected value.
std::string AttachmentsJSON(const messageRow& row) { return platform::json::Marshal(row.Attachments).value_or("?"); }

// Delivers one message per content kind and compares text, system flag and the exact JSON of the
// attachments. Field order and the absence of empty fields are therefore part of what is checked.
TEST_F(DVMessageTest, ContentKindsStoreTheirTextAndAttachment) {
  // The version decides whether the image can be read. With version 2 the whole message becomes
  // the unsupported notice, and the caption "look" is lost with it.
  auto image = [](int version) {
    Content c;
    *c.mutable_imagemessage()->mutable_image() = Sub(Image(640, 480), version);
    c.mutable_imagemessage()->mutable_caption()->set_text("look");
    return c;
  };
  // A link attachment needs a title. Its URL is the canonical one, or the matched text when that
  // is empty, while the message text stays as written.
  auto extended = [](std::string canonical, std::string matched, std::string title) {
    Content c;
    auto* m = c.mutable_extendedtextmessage();
    m->mutable_text()->set_text("see https://a.example");
    m->set_canonicalurl(canonical);
    m->set_matchedtext(matched);
    m->set_title(title);
    return c;
  };
  // The attachment's file name comes from its ID plus an extension for a known type: "audio/ogg"
  // gives "m-0.ogg", an unknown type plain "m-0".
  auto audio = [](std::string mime) {
    OXMediaTransport::AudioTransport a;
    *a.mutable_integral()->mutable_transport() = Media(mime);
    Content c;
    *c.mutable_audiomessage()->mutable_audio() = Sub(a, 1);
    return c;
  };
  // The name comes from the peer, so the cases check that directories and control characters are
  // removed. A name of ".." leaves no file name at all.
  auto document = [](std::string name) {
    OXMediaTransport::DocumentTransport d;
    *d.mutable_integral()->mutable_transport() = Media("application/pdf");
    Content c;
    *c.mutable_documentmessage()->mutable_document() = Sub(d, 1);
    c.mutable_documentmessage()->set_filename(name);
    return c;
  };
  auto sticker = [] {
    OXMediaTransport::StickerTransport s;
    *s.mutable_integral()->mutable_transport() = Media("image/webp");
    s.mutable_ancillary()->set_width(128);
    s.mutable_ancillary()->set_height(96);
    Content c;
    *c.mutable_stickermessage()->mutable_sticker() = Sub(s, 1);
    return c;
  };
  // Coordinates 0, 0 count as having no position. The message then becomes plain text with the
  // address, or a general phrase if that is empty too.
  auto location = [](double lat, double lon, std::string address) {
    Content c;
    auto* m = c.mutable_locationmessage();
    m->mutable_location()->set_degreeslatitude(lat);
    m->mutable_location()->set_degreeslongitude(lon);
    m->mutable_location()->set_name("Cafe");
    m->set_address(address);
    return c;
  };
  // With a position, the caption is stored as the location's address. Without one, a fixed text is
  // stored and the caption is not used.
  auto live = [](bool withLocation, std::string caption) {
    Content c;
    auto* m = c.mutable_livelocationmessage();
    if (withLocation) {
      m->mutable_location()->set_degreeslatitude(1.5);
      m->mutable_location()->set_degreeslongitude(-2.25);
    }
    m->mutable_caption()->set_text(caption);
    return c;
  };
  Content viewOnce;
  // Calling the mutable accessor is enough to mark a protobuf field as present, so an empty
  // submessage selects this content kind.
  viewOnce.mutable_viewoncemessage();
  Content poll;
  poll.mutable_pollcreationmessage();
  const std::string unsupported = "Unsupported message, view it in the Zedadorad app";
  // Joins the common fields of an attachment to the media object that MediaJSON produces.
  const std::string media = R"(,"ox":)";

  const struct {
    std::string name;
    Content content;
    std::string text;
    bool system;
    std::string attachments;
  } cases[] = {
      {"text", Text("hello"), "hello", false, "[]"},
      {"extended text with a canonical URL and a title", extended("https://a.example/c", "https://a.example", "A title"),
       "see https://a.example", false, R"([{"id":"m-0","kind":"link","url":"https://a.example/c","title":"A title"}])"},
      {"extended text with only the matched text", extended("", "https://a.example", "A title"), "see https://a.example",
       false, R"([{"id":"m-0","kind":"link","url":"https://a.example","title":"A title"}])"},
      {"extended text without a title", extended("https://a.example/c", "", ""), "see https://a.example", false, "[]"},
      {"image", image(1), "look", false,
       R"([{"id":"m-0","kind":"image","width":640,"height":480,"mimeType":"image/jpeg")" + media +
           MediaJSON("Ombrix Image Keys") + "}]"},
      {"image of another sub-protocol version", image(2), unsupported, true, "[]"},
      {"gif video", VideoContent(Video(true, "", true), "fun"), "fun", false,
       R"([{"id":"m-0","kind":"gif","width":320,"height":240,"mimeType":"video/mp4")" + media +
           MediaJSON("Ombrix Video Keys") + "}]"},
      {"video with a downloadable thumbnail", VideoContent(Video(false, "", true)), "", false,
       R"([{"id":"m-0","kind":"video","width":320,"height":240,"mimeType":"video/mp4")" + media +
           MediaJSON("Ombrix Video Keys") +
           R"(,"thumbnailOX":{"type":"Ombrix Image Keys","key":"VEs=","sha256":"VFM=","encSHA256":"VEU=","directPath":"/thumb"}}])"},
      {"audio of a known type", audio("audio/ogg"), "", false,
       R"([{"id":"m-0","kind":"audio","filename":"m-0.ogg","mimeType":"audio/ogg")" + media +
           MediaJSON("Ombrix Audio Keys") + "}]"},
      {"audio of an unknown type", audio("audio/x-orvane-unknown"), "", false,
       R"([{"id":"m-0","kind":"audio","filename":"m-0","mimeType":"audio/x-orvane-unknown")" + media +
           MediaJSON("Ombrix Audio Keys") + "}]"},
      {"document", document("report.pdf"), "", false,
       R"([{"id":"m-0","kind":"file","filename":"report.pdf","mimeType":"application/pdf")" + media +
           MediaJSON("Ombrix Document Keys") + "}]"},
      {"document named with a path and control characters", document("../../etc/pass\nwd\x7f.pdf"), "", false,
       R"([{"id":"m-0","kind":"file","filename":"passwd.pdf","mimeType":"application/pdf")" + media +
           MediaJSON("Ombrix Document Keys") + "}]"},
      {"document named with a Windows path", document("C:\\Users\\x\\..\\a.txt"), "", false,
       R"([{"id":"m-0","kind":"file","filename":"a.txt","mimeType":"application/pdf")" + media +
           MediaJSON("Ombrix Document Keys") + "}]"},
      {"document named \"..\"", document(".."), "", false,
       R"([{"id":"m-0","kind":"file","mimeType":"application/pdf")" + media + MediaJSON("Ombrix Document Keys") + "}]"},
      {"sticker", sticker(), "", false,
       R"([{"id":"m-0","kind":"sticker","width":128,"height":96,"mimeType":"image/webp")" + media +
           MediaJSON("Ombrix Image Keys") + "}]"},
      {"view-once media", viewOnce, "View-once media, open it in the Zedadorad app", true, "[]"},
      {"location", location(47.5, 19.25, "Main St 1"), "", false,
       R"([{"id":"m-0","kind":"location","location":{"latitude":47.5,"longitude":19.25,"name":"Cafe","address":"Main St 1"}}])"},
      {"location at 0, 0", location(0, 0, "Main St 1"), "\U0001F4CD Main St 1", false, "[]"},
      {"location at 0, 0 without an address", location(0, 0, ""), "\U0001F4CD Shared a location", false, "[]"},
      {"live location with a caption", live(true, "On my way"), "", false,
       R"([{"id":"m-0","kind":"location","location":{"latitude":1.5,"longitude":-2.25,"address":"On my way","live":true}}])"},
      {"live location without a location", live(false, "On my way"), "\U0001F4CD Shared live location", false, "[]"},
      {"a kind this program does not show", poll, unsupported, true, "[]"},
      {"no content at all", Content{}, unsupported, true, "[]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case must be a first delivery. A leftover row would make this a replacement and could
    // pass on a stored preview.
    c.store().DeleteMessage("m");
    // Sent from device 2, so that the checks below show the device missing from both the sender ID
    // and the stored address.
    Deliver("m", Person("7"), Person("7", 2), 900, Consumer(tc.content));
    auto row = Stored("m");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text, tc.text);
    EXPECT_EQ(row->IsSystem, tc.system);
    EXPECT_EQ(AttachmentsJSON(*row), tc.attachments);
    EXPECT_EQ(row->ThreadID, "7");
    EXPECT_EQ(row->SenderID, "7");
    EXPECT_EQ(row->Timestamp, 900);
    EXPECT_EQ(row->OXChat, "7@zdr");
    EXPECT_EQ(row->OXSender, "7@zdr");  // the device is not kept
    EXPECT_EQ(row->Status, "sent");
  }
  // An empty consumer record is noted as unsupported in the log.
  EXPECT_THAT(c.Log(), HasSubstr("Unsupported E2EE consumer message"));
}

// Checks which texts, URL and picture a shared card ends up with, and that the message text is
// kept even when no card can be made.
TEST_F(DVMessageTest, SharedCards) {
  auto card = [](std::string title, std::string subtitle, std::string overlay, int ctas, std::string action,
                 std::string native, std::vector<OXCommon::SubProtocol> previews = {}) {
    OXBastionApplication::Bastion app;
    auto* x = app.mutable_payload()->mutable_content()->mutable_extendedcontentmessage();
    x->set_messagetext("look at this");
    x->set_titletext(title);
    x->set_subtitletext(subtitle);
    x->set_overlaydescription(overlay);
    x->set_targetusername("someone");
    for (int i = 0; i < ctas; ++i) {
      auto* cta = x->add_ctas();
      cta->set_actionurl(i == 0 ? action : "https://second.example");
      cta->set_nativeurl(i == 0 ? native : "");
    }
    for (auto& p : previews) *x->add_previews() = p;
    return app;
  };
  // Has the accepted version but a payload that cannot be read. Placed before a good preview, it
  // shows that the search goes on instead of giving up at the first entry.
  OXCommon::SubProtocol garbage;
  garbage.set_version(2);
  garbage.set_payload("\xff\xff\xff");
  // Expected when a call to action exists but both of its URLs are empty. With no call to action
  // at all, the expected URL is empty instead.
  const std::string chatPage = "https://www.duduvuzi.com/messages/t/7";
  const struct {
    std::string name;
    OXBastionApplication::Bastion app;
    bool made;
    std::string title, subtitle, url;
    // Zero also means that no picture is expected; the check on ox below depends on this.
    int64_t width = 0;
  } cases[] = {
      {"title, subtitle and overlay", card("T", "S", "O", 1, "https://act.example", "https://native.example"), true, "T",
       "O", "https://act.example"},
      {"title and subtitle", card("T", "S", "", 1, "", "https://native.example"), true, "T", "S",
       "https://native.example"},
      {"only a subtitle", card("", "S", "O", 1, "", ""), true, "S", "O", chatPage},
      {"only a subtitle, no overlay", card("", "S", "", 0, "", ""), true, "S", "", ""},
      {"neither title nor subtitle", card("", "", "O", 1, "https://act.example", ""), false, "", "", ""},
      {"a version-1 preview is skipped", card("T", "", "", 0, "", "", {Sub(Image(10, 20), 1)}), true, "T", "", ""},
      {"a preview without a download path is skipped", card("T", "", "", 0, "", "", {Sub(Image(10, 20, ""), 2)}), true,
       "T", "", ""},
      {"the first readable version-2 preview", card("T", "", "", 0, "", "", {garbage, Sub(Image(30, 40), 2)}), true, "T",
       "", "", 30},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.store().DeleteMessage("x");
    Deliver("x", Person("7"), Person("7"), 900, tc.app);
    auto row = Stored("x");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text, "look at this");
    EXPECT_FALSE(row->IsSystem);
    if (!tc.made) {
      EXPECT_THAT(row->Attachments, IsEmpty());
      continue;
    }
    ASSERT_EQ(row->Attachments.size(), 1u);
    const auto& a = row->Attachments[0];
    EXPECT_EQ(a.id, "x-xma");
    EXPECT_EQ(a.kind, "link");
    EXPECT_EQ(a.title, tc.title);
    EXPECT_EQ(a.subtitle, tc.subtitle);
    EXPECT_EQ(a.url, tc.url);
    EXPECT_EQ(a.source, "someone");
    EXPECT_EQ(a.width, tc.width);
    EXPECT_EQ(a.ox.has_value(), tc.width != 0);
    // Only the last case gets here, which is why its height of 40 can be written out. The preview
    // brings keys and size but no MIME type.
    if (a.ox) {
      EXPECT_EQ(a.ox->type, "Ombrix Image Keys");
      EXPECT_EQ(a.height, 40);
      EXPECT_TRUE(a.mimeType.empty());
    }
  }
  // Bastion content other than a card is an unsupported notice.
  OXBastionApplication::Bastion other;
  // Creates a payload without content, which must give the notice and not an empty message.
  other.mutable_payload();
  Deliver("y", Person("7"), Person("7"), 900, other);
  auto row = Stored("y");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->IsSystem);
  EXPECT_EQ(row->Text, "Unsupported message, view it in the Zedadorad app");
}

// Follows a card's picture from the stored message to the downloaded file, and checks the second
// event that announces it.
TEST_F(DVMessageTest, CardWithAPictureLoadsItInTheBackground) {
  OXBastionApplication::Bastion app;
  auto* x = app.mutable_payload()->mutable_content()->mutable_extendedcontentmessage();
  x->set_titletext("T");
  *x->add_previews() = Sub(Image(30, 40), 2);
  // Set before the delivery because the load may start as soon as the message is committed. Any
  // path other than the preview's own fails the download, and the wait below would then time out.
  e2ee->download = [](const oxMediaInfo& m) -> platform::Result<std::string> {
    if (m.directPath != "/p") return platform::Fail("unexpected media " + m.directPath);
    return std::string("\x89PNG picture");
  };
  const size_t from = Mark();
  Deliver("x", Person("7"), Person("7"), 900, app);
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto row = Stored("x");
        return row && !row->Attachments.empty() && row->Attachments[0].previewURL.starts_with("file:///");
      },
      "the card's picture was loaded"));
  auto row = Stored("x");
  const auto& a = row->Attachments[0];
  // The preview is the same file that the download recorded as the local path, not a second copy.
  EXPECT_EQ(a.previewURL, "file://" + a.localPath);
  std::ifstream f(a.localPath);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "\x89PNG picture");
  EXPECT_THAT(a.localPath, StartsWith((c.dir.path() / "media").string() + "/"));
  // The first two events come from storing the message, the third from the finished load. The URL
  // is written before that last event is sent, so seeing the URL is not enough and the events need
  // their own wait.
  EXPECT_THAT(WaitForEvents(from, 3), ElementsAre("thread", "message", "message"));
}

// Each case sets up a chat, or none, and delivers one message at 900. Types 15 and 16 are the
// encrypted one-to-one and group chats, and the plain chat of type 1 must become 15.
TEST_F(DVMessageTest, ThreadTypesAndFolders) {
  const struct {
    std::string name;
    kolvanic::types::JID chat;
    std::optional<threadRow> before;
    int64_t type;
    std::string folder;
  } cases[] = {
      {"a new one-to-one chat", Person("7"), std::nullopt, 15, "inbox"},
      {"a new group", Group("500"), std::nullopt, 16, "inbox"},
      {"a stored plain chat is converted", Person("7"), Thread("7", 1, 0, "inbox"), 15, "inbox"},
      {"an archived chat comes back for a newer message", Person("7"),
       Thread("7", 15, 800, "archived"), 15, "inbox"},
      {"an archived chat stays for an older message", Person("7"),
       Thread("7", 15, 950, "archived"), 15, "archived"},
      {"an archived group stays archived", Group("500"),
       Thread("500", 16, 800, "archived"), 16, "archived"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Chat and message are both removed, so that the optional row below is the only earlier state
    // a case has.
    c.store().DeleteThread(tc.chat.User);
    c.store().DeleteMessage("m");
    if (tc.before) c.store().PutThread(*tc.before);
    Deliver("m", tc.chat, Person("7"), 900, Consumer(Text("hi")));
    auto t = c.store().GetThread(tc.chat.User);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Type, tc.type);
    EXPECT_EQ(t->Folder, tc.folder);
    // Last activity 950 is later than the message at 900, so the snippet stays empty. At 800 or 0
    // the message is newer and sets "hi".
    EXPECT_EQ(t->Snippet, tc.before && tc.before->LastActivity > 900 ? "" : "hi");
  }
}

// Covers a reply to a stored message, a reply to an unknown one, and the effect of each delivery
// on the chat's activity, snippet and events.
TEST_F(DVMessageTest, StoredMessageBumpsTheThreadAndQuotesTheReply) {
  const size_t from = Mark();
  Deliver("a", Person("7"), Person("7"), 900, Consumer(Text("first")));
  OXMediaTransport::ImageTransport img = Image(1, 1);
  Content picture;
  *picture.mutable_imagemessage()->mutable_image() = Sub(img, 1);
  // Built by hand instead of with Deliver, because the quote sits in the envelope around the
  // content and has to be attached before the event is handled.
  auto reply = DV("b", Person("7"), Person("7"), 950, Consumer(picture));
  auto envelope = std::make_shared<OXMsgApplication::MessageApplication>();
  envelope->mutable_metadata()->mutable_quotedmessage()->set_stanzaid("a");
  envelope->mutable_metadata()->mutable_quotedmessage()->set_participant("7:2@zdr");
  reply.DVApplication = envelope;
  c.peer().handleOXEvent(oxev::Event{reply});
  // A quote of a message not stored takes the sender from the participant.
  auto unknown = DV("c", Person("7"), Person("7"), 960, Consumer(Text("and")));
  auto envelope2 = std::make_shared<OXMsgApplication::MessageApplication>();
  envelope2->mutable_metadata()->mutable_quotedmessage()->set_stanzaid("gone");
  envelope2->mutable_metadata()->mutable_quotedmessage()->set_participant("8:1@zdr");
  unknown.DVApplication = envelope2;
  c.peer().handleOXEvent(oxev::Event{unknown});

  auto b = Stored("b");
  ASSERT_TRUE(b && b->ReplyTo);
  EXPECT_EQ(b->ReplyTo->messageID, "a");
  // The stored message already supplies the sender, so the participant is not needed here.
  EXPECT_EQ(b->ReplyTo->senderID, "7");
  EXPECT_EQ(b->ReplyTo->text, "first");
  auto cc = Stored("c");
  ASSERT_TRUE(cc && cc->ReplyTo);
  // Nothing is stored under "gone", so the sender comes from the participant with the device
  // removed, and the quoted text stays empty.
  EXPECT_EQ(cc->ReplyTo->senderID, "8");
  EXPECT_EQ(cc->ReplyTo->text, "");
  auto t = c.store().GetThread("7");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->LastActivity, 960);
  EXPECT_EQ(t->Snippet, "and");
  // Each delivery gives one pair, with the chat ahead of the message, although storeDVMessage
  // notes the message first.
  EXPECT_THAT(EventNames(from), ElementsAre("thread", "message", "thread", "message", "thread", "message"));
  // The snippet of a message with an attachment and no text.
  Deliver("d", Person("7"), Person("7"), 970, Consumer(picture));
  EXPECT_EQ(c.store().GetThread("7")->Snippet, "Attachment");
}

// Tries each kind of change from the right sender, from another sender or from another chat, and
// checks the target, its reactions and the log.
TEST_F(DVMessageTest, UnsendsEditsAndReactionsChecktheirTargetsChatAndSender) {
  // Prepares the same three messages for each case. Messages "theirs" and "elsewhere" have the
  // same sender but different chats, so a refusal for "elsewhere" can only come from the chat
  // check.
  auto setUp = [&] {
    for (const char* id : {"mine", "theirs", "elsewhere"}) c.store().DeleteMessage(id);
    c.store().SetReaction("theirs", "8", "", 0);
    c.store().SetReaction("elsewhere", "7", "", 0);
    c.store().SetReaction("unknown", "7", "", 0);
    Deliver("theirs", Group("500"), Person("7"), 900, Consumer(Text("seven wrote")));
    Deliver("mine", Group("500"), Person("8"), 910, Consumer(Text("eight wrote")));
    Deliver("elsewhere", Group("600"), Person("7"), 920, Consumer(Text("other chat")));
  };
  const struct {
    std::string name;
    OXConsumerApplication::ConsumerApplication app;
    kolvanic::types::JID sender;
    std::string target;
    std::string text;   // the target's text afterwards
    bool unsent;
    // Reactions are checked for the chat but not for the sender, so user 8 may react to user 7's
    // message.
    std::string reactor;  // who should have a reaction on the target afterwards ("" none)
    bool warned;
  } cases[] = {
      {"unsend by the sender", Revoke("theirs"), Person("7", 3), "theirs", "", true, "", false},
      {"unsend by someone else", Revoke("theirs"), Person("8"), "theirs", "seven wrote", false, "", true},
      {"unsend from another chat", Revoke("elsewhere"), Person("7"), "elsewhere", "other chat", false, "", true},
      {"edit by the sender", Edit("theirs", "changed"), Person("7"), "theirs", "changed", false, "", false},
      {"edit by someone else", Edit("theirs", "forged"), Person("8"), "theirs", "seven wrote", false, "", true},
      {"edit from another chat", Edit("elsewhere", "forged"), Person("7"), "elsewhere", "other chat", false, "", true},
      {"reaction by anyone in the chat", React("theirs", "\u2764"), Person("8"), "theirs", "seven wrote", false, "8",
       false},
      {"reaction from another chat", React("elsewhere", "\u2764"), Person("7"), "elsewhere", "other chat", false, "",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setUp();
    // The log keeps growing over the cases, so only the text added after this point is judged.
    const std::string logBefore = c.Log();
    // The change always arrives in group 500. An unsend from device 3 of user 7 still counts as
    // the same sender as the original.
    c.peer().handleOXEvent(oxev::Event{DV("change", Group("500"), tc.sender, 990, tc.app)});
    auto row = Stored(tc.target);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text, tc.text);
    EXPECT_EQ(row->IsUnsent, tc.unsent);
    // Indexing the result gives an empty list for a message without reactions, so no separate
    // look-up is needed.
    auto reactions = c.store().Reactions({tc.target})[tc.target];
    if (tc.reactor.empty()) {
      EXPECT_THAT(reactions, IsEmpty());
    } else {
      ASSERT_EQ(reactions.size(), 1u);
      EXPECT_EQ(reactions[0].senderID, tc.reactor);
    }
    const std::string added = c.Log().substr(logBefore.size());
    EXPECT_EQ(added.find("Dropped an encrypted") != std::string::npos, tc.warned) << added;
    if (tc.warned) {
      EXPECT_THAT(added, HasSubstr(tc.target));
    }
    EXPECT_FALSE(Stored("change"));  // a change is never a message of its own
  }
  // A reaction to a message not stored is still kept.
  Deliver("r", Group("500"), Person("7"), 995, React("unknown", "\u2764"));
  // The chat check has nothing to compare with when the target is not stored, and lets the
  // reaction through.
  EXPECT_EQ(c.store().Reaction("unknown", "7"), "\u2764");
}

// Message "b" at 950 is the newest and "a" at 900 is not, which explains the different events for
// the two changes.
TEST_F(DVMessageTest, UnsendAndEditEvents) {
  Deliver("a", Person("7"), Person("7"), 900, Consumer(Text("one")));
  Deliver("b", Person("7"), Person("7"), 950, Consumer(Text("two")));
  size_t from = Mark();
  Deliver("e", Person("7"), Person("7"), 990, Edit("b", "two, edited"));
  // Editing the newest message also changes the chat's snippet, hence the additional event for the
  // chat.
  EXPECT_THAT(EventNames(from), ElementsAre("thread", "message"));
  EXPECT_EQ(c.store().GetThread("7")->Snippet, "two, edited");
  from = Mark();
  Deliver("u", Person("7"), Person("7"), 995, Revoke("a"));
  // The unsent message is not the one shown as snippet, so the chat sends no event. Last activity
  // stays at 950 and does not move to 995, the time of the unsend.
  EXPECT_THAT(EventNames(from), ElementsAre("message"));
  auto a = Stored("a");
  EXPECT_TRUE(a->IsUnsent);
  EXPECT_EQ(a->Text, "");
  EXPECT_EQ(c.store().GetThread("7")->LastActivity, 950);  // an unsend does not move the chat
}

// Delivers the same ID twice. Only the second delivery from the same user in the same chat may
// replace the text; the other two must leave the row as it was and add a warning.
TEST_F(DVMessageTest, AMessageIDOfAnotherChatOrSenderReplacesNothing) {
  const struct {
    std::string name;
    kolvanic::types::JID chat, sender;
    bool replaces;
  } cases[] = {
      {"the same chat and sender (another device)", Group("500"), Person("7", 4), true},
      {"another chat", Group("600"), Person("7"), false},
      {"another sender", Group("500"), Person("8"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.store().DeleteMessage("m");
    Deliver("m", Group("500"), Person("7"), 900, Consumer(Text("original")));
    const std::string logBefore = c.Log();
    Deliver("m", tc.chat, tc.sender, 950, Consumer(Text("second")));
    auto row = Stored("m");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text, tc.replaces ? "second" : "original");
    EXPECT_EQ(row->ThreadID, "500");
    // Holds in all three cases: a refused message changes nothing, and the accepted one comes from
    // device 4 of the same user, whose device part is not stored.
    EXPECT_EQ(row->OXSender, "7@zdr");
    const std::string added = c.Log().substr(logBefore.size());
    EXPECT_EQ(added.find("Dropped an encrypted message whose ID") != std::string::npos, !tc.replaces);
  }
}

TEST_F(DVMessageTest, VideoThumbnails) {
  // Inline bytes: a file before the message is stored, no download.
  const size_t from = Mark();
  // This video has both inline bytes and a downloadable thumbnail. The inline bytes win, so just
  // the two events of storing are expected below.
  Deliver("v1", Person("7"), Person("7"), 900, Consumer(VideoContent(Video(false, "JPEG-1", true))));
  auto v1 = Stored("v1");
  ASSERT_TRUE(v1);
  const std::string url = v1->Attachments.at(0).previewURL;
  ASSERT_THAT(url, StartsWith("file:///"));
  std::ifstream f(url.substr(std::string("file://").size()));
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(bytes, "JPEG-1");
  EXPECT_THAT(EventNames(from), ElementsAre("thread", "message"));

  // A redelivery keeps the stored preview even without inline bytes.
  Deliver("v1", Person("7"), Person("7"), 900, Consumer(VideoContent(Video(false, "", true))));
  // The second delivery brings no inline bytes, so the URL can only come from the row stored
  // before. It also stops a new download from being queued.
  EXPECT_EQ(Stored("v1")->Attachments.at(0).previewURL, url);

  // Only a downloadable thumbnail: stored without a preview, then a second "message" event.
  platform::Event release;
  // Holds the download back until the test has seen the row without a preview; otherwise the check
  // right after the delivery would race with the load. The wait is limited, so a test that fails
  // early does not block the background thread forever.
  e2ee->download = [&](const oxMediaInfo& m) -> platform::Result<std::string> {
    if (!release.WaitFor(testkit::kWaitDeadline)) return platform::Fail("not released");
    if (m.directPath != "/thumb" || m.type != "Ombrix Image Keys") return platform::Fail("unexpected media");
    return std::string("JPEG-2");
  };
  const size_t from2 = Mark();
  Deliver("v2", Person("7"), Person("7"), 950, Consumer(VideoContent(Video(false, "", true))));
  EXPECT_EQ(Stored("v2")->Attachments.at(0).previewURL, "");
  release.Set();
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Stored("v2")->Attachments.at(0).previewURL.empty(); },
                                 "the thumbnail was downloaded"));
  EXPECT_THAT(Stored("v2")->Attachments.at(0).previewURL, StartsWith("file:///"));
  // Waits for the third event because it is sent after the URL is written, so it may still be on
  // its way when the wait above ends.
  EXPECT_THAT(WaitForEvents(from2, 3), ElementsAre("thread", "message", "message"));
}

// First delivers messages that must not move the read mark, then one that must, and checks the
// exact task this sends.
TEST_F(DVMessageTest, OwnRecentMessageMovesTheReadMark) {
  // The chat must exist as a request before the message arrives, since the core would otherwise
  // create it in the inbox.
  c.store().EnsureThread("9", 15, "pending");
  // The mark-read tasks (the chats' name look-ups also reach the client).
  auto MarkReads = [&] {
    std::vector<std::string> out;
    for (auto& t : c.client->Tasks()) {
      if (t.starts_with("21 ")) out.push_back(t);
    }
    return out;
  };
  const struct {
    std::string name;
    kolvanic::types::JID chat, sender;
    // An age of 60,001 ms is one past the limit of a minute. The other two cases are one second
    // old, so their age alone would not rule them out.
    int64_t time;
  } ignored[] = {
      {"an own message older than a minute", Person("7"), Person("42", 2), kNow - 60'001},
      {"someone else's message", Person("7"), Person("7"), kNow - 1000},
      {"an own message in a request", Person("9"), Person("42", 2), kNow - 1000},
  };
  // Queued work counts as pending until it has run, and it records its task
  // while it runs: with nothing pending and no task recorded, none was queued.
  auto noMarkQueued = [&] {
    // The pending count has to be read before the tasks. In the other order, a task that recorded
    // itself and finished between the two reads would go unnoticed.
    const size_t pending = c.peer().pooledPending();
    return pending == 0 && MarkReads().empty();
  };
  for (const auto& tc : ignored) {
    SCOPED_TRACE(tc.name);
    Deliver("m-" + tc.name, tc.chat, tc.sender, tc.time, Consumer(Text("x")));
    EXPECT_TRUE(noMarkQueued());
  }
  // An older own message than the chat's newest moves nothing either.
  Deliver("older", Person("7"), Person("42", 2), kNow - 2000, Consumer(Text("x")));
  // The message is dated -1000, and the chat already has one at 0, so it is not the newest even
  // though it is recent enough.
  EXPECT_TRUE(noMarkQueued());

  // Sent at 500, this is newer than the chat's last message at 0 and half a second old, so it
  // passes each check.
  Deliver("own", Person("7"), Person("42", 2), kNow - 500, Consumer(Text("from my phone")));
  ASSERT_TRUE(testkit::WaitUntil([&] { return !MarkReads().empty(); }, "the read mark was sent"));
  // The later of now and the end of the message's second.
  EXPECT_THAT(MarkReads(), ElementsAre(R"(21 7 {"thread_id":7,"last_read_watermark_ts":1000,"sync_group":95})"));
}

}  // namespace
}  // namespace core
