// Account notifications, call stanzas and media-retry answers: each handler
// as a table of notification → events (written out as one line each), stored
// privacy tokens and log records.
#include <gtest/gtest.h>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/testing/notification_fixture.h"
#include "platform/base/visit.h"

namespace kolvanic {
namespace {

using namespace testing::notification;
using testing::Attr;
using testing::LID;
using testing::Node;
using testing::PN;

// Checks the account, call and media-retry handlers by turning each dispatched event into one line
// of text and comparing it with the expected line. Describe builds the line, Take returns the
// lines added since its last call, and RunTable feeds nodes to a handler and checks the events
// and, where a row names one, the log record. Privacy tokens are checked in the fixture's store
// instead, and call stanzas go through a logged-in connection so that their acks can be counted.
// Times are printed as whole seconds since the epoch, so the zero time shows as 0.
int64_t Secs(types::Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The shared start of the call lines, ending in the group so that fields of the single kinds can
// follow. Without a group nothing comes after "group=".
std::string Call(const events::BasicCallMeta& m) {
  return m.From.String() + " t=" + std::to_string(Secs(m.Timestamp)) + " creator=" + m.CallCreator.String() +
         " alt=" + m.CallCreatorAlt.String() + " id=" + m.CallID + " group=" + m.GroupJID.String();
}
// Like the text from Mex, this starts with a space because it is appended to a line. With neither
// platform nor version it reads " on=/".
std::string Remote(const events::CallRemoteMeta& m) { return " on=" + m.RemotePlatform + "/" + m.RemoteVersion; }
std::string Mex(const types::MexNotificationData& m) {
  return " t=" + std::to_string(Secs(m.Timestamp)) + " op=" + m.OpName;
}

// One line per event with the fields the handlers fill.
std::string Describe(const events::Event& e) {
  // An event type with a lambda of its own uses it, since a plain overload beats the generic one
  // at the end. The generic one covers the remaining types with their type name, so an unexpected
  // event still shows up in a failed comparison.
  return std::visit(
      platform::Overloaded{
          [](const events::Picture& p) {
            return "Picture " + p.JID.String() + " author=" + p.Author.String() + " t=" +
                   std::to_string(Secs(p.Timestamp)) + (p.Remove ? " remove" : "") + " id=" + p.PictureID;
          },
          [](const events::Blocklist& b) {
            std::string s = "Blocklist " + b.Action + " " + b.DHash + " prev=" + b.PrevDHash + " [";
            for (const auto& c : b.Changes) s += c.JID.String() + ":" + c.Action + " ";
            return s + "]";
          },
          [](const events::UserAbout& u) {
            return "UserAbout " + u.JID.String() + " " + u.Status + " t=" + std::to_string(Secs(u.Timestamp));
          },
          [](const events::NewsletterLiveUpdate& u) {
            std::string s = "Live " + u.JID.String() + " t=" + std::to_string(Secs(u.Time));
            for (const auto& m : u.Messages) {
              // A dash stands for a null message, which keeps it apart from a decoded message with
              // empty text.
              s += " {" + std::to_string(m.MessageServerID) + " " + m.MessageID + " " + m.Type + " t=" +
                   std::to_string(Secs(m.Timestamp)) + " views=" + std::to_string(m.ViewsCount) + " plain=" +
                   (m.Message ? m.Message->conversation() : "-");
              // Prints in the map's iteration order, on which the expected line depends: it has !
              // before +, although the node lists + first.
              for (const auto& [code, count] : m.ReactionCounts) s += " " + code + "=" + std::to_string(count);
              s += "}";
            }
            return s;
          },
          [](const events::NewsletterJoin& j) {
            return "Join " + j.ID.String() + " state=" + j.State + " thread=" + j.ThreadMeta + " viewer=" +
                   j.ViewerMeta + Mex(j.Mex);
          },
          [](const events::NewsletterLeave& l) { return "Leave " + l.ID.String() + " " + l.Role + Mex(l.Mex); },
          [](const events::NewsletterMuteChange& m) { return "Mute " + m.ID.String() + " " + m.Mute + Mex(m.Mex); },
          [](const events::NotifyAccountReachoutTimelock& t) {
            return "Timelock " + t.EnforcementType + (t.IsActive ? " active" : "") +
                   " ends=" + std::to_string(Secs(t.TimeEnforcementEnds)) + Mex(t.Mex);
          },
          [](const events::CallOffer& c) { return "Offer " + Call(c) + Remote(c) + " <" + c.Data.Tag + ">"; },
          [](const events::CallAccept& c) { return "Accept " + Call(c) + Remote(c) + " <" + c.Data.Tag + ">"; },
          [](const events::CallPreAccept& c) { return "PreAccept " + Call(c) + Remote(c) + " <" + c.Data.Tag + ">"; },
          [](const events::CallTransport& c) { return "Transport " + Call(c) + Remote(c) + " <" + c.Data.Tag + ">"; },
          [](const events::CallOfferNotice& c) {
            return "OfferNotice " + Call(c) + " media=" + c.Media + " type=" + c.Type + " <" + c.Data.Tag + ">";
          },
          [](const events::CallRelayLatency& c) { return "RelayLatency " + Call(c) + " <" + c.Data.Tag + ">"; },
          [](const events::CallTerminate& c) {
            return "Terminate " + Call(c) + " reason=" + c.Reason + " <" + c.Data.Tag + ">";
          },
          [](const events::CallReject& c) { return "Reject " + Call(c) + " <" + c.Data.Tag + ">"; },
          [](const events::UnknownCallEvent& c) {
            // Node is the whole call stanza here, so the number of children tells the rows with
            // none, one and two apart.
            return "UnknownCall <" + c.Node.Tag + "> children=" + std::to_string(c.Node.GetChildren().size());
          },
          [](const events::MediaRetry& m) {
            // An error is printed whenever it is present, even with code 0, so "error=0" differs
            // from a line without an error.
            return "MediaRetry " + m.MessageID + " chat=" + m.ChatID.String() + " sender=" + m.SenderID.String() +
                   (m.FromMe ? " fromme" : "") + " t=" + std::to_string(Secs(m.Timestamp)) +
                   (m.Error ? " error=" + std::to_string(m.Error->Code) : "") + " enc=" + m.Ciphertext +
                   " iv=" + m.IV;
          },
          [](const auto& other) { return std::string(other.TypeName); },
      },
      static_cast<const events::EventVariant&>(e));
}

class AccountNotificationTest : public NotificationTest {
 public:
  // The events handed to the handlers since the last call, described.
  std::vector<std::string> Take() {
    // Describes the full list again and cuts off what was returned before: after a first row with
    // two events, the next starts at index 2. This relies on Full() keeping earlier events in
    // place, since a shorter list would put the start past the end.
    auto all = Descriptions();
    std::vector<std::string> out(all.begin() + taken_, all.end());
    taken_ = all.size();
    return out;
  }
  std::vector<std::string> Descriptions() {
    std::vector<std::string> out;
    for (const auto& e : Full()) out.push_back(Describe(e));
    return out;
  }

 private:
  size_t taken_ = 0;
};

using Handler = void (ClientTestPeer::*)(const platform::Context&, const Node&);

// One row of a handler table. An empty events list is a check as well, as the handler must then
// send nothing. A null log leaves the log unchecked.
struct HandlerCase {
  const char* name;
  Node node;
  std::vector<std::string> events;
  const char* log = nullptr;  // a record the handler writes
};

// Runs the rows in order on the same client, so state left by one row is there for the next. A
// failing row does not stop the others, and the trace names it.
void RunTable(AccountNotificationTest& t, Handler handler, const std::vector<HandlerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records pile up over a test, so the count is compared with the one before the row. Two
    // status rows expect the same text: the second finds 1 record and needs 2.
    const size_t before = c.log ? t.LogCount(c.log) : 0;
    ClientTestPeer peer(*t.client_);
    (peer.*handler)(platform::Background(), c.node);
    EXPECT_EQ(t.Take(), c.events);
    if (c.log) {
      EXPECT_EQ(t.LogCount(c.log), before + 1);
    }
  }
}

// Two children of one notification share its time and give two events in the same order. A missing
// author is accepted, while a set without an id is dropped with a log record naming the attribute.
TEST_F(AccountNotificationTest, Pictures) {
  const auto t = S("1700000000");
  RunTable(*this, &ClientTestPeer::handlePictureNotification,
           {
               {"set and delete",
                Kids("notification", {{"t", t}},
                     {Leaf("set", {{"jid", PN("5")}, {"author", PN("6")}, {"id", S("p1")}}),
                      Leaf("delete", {{"jid", PN("7")}})}),
                {"Picture 5@s.ombrix.net author=6@s.ombrix.net t=1700000000 id=p1",
                 "Picture 7@s.ombrix.net author= t=1700000000 remove id="}},
               {"add without author",
                Kids("notification", {{"t", t}}, {Leaf("add", {{"jid", Group("9")}, {"id", S("p2")}})}),
                {"Picture 9@g.ombrix.net author= t=1700000000 id=p2"}},
               {"remove is not a change", Kids("notification", {{"t", t}}, {Leaf("remove", {{"jid", PN("5")}})}), {}},
               {"set without id is dropped", Kids("notification", {{"t", t}}, {Leaf("set", {{"jid", PN("5")}})}), {},
                "Ignoring picture change notification with unexpected attributes: [didn't find required attribute 'id']"},
           });
}

// The own-picture row puts jid 5 on the child and still expects the account's own address. In the
// block-list row the item without an action is dropped with one warning, while the child tagged
// other is kept, because tags are not compared.
TEST_F(AccountNotificationTest, AccountSyncItems) {
  const types::JID own = *device_->ID();
  RunTable(*this, &ClientTestPeer::handleAccountSyncNotification,
           {
               {"own picture", Kids("notification", {{"t", S("1700000001")}}, {Leaf("picture", {{"jid", PN("5")}})}),
                {"Picture " + own.ToNonAD().String() + " author= t=1700000001 id="}},
               {"unknown item", Kids("notification", {}, {Leaf("contacts")}), {}, "Unhandled account sync item contacts"},
               {"block list without changes", Kids("notification", {}, {Leaf("blocklist", {{"dhash", S("d1")}})}),
                {"Blocklist  d1 prev= []"}},
               {"block list",
                Kids("notification", {},
                     {Kids("blocklist", {{"action", S("modify")}, {"dhash", S("d2")}, {"prev_dhash", S("d1")}},
                           {Leaf("item", {{"jid", PN("5")}, {"action", S("block")}}), Leaf("item", {{"jid", PN("6")}}),
                            Leaf("other", {{"jid", PN("7")}, {"action", S("unblock")}})})}),
                {"Blocklist modify d2 prev=d1 [5@s.ombrix.net:block 7@s.ombrix.net:unblock ]"},
                "Unexpected data in blocklist event child"},
           });
  // The "devices" item reaches the own-devices handler with the notification's sender.
  const types::JID self = own.ToNonAD();
  // The dhash is computed from the same single address the child lists, so hash and device list
  // agree. The sender is the own account without its device part, which is also the cache key
  // looked up below.
  ClientTestPeer(*client_).handleAccountSyncNotification(platform::Background(), Kids("notification", {{"from", self}},
                         {Kids("devices", {{"dhash", participantListHashV2({types::JID{self.User, 0, 4, 0, self.Server}})}},
                               {Leaf("device", {{"jid", types::JID{self.User, 0, 4, 0, self.Server}}})})}));
  std::lock_guard lock(ClientTestPeer(*client_).userDevicesCacheLock());
  // ASSERT ends the test if the entry is missing; on a standard map the [] below would insert an
  // empty entry instead.
  ASSERT_TRUE(ClientTestPeer(*client_).userDevicesCache().contains(self));
  EXPECT_EQ(ClientTestPeer(*client_).userDevicesCache()[self].devices.size(), 1u);
}

// Looks at what reaches the token store, since this handler dispatches no events. The rows cover
// the address a token is filed under, the children that are skipped and the conditions that end
// the handling.
TEST_F(AccountNotificationTest, PrivacyTokens) {
  {
    // The braces release mu before a handler runs; a store method locking the same mutex on this
    // thread could not proceed otherwise.
    std::lock_guard lock(store_->mu);
    store_->lidForPN[PN("5")] = LID("50");
    // Storing this token fails with "token rejected", which one row uses to show that the token
    // after it is still stored.
    store_->failTokens = {"bad"};
  }
  auto token = [](const char* bytes, binary::AttrMap attrs) {
    return Node{"token", std::move(attrs), binary::Bytes{bytes}};
  };
  const auto tc = S("trusted_contact");
  // Like HandlerCase, but with stored tokens in place of events. In the first row the store maps 5
  // to 50, yet the token goes to 51@lid, because the given sender_lid wins over the lookup; the
  // device numbers 3 and 2 are dropped.
  struct Case {
    const char* name;
    Node node;
    std::vector<std::string> stored;  // "user token t"
    const char* log;
  } cases[] = {
      {"sender's LID given",
       Kids("notification", {{"from", PN("5", 3)}, {"sender_lid", LID("51", 2)}},
            {Kids("tokens", {}, {token("a", {{"type", tc}, {"t", S("1700000000")}})})}),
       {"51@lid a 1700000000"}, "Received privacy token from 51@lid (ts: 1700000000)"},
      {"LID looked up; two tokens, two calls",
       Kids("notification", {{"from", PN("5")}},
            {Kids("tokens", {}, {token("b", {{"type", tc}, {"t", S("1700000001")}}),
                                 token("c", {{"type", tc}, {"t", S("1700000002")}})})}),
       {"50@lid b 1700000001", "50@lid c 1700000002"}, nullptr},
      {"no LID known", Kids("notification", {{"from", PN("6")}}, {Kids("tokens", {}, {token("d", {{"type", tc}, {"t", S("1")}})})}),
       {"6@s.ombrix.net d 1"}, nullptr},
      {"without t the token is kept with the zero time",
       Kids("notification", {{"from", PN("6")}}, {Kids("tokens", {}, {token("e", {{"type", tc}})})}),
       {"6@s.ombrix.net e 0"}, "privacy_token notification is missing some fields"},
      {"other tags, types and content are skipped; a store failure does not stop the next",
       Kids("notification", {{"from", PN("6")}},
            {Kids("tokens", {},
                  {Leaf("cookie"), token("f", {{"type", S("other")}, {"t", S("1")}}),
                   Kids("token", {{"type", tc}, {"t", S("1")}}, {Leaf("x")}), token("bad", {{"type", tc}, {"t", S("1")}}),
                   token("g", {{"type", tc}, {"t", S("1")}})})}),
       {"6@s.ombrix.net g 1"}, "Failed to save privacy token from 6@s.ombrix.net: token rejected"},
      {"no tokens child", Kids("notification", {{"from", PN("6")}}, {Leaf("other")}), {},
       "privacy_token notification didn't contain"},
      {"no sender", Kids("notification", {}, {Kids("tokens", {}, {token("h", {{"type", tc}, {"t", S("1")}})})}), {},
       "privacy_token notification didn't have a sender ([didn't find required JID attribute 'from'])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Emptied for each row, so that the comparison sees only this row's tokens.
      std::lock_guard lock(store_->mu);
      store_->tokenPuts.clear();
    }
    const size_t before = c.log ? LogCount(c.log) : 0;
    ClientTestPeer(*client_).handlePrivacyTokenNotification(platform::Background(), c.node);
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), before + 1);
    }
    std::vector<std::string> stored;
    std::lock_guard lock(store_->mu);
    for (const auto& p : store_->tokenPuts) {
      stored.push_back(p.User.String() + " " + p.Token + " " + std::to_string(Secs(p.Timestamp)));
    }
    EXPECT_EQ(stored, c.stored);
  }
  // These are totals over the whole table: only the row with skipped children triggers the three
  // records, once each. Angle brackets appear escaped in the log text, so the expected text has
  // them escaped too.
  EXPECT_EQ(LogCount("privacy_token notification contained unexpected \\u003ccookie\\u003e tag"), 1u);
  EXPECT_EQ(LogCount("privacy_token notification contained unexpected token type other"), 1u);
  EXPECT_EQ(LogCount("privacy_token notification contained non-binary token"), 1u);
  // A deleted session stores nothing.
  device_->SetID(std::nullopt);
  // The node is one that would otherwise store a token, so the missing entry is due to the removed
  // ID. This step comes last, as the device has no ID from here on.
  ClientTestPeer(*client_).handlePrivacyTokenNotification(
      platform::Background(),
      Kids("notification", {{"from", PN("6")}}, {Kids("tokens", {}, {token("i", {{"type", tc}, {"t", S("1")}})})}));
  EXPECT_EQ(LogCount("Ignoring privacy token notification, session was deleted"), 1u);
  // The last row of the table left the list empty, so finding it empty here shows that this call
  // added nothing.
  std::lock_guard lock(store_->mu);
  EXPECT_TRUE(store_->tokenPuts.empty());
}

