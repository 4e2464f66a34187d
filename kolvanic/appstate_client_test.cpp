// The client's app-state sync: mutations turned into store effects and
// events, fetches against the test service, key requests, and recovery.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <thread>

#include "kolvanic/appstate/fixture_test.h"
#include "kolvanic/appstate/processor.h"
#include "kolvanic/appstate/recovery.h"
#include "kolvanic/media.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/util/cbcutil/cbcutil.h"
#include "platform/base/visit.h"

namespace kolvanic::appstate_sync_test {
namespace {

using appstate::Mutation;
using appstate::testing::MemoryStore;
using appstate::testing::PatchBuilder;
using binary::Node;
using testing::LID;
using testing::PN;
namespace sa = OXWebProtobufSyncAction;
namespace sync = OXWebProtobufsServerSync;

constexpr auto SET = sync::SyncdMutation::SET;
constexpr auto REMOVE = sync::SyncdMutation::REMOVE;
// UseNewStore files the key data under this id, and the builders in the fetch tests sign with the
// same pair. If the two differed, their patches would not verify.
const std::string kKeyID = "key1";
const std::string kKeyData = "app state key one";

int64_t Millis(types::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An event as one line of text with the fields that matter to the tests.
std::string Describe(const events::Event& e) {
  // Drops a seven-character prefix so that a type reads as "Mute" or "Connected". substr throws if
  // a name is shorter than that.
  std::string s(events::TypeName(e).substr(7));
  // The tests compare these lines exactly, so the order in which fields are appended is part of
  // the expected text. An event that matches no branch gives just its name.
  std::visit(
      [&](const auto& v) {
        using E = std::decay_t<decltype(v)>;
        // The branches must be "if constexpr": the event types have different members, and a plain
        // "if" would have to compile each branch for each type.
        if constexpr (std::is_same_v<E, events::AppState>) {
          s += " " + fmt::format("{}", v.Index);
        } else if constexpr (std::is_same_v<E, events::AppStateSyncComplete>) {
          s += " " + v.Name + " v" + std::to_string(v.Version) + (v.Recovery ? " recovery" : "");
        } else if constexpr (std::is_same_v<E, events::AppStateSyncError>) {
          s += " " + v.Name + (v.FullSync ? " full" : "") + ": " + v.Error.Text();
        } else if constexpr (requires { v.FromFullSync; }) {
          // Events with a ChatJID print chat, message and sender together. The sender follows
          // "from=" even when it is empty, as in "Star <chat> M1 me from= t=5".
          if constexpr (requires { v.ChatJID; }) {
            s += " " + v.ChatJID.String() + " " + v.MessageID + (v.IsFromMe ? " me" : "") + " from=" +
                 v.SenderJID.String();
          }
          if constexpr (requires { v.LabelID; }) s += " label=" + v.LabelID;
          if constexpr (requires { v.JID; }) s += " " + v.JID.String();
          // The second condition keeps a message ID from being printed twice, as events with a
          // ChatJID have already written it above. A label on a message has a JID and a MessageID
          // but no ChatJID, so its ID is added here.
          if constexpr (requires { v.MessageID; } && !requires { v.ChatJID; }) s += " " + v.MessageID;
          if constexpr (requires { v.DeleteMedia; }) s += v.DeleteMedia ? " media" : "";
          if constexpr (requires { v.Timestamp; }) s += " t=" + std::to_string(Millis(v.Timestamp));
          if constexpr (requires { v.FromFullSync; }) s += v.FromFullSync ? " full" : "";
          // Marks the missing case, so a null action shows up in the expected text while a present
          // one adds nothing.
          if constexpr (requires { v.Action; }) s += v.Action ? "" : " no-action";
        }
      },
      static_cast<const events::EventVariant&>(e));
  return s;
}

std::vector<std::string> Describe(const std::vector<events::Event>& evts) {
  std::vector<std::string> out;
  for (const auto& e : evts) out.push_back(Describe(e));
  return out;
}

// `fill` runs after the timestamp is set and may replace it. The default of 5 is what appears as
// "t=5" in the expected events. Key id, MACs and patch version keep their defaults.
Mutation Mut(sync::SyncdMutation::SyncdOperation op, std::vector<std::string> index,
             std::function<void(sa::SyncActionValue&)> fill = nullptr, int64_t ts = 5) {
  Mutation m;
  m.Operation = op;
  m.Index = std::move(index);
  m.Action.set_timestamp(ts);
  if (fill) fill(m.Action);
  return m;
}

// A client whose device keeps its app state in a MemoryStore.
class AppStateClientTest : public testing::FakeServiceTest {
 public:
  // The base fixture has to run first, as it supplies device_ and container_. The store and the
  // LID are then put on the device before the client is made from it, and the handler needs the
  // client to exist.
  void SetUp() override {
    FakeServiceTest::SetUp();
    UseNewStore();
    device_->SetLID(LID("77"));
    MakeClient();
    client_->AddEventHandler([this](const events::Event& e) {
      // Events can arrive on a thread of the client while the test reads the list, hence the lock.
      std::lock_guard lock(dispatchedMu_);
      dispatched_.push_back(Describe(e));
    });
  }
  // Also called in the middle of a test, with the client already running. The client reaches its
  // store through device_, so binding a new one is enough to start the next row empty; store_ then
  // points at the same object for the checks.
  void UseNewStore() {
    store_ = std::make_shared<MemoryStore>();
    store_->keys[kKeyID] = {kKeyData, "", 1};
    device_->Bind(store_, std::make_shared<store::NoopStore>(), container_);
  }
  // Gives a copy, so the caller can compare it without holding the lock while more events arrive.
  std::vector<std::string> Dispatched() {
    std::lock_guard lock(dispatchedMu_);
    return dispatched_;
  }
  void ClearDispatched() {
    std::lock_guard lock(dispatchedMu_);
    dispatched_.clear();
  }

  platform::Context ctx_;
  std::shared_ptr<MemoryStore> store_;
  std::mutex dispatchedMu_;
  std::vector<std::string> dispatched_;  // guarded by dispatchedMu_
};

// --- Dispatch ---

TEST_F(AppStateClientTest, EachMutationHasItsStoreEffectAndEvents) {
  const types::JID chat = PN("1");
  const std::string c = chat.String();
  const types::Time zero{};
  // `before` runs on the row's fresh store ahead of the call, to seed it or to arm a failure, and
  // `check` runs afterwards. Either may be null. The `events` list is compared whole and in order,
  // so an extra event fails the row as well.
  struct Row {
    const char* name;
    Mutation m;
    std::vector<std::string> events;
    std::function<void(MemoryStore&)> check = nullptr;
    std::function<void(MemoryStore&)> before = nullptr;
  };
  const std::vector<Row> rows = {
      {"a mute until a time",
       Mut(SET, {"mute", c},
           [](sa::SyncActionValue& a) {
             // The end time is in milliseconds. The odd 456 at its end would be lost if the value
             // were stored in whole seconds.
             a.mutable_muteaction()->set_muted(true);
             a.mutable_muteaction()->set_muteendtimestamp(1'700'000'123'456);
           }),
       {"AppState [\"mute\", \"" + c + "\"]", "Mute " + c + " t=5"},
       [&](MemoryStore& s) { EXPECT_EQ(Millis(s.mutedUntil.at(chat)), 1'700'000'123'456); }},
      {"a mute with a negative end lasts for ever",
       Mut(SET, {"mute", c},
           [](sa::SyncActionValue& a) {
             a.mutable_muteaction()->set_muted(true);
             a.mutable_muteaction()->set_muteendtimestamp(-1);
           }),
       {"AppState [\"mute\", \"" + c + "\"]", "Mute " + c + " t=5"},
       [&](MemoryStore& s) { EXPECT_EQ(s.mutedUntil.at(chat), store::MuteForever()); }},
      {"an unmute writes the zero time",
       Mut(SET, {"mute", c},
           [](sa::SyncActionValue& a) {
             // An end time of 99 is given on purpose: the muted flag decides, and the end is
             // ignored once it is false.
             a.mutable_muteaction()->set_muted(false);
             a.mutable_muteaction()->set_muteendtimestamp(99);
           }),
       {"AppState [\"mute\", \"" + c + "\"]", "Mute " + c + " t=5"},
       [&](MemoryStore& s) { EXPECT_EQ(s.mutedUntil.at(chat), zero); }},
      {"a REMOVE of a mute changes nothing", Mut(REMOVE, {"mute", c}), {},
       [](MemoryStore& s) { EXPECT_TRUE(s.mutedUntil.empty()); }},
      {"an NCT salt is stored",
       Mut(SET, {"nct_salt_sync"}, [](sa::SyncActionValue& a) { a.mutable_nctsaltsyncaction()->set_salt("s1"); }),
       {"AppState [\"nct_salt_sync\"]"}, [](MemoryStore& s) { EXPECT_EQ(s.nctSalt, "s1"); }},
      {"a REMOVE of the NCT salt deletes it", Mut(REMOVE, {"nct_salt_sync"}), {},
       [](MemoryStore& s) { EXPECT_EQ(s.nctSalt, std::nullopt); }, [](MemoryStore& s) { s.nctSalt = "old"; }},
      {"a pin", Mut(SET, {"pin_v1", c}, [](sa::SyncActionValue& a) { a.mutable_pinaction()->set_pinned(true); }),
       {"AppState [\"pin_v1\", \"" + c + "\"]", "Pin " + c + " t=5"},
       [&](MemoryStore& s) { EXPECT_TRUE(s.pinned.at(chat)); }},
      {"a pin without its action unpins", Mut(SET, {"pin_v1", c}),
       {"AppState [\"pin_v1\", \"" + c + "\"]", "Pin " + c + " t=5 no-action"},
       [&](MemoryStore& s) { EXPECT_FALSE(s.pinned.at(chat)); }},
      {"an archive",
       Mut(SET, {"archive", c}, [](sa::SyncActionValue& a) { a.mutable_archivechataction()->set_archived(true); }),
       {"AppState [\"archive\", \"" + c + "\"]", "Archive " + c + " t=5"},
       [&](MemoryStore& s) { EXPECT_TRUE(s.archived.at(chat)); }},
      {"a contact",
       Mut(SET, {"contact", c},
           [](sa::SyncActionValue& a) {
             // Distinct first and full names make a swap of the two visible in the stored pair.
             a.mutable_contactaction()->set_firstname("Ann");
             a.mutable_contactaction()->set_fullname("Ann Lee");
           }),
       {"AppState [\"contact\", \"" + c + "\"]", "Contact " + c + " t=5"},
       [&](MemoryStore& s) { EXPECT_EQ(s.contactNames.at(chat), (std::pair<std::string, std::string>{"Ann", "Ann Lee"})); }},
      {"clearChat with three texts keeps media", Mut(SET, {"clearChat", c, "1"}),
       {"AppState [\"clearChat\", \"" + c + "\", \"1\"]", "ClearChat " + c + " t=5 no-action"}},
      {"clearChat with text 4 \"1\" deletes media", Mut(SET, {"clearChat", c, "0", "1"}),
       {"AppState [\"clearChat\", \"" + c + "\", \"0\", \"1\"]", "ClearChat " + c + " media t=5 no-action"}},
      {"deleteChat with text 3 \"1\" deletes media", Mut(SET, {"deleteChat", c, "1"}),
       {"AppState [\"deleteChat\", \"" + c + "\", \"1\"]", "DeleteChat " + c + " media t=5 no-action"}},
      {"a star from me", Mut(SET, {"star", c, "M1", "1", "0"}, [](sa::SyncActionValue& a) { a.mutable_staraction(); }),
       {"AppState [\"star\", \"" + c + "\", \"M1\", \"1\", \"0\"]", "Star " + c + " M1 me from= t=5"}},
      {"a star with four texts", Mut(SET, {"star", c, "M1", "1"}),
       {"AppState [\"star\", \"" + c + "\", \"M1\", \"1\"]"}},
      {"a delete for me with its sender", Mut(SET, {"deleteMessageForMe", c, "M2", "0", PN("2").String()}),
       {"AppState [\"deleteMessageForMe\", \"" + c + "\", \"M2\", \"0\", \"" + PN("2").String() + "\"]",
        "DeleteForMe " + c + " M2 from=" + PN("2").String() + " t=5 no-action"}},
      {"a chat marked read", Mut(SET, {"markChatAsRead", c}),
       {"AppState [\"markChatAsRead\", \"" + c + "\"]", "MarkChatAsRead " + c + " t=5 no-action"}},
      {"a muted status", Mut(SET, {"userStatusMute", c}),
       {"AppState [\"userStatusMute\", \"" + c + "\"]", "UserStatusMute " + c + " t=5 no-action"}},
      {"a label on a chat", Mut(SET, {"label_jid", "L1", c}),
       {"AppState [\"label_jid\", \"L1\", \"" + c + "\"]", "LabelAssociationChat label=L1 " + c + " t=5 no-action"}},
      {"a label on a chat with two texts", Mut(SET, {"label_jid", "L1"}), {"AppState [\"label_jid\", \"L1\"]"}},
      {"a label on a message", Mut(SET, {"label_message", "L1", c, "M3", "0", "0"}),
       {"AppState [\"label_message\", \"L1\", \"" + c + "\", \"M3\", \"0\", \"0\"]",
        "LabelAssociationMessage label=L1 " + c + " M3 t=5 no-action"}},
      {"a label edit", Mut(SET, {"label_edit", "L2"}),
       {"AppState [\"label_edit\", \"L2\"]", "LabelEdit label=L2 t=5 no-action"}},
      {"a label edit without its label", Mut(SET, {"label_edit"}), {"AppState [\"label_edit\"]"}},
      {"an empty index", Mut(SET, {}), {"AppState []"}},
      {"an unknown name", Mut(SET, {"sentinel", c}), {"AppState [\"sentinel\", \"" + c + "\"]"}},
      {"the push name",
       Mut(SET, {"setting_pushName"}, [](sa::SyncActionValue& a) { a.mutable_pushnamesetting()->set_name("Me"); }),
       {"AppState [\"setting_pushName\"]", "PushNameSetting t=5"},
       [&](MemoryStore&) {
         // The push name lives on the device and not in the MemoryStore. Changing it has to save
         // the device once, which the container counts in `puts`.
         EXPECT_EQ(device_->PushName, "Me");
         EXPECT_EQ(container_->puts.load(), 1);
       }},
      {"unarchive chats", Mut(SET, {"setting_unarchiveChats"}),
       {"AppState [\"setting_unarchiveChats\"]", "UnarchiveChatsSetting t=5 no-action"}},
      {"root secrets",
       Mut(SET, {"oxsa_root_secret", "bot@bot"},
           [](sa::SyncActionValue& a) {
             // Two secrets in one action show that the whole list is stored and that an entry
             // keeps its own id and secret.
             for (const char* id : {"r1", "r2"}) {
               auto* s = a.mutable_oxsarootsecretaction()->add_secrets();
               s->set_id(id);
               s->set_rootsecret(std::string("secret-") + id);
             }
           }),
       {"AppState [\"oxsa_root_secret\", \"bot@bot\"]"},
       [&](MemoryStore& s) {
         // An ASSERT inside a lambda leaves just the lambda, which is enough to protect the access
         // to element 1 below.
         ASSERT_EQ(s.secrets.size(), 2u);
         EXPECT_EQ(s.secrets[1].Chat.String(), "bot@bot");
         // The sender is not in the mutation: it is the device's own LID, set in SetUp.
         EXPECT_EQ(s.secrets[1].Sender, LID("77"));
         EXPECT_EQ(s.secrets[1].ID, "r2");
         EXPECT_EQ(s.secrets[1].Secret, "secret-r2");
       }},
      {"a failing store write still gives the event",
       Mut(SET, {"pin_v1", c}, [](sa::SyncActionValue& a) { a.mutable_pinaction()->set_pinned(true); }),
       {"AppState [\"pin_v1\", \"" + c + "\"]", "Pin " + c + " t=5"},
       [&](MemoryStore& s) {
         // The failed write is logged and nothing else: the call still succeeds and both events
         // are still given. The log is counted over the whole test, so a count of 1 also means
         // that no other row had a failing write.
         EXPECT_TRUE(s.pinned.empty());
         EXPECT_EQ(LogCount("Failed to update device store after app state mutation: disk full"), 1u);
       },
       [](MemoryStore& s) { s.failures["PutPinned"] = platform::Error("disk full"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UseNewStore();
    // The container outlives the rows, so its counter is reset for the push-name row to find
    // exactly one save.
    container_->puts = 0;
    if (row.before) row.before(*store_);
    std::vector<events::Event> evts;
    // With the full-sync argument false, mutations are handled one by one and the events carry no
    // "full" mark. `evts` receives the events in order and nothing is sent to handlers here.
    auto st = ClientTestPeer(*client_).collectEventsToDispatch(ctx_, "regular", {row.m}, false, &evts);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(Describe(evts), row.events);
    if (row.check) row.check(*store_);
  }
}

TEST_F(AppStateClientTest, AFullSyncOfContactsWritesThemInOneBulkCall) {
  // The list mixes what the bulk path takes and what it leaves. The first two have an address and
  // go into the bulk write; the one-text contact, the empty REMOVE and the pin take the ordinary
  // path.
  const std::vector<Mutation> ms = {
      Mut(SET, {"contact", PN("1").String()},
          [](sa::SyncActionValue& a) {
            a.mutable_contactaction()->set_firstname("Ann");
            a.mutable_contactaction()->set_fullname("Ann Lee");
          }),
      Mut(REMOVE, {"contact", PN("2").String()}),  // any operation goes into the bulk write
      Mut(SET, {"contact"}),                       // too short: dispatched like an unknown name
      Mut(REMOVE, {}),
      Mut(SET, {"pin_v1", PN("3").String()}, [](sa::SyncActionValue& a) { a.mutable_pinaction()->set_pinned(true); }),
  };
  std::vector<events::Event> evts;
  ASSERT_TRUE(ClientTestPeer(*client_).collectEventsToDispatch(ctx_, "critical_unblock_low", ms, true, &evts).has_value());
  // The two bulk contacts give no events, nor does the empty REMOVE. The short contact still gets
  // its typed event with an empty address, which is why two spaces follow "Contact". The other
  // events are collected though the option for events on full syncs is off; holding them back is
  // left to the caller.
  EXPECT_EQ(Describe(evts),
            (std::vector<std::string>{"AppState [\"contact\"]", "Contact  t=5 full no-action",
                                      "AppState [\"pin_v1\", \"" + PN("3").String() + "\"]",
                                      "Pin " + PN("3").String() + " t=5 full"}));
  EXPECT_EQ(store_->bulkContactWrites, 1);
  // The three are addresses 1 and 2 from the bulk write and the empty address from the short
  // contact.
  EXPECT_EQ(store_->contactNames.size(), 3u);  // the one-text contact is written singly, without address
  EXPECT_EQ(store_->contactNames.at(PN("1")), (std::pair<std::string, std::string>{"Ann", "Ann Lee"}));
  // The REMOVE has no contact action, so its names are written as empty strings; the entry is not
  // deleted.
  EXPECT_EQ(store_->contactNames.at(PN("2")), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(store_->pinned.at(PN("3")));
  EXPECT_EQ(LogCount("Mass inserting app state snapshot with 2 contacts into the store"), 1u);

  // With events on full syncs, or in another collection, contacts go one by one.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EmitAppStateEventsOnFullSync = true; });
  evts.clear();
  ASSERT_TRUE(ClientTestPeer(*client_).collectEventsToDispatch(ctx_, "critical_unblock_low", {ms[0]}, true, &evts).has_value());
  EXPECT_EQ(Describe(evts).back(), "Contact " + PN("1").String() + " t=5 full");
  // Still 1 from the first call: this contact was written singly even though the sync is full.
  EXPECT_EQ(store_->bulkContactWrites, 1);
  // Puts the option back, because the failing case below must take the bulk path again.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EmitAppStateEventsOnFullSync = false; });

  // A failing bulk write dispatches nothing.
  UseNewStore();
  store_->failures["PutAllContactNames"] = platform::Error("disk full");
  evts.clear();
  // Unlike a failed single write, which is only logged, a failed bulk write ends the call with an
  // error.
  auto st = ClientTestPeer(*client_).collectEventsToDispatch(ctx_, "critical_unblock_low", ms, true, &evts);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "failed to update contact store with data from snapshot: disk full");
  EXPECT_TRUE(evts.empty());
  // The pin has nothing to do with contacts and is still not written, as the call gives up before
  // reaching it.
  EXPECT_TRUE(store_->pinned.empty());
}

// --- Fetch ---

// A connected client whose "w:sync:app:state" queries the test answers with
// scripted collection nodes; snapshots are served as app-state media.
class AppStateFetchTest : public AppStateClientTest {
 public:
  // Both handlers are installed before the login, so queries and downloads find them in place as
  // soon as the client is connected.
  void SetUp() override {
    AppStateClientTest::SetUp();
    client_->SetMediaHTTP([this](const platform::Context&, const platform::http::Request& req) {
      platform::http::Response resp;
      std::lock_guard lock(mu_);
      const std::string& path = req.url;
      // The request holds a full URL while the blobs are filed by direct path, so a path is looked
      // for anywhere inside the URL. A path that was never served gets a 404.
      for (const auto& [p, body] : blobs_) {
        if (path.find(p) != std::string::npos) {
          resp.status = 200;
          resp.body = body;
          return platform::Result<platform::http::Response>(resp);
        }
      }
      resp.status = 404;
      return platform::Result<platform::http::Response>(resp);
    });
    service_.OnQuery([this](const Node& q) {
      // The reply starts as an empty result, which is what a query of another namespace gets, so
      // the login is not held up by queries this test does not script.
      Node r = testing::EmptyResult(q);
      const std::string xmlns = testing::Attr(q, "xmlns");
      // Snapshots are downloaded as media, and for that the client first asks for a host and an
      // auth token. This answer names a made-up host, whose requests end in the media handler
      // above.
      if (xmlns == "w:m") {
        r.Content = std::vector<Node>{Node{"media_conn",
                                           {{"auth", std::string("auth")},
                                            {"ttl", std::string("100")},
                                            {"auth_ttl", std::string("50")},
                                            {"max_buckets", std::string("12")}},
                                           std::vector<Node>{Node{"host", {{"hostname", std::string("media.test")}}, {}}}}};
        return std::vector<Node>{r};
      }
      if (xmlns != "w:sync:app:state") return std::vector<Node>{r};
      std::lock_guard lock(mu_);
      // The request is recorded before an answer is looked up, so a query beyond the script is
      // still counted by Requests() and gets an empty result.
      requests_.push_back(q);
      if (!answers_.empty()) {
        // Answers are used up in the order they were queued, one per query.
        r.Content = std::move(answers_.front());
        answers_.erase(answers_.begin());
      }
      return std::vector<Node>{r};
    });
    ConnectAndLogIn();
    // The fixture's own handler runs first and ends the login's wait: the
    // login event may still be on its way to this test's handler.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          const auto d = Dispatched();
          return std::find(d.begin(), d.end(), "Connected") != d.end();
        },
        "the login event reached the test's handler"));
    // The rows compare the dispatched events exactly, so what the login produced has to go. This
    // works only after the wait above; a late "Connected" would otherwise land in the first row.
    ClearDispatched();
  }

  // The next answer: "sync" holding `collection`; none for an empty answer.
  void Answer(std::optional<Node> collection) {
    std::lock_guard lock(mu_);
    if (collection) {
      answers_.push_back(std::vector<Node>{Node{"sync", {}, std::vector<Node>{*collection}}});
    } else {
      // An empty answer still takes a place in the queue, so later answers stay matched to their
      // queries. The client gets a reply without a "sync" child.
      answers_.push_back(std::vector<Node>{});
    }
  }
  // A snapshot served as app-state media; gives its reference.
  std::string Serve(const sync::SyncdSnapshot& snapshot) {
    const std::string key(32, '\x05');
    // The cipher key, IV and MAC key are derived from the media key for this media type. The
    // client must derive the same ones from the reference, so the type has to be the app-state
    // one.
    auto keys = getMediaKeys(key, MediaAppState);
    auto body = *util::cbcutil::Encrypt(keys->CipherKey, keys->IV, snapshot.SerializeAsString());
    // The MAC covers the IV and the ciphertext as they stand before it is appended, as the
    // argument is evaluated before `body` grows.
    body += mediaFileMAC(keys->MACKey, keys->IV, body);
    sync::ExternalBlobReference ref;
    // Blobs are kept across the rows of a test, so numbering by their count gives the next
    // snapshot a new path.
    ref.set_directpath("/snapshot-" + std::to_string(blobs_.size()));
    ref.set_mediakey(key);
    // The two hashes cover different bytes: this one the plain snapshot, the next one the
    // encrypted body with its MAC. The second can therefore be taken only after the MAC was
    // appended.
    ref.set_filesha256(platform::crypto::Sha256(snapshot.SerializeAsString()));
    ref.set_fileencsha256(platform::crypto::Sha256(body));
    std::lock_guard lock(mu_);
    blobs_[ref.directpath()] = body;
    return ref.SerializeAsString();
  }
  // The attributes of each fetch's collection node: "name snapshot version".
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& q : requests_) {
      // A full sync sends no version attribute and reads as "regular true"; a fetch from a stored
      // version 1 reads as "regular false v1".
      const Node c = q.GetChildByTag("sync", "collection");
      out.push_back(testing::Attr(c, "name") + " " + testing::Attr(c, "return_snapshot") +
                    (c.Attrs.contains("version") ? " v" + testing::Attr(c, "version") : ""));
    }
    return out;
  }
  // Stores the builder's state as the collection's.
  void Seed(const PatchBuilder& b) {
    // Copies the version and the hash but no mutation MACs. That suits the callers here, whose
    // builders have made at most empty patches before seeding.
    store_->collections[b.Name()].version = b.Version();
    store_->collections[b.Name()].hash = b.Hash();
  }

