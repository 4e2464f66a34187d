/*
 * Checks the text rules on plain tables and the two web import requests against a core with a real
 * store and data directory. The import tests share one pattern: a set-up function fills the store,
 * page messages are built with small helpers and sent as a request, and the result, the stored
 * rows, the saved files and the events are compared. Message times and IDs are tied together by
 * the helpers, so a stored row and a page message made for the same time are the same message.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/store.h"
#include "core/web_import.h"
#include "core/web_import_util_test.h"
#include "platform/crypto/base64.h"

namespace core {
namespace {

using ::testing::HasSubstr;
using testing::WebCore;

constexpr int64_t kT = WebCore::kNow - 3'600'000;  // an hour before now
// Serves as both the thread ID and the peer's user ID, as in a direct chat; the core's own user is
// "42".
const std::string kPeer = "900";

// The cases sit on the edges of the 22-bit shift and of 64 bits: 4194303 is the last number with
// time 0, 4194304 the first with time 1, and 18446744073709551615 the largest that is accepted.
// Signs are refused, although the digits after them would parse.
TEST(WebMessageID, FromElementIDs) {
  struct Case {
    std::string domID, id;
    int64_t time;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"mid.$gAB.7130316800000000000", "7130316800000000000", 1700000000000, true},
           {"row.4194303", "4194303", 0, true},
           {"a.b.4194304", "4194304", 1, true},
           {"x.0042", "42", 0, true},
           {"x.18446744073709551615", "18446744073709551615", 4398046511103, true},
           {"x.18446744073709551616", "", 0, false},  // beyond 64 bits
           {"4194304", "", 0, false},                 // no dot
           {"mid.abc", "", 0, false},
           {"mid.12a", "", 0, false},
           {"mid.-5", "", 0, false},
           {"mid.+5", "", 0, false},
           {"mid.", "", 0, false},
           {"", "", 0, false},
       }) {
    auto got = webMessageID(c.domID);
    EXPECT_EQ(got.ok, c.ok) << c.domID;
    EXPECT_EQ(got.id, c.id) << c.domID;
    EXPECT_EQ(got.time, c.time) << c.domID;
  }
}

// Matching ignores case, for accented Hungarian letters too, and finds the phrase anywhere in the
// text, but a part of the phrase ("restore this") is not enough.
TEST(WebText, UnrestoredNotices) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {"Unable to RESTORE THIS MESSAGE.", true},
           {"We couldn't restore this message", true},
           {"Nem sikerült visszaállítani ezt az üzenetet", true},
           {"NEM SIKERÜLT VISSZAÁLLÍTANI", true},
           {"restore this", false},
           {"", false},
       }) {
    EXPECT_EQ(isUnrestoredPlaceholder(text), want) << text;
  }
}

// Spaces go along with the symbols, so "Hello 👋" and "Hello👋🏽" both come down to "Hello"; the
// merge of stored and shown texts relies on this.
TEST(WebText, WithoutEmoji) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"Hello 👋", "Hello"},
           {"Hello👋🏽", "Hello"},                    // skin-tone modifier
           {"ok ❤️ then", "okthen"},                 // variation selector
           {"👨‍👩‍👧 family", "family"},              // zero-width joiners
           {"a\u00a0b\tc\n", "abc"},                 // white space of every kind
           {"©®™ ^`¨", ""},                          // other and modifier symbols
           {"Árvíztűrő 12.5% ok!", "Árvíztűrő12.5%ok!"},  // letters, digits and punctuation stay
           {"\xff", "\xff"},                         // an invalid byte is not a symbol
       }) {
    EXPECT_EQ(withoutEmoji(text), want) << text;
  }
}

// Code points are counted per character, with an invalid byte as one, while URL escaping goes byte
// by byte: "é" is one code point but two escapes.
TEST(WebText, CodePointsAndFileURLs) {
  EXPECT_EQ(codePoints("abc"), 3u);
  EXPECT_EQ(codePoints("éő👍"), 3u);
  EXPECT_EQ(codePoints("a\xff"), 2u);
  EXPECT_EQ(fileURL("/data/media/1-web0.jpg"), "file:///data/media/1-web0.jpg");
  EXPECT_EQ(fileURL("/a b/c%d/é#?.png"), "file:///a%20b/c%25d/%C3%A9%23%3F.png");
}

// The reverse of webMessageID: the time goes above the low 22 bits. `low` tells apart messages of
// the same millisecond and must stay below 4194304, or it would run into the time.
std::string Dom(int64_t time, int low = 0) { return "mid.$x." + std::to_string((time << 22) + low); }
// The key under which the store holds the message that Dom makes with the same arguments.
std::string ID(int64_t time, int low = 0) { return std::to_string((time << 22) + low); }

// Encodes the bytes as the request expects them, so a test can compare the saved file with the
// plain text given here. Pictures that must fail to decode are built by hand instead.
webImage Image(std::string bytes, std::string mime, int64_t w = 10, int64_t h = 20) {
  return webImage{platform::crypto::Base64Encode(bytes), std::move(mime), w, h};
}

webMessage Msg(int64_t time, std::string text, bool fromMe = false) {
  webMessage m;
  m.domID = Dom(time);
  m.text = std::move(text);
  m.fromMe = fromMe;
  return m;
}

requestParams Messages(std::vector<webMessage> messages) {
  requestParams p;
  p.threadID = kPeer;
  p.messages = std::move(messages);
  return p;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected content
// fails instead of crashing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The smallest set-up the imports need: the encrypted direct chat with the peer. It is passed to
// WebCore as it is or called first in a longer set-up.
void NewChat(Store& s) { s.EnsureEncryptedDirectThread(kPeer, "42"); }

// A stored message of the peer.
messageRow Stored(int64_t time, std::string text, std::vector<storedAttachment> attachments = {}) {
  messageRow m;
  // The same ID that Msg(time, ...) leads to, so a page message with this time meets this row and
  // is merged with it.
  m.ID = ID(time);
  m.ThreadID = kPeer;
  m.SenderID = kPeer;
  m.Timestamp = time;
  m.Text = std::move(text);
  m.Attachments = std::move(attachments);
  return m;
}

// One message mixes good and broken parts, to show that a broken picture costs only itself and
// never the message or its other attachments.
TEST(ImportWebMessages, NewMessagesWithImagesAndLinkCards) {
  WebCore c(NewChat);
  webMessage m = Msg(kT, "look", true);
  // The last of the three is not valid base64, so saving it fails and the import goes on with the
  // links.
  m.images = {Image("JPEGDATA", "image/jpeg"), Image("GIFDATA", "image/gif", 3, 4), {"not base64!", "image/png", 1, 1}};
  // The four links cover a full card, a title taken from the description, a link without a URL,
  // which gives no card, and a card whose picture cannot be decoded.
  webLink titled{"https://example.com/a", "Title A", "Description A", Image("LINKPIC", "image/png", 30, 40)};
  webLink untitled{"https://example.com/b", "", "Description B", std::nullopt};
  webLink noURL{"", "No URL", "", Image("X", "image/png")};
  webLink badPicture{"https://example.com/c", "C", "", webImage{"%%%", "image/png", 1, 1}};
  m.links = {titled, untitled, noURL, badPicture};
  // The count is of messages, so the failed pictures do not show in it.
  EXPECT_EQ(WebCore::Result(c.CallWith("web.importMessages", Messages({m}))), R"({"imported":1,"unrestored":0})");

  auto row = c.store().GetMessage(ID(kT));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ThreadID, kPeer);
  EXPECT_EQ(row->SenderID, "42");
  EXPECT_EQ(row->Timestamp, kT);
  EXPECT_EQ(row->Text, "look");
  EXPECT_EQ(row->OXChat, kPeer + "@zdr");
  EXPECT_EQ(row->OXSender, "42@zdr");
  EXPECT_EQ(row->Status, "sent");

  const std::string media = (c.dir.path() / "media").string() + "/";
  struct Want {
    std::string id, kind, localPath, url, title, previewURL, mimeType;
    int64_t width, height;
  };
  // IDs keep the position on the page, so the dropped third link leaves a gap between "weblink1"
  // and "weblink3". The picture of link 0 is saved as number 100, clear of the images.
  const std::vector<Want> want = {
      {"web0", "image", media + ID(kT) + "-web0.jpg", "", "", "", "image/jpeg", 10, 20},
      {"web1", "gif", media + ID(kT) + "-web1.gif", "", "", "", "image/gif", 3, 4},
      // The third image could not be decoded: no attachment for it.
      {"weblink0", "link", "", "https://example.com/a", "Title A", fileURL(media + ID(kT) + "-web100.png"), "", 30, 40},
      {"weblink1", "link", "", "https://example.com/b", "Description B", "", "", 0, 0},
      {"weblink3", "link", "", "https://example.com/c", "C", "", "", 0, 0},
  };
  // Stops the test on a wrong number of attachments, since the loop below indexes the stored list
  // by the expected one.
  ASSERT_EQ(row->Attachments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& a = row->Attachments[i];
    const auto& w = want[i];
    EXPECT_EQ(a.id, w.id);
    EXPECT_EQ(a.kind, w.kind) << w.id;
    EXPECT_EQ(a.localPath, w.localPath) << w.id;
    EXPECT_EQ(a.url, w.url) << w.id;
    EXPECT_EQ(a.title, w.title) << w.id;
    EXPECT_EQ(a.previewURL, w.previewURL) << w.id;
    EXPECT_EQ(a.mimeType, w.mimeType) << w.id;
    EXPECT_EQ(a.width, w.width) << w.id;
    EXPECT_EQ(a.height, w.height) << w.id;
  }
  EXPECT_EQ(ReadFile(media + ID(kT) + "-web0.jpg"), "JPEGDATA");
  EXPECT_EQ(ReadFile(media + ID(kT) + "-web1.gif"), "GIFDATA");
  EXPECT_EQ(ReadFile(media + ID(kT) + "-web100.png"), "LINKPIC");
  struct stat st {};
  ASSERT_EQ(::stat((media + ID(kT) + "-web0.jpg").c_str(), &st), 0);
  // Saved media must be readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The two kinds of failure are left out of the result and appear only in the log.
  std::string log = c.Log();
  EXPECT_THAT(log, HasSubstr("Failed to save imported image"));
  EXPECT_THAT(log, HasSubstr("Failed to save a link's picture"));
}

// Saved files are named by the core from the message number; a hostile element
// ID or MIME type cannot move them out of media/.
TEST(ImportWebMessages, SavedFilesStayInsideTheMediaFolder) {
  WebCore c(NewChat);
  webMessage m = Msg(kT, "");
  // Slashes and dots fill the element ID, but only the digits after its last dot are used, so the
  // message number is the usual one.
  m.domID = "../../../x/.." + std::string("/") + "." + ID(kT);
  // The first two types yield no usable extension and the third still counts as PNG, which gives
  // the names expected below: two without a suffix and one ending in ".png".
  m.images = {Image("A", "image/../../../escape"), Image("B", "../x"), Image("C", "image/png;name=../../y")};
  EXPECT_EQ(WebCore::Result(c.CallWith("web.importMessages", Messages({m}))), R"({"imported":1,"unrestored":0})");
  std::vector<std::string> files;
  // Searches the whole data directory but keeps only files that lie directly in a folder named
  // media.
  for (const auto& e : std::filesystem::recursive_directory_iterator(c.dir.path())) {
    if (e.is_regular_file() && e.path().parent_path().filename() == "media") files.push_back(e.path().filename());
  }
  // The order of directory iteration is not specified, so the names are sorted before the
  // comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{ID(kT) + "-web0", ID(kT) + "-web1", ID(kT) + "-web2.png"}));
  EXPECT_FALSE(std::filesystem::exists(c.dir.path().parent_path() / "escape"));
}

// Runs each case in a core of its own. `stored` and `absent` list message IDs that must or must
// not be in the store afterwards, which shows that a counted notice left no row.
TEST(ImportWebMessages, PlaceholdersAreCountedNotStored) {
  const std::string repeated = "This message is hidden...";  // 25 characters
  // Pins the sample to the right side of the limit of 20 code points: this text is long enough to
  // form a run, while the 19 of shortText are one too few.
  ASSERT_EQ(codePoints(repeated), 25u);
  const std::string shortText = "Short repeated text";  // 19 characters
  struct Case {
    std::string name;
    std::vector<webMessage> messages;
    std::string result;
    std::vector<std::string> stored, absent;
  };
  auto withImage = [](webMessage m) {
    m.images = {Image("I", "image/jpeg")};
    return m;
  };
  // The run cases go round the limit of three: four and three neighbours are notices, two are not.
  // Other texts in between, or a picture on the third message, break a run into pieces that are
  // too short, and then every message is imported.
  const std::vector<Case> cases = {
      {"notice in any case", {Msg(kT, "Couldn't RESTORE this Message")}, R"({"imported":0,"unrestored":1})", {}, {ID(kT)}},
      {"notice with an image", {withImage(Msg(kT, "restore this message"))}, R"({"imported":1,"unrestored":0})", {ID(kT)}, {}},
      {"four repeats",
       {Msg(kT, repeated), Msg(kT + 1, repeated), Msg(kT + 2, repeated), Msg(kT + 3, repeated)},
       R"({"imported":0,"unrestored":4})", {}, {ID(kT), ID(kT + 3)}},
      {"two repeats", {Msg(kT, repeated), Msg(kT + 1, repeated)}, R"({"imported":2,"unrestored":0})", {ID(kT), ID(kT + 1)}, {}},
      {"three adjacent repeats after a real message",
       {Msg(kT, "real"), Msg(kT + 1, repeated), Msg(kT + 2, repeated), Msg(kT + 3, repeated)},
       R"({"imported":1,"unrestored":3})", {ID(kT)}, {ID(kT + 1), ID(kT + 2), ID(kT + 3)}},
      {"three scattered repeats are real",
       {Msg(kT, repeated), Msg(kT + 1, "a"), Msg(kT + 2, repeated), Msg(kT + 3, "b"), Msg(kT + 4, repeated)},
       R"({"imported":5,"unrestored":0})", {ID(kT), ID(kT + 2), ID(kT + 4)}, {}},
      {"two repeats, another text, two repeats",
       {Msg(kT, repeated), Msg(kT + 1, repeated), Msg(kT + 2, "a"), Msg(kT + 3, repeated), Msg(kT + 4, repeated)},
       R"({"imported":5,"unrestored":0})", {ID(kT), ID(kT + 4)}, {}},
      {"repeats with images do not count",
       {Msg(kT, repeated), Msg(kT + 1, repeated), withImage(Msg(kT + 2, repeated))},
       R"({"imported":3,"unrestored":0})", {ID(kT), ID(kT + 2)}, {}},
      {"short texts are no notices",
       {Msg(kT, shortText), Msg(kT + 1, shortText), Msg(kT + 2, shortText)},
       R"({"imported":3,"unrestored":0})", {ID(kT + 2)}, {}},
      {"element IDs without a number are ignored",
       {webMessage{"mid.abc", false, "text", {}, {}, {}}, webMessage{"nodot", false, "restore this message", {}, {}, {}}},
       R"({"imported":0,"unrestored":0})", {}, {}},
      {"neither text nor attachment", {Msg(kT, "")}, R"({"imported":0,"unrestored":0})", {}, {ID(kT)}},
  };
  for (const auto& k : cases) {
    // The cases reuse the same message IDs, so rows left by one would change the result of the
    // next.
    WebCore c(NewChat);
    EXPECT_EQ(WebCore::Result(c.CallWith("web.importMessages", Messages(k.messages))), k.result) << k.name;
    for (const auto& id : k.stored) EXPECT_TRUE(c.store().GetMessage(id)) << k.name << " " << id;
    for (const auto& id : k.absent) EXPECT_FALSE(c.store().GetMessage(id)) << k.name << " " << id;
  }
}

// A message of a repeated run that the core holds with the same text is
// real; the others of the run are not stored.
TEST(ImportWebMessages, ARunsMessageStoredWithTheSameTextIsReal) {
  const std::string repeated = "This message is hidden...";
  WebCore c([&](Store& s) {
    NewChat(s);
    // Only the middle message of the coming run is known beforehand.
    s.PutMessage(Stored(kT + 1, repeated));
  });
  // The three messages form a run. The middle one finds its own text in the store and is kept, the
  // first and last find nothing and are counted, which gives 2.
  auto r = c.CallWith("web.importMessages",
                      Messages({Msg(kT, repeated), Msg(kT + 1, repeated), Msg(kT + 2, repeated)}));
  EXPECT_THAT(WebCore::Result(r), HasSubstr(R"("unrestored":2)"));
  ASSERT_TRUE(c.store().GetMessage(ID(kT + 1)));
  EXPECT_EQ(c.store().GetMessage(ID(kT + 1))->Text, repeated);
  EXPECT_FALSE(c.store().GetMessage(ID(kT)));
  EXPECT_FALSE(c.store().GetMessage(ID(kT + 2)));
}

// A stored placeholder never overwrites; a page's placeholder never replaces a stored row.
TEST(ImportWebMessages, PlaceholderRowsAreReplacedAndNeverReplaceRows) {
  WebCore c([](Store& s) {
    NewChat(s);
    s.PutMessage(Stored(kT, "Can't restore this message"));
    s.PutMessage(Stored(kT + 1, "real"));
  });
  // The first message replaces a stored notice and counts as imported. The second is a notice
  // itself and is counted before the store is looked at, so "real" stays.
  auto r = c.CallWith("web.importMessages", Messages({Msg(kT, "now restored"), Msg(kT + 1, "restore this message")}));
  EXPECT_EQ(WebCore::Result(r), R"({"imported":1,"unrestored":1})");
  EXPECT_EQ(c.store().GetMessage(ID(kT))->Text, "now restored");
  EXPECT_EQ(c.store().GetMessage(ID(kT + 1))->Text, "real");
}

// What the core already knew of a message stays; the page improves only
// the rendering of the same text, the sender of image-only imports and
// missing link pictures.
TEST(ImportWebMessages, MergeKeepsWhatTheCoreKnew) {
  storedAttachment encryptedCard;
  encryptedCard.id = "a1";
  encryptedCard.kind = "link";
  encryptedCard.url = "https://example.com/enc";
  // With ox set, the card does not qualify for a picture from the page, although its preview is
  // empty.
  encryptedCard.ox.emplace();
  encryptedCard.ox->type = "image";
  encryptedCard.ox->directPath = "/d";
  storedAttachment plainCard;
  plainCard.id = "a2";
  plainCard.kind = "link";
  plainCard.url = "https://example.com/plain";
  storedAttachment webImageAtt;
  // An ID beginning with "web" and a kind other than "link" mark the row as an earlier import of
  // page images.
  webImageAtt.id = "web0";
  webImageAtt.kind = "image";
  webImageAtt.localPath = "/somewhere/old.jpg";

  WebCore c([&](Store& s) {
    NewChat(s);
    messageRow known = Stored(kT, "Hello 👋");
    // Replies, OTID and mentions are not part of a page message, so they remain only if the stored
    // row is edited rather than built again.
    known.ReplyTo = apiReply{"m0", kPeer, "earlier"};
    known.OTID = "555";
    known.Mentions = {apiMention{0, 5, "42"}};
    s.PutMessage(known);
    s.PutMessage(Stored(kT + 1, "Meet at 5"));
    s.PutMessage(Stored(kT + 2, "cards", {encryptedCard, plainCard}));
    messageRow imageOnly = Stored(kT + 3, "", {webImageAtt});
    imageOnly.OXSender = kPeer + "@zdr";
    s.PutMessage(imageOnly);
    s.PutMessage(Stored(kT + 4, "", {webImageAtt}));
  });
  // Without emoji both texts are "Hello", so the page's rendering replaces the stored one.
  webMessage sameText = Msg(kT, "Hello👋🏽");
  // Here the digits differ even without emoji, so the stored "Meet at 5" must stay.
  webMessage otherText = Msg(kT + 1, "Meet at 6");
  webMessage cards = Msg(kT + 2, "cards");
  // The link without a picture is passed over. The second link has index 1, so its file is number
  // 101.
  cards.links = {{"https://example.com/nopic", "", "", std::nullopt},
                 {"https://example.com/pic", "", "", Image("PIC", "image/png", 5, 6)}};
  // The stored row names the peer as sender, but the page shows the message as our own. The sender
  // is corrected only because the page message has images and the row holds nothing but web
  // images.
  webMessage mine = Msg(kT + 3, "", true);
  mine.images = {Image("IMG", "image/jpeg")};
  // The stored row has images but no link card, so it is built again from the page alone. The page
  // gives no image this time, which leaves the link card as the single attachment.
  webMessage withLinks = Msg(kT + 4, "see link");
  withLinks.links = {{"https://example.com/new", "New", "", std::nullopt}};
  auto r = c.CallWith("web.importMessages", Messages({sameText, otherText, cards, mine, withLinks}));
  // Only the image-only import that lacked its link card is made again.
  EXPECT_EQ(WebCore::Result(r), R"({"imported":1,"unrestored":0})");

  auto known = c.store().GetMessage(ID(kT));
  EXPECT_EQ(known->Text, "Hello👋🏽");
  ASSERT_TRUE(known->ReplyTo);
  EXPECT_EQ(known->ReplyTo->messageID, "m0");
  EXPECT_EQ(known->OTID, "555");
  ASSERT_EQ(known->Mentions.size(), 1u);
  EXPECT_EQ(known->SenderID, kPeer);

  EXPECT_EQ(c.store().GetMessage(ID(kT + 1))->Text, "Meet at 5");

  auto withCards = c.store().GetMessage(ID(kT + 2));
  ASSERT_EQ(withCards->Attachments.size(), 2u);
  EXPECT_EQ(withCards->Attachments[0].previewURL, "");  // encrypted media keeps its own picture
  const std::string picture = (c.dir.path() / "media").string() + "/" + ID(kT + 2) + "-web101.png";
  EXPECT_EQ(withCards->Attachments[1].previewURL, fileURL(picture));
  EXPECT_EQ(withCards->Attachments[1].width, 5);
  EXPECT_EQ(withCards->Attachments[1].height, 6);
  EXPECT_EQ(ReadFile(picture), "PIC");

  auto fixedSender = c.store().GetMessage(ID(kT + 3));
  EXPECT_EQ(fixedSender->SenderID, "42");
  EXPECT_EQ(fixedSender->OXSender, "42@zdr");
  // Correcting the sender does not save the image again: the row still points to its old file.
  EXPECT_EQ(fixedSender->Attachments.at(0).localPath, "/somewhere/old.jpg");

  auto rebuilt = c.store().GetMessage(ID(kT + 4));
  EXPECT_EQ(rebuilt->Text, "see link");
  ASSERT_EQ(rebuilt->Attachments.size(), 1u);
  EXPECT_EQ(rebuilt->Attachments[0].id, "weblink0");
}

TEST(ImportWebMessages, ChatFollowsTheNewestImportedMessage) {
  WebCore c([](Store& s) {
    NewChat(s);
    // The chat starts one second before the first imported message, so the import has to move it
    // forward.
    s.SetThreadLatest(kPeer, kT - 1000, "older", kPeer);
  });
  webMessage first = Msg(kT + 5, "", true);
  first.images = {Image("I", "image/jpeg")};
  webMessage tie = Msg(kT + 5, "same time, later in the list");
  // The same millisecond with another low part gives a different message ID, so both messages are
  // stored and compete for the snippet.
  tie.domID = Dom(kT + 5, 1);
  size_t from = c.Mark();
  c.CallWith("web.importMessages", Messages({Msg(kT, "early"), first, tie}));
  auto t = c.store().GetThread(kPeer);
  EXPECT_EQ(t->LastActivity, kT + 5);
  // Of two equal times the first in the list wins. It has a picture and no text, hence
  // "Attachment" and our own ID as the snippet's sender.
  EXPECT_EQ(t->Snippet, "Attachment");
  EXPECT_EQ(t->SnippetSenderID, "42");
  EXPECT_GE(t->LastRead, kT + 5);
  // "thread" before the "message" events.
  auto events = c.EventsSince(from);
  // One event for the chat and one for each of the three imported messages.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_THAT(events[0], ::testing::StartsWith(R"("thread",)"));
  for (size_t i = 1; i < events.size(); ++i) EXPECT_THAT(events[i], ::testing::StartsWith(R"("message",)"));
}

// The page shows just what is stored, so nothing is imported and no newest message sets the read
// mark. It is still 0 and is taken from the newest stored row.
TEST(ImportWebMessages, UnreadChatGetsItsNewestStoredTimeAsReadMark) {
  WebCore c([](Store& s) {
    NewChat(s);
    s.PutMessage(Stored(kT, "known"));
  });
  EXPECT_EQ(WebCore::Result(c.CallWith("web.importMessages", Messages({Msg(kT, "known")}))),
            R"({"imported":0,"unrestored":0})");
  EXPECT_EQ(c.store().GetThread(kPeer)->LastRead, kT);
}

std::map<std::string, std::string> ReactionsOf(Store& s, const std::string& id) {
  std::map<std::string, std::string> out;
  // Held in a variable so that the list outlives the loop header; the loop would otherwise run
  // over part of a destroyed temporary.
  auto all = s.Reactions({id});
  for (const auto& r : all[id]) out[r.senderID] = r.emoji;
  return out;
}

TEST(ImportWebReactions, ChipsGiveReactionsToThePeople) {
  using R = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    bool fromMe;
    std::vector<webReaction> chips;
    R want;
  };
  // The sides swap with fromMe: with count 1 the reaction belongs to the peer on our message and
  // to us on the peer's. In the last case the first chip gives 👍 to both, and the second, with
  // count 1, replaces only the peer's.
  const std::vector<Case> cases = {
      {"own message, count 2", true, {{{"👍"}, 2}}, R{{"42", "👍"}, {kPeer, "👍"}}},
      {"own message, count 1", true, {{{"👍"}, 1}}, R{{kPeer, "👍"}}},
      {"peer's message, count 1", false, {{{"👍"}, 1}}, R{{"42", "👍"}}},
      {"two emojis", false, {{{"😂", "😮"}, 2}}, R{{"42", "😂"}, {kPeer, "😮"}}},
      {"empty chips are skipped", true, {{{}, 3}, {{""}, 2}}, R{}},
      {"a later chip overwrites", true, {{{"👍"}, 2}, {{"😢"}, 1}}, R{{"42", "👍"}, {kPeer, "😢"}}},
  };
  for (const auto& k : cases) {
    WebCore c([](Store& s) {
      NewChat(s);
      // The message has to exist, because updates for unknown messages are skipped.
      s.PutMessage(Stored(kT, "x"));
    });
    requestParams p;
    p.threadID = kPeer;
    p.reacted = {webReacted{Dom(kT), k.fromMe, k.chips}};
    EXPECT_EQ(WebCore::Result(c.CallWith("web.importReactions", p)), "{}") << k.name;
    EXPECT_EQ(ReactionsOf(c.store(), ID(kT)), k.want) << k.name;
  }
}

TEST(ImportWebReactions, OneEventPerChangedStoredMessage) {
  WebCore c([](Store& s) {
    NewChat(s);
    for (int i = 0; i < 2; ++i) {
      s.PutMessage(Stored(kT + i, "x"));
    }
    // The time 77 shows later that importing the same emoji, which comes with time 0, leaves the
    // stored entry as it was.
    s.SetReaction(ID(kT + 1), "42", "👍", 77);
  });
  requestParams p;
  p.threadID = kPeer;
  // Of the four updates only this one changes a stored message, so it alone may cause an event.
  p.reacted = {webReacted{Dom(kT), false, {{{"❤"}, 1}}},
               webReacted{Dom(kT + 1), false, {{{"👍"}, 1}}},   // already known: no change
               webReacted{Dom(kT + 9), false, {{{"👍"}, 1}}},   // not stored: nothing
               webReacted{"no-number", false, {{{"👍"}, 1}}}};
  size_t from = c.Mark();
  c.CallWith("web.importReactions", p);  // the response follows the request's events
  auto events = c.EventsSince(from);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], ::testing::StartsWith(R"("message","data":{"id":")" + ID(kT) + "\""));
  EXPECT_FALSE(c.store().GetMessage(ID(kT + 9)));
  // No reaction may be left behind under the ID of a message that is not stored.
  EXPECT_TRUE(ReactionsOf(c.store(), ID(kT + 9)).empty());
  // A stored time is kept.
  EXPECT_EQ(c.store().Reactions({ID(kT + 1)})[ID(kT + 1)].at(0).timestamp, 77);
}

// Reactions that come with a message in the history import follow the same rule as separate
// updates: count 2 on our own message gives the emoji to both people.
TEST(ImportWebMessages, ReactionsOfImportedMessages) {
  WebCore c(NewChat);
  webMessage m = Msg(kT, "hi", true);
  m.reactions = {{{"👍"}, 2}};
  c.CallWith("web.importMessages", Messages({m}));
  EXPECT_EQ(ReactionsOf(c.store(), ID(kT)), (std::map<std::string, std::string>{{"42", "👍"}, {kPeer, "👍"}}));
}

}  // namespace
}  // namespace core