// Three handlers share one client, with a RunTable call for each. An about text needs content in
// the set child itself: an empty set and one that holds child nodes give the same warning.
TEST_F(AccountNotificationTest, StatusNewsletterAndAppState) {
  RunTable(*this, &ClientTestPeer::handleStatusNotification,
           {
               {"about text", Kids("notification", {{"from", PN("5")}, {"t", S("1700000000")}}, {Node{"set", {}, binary::Bytes{"hi"}}}),
                {"UserAbout 5@s.ombrix.net hi t=1700000000"}},
               {"no set child", Kids("notification", {{"from", PN("5")}}, {Leaf("get")}), {},
                "Status notifcation did not contain child with tag 'set'"},
               {"set without content", Kids("notification", {{"from", PN("5")}}, {Leaf("set")}), {},
                "Set status notification has unexpected content"},
               {"set with children", Kids("notification", {{"from", PN("5")}}, {Kids("set", {}, {Leaf("x")})}), {},
                "Set status notification has unexpected content"},
           });
  const types::JID channel{"120", 0, 0, 0, std::string(types::NewsletterServer)};
  // One message with all the parts the parser reads. The code + occurs twice, with 2 and then 5,
  // and the expected line has 5, as the later count overwrites the earlier. The child tagged other
  // must leave no trace.
  const Node message = Kids("message", {{"server_id", S("77")}, {"id", S("m1")}, {"type", S("text")}, {"t", S("1700000001")}},
                            {Node{"plaintext", {}, binary::Bytes{"\x0a\x04post"}},
                             Kids("reactions", {}, {Leaf("reaction", {{"code", S("+")}, {"count", S("2")}}),
                                                    Leaf("reaction", {{"code", S("!")}, {"count", S("1")}}),
                                                    Leaf("reaction", {{"code", S("+")}, {"count", S("5")}})}),
                             Leaf("views_count", {{"count", S("40")}}), Leaf("other")});
  // In the second row the parser is handed the notification itself and finds the message there. In
  // the third, one post has bytes that do not decode and the other holds text instead of bytes; a
  // single warning is expected, since text is not parsed at all.
  RunTable(*this, &ClientTestPeer::handleNewsletterNotification,
           {
               {"live updates",
                Kids("notification", {{"from", channel}, {"t", S("1700000002")}},
                     {Kids("live_updates", {}, {message, Leaf("not-a-message")})}),
                {"Live 120@newsletter t=1700000002 {77 m1 text t=1700000001 views=40 plain=post !=1 +=5}"}},
               {"without live_updates the notification's own messages are read",
                Kids("notification", {{"from", channel}, {"t", S("1700000003")}},
                     {Kids("message", {{"server_id", S("78")}, {"id", S("m2")}, {"type", S("text")}, {"t", S("1")}}, {})}),
                {"Live 120@newsletter t=1700000003 {78 m2 text t=1 views=0 plain=-}"}},
               {"a post that does not decode has no message; text content is ignored",
                Kids("notification", {{"from", channel}, {"t", S("1700000004")}},
                     {Kids("live_updates", {},
                           {Kids("message", {{"server_id", S("79")}, {"id", S("m3")}, {"type", S("text")}, {"t", S("1")}},
                                 {Node{"plaintext", {}, binary::Bytes{"\xff\xff"}}}),
                            Kids("message", {{"server_id", S("80")}, {"id", S("m4")}, {"type", S("text")}, {"t", S("1")}},
                                 {Node{"plaintext", {}, std::string("\x0a\x04post")}})})}),
                {"Live 120@newsletter t=1700000004 {79 m3 text t=1 views=0 plain=-} {80 m4 text t=1 views=0 plain=-}"},
                "Failed to unmarshal newsletter message"},
           });
  // The version is the largest unsigned 64-bit value, which a signed read could not hold. The row
  // checks the record written before the fetch and leaves open how the fetch ends.
  RunTable(*this, &ClientTestPeer::handleAppStateNotification,
           {
               {"each collection is recorded",
                Kids("notification", {},
                     {Leaf("collection", {{"name", S("regular_low")}, {"version", S("18446744073709551615")}}),
                      Leaf("other")}),
                {}, "Got server sync notification that app state regular_low has updated to version 18446744073709551615"},
           });
}