  std::mutex mu_;
  std::vector<std::vector<Node>> answers_;     // guarded by mu_
  std::vector<Node> requests_;                 // guarded by mu_
  std::map<std::string, std::string> blobs_;   // guarded by mu_
};

// The index is written as raw JSON text, giving ["mute","<chat>"]. An end of -1 means a mute
// without end, so a test can compare the stored time with MuteForever().
appstate::testing::Action MuteOf(const std::string& chat, int64_t t) {
  appstate::testing::Action a{SET, R"(["mute",")" + chat + R"("])", t, 2};
  a.value.mutable_muteaction()->set_muted(true);
  a.value.mutable_muteaction()->set_muteendtimestamp(-1);
  return a;
}
appstate::testing::Action PinOf(const std::string& chat, int64_t t) {
  appstate::testing::Action a{SET, R"(["pin_v1",")" + chat + R"("])", t, 2};
  a.value.mutable_pinaction()->set_pinned(true);
  return a;
}

TEST_F(AppStateFetchTest, ServiceAnswers) {
  const std::string a = PN("1").String(), b = PN("2").String(), c = PN("3").String();
  // The builder given to `script` is new for the row and moves forward with the patches it makes:
  // version and hash carry over, so patches must be built in the order in which the client is to
  // apply them.
  struct Row {
    const char* name;
    bool fullSync, onlyIfNotSynced;
    // Seeds the store and scripts the answers.
    std::function<void(AppStateFetchTest&, PatchBuilder&)> script;
    std::vector<std::string> requests;
    std::vector<std::string> events;  // dispatched
    uint64_t version;                 // stored afterwards
    std::string error;                // "" for success
    bool effects = false;             // the mute of chat 1 was applied
  };
  const std::vector<Row> rows = {
      {"a stored version of 0 makes a full sync",
       false, false,
       [&](AppStateFetchTest& t, PatchBuilder& pb) {
         // Nothing is stored, so the client asks for a snapshot although the row passes fullSync
         // as false. The service may still answer with patches alone, and the sync counts as full:
         // one completion event and no event per mutation.
         t.Answer(appstate::testing::CollectionNode("regular", std::nullopt,
                                                    {appstate::testing::PatchNode(pb.Patch(1, {MuteOf(a, 7)}))}));
       },
       {"regular true"}, {"AppStateSyncComplete regular v1"}, 1, "", true},
      {"a full sync from a snapshot",
       true, false,
       [&](AppStateFetchTest& t, PatchBuilder& pb) {
         t.Seed(pb);
         // A second builder makes the snapshot, as it stands on its own and does not continue the
         // seeded state. It brings the collection straight to version 4.
         PatchBuilder fresh("regular", kKeyID, kKeyData);
         auto ref = t.Serve(fresh.Snapshot(4, {MuteOf(a, 7), PinOf(b, 8)}));
         t.Answer(appstate::testing::CollectionNode("regular", ref, {}));
       },
       {"regular true"}, {"AppStateSyncComplete regular v4"}, 4, "", true},
      {"only if not synced, with a stored version",
       false, true,
       [&](AppStateFetchTest& t, PatchBuilder& pb) {
         // A stored version of 1 is enough to count as synced, so no query goes out and the answer
         // queue is not needed.
         pb.Patch(1, {});
         t.Seed(pb);
       },
       {}, {}, 1, ""},
      {"more patches across three answers",
       false, false,
       [&](AppStateFetchTest& t, PatchBuilder& pb) {
         pb.Patch(1, {});
         t.Seed(pb);
         // The last argument says that more patches follow, so the client asks again from the
         // version it has just stored: v1, then v2, then v3. The third answer leaves it out and
         // ends the loop. As the sync is not full, mutations give their own events and there is no
         // completion event.
         t.Answer(appstate::testing::CollectionNode("regular", std::nullopt,
                                                    {appstate::testing::PatchNode(pb.Patch(2, {MuteOf(a, 7)}))}, true));
         t.Answer(appstate::testing::CollectionNode("regular", std::nullopt,
                                                    {appstate::testing::PatchNode(pb.Patch(3, {PinOf(b, 8)}))}, true));
         t.Answer(appstate::testing::CollectionNode("regular", std::nullopt,
                                                    {appstate::testing::PatchNode(pb.Patch(4, {PinOf(c, 9)}))}));
       },
       {"regular false v1", "regular false v2", "regular false v3"},
       {"AppState [\"mute\", \"" + a + "\"]", "Mute " + a + " t=7", "AppState [\"pin_v1\", \"" + b + "\"]",
        "Pin " + b + " t=8", "AppState [\"pin_v1\", \"" + c + "\"]", "Pin " + c + " t=9"},
       4, "", true},
      {"a snapshot the client did not ask for",
       false, false,
       [&](AppStateFetchTest& t, PatchBuilder& pb) {
         pb.Patch(1, {});
         t.Seed(pb);
         PatchBuilder other("regular", kKeyID, kKeyData);
         // With version 1 stored, the request said that no snapshot was wanted. One that comes
         // anyway is refused before it can move the collection to 5.
         t.Answer(appstate::testing::CollectionNode("regular", t.Serve(other.Snapshot(5, {MuteOf(a, 7)})), {}));
       },
       {"regular false v1"}, {}, 1, "server unexpectedly returned snapshot for regular without asking"},
      {"a snapshot over a state that is not empty",
       false, false,
       [&](AppStateFetchTest& t, PatchBuilder&) {
         // Version 0 makes the client ask for a snapshot, but a leftover hash means the state is
         // not really empty. The snapshot is then refused instead of being laid over it.
         t.store_->collections["regular"].hash = std::string(128, 'x');  // version 0, but a hash
         PatchBuilder other("regular", kKeyID, kKeyData);
         t.Answer(appstate::testing::CollectionNode("regular", t.Serve(other.Snapshot(5, {MuteOf(a, 7)})), {}));
       },
       {"regular true"}, {}, 0, "unexpected non-empty input state (v0) for regular when applying snapshot"},
      {"an answer without the collection",
       false, false,
       [&](AppStateFetchTest& t, PatchBuilder& pb) {
         pb.Patch(1, {});
         t.Seed(pb);
         t.Answer(std::nullopt);
       },
       {"regular false v1"}, {}, 1,
       "failed to fetch app state regular patches: missing <collection> element in app state patch response"},
      {"a patch that does not decode",
       false, false,
       [&](AppStateFetchTest& t, PatchBuilder& pb) {
         pb.Patch(1, {});
         t.Seed(pb);
         auto p = pb.Patch(2, {MuteOf(a, 7)});
         // Keeps the right length of 32 bytes, so it is the comparison of the MAC that fails and
         // not a length check. Such a decode failure is also reported to handlers as an event,
         // unlike the failures in the rows above.
         p.set_patchmac(std::string(32, '\0'));
         t.Answer(appstate::testing::CollectionNode("regular", std::nullopt, {appstate::testing::PatchNode(p)}));
       },
       {"regular false v1"}, {"AppStateSyncError regular: failed to verify patch v2: mismatching patch MAC"}, 1,
       "failed to decode app state regular patches: failed to verify patch v2: mismatching patch MAC"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UseNewStore();
    {
      // The block releases the mutex before the script runs. Answer and Serve lock it themselves,
      // and a std::mutex must not be locked twice by one thread.
      std::lock_guard lock(mu_);
      requests_.clear();
      // A row that fails early may leave answers unused, and these would be given to the next
      // row's queries.
      answers_.clear();
    }
    ClearDispatched();
    PatchBuilder pb("regular", kKeyID, kKeyData);
    row.script(*this, pb);
    auto st = client_->FetchAppState(ctx_, "regular", row.fullSync, row.onlyIfNotSynced);
    if (row.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // error() may be read only from a failed result, so the test stops here if the fetch
      // succeeded.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), row.error);
    }
    EXPECT_EQ(Requests(), row.requests);
    EXPECT_EQ(Dispatched(), row.events);
    EXPECT_EQ(store_->collections["regular"].version, row.version);
    // The effects of a full sync happen also without per-mutation events.
    EXPECT_EQ(store_->mutedUntil.contains(PN("1")), row.effects);
  }
}

TEST_F(AppStateFetchTest, AStepThatFailsKeepsTheEffectsAndEventsOfTheStepsBefore) {
  const std::string a = PN("1").String(), b = PN("2").String(), c = PN("3").String();
  PatchBuilder pb("regular", kKeyID, kKeyData);
  pb.Patch(1, {});
  Seed(pb);
  // The three patches come from one chain, in which the hash of a patch builds on the one before.
  // They are built up front so that the good p4 can be sent again after its spoiled copy has
  // failed.
  auto p2 = pb.Patch(2, {MuteOf(a, 7)});
  auto p3 = pb.Patch(3, {PinOf(b, 8)});
  auto p4 = pb.Patch(4, {PinOf(c, 9)});
  auto bad = p4;
  bad.set_patchmac(std::string(32, '\0'));
  using appstate::testing::CollectionNode;
  using appstate::testing::PatchNode;
  // The patches arrive in a single answer, so the two good ones have to be kept apart from the bad
  // one by the client, not by separate fetches.
  Answer(CollectionNode("regular", std::nullopt, {PatchNode(p2), PatchNode(p3), PatchNode(bad)}));

  auto st = client_->FetchAppState(ctx_, "regular", false, false);
  ASSERT_FALSE(st.has_value());
  // The error event comes first: it is sent when decoding fails, ahead of the events gathered from
  // the two patches that were applied.
  EXPECT_EQ(Dispatched(), (std::vector<std::string>{
                              "AppStateSyncError regular: failed to verify patch v4: mismatching patch MAC",
                              "AppState [\"mute\", \"" + a + "\"]", "Mute " + a + " t=7",
                              "AppState [\"pin_v1\", \"" + b + "\"]", "Pin " + b + " t=8"}));
  // The state is stored up to the last good patch. Effects and version agree: mute and pin of
  // versions 2 and 3 are there, the pin of version 4 is not.
  EXPECT_EQ(store_->collections["regular"].version, 3u);
  EXPECT_EQ(store_->mutedUntil.at(PN("1")), store::MuteForever());
  EXPECT_TRUE(store_->pinned.at(PN("2")));
  EXPECT_FALSE(store_->pinned.contains(PN("3")));

  // The next fetch goes on from the last stored step.
  ClearDispatched();
  // The genuine p4 verifies only if the stored hash is exactly that of version 3, so this also
  // shows that the failed attempt left no trace in the state.
  Answer(CollectionNode("regular", std::nullopt, {PatchNode(p4)}));
  ASSERT_TRUE(client_->FetchAppState(ctx_, "regular", false, false).has_value());
  EXPECT_EQ(Requests().back(), "regular false v3");
  EXPECT_EQ(Dispatched(), (std::vector<std::string>{"AppState [\"pin_v1\", \"" + c + "\"]", "Pin " + c + " t=9"}));
  EXPECT_EQ(store_->collections["regular"].version, 4u);
}

TEST_F(AppStateFetchTest, ARecoveryAndAFetchOfOneCollectionDoNotInterleave) {
  PatchBuilder pb("regular", kKeyID, kKeyData);
  pb.Patch(1, {});
  Seed(pb);
  using appstate::testing::CollectionNode;
  using appstate::testing::PatchNode;
  // The answer is queued before the thread starts, as the fetch may ask for it at once.
  Answer(CollectionNode("regular", std::nullopt, {PatchNode(pb.Patch(2, {MuteOf(PN("1").String(), 7)}))}));

  OXWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery rec;
  rec.mutable_version()->set_version(9);
  rec.set_collectionname("regular");
  rec.set_collectionlthash(std::string(128, 'h'));
  OXE2E::PeerDataOperationRequestResponseMessage resp;
  // The compression flag is left unset and so reads as false; the snapshot bytes are taken as they
  // are.
  auto* result = resp.add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
  result->set_collectionsnapshot(rec.SerializeAsString());

  // The result of the fetch is dropped because it depends on which side goes first: the patch fits
  // on version 1 but not on the recovered version 9.
  std::thread fetch([&] { (void)client_->FetchAppState(ctx_, "regular", false, false); });
  // Must stay an EXPECT. An ASSERT would return before the join, and destroying a std::thread that
  // is still joinable ends the process.
  EXPECT_TRUE(ClientTestPeer(*client_).handleAppStateRecovery(ctx_, "R1", resp.peerdataoperationresult()));
  // Both sides have to be finished before the store is read, since the checks below take no lock.
  fetch.join();
  // Either order ends with the recovered state: a recovery replaces an older
  // fetched version, and a fetch after it does not build on a broken state.
  EXPECT_EQ(store_->collections["regular"].version, 9u);
  EXPECT_EQ(store_->collections["regular"].hash, std::string(128, 'h'));
}

TEST_F(AppStateClientTest, ANotificationStopsAtTheFirstFetchWithoutAConnection) {
  // This fixture makes a client but never connects it, so the fetch for "regular" cannot succeed.
  // "regular_low" is there to show that the loop ends: the notice is logged for one collection,
  // not two.
  ClientTestPeer(*client_).handleAppStateNotification(
      ctx_, Node{"notification",
                 {},
                 std::vector<Node>{Node{"collection", {{"name", std::string("regular")}, {"version", std::string("3")}}, {}},
                                   Node{"collection", {{"name", std::string("regular_low")}, {"version", std::string("4")}}, {}}}});
  EXPECT_EQ(LogCount("Got server sync notification that app state"), 1u);
  EXPECT_EQ(LogCount("not trying to sync other states"), 1u);
}

// --- Key requests ---

TEST_F(AppStateClientTest, MissingKeysAreRequestedOnceADay) {
  // Each request names its keys in the log; this client's own address is on
  // "zdr", where no peer message can go, so each also logs its failure.
  const std::string sending = "Sending key request for app state keys ";
  const std::string failed =
      "Failed to send app state key request: can't send message to unknown server zdr";
  auto requested = [&](const std::string& hexIDs) { return LogCount(sending + hexIDs); };
  // Neither key is in the store. Their ids show up in the log as hex, "k2" as 6b32 and "k3" as
  // 6b33.
  PatchBuilder k2("regular", "k2", "second key"), k3("regular", "k3", "third key");
  appstate::PatchList list;
  list.Name = "regular";
  // Decoding stops at the first patch, but both ids are expected in one request. The list is
  // searched as a whole for missing keys, not just up to the point of failure.
  list.Patches = {k2.Patch(1, {MuteOf("1@s.ombrix.net", 1)}), k3.Patch(2, {})};

  // The decode fails on the missing key: a request goes out, no error event.
  appstate::HashState state;
  std::vector<events::Event> evts;
  auto st = ClientTestPeer(*client_).applyAppStatePatches(ctx_, "regular", state, list, false, &evts);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("didn't find app state key"), std::string::npos) << st.error().Text();
  // The request is sent in the background, so its log line has to be waited for before anything is
  // counted.
  ASSERT_TRUE(WaitForLog(failed));
  EXPECT_EQ(requested(R"([\"6b32\", \"6b33\"])"), 1u);
  EXPECT_TRUE(Dispatched().empty());
  {
    // The map of request times is shared with the client's threads and has its own lock. The block
    // gives it up again before the calls below, which request more keys.
    std::shared_lock lock(ClientTestPeer(*client_).appStateKeyRequestsLock());
    EXPECT_TRUE(ClientTestPeer(*client_).appStateKeyRequests().contains("6b32"));
  }

  // Within a day nothing is asked again; a key not asked before is.
  PatchBuilder k4("regular", "k4", "fourth key");
  // Adds a key that was never asked for beside two that were asked for 23 hours ago, so the next
  // request may name k4 alone.
  list.Patches.push_back(k4.Patch(3, {}));
  clock_->Advance(std::chrono::hours(23));
  ClientTestPeer(*client_).requestMissingAppStateKeys(ctx_, list);
  EXPECT_EQ(requested(R"([\"6b34\"])"), 1u);
  ClientTestPeer(*client_).requestMissingAppStateKeys(ctx_, list);
  // Calling again at once adds nothing. The sends in this test fail, and the waiting time still
  // holds: it counts from the attempt, not from a delivery.
  EXPECT_EQ(LogCount(sending), 2u);
  // After a day since the first request, the first keys are asked again.
  clock_->Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  // The clock now stands at 24 hours and 1 second. k2 and k3 are due again, while k4 was asked for
  // about an hour ago and is left out, so the waiting time is kept per key.
  ClientTestPeer(*client_).requestMissingAppStateKeys(ctx_, list);
  EXPECT_EQ(requested(R"([\"6b32\", \"6b33\"])"), 2u);
  EXPECT_EQ(LogCount(sending), 3u);
  // A key that arrived is not asked for.
  store_->keys["k2"] = {"second key", "", 2};
  clock_->Advance(std::chrono::hours(25));
  // k3 was last asked for 25 hours ago and k4 about 26, so both are due. k2 would be due as well
  // but is now in the store.
  ClientTestPeer(*client_).requestMissingAppStateKeys(ctx_, list);
  EXPECT_EQ(requested(R"([\"6b33\", \"6b34\"])"), 1u);
  EXPECT_EQ(LogCount(sending), 4u);
  EXPECT_EQ(LogCount(failed), 4u);
}

// --- Recovery ---

TEST_F(AppStateClientTest, RecoveryAnswers) {
  const types::JID chat = PN("1");
  // Expanded from the same key data that the store holds, to work out the index MAC the recovery
  // should have filed.
  auto keys = appstate::expandAppStateKeys(kKeyData);
  // Builds two records, a mute and a contact, so one snapshot serves both the ordinary path and
  // the bulk write of contacts. The hash and the MACs are filler of the right length, as a
  // recovery stores them unchecked.
  auto recovery = [&](const std::string& name, uint64_t version) {
    OXWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery r;
    r.mutable_version()->set_version(version);
    r.set_collectionname(name);
    r.set_collectionlthash(std::string(128, 'h'));
    auto* rec = r.add_mutationrecords();
    rec->set_keyid(kKeyID);
    rec->set_mac(std::string(32, 'm'));
    rec->mutable_value()->set_index(R"(["mute",")" + chat.String() + R"("])");
    rec->mutable_value()->mutable_value()->set_timestamp(11);
    rec->mutable_value()->mutable_value()->mutable_muteaction()->set_muted(true);
    rec->mutable_value()->mutable_value()->mutable_muteaction()->set_muteendtimestamp(-1);
    // The second record gets no timestamp, which is why its event is expected with "t=0".
    rec = r.add_mutationrecords();
    rec->set_keyid(kKeyID);
    rec->set_mac(std::string(32, 'n'));
    rec->mutable_value()->set_index(R"(["contact",")" + PN("2").String() + R"("])");
    rec->mutable_value()->mutable_value()->mutable_contactaction()->set_firstname("Bo");
    return r;
  };
  // Wraps the snapshot as the single result of a peer answer, with bytes and flag in agreement.
  // Rows that want them to disagree change the message afterwards.
  auto answer = [](const google::protobuf::MessageLite& r, bool compress) {
    OXE2E::PeerDataOperationRequestResponseMessage resp;
    auto* out = resp.add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
    std::string bytes = r.SerializeAsString();
    if (compress) {
      // A stored gzip member (no compression) is enough for the reader.
      z_stream zs{};
      deflateInit2(&zs, 0, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // Level 0 stores the data uncompressed, so the member is larger than its input. deflateBound
      // allows for that, and the buffer is cut to the real length below.
      std::string gz(deflateBound(&zs, bytes.size()) + 64, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(bytes.data());
      zs.avail_in = static_cast<uInt>(bytes.size());
      zs.next_out = reinterpret_cast<Bytef*>(gz.data());
      zs.avail_out = static_cast<uInt>(gz.size());
      deflate(&zs, Z_FINISH);
      gz.resize(zs.total_out);
      deflateEnd(&zs);
      bytes = gz;
    }
    out->set_collectionsnapshot(bytes);
    out->set_iscompressed(compress);
    return resp;
  };
  // A `version` of 3 stands for a recovery that was not applied, as that is what the store is
  // seeded with. An empty `log` means that no log line is checked, and `emit` turns on events for
  // full syncs.
  struct Row {
    const char* name;
    std::function<OXE2E::PeerDataOperationRequestResponseMessage()> response;
    bool emit;
    std::vector<std::string> events;
    uint64_t version;  // of "regular" afterwards
    std::string log;
    std::function<void(MemoryStore&)> before = nullptr;
    bool effects = false;  // the mute of the first record was applied
  };
  const std::string m = "AppState [\"mute\", \"" + chat.String() + "\"]";
  const std::vector<Row> rows = {
      {"plain", [&] { return answer(recovery("regular", 9), false); }, false,
       {"AppStateSyncComplete regular v9 recovery"}, 9,
       "Finished handling app state recovery response for R1 (regular to v9)", nullptr, true},
      {"compressed", [&] { return answer(recovery("regular", 9), true); }, false,
       {"AppStateSyncComplete regular v9 recovery"}, 9,
       "Finished handling app state recovery response for R1 (regular to v9)", nullptr, true},
      {"with events on full syncs", [&] { return answer(recovery("regular", 9), false); }, true,
       {m, "Mute " + chat.String() + " t=11 full", "AppState [\"contact\", \"" + PN("2").String() + "\"]",
        "Contact " + PN("2").String() + " t=0 full", "AppStateSyncComplete regular v9 recovery"},
       9, "", nullptr, true},
      {"a version that is not newer", [&] { return answer(recovery("regular", 3), false); }, false, {}, 3,
       "Ignoring app state recovery response for R1 as current version 3 is newer than or equal to recovery version 3"},
      {"a hash of the wrong length",
       [&] {
         // Only the length of the hash is wrong, 5 bytes instead of 128, so the blob itself still
         // parses and the rejection comes from processing it.
         auto r = recovery("regular", 9);
         r.set_collectionlthash("short");
         return answer(r, false);
       },
       false, {}, 3, "Failed to parse app state recovery blob for R1: invalid lthash length: 5"},
      {"a missing key",
       [&] {
         // The first record stays good, and yet its mute must not be applied: keys are looked up
         // for the whole snapshot before any effect takes place. "gone" reads as 676f6e65 in hex.
         auto r = recovery("regular", 9);
         r.mutable_mutationrecords(1)->set_keyid("gone");
         return answer(r, false);
       },
       false, {}, 3, "Failed to parse app state recovery blob for R1: failed to get key 676f6e65 for mutation #2"},
      {"a store failure mid-way keeps the old state", [&] { return answer(recovery("regular", 9), false); }, false,
       {}, 3, "failed to insert added mutation MACs to the database: disk full",
       [](MemoryStore& s) { s.failures["PutAppStateMutationMACs"] = platform::Error("disk full"); }},
      {"a broken blob",
       [&] {
         // The bytes stay plain while the flag says gzip, so reading fails at the header and the
         // stored state is never touched.
         auto resp = answer(recovery("regular", 9), false);
         resp.mutable_peerdataoperationresult(0)->mutable_syncdsnapshotfatalrecoveryresponse()->set_iscompressed(true);
         return resp;
       },
       false, {}, 3, "Failed to parse app state recovery blob for R1: failed to start decompressing: gzip: invalid header"},
      {"no results", [] { return OXE2E::PeerDataOperationRequestResponseMessage{}; }, false, {}, 3,
       "No app state recovery data received for R1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UseNewStore();
    store_->collections["regular"] = {3, std::string(128, 'o'), {{"old", {3, "old value"}}}};
    if (row.before) row.before(*store_);
    ClearDispatched();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EmitAppStateEventsOnFullSync = row.emit; });
    // The log is not cleared between rows, and the plain and the compressed row expect the same
    // line. Comparing with the count from before the call shows that this row wrote its own.
    const size_t logged = row.log.empty() ? 0 : LogCount(row.log);
    const auto resp = row.response();
    // True also for rows whose recovery is ignored or fails: such an answer still counts as
    // handled, and the outcome is told by the log.
    EXPECT_TRUE(ClientTestPeer(*client_).handleAppStateRecovery(ctx_, "R1", resp.peerdataoperationresult()));
    EXPECT_EQ(Dispatched(), row.events);
    const auto& c = store_->collections["regular"];
    EXPECT_EQ(c.version, row.version);
    // The old entry "old" tells the two outcomes apart: it survives a recovery that was not
    // applied and is gone after one that was, with one MAC for each of the two records in its
    // place.
    if (row.version == 3) {
      EXPECT_EQ(c.hash, std::string(128, 'o'));
      EXPECT_TRUE(c.macs.contains("old"));
    } else {
      EXPECT_FALSE(c.macs.contains("old"));
      EXPECT_EQ(c.macs.size(), 2u);
      EXPECT_TRUE(c.macs.contains(platform::crypto::HmacSha256(keys.Index, R"(["mute",")" + chat.String() + R"("])")));
    }
    EXPECT_EQ(store_->mutedUntil.contains(chat), row.effects);
    if (!row.log.empty()) {
      EXPECT_EQ(LogCount(row.log), logged + 1) << row.log;
    }
  }
  // The last row may leave the option in either state, and the bulk write below needs it off.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EmitAppStateEventsOnFullSync = false; });

  // Contacts of a recovered "critical_unblock_low" go in one bulk write.
  UseNewStore();
  ClearDispatched();
  // The new store has nothing for this collection, so version 2 is already newer than what it
  // holds.
  auto resp = answer(recovery("critical_unblock_low", 2), false);
  EXPECT_TRUE(ClientTestPeer(*client_).handleAppStateRecovery(ctx_, "R2", resp.peerdataoperationresult()));
  EXPECT_EQ(store_->bulkContactWrites, 1);
  EXPECT_EQ(store_->contactNames.at(PN("2")).first, "Bo");
  EXPECT_EQ(Dispatched(), std::vector<std::string>{"AppStateSyncComplete critical_unblock_low v2 recovery"});

  // A failing handler makes the message count as not handled.
  UseNewStore();
  // The handler cannot be taken back and would make later answers count as unhandled, so this step
  // comes last. The fresh store matters too: on the previous one version 2 would not be newer, the
  // answer would be ignored, and no event would reach the handler.
  client_->AddEventHandlerWithSuccessStatus([](const events::Event&) { return false; });
  EXPECT_FALSE(ClientTestPeer(*client_).handleAppStateRecovery(ctx_, "R3", resp.peerdataoperationresult()));
}

}  // namespace
}  // namespace kolvanic::appstate_sync_test