// Covers the four known keys, valid input that yields nothing and input that fails. Where join and
// leave are both present, leave comes first in the JSON and join still wins.
TEST_F(AccountNotificationTest, MexUpdates) {
  // Wraps JSON as the byte content of an update child with a fixed time. The default op_name shows
  // as "op=Op"; the leave row passes no attributes and expects nothing after "op=".
  auto update = [](std::string json, binary::AttrMap attrs = {{"op_name", S("Op")}}) {
    return Kids("notification", {{"t", S("1700000000")}}, {Node{"update", std::move(attrs), binary::Bytes{std::move(json)}}});
  };
  // The raw fields of a join come out as the JSON text that went in, and a null viewer_metadata as
  // empty text. Rows without a known key or without data name no log text, so only the absence of
  // events is checked there.
  RunTable(*this, &ClientTestPeer::handleMexNotification,
           {
               {"join",
                update(R"({"data":{"xox2_notify_newsletter_on_join":{"id":"120@newsletter","state":{"type":"active"},"thread_metadata":{"name":"N"},"viewer_metadata":null}}})"),
                {R"(Join 120@newsletter state={"type":"active"} thread={"name":"N"} viewer= t=1700000000 op=Op)"}},
               {"join wins over leave",
                update(R"({"data":{"xox2_notify_newsletter_on_leave":{"id":"1@newsletter","role":"subscriber"},"xox2_notify_newsletter_on_join":{"id":"2@newsletter"}}})"),
                {"Join 2@newsletter state= thread= viewer= t=1700000000 op=Op"}},
               {"leave", update(R"({"data":{"xox2_notify_newsletter_on_leave":{"id":"1@newsletter","role":"subscriber"}}})", {}),
                {"Leave 1@newsletter subscriber t=1700000000 op="}},
               {"mute", update(R"({"data":{"xox2_notify_newsletter_on_mute_change":{"id":"1@newsletter","mute":"on"}}})"),
                {"Mute 1@newsletter on t=1700000000 op=Op"}},
               {"time lock",
                update(R"({"data":{"xox2_notify_account_reachout_timelock":{"enforcement_type":"DEFAULT","is_active":true,"time_enforcement_ends":"1700086400"}}})"),
                {"Timelock DEFAULT active ends=1700086400 t=1700000000 op=Op"}},
               {"no known key", update(R"({"data":{"something_else":{}}})"), {}},
               {"no data", update(R"({"errors":[]})"), {}},
               {"not JSON", update("{"), {}, "Failed to unmarshal JSON in mex event"},
               {"a field of the wrong type", update(R"({"data":{"xox2_notify_newsletter_on_mute_change":{"mute":true}}})"), {},
                "Failed to unmarshal JSON in mex event"},
               {"a time that is not a number",
                update(R"({"data":{"xox2_notify_account_reachout_timelock":{"time_enforcement_ends":"soon"}}})"), {},
                "Failed to unmarshal JSON in mex event"},
               {"content that is not bytes, and other children",
                Kids("notification", {}, {Kids("update", {}, {Leaf("x")}), Leaf("other")}), {}},
           });
}

// Sends stanzas through the connection instead of calling a handler, so that the ack is checked
// along with the event. Each row expects exactly one event and one ack, even for a stanza of
// unknown shape.
TEST_F(AccountNotificationTest, CallStanzasBecomeEventsAndAreAcked) {
  // With synchronous acks the loop can read the events as soon as it has seen the ack, without a
  // wait of its own.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.SynchronousAck = true; });
  ConnectAndLogIn();
  const auto from = PN("5", 1);
  const binary::AttrMap stanza{{"from", from}, {"t", S("1700000000")}, {"platform", S("android")}, {"version", S("2.1")}};
  const binary::AttrMap child{{"call-creator", PN("5")}, {"call-id", S("C1")}, {"caller_lid", LID("50")}};
  // Common start of the expected lines. The group row spells its line out in full, because the
  // group stands before the fields appended here.
  const std::string meta = "5:1@s.ombrix.net t=1700000000 creator=5@s.ombrix.net alt=50@lid id=C1 group=";
  // Takes the attributes by value, so child stays unchanged for the other rows. A key present in
  // both gets the value from extra.
  auto with = [](binary::AttrMap a, binary::AttrMap extra) {
    for (auto& [k, v] : extra) a[k] = v;
    return a;
  };
  // A row has a single event, since even a stanza with no children or with two gives one
  // UnknownCall. For a LID creator the alternative address comes from caller_pn, so a row with
  // only caller_lid expects an empty alt.
  struct Case {
    const char* name;
    binary::AttrMap stanza;
    std::vector<Node> children;
    std::string event;
  } cases[] = {
      {"offer", stanza, {Leaf("offer", child)}, "Offer " + meta + " on=android/2.1 <offer>"},
      {"offer without platform", {{"from", from}, {"t", S("1700000000")}}, {Leaf("offer", child)},
       "Offer " + meta + " on=/ <offer>"},
      {"offer notice is not an offer", stanza,
       {Leaf("offer_notice", with(child, {{"media", S("audio")}, {"type", S("group")}}))},
       "OfferNotice " + meta + " media=audio type=group <offer_notice>"},
      {"relay latency", stanza, {Leaf("relaylatency", child)}, "RelayLatency " + meta + " <relaylatency>"},
      {"accept", stanza, {Leaf("accept", child)}, "Accept " + meta + " on=android/2.1 <accept>"},
      {"pre-accept", stanza, {Leaf("preaccept", child)}, "PreAccept " + meta + " on=android/2.1 <preaccept>"},
      {"transport", stanza, {Leaf("transport", child)}, "Transport " + meta + " on=android/2.1 <transport>"},
      {"terminate without reason", stanza, {Leaf("terminate", child)}, "Terminate " + meta + " reason= <terminate>"},
      {"terminate", stanza, {Leaf("terminate", with(child, {{"reason", S("timeout")}}))},
       "Terminate " + meta + " reason=timeout <terminate>"},
      {"reject in a group", stanza, {Leaf("reject", with(child, {{"group-jid", Group("7")}}))},
       "Reject 5:1@s.ombrix.net t=1700000000 creator=5@s.ombrix.net alt=50@lid id=C1 group=7@g.ombrix.net <reject>"},
      {"a LID creator takes caller_pn only", stanza,
       {Leaf("offer", {{"call-creator", LID("50")}, {"call-id", S("C2")}, {"caller_lid", LID("51")}})},
       "Offer 5:1@s.ombrix.net t=1700000000 creator=50@lid alt= id=C2 group= on=android/2.1 <offer>"},
      {"a LID creator with caller_pn", stanza,
       {Leaf("offer", {{"call-creator", LID("50")}, {"call-id", S("C3")}, {"caller_pn", PN("5")}})},
       "Offer 5:1@s.ombrix.net t=1700000000 creator=50@lid alt=5@s.ombrix.net id=C3 group= on=android/2.1 <offer>"},
      {"an unknown kind", stanza, {Leaf("mute", child)}, "UnknownCall <call> children=1"},
      {"two children", stanza, {Leaf("offer", child), Leaf("accept", child)}, "UnknownCall <call> children=2"},
      {"no children", stanza, {}, "UnknownCall <call> children=0"},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Discards whatever was dispatched before this row, including anything from logging in.
    Take();
    const std::string id = "call-" + std::to_string(i++);
    auto attrs = c.stanza;
    attrs["id"] = id;
    Send(Node{"call", attrs, c.children});
    // Acked after the event handlers ran.
    ASSERT_TRUE(WaitForAck(id, "call"));
    EXPECT_EQ(Take(), std::vector<std::string>{c.event});
    // Waiting shows that an ack came; the count also fails the row if the same id was acked twice.
    EXPECT_EQ(AckCount(id), 1u);
  }
}

struct RetryCase {
  const char* name;
  Node node;
  std::string event;  // or the error text
};

// Calls the parser directly for every row, then the handler for one success and one failure, which
// is enough to show the dispatch and the warning it adds.
TEST_F(AccountNotificationTest, MediaRetryNotifications) {
  const binary::AttrMap base{{"id", S("M1")}, {"t", S("1700000000")}};
  // The participant may be missing and then gives an empty sender, whereas a missing from_me fails
  // the parse; two rows replace this node to show it.
  const Node rmr = Leaf("rmr", {{"jid", PN("5")}, {"from_me", S("true")}, {"participant", LID("6")}});
  const Node encrypt = Kids("encrypt", {}, {Node{"enc_p", {}, binary::Bytes{"CT"}}, Node{"enc_iv", {}, binary::Bytes{"IV"}}});
  // An error child wins even when encrypt is present, leaving enc and iv empty, and an error
  // without a code counts as code 0. An enc_p without content is reported like a missing one. The
  // first row has to stay a success and the last the one without an id, as both are reused by
  // position below.
  const std::vector<RetryCase> cases = {
      {"result", Kids("notification", base, {rmr, encrypt}),
       "MediaRetry M1 chat=5@s.ombrix.net sender=6@lid fromme t=1700000000 enc=CT iv=IV"},
      {"error wins over a result", Kids("notification", base, {rmr, Leaf("error", {{"code", S("2")}}), encrypt}),
       "MediaRetry M1 chat=5@s.ombrix.net sender=6@lid fromme t=1700000000 error=2 enc= iv="},
      {"error without code", Kids("notification", base, {rmr, Leaf("error")}),
       "MediaRetry M1 chat=5@s.ombrix.net sender=6@lid fromme t=1700000000 error=0 enc= iv="},
      {"no participant", Kids("notification", base, {Leaf("rmr", {{"jid", PN("5")}, {"from_me", S("false")}}), encrypt}),
       "MediaRetry M1 chat=5@s.ombrix.net sender= t=1700000000 enc=CT iv=IV"},
      {"no IV", Kids("notification", base, {rmr, Kids("encrypt", {}, {Node{"enc_p", {}, binary::Bytes{"CT"}}})}),
       "missing <enc_iv> element in retry notification M1"},
      {"no ciphertext", Kids("notification", base, {rmr, Kids("encrypt", {}, {Leaf("enc_p"), Node{"enc_iv", {}, binary::Bytes{"IV"}}})}),
       "missing <enc_p> element in retry notification M1"},
      {"no encrypt", Kids("notification", base, {rmr}), "missing <enc_p> element in retry notification M1"},
      {"rmr without from_me", Kids("notification", base, {Leaf("rmr", {{"jid", PN("5")}}), encrypt}),
       "missing attributes in <rmr> tag: [didn't find required attribute 'from_me']"},
      {"no rmr", Kids("notification", base, {encrypt}), "missing <rmr> element in retry notification"},
      {"no id", Kids("notification", {{"t", S("1700000000")}}, {rmr, encrypt}), "[didn't find required attribute 'id']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseMediaRetryNotification(c.node);
    EXPECT_EQ(parsed ? Describe(*parsed) : parsed.error().Text(), c.event);
  }
  // The handler dispatches a parsed answer and only warns about the rest.
  ClientTestPeer(*client_).handleMediaRetryNotification(platform::Background(), cases[0].node);
  ClientTestPeer(*client_).handleMediaRetryNotification(platform::Background(), cases.back().node);
  // One event from two calls: the failed parse must dispatch nothing.
  EXPECT_EQ(Take(), std::vector<std::string>{cases[0].event});
  EXPECT_EQ(LogCount("Failed to parse media retry notification: [didn't find required attribute 'id']"), 1u);
}

}  // namespace
}  // namespace kolvanic
