// What the core promises for incoming encrypted messages, driven through the
// real transport on the fake service by a Signal party: a backlog is stored
// whole and in order with few threads; a message is receipted only once it
// is stored, and one whose write fails is left unanswered and stored once
// when the service delivers it again; a copy whose keys are gone is asked
// for again; a forged pre-key message changes nothing, a contact's new
// identity leaves a notice in the chat (a notice not written leaves the
// message unanswered), and an own device's message goes to the chat its
// encrypted destination names or nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/e2ee_peer_test.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/handler_queue.h"

namespace core {
namespace {

using kolvanic::binary::Node;
using kolvanic::testing::Attr;
using kolvanic::testing::FakeService;
using platform::Result;
using testing::Device;
using testing::E2EEPeerTest;
using testing::TextTransport;

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A text that an own device sent to `destination`.
std::string TextTo(const std::string& text, const std::string& destination) {
  OXMsgTransport::MessageTransport transport;
  EXPECT_TRUE(transport.ParseFromString(TextTransport(text)));
  transport.mutable_protocol()->mutable_integral()->mutable_dsm()->set_destinationjid(destination);
  return transport.SerializeAsString();
}

class DeliveryTest : public E2EEPeerTest {
 protected:
  // The node of the peer's text `id`.
  Node PeerMessage(kolvanic::testing::SignalPeer& from, const std::string& id, const std::string& text) {
    auto child = from.EncryptDM(Device(7), TextTransport(text), 3, false);
    EXPECT_TRUE(child) << child.error().Text();
    return FakeService::Message(from.JID(), id, {child.value_or(Node{})});
  }

  // Message `id` in the contact's name from another party's new keys: a
  // pre-key message whose MAC is broken.
  Result<Node> ForgedPreKeyMessage(const std::string& id) {
    auto forger = kolvanic::testing::SignalPeer::New(peerJID);
    if (!forger) return platform::Fail(forger.error());
    auto bundle = service.Bundle(Device(7));
    if (!bundle) return platform::Fail(bundle.error());
    if (auto st = (*forger)->StartSession(Device(7), bundle->get()); !st) return platform::Fail(st.error());
    auto forged = (*forger)->EncryptDM(Device(7), TextTransport("take over"), 3, false);
    if (!forged) return platform::Fail(forged.error());
    return FakeService::Message(peerJID, id, {kolvanic::testing::WithBrokenMAC(*forged)});
  }

  // Receipts the device sent for message `id`: delivery receipts, or with
  // `retry` the retry receipts.
  size_t Receipts(const std::string& id, bool retry = false) {
    size_t n = 0;
    for (const auto& s : service.Stanzas()) {
      n += s.Tag == "receipt" && Attr(s, "id") == id && (Attr(s, "type") == "retry") == retry;
    }
    return n;
  }
  // Any answer (receipt or ack) the device sent for message `id`.
  size_t Answers(const std::string& id) {
    size_t n = 0;
    for (const auto& s : service.Stanzas()) n += (s.Tag == "receipt" || s.Tag == "ack") && Attr(s, "id") == id;
    return n;
  }
  ::testing::AssertionResult WaitForReceipt(const std::string& id, bool retry = false) {
    return testkit::WaitUntil([&] { return Receipts(id, retry) > 0; },
                              std::string(retry ? "a retry receipt" : "a receipt") + " for " + id);
  }

  // The "message" events the app got for message `id`.
  size_t MessageEvents(const std::string& id) {
    size_t n = 0;
    for (const auto& line : capture.All()) {
      n += line.starts_with(R"({"type":"event","event":"message")") &&
           line.find(R"("id":")" + id + "\"") != std::string::npos;
    }
    return n;
  }

  // Lines of core.log holding every one of `texts`.
  size_t Logged(std::initializer_list<std::string_view> texts) {
    std::ifstream log(dir.path() / "core.log");
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
      bool all = true;
      for (auto t : texts) all = all && line.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }
  ::testing::AssertionResult WaitForLog(std::initializer_list<std::string_view> texts) {
    return testkit::WaitUntil([&] { return Logged(texts) > 0; }, "core.log holds " + std::string(*texts.begin()));
  }

  // The contact's new phone: the same address with new keys.
  ::testing::AssertionResult PeerGetsANewPhone() {
    auto reinstalled = kolvanic::testing::SignalPeer::New(peerJID);
    if (!reinstalled) return ::testing::AssertionFailure() << reinstalled.error().Text();
    sender = std::move(*reinstalled);
    return StartSession();
  }

  std::vector<messageRow> SystemRows(const std::string& threadID) {
    std::vector<messageRow> out;
    for (auto& m : peer().store()->AllMessages(threadID)) {
      if (m.IsSystem) out.push_back(std::move(m));
    }
    return out;
  }

  // One text value of e2ee.db.
  std::string KeyStoreText(const std::string& query) {
    auto db = platform::sql::Database::Open((dir.path() / "e2ee.db").string());
    EXPECT_TRUE(db);
    if (!db) return "";
    auto row = platform::sql::QueryRow(platform::Background(), **db, query,
                                       [](const platform::sql::Statement& r) -> Result<std::string> {
                                         return r.ColumnBlob(0);
                                       });
    return row.value_or("");
  }

  // A message whose write fails is left unanswered; the copy the service
  // delivers again is decrypted from the kept plaintext and stored once.
  void FailedWriteIsDeliveredAgain(const std::function<void()>& breakWrites, const std::function<void()>& mendWrites) {
    ASSERT_TRUE(StartSession());
    ASSERT_TRUE(PeerSends("W0", "before"));
    ASSERT_TRUE(WaitForReceipt("W0"));
    const Node w1 = PeerMessage(*sender, "W1", "kept for later");
    breakWrites();
    service.Deliver(w1);
    ASSERT_TRUE(WaitForLog({"Failed to commit an encrypted message", "W1"}));
    ASSERT_TRUE(WaitForLog({"Handler for W1 failed"}));  // and then nothing is sent for it
    EXPECT_EQ(Answers("W1"), 0u);
    EXPECT_FALSE(peer().store()->GetMessage("W1"));
    mendWrites();
    service.Deliver(w1);  // the service delivers an unanswered message again
    ASSERT_TRUE(WaitForReceipt("W1"));
    auto stored = peer().store()->GetMessage("W1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Text, "kept for later");
    EXPECT_EQ(Receipts("W1"), 1u);
    EXPECT_EQ(Receipts("W1", true), 0u);
    // Without the plaintext kept for it the copy would have been an old counter, asked for again.
    EXPECT_EQ(MessageEvents("W1"), 1u);
  }
};

TEST_F(DeliveryTest, ABacklogIsStoredInOrderAndEachMessageReceiptedOnceAfterItIsStored) {
  // Well past the handler queue's size, so that the frame reader is held up.
  // Under ThreadSanitizer every message costs many times more (over ten
  // minutes for 10,000 on two cores), and a smaller backlog still fills it.
#if defined(__SANITIZE_THREAD__)
  constexpr int kMessages = 3 * static_cast<int>(kolvanic::HandlerQueueSize) / 2;
#else
  constexpr int kMessages = 10'000;
#endif
  static_assert(kMessages > static_cast<int>(kolvanic::HandlerQueueSize));
  ASSERT_TRUE(StartSession());
  std::vector<Node> backlog;
  backlog.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    backlog.push_back(PeerMessage(*sender, "B" + std::to_string(i), "number " + std::to_string(i)));
  }
  // Receipts are looked at as they arrive: each must name a stored message,
  // and the process's threads are counted now and then.
  struct Seen {
    std::mutex mu;
    bool open = true;                 // guarded by mu; the test still runs
    std::map<std::string, int> ids;   // guarded by mu
    size_t beforeStored = 0;          // guarded by mu
    size_t retries = 0;               // guarded by mu
    size_t maxThreads = 0;            // guarded by mu
  };
  auto seen = std::make_shared<Seen>();
  const size_t threadsBefore = ThreadCount();
  Store* store = peer().store();
  service.OnStanza([seen, store](const Node& n) {
    if (n.Tag != "receipt") return;
    std::lock_guard lock(seen->mu);
    if (!seen->open) return;
    if (Attr(n, "type") == "retry") {
      ++seen->retries;
      return;
    }
    const std::string id = Attr(n, "id");
    if (!store->GetMessage(id)) ++seen->beforeStored;
    ++seen->ids[id];
    if (seen->ids.size() % 250 == 0) seen->maxThreads = std::max(seen->maxThreads, ThreadCount());
  });
  for (const auto& n : backlog) service.Deliver(n);
  const bool done = testkit::WaitUntil(
      [&] {
        std::lock_guard lock(seen->mu);
        return seen->ids.size() >= size_t(kMessages);
      },
      "every message of the backlog was receipted", 10 * testkit::kWaitDeadline);
  std::lock_guard lock(seen->mu);
  seen->open = false;
  ASSERT_TRUE(done);
  EXPECT_EQ(seen->beforeStored, 0u);
  EXPECT_EQ(seen->retries, 0u);
  size_t twice = 0;
  for (const auto& [id, count] : seen->ids) twice += count != 1;
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(peer().store()->MessageCount("8"), kMessages);
  // A reader held up by the full queue starts no thread per node.
  EXPECT_LE(seen->maxThreads, threadsBefore + 8) << "threads before the backlog: " << threadsBefore;
  // The app got the messages in the order they came.
  std::vector<std::string> order;
  for (const auto& line : capture.All()) {
    if (!line.starts_with(R"({"type":"event","event":"message")")) continue;
    const size_t at = line.find(R"("id":"B)");
    if (at != std::string::npos) order.push_back(line.substr(at + 6, line.find('"', at + 6) - at - 6));
  }
  ASSERT_EQ(order.size(), size_t(kMessages));
  size_t outOfOrder = 0;
  for (int i = 0; i < kMessages; ++i) outOfOrder += order[i] != "B" + std::to_string(i);
  EXPECT_EQ(outOfOrder, 0u);
}

TEST_F(DeliveryTest, AMessageWrittenWhileAnotherWriterHoldsTheFileIsDeliveredAgainAndStoredOnce) {
  std::unique_ptr<platform::sql::Database> holder;
  FailedWriteIsDeliveredAgain(
      [&] {
        auto db = platform::sql::Database::Open((dir.path() / "app.db").string());
        ASSERT_TRUE(db);
        holder = std::move(*db);
        ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));  // held past the store's wait
      },
      [&] { holder.reset(); });
}

// app.db on a small file system of its own, which the test fills up.
class FullDiskTest : public DeliveryTest {
 protected:
  void SetUp() override {
    // A mount namespace of this test's own: the file system is gone with the process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of its own for this test: " << std::strerror(errno);
    }
    disk_ = dir.path() / "disk";
    std::filesystem::create_directory(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
    }
    mounted_ = true;
    std::filesystem::create_symlink(disk_ / "app.db", dir.path() / "app.db");
    DeliveryTest::SetUp();
  }
  void TearDown() override {
    DeliveryTest::TearDown();
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }

  void Fill() {
    FILE* f = std::fopen((disk_ / "filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string chunk(64 * 1024, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void Empty() { std::filesystem::remove(disk_ / "filler"); }

  std::filesystem::path disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, AMessageWrittenToAFullFileSystemIsDeliveredAgainAndStoredOnce) {
  FailedWriteIsDeliveredAgain([&] { Fill(); }, [&] { Empty(); });
}

TEST_F(DeliveryTest, ACopyWhoseKeysAreGoneIsAskedForAgainNotReceipted) {
  ASSERT_TRUE(StartSession());
  const Node o1 = PeerMessage(*sender, "O1", "once");
  service.Deliver(o1);
  ASSERT_TRUE(WaitForReceipt("O1"));
  {
    // As after the buffer's pruning: the message's keys are used up and nothing is kept of it.
    auto db = platform::sql::Database::Open((dir.path() / "e2ee.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DELETE FROM kolvanic_event_buffer"));
  }
  service.Deliver(o1);
  ASSERT_TRUE(WaitForReceipt("O1", true));
  EXPECT_EQ(Receipts("O1"), 1u);
  EXPECT_EQ(MessageEvents("O1"), 1u);
}

TEST_F(DeliveryTest, AForgedPreKeyMessageChangesNeitherIdentityNorSession) {
  ASSERT_TRUE(StartSession());
  ASSERT_TRUE(PeerSends("E1", "hello"));
  ASSERT_TRUE(WaitForReceipt("E1"));
  const std::string identity = KeyStoreText("SELECT identity FROM kolvanic_identity_keys WHERE their_id = '8:1'");
  const std::string session = KeyStoreText("SELECT session FROM kolvanic_sessions WHERE their_id = '8:1'");
  ASSERT_FALSE(identity.empty());
  ASSERT_FALSE(session.empty());

  auto forged = ForgedPreKeyMessage("F1");
  ASSERT_TRUE(forged) << forged.error().Text();
  service.Deliver(*forged);
  ASSERT_TRUE(WaitForReceipt("F1", true));
  EXPECT_FALSE(peer().store()->GetMessage("F1"));
  EXPECT_EQ(KeyStoreText("SELECT identity FROM kolvanic_identity_keys WHERE their_id = '8:1'"), identity);
  EXPECT_EQ(KeyStoreText("SELECT session FROM kolvanic_sessions WHERE their_id = '8:1'"), session);

  ASSERT_TRUE(PeerSends("E2", "still me"));
  ASSERT_TRUE(WaitForStored("E2"));
  EXPECT_EQ(peer().store()->GetMessage("E2")->Text, "still me");
  EXPECT_THAT(SystemRows("8"), ::testing::IsEmpty());
}

TEST_F(DeliveryTest, AForgedPreKeyMessageAmongOthersReceivedTogetherTakesBackOnlyItsOwnChanges) {
  ASSERT_TRUE(StartSession());
  ASSERT_TRUE(PeerSends("E1", "hello"));
  ASSERT_TRUE(WaitForReceipt("E1"));
  const std::string identity = KeyStoreText("SELECT identity FROM kolvanic_identity_keys WHERE their_id = '8:1'");
  auto transport = Transport();
  ASSERT_TRUE(transport);

  auto forged = ForgedPreKeyMessage("F1");
  ASSERT_TRUE(forged) << forged.error().Text();
  const std::vector<Node> batch = {PeerMessage(*sender, "E2", "before"), *forged, PeerMessage(*sender, "E3", "after")};
  kolvanic::ClientTestPeer(*transport).handleEncryptedMessages(platform::Background(), batch);
  ASSERT_TRUE(WaitForReceipt("F1", true));
  ASSERT_TRUE(WaitForReceipt("E3"));
  EXPECT_EQ(Receipts("E2"), 1u);
  EXPECT_EQ(Receipts("F1"), 0u);
  EXPECT_FALSE(peer().store()->GetMessage("F1"));
  EXPECT_EQ(peer().store()->GetMessage("E3")->Text, "after");
  EXPECT_EQ(KeyStoreText("SELECT identity FROM kolvanic_identity_keys WHERE their_id = '8:1'"), identity);
}

TEST_F(DeliveryTest, AConfirmedContactsNewIdentityLeavesOneNoticeAndAFirstContactNone) {
  peer().store()->UpsertContact("8", "Ana Lima", "");
  ASSERT_TRUE(StartSession());
  ASSERT_TRUE(PeerSends("E1", "first contact"));
  ASSERT_TRUE(WaitForStored("E1"));
  EXPECT_THAT(SystemRows("8"), ::testing::IsEmpty());

  ASSERT_TRUE(PeerGetsANewPhone());
  ASSERT_TRUE(PeerSends("E2", "new phone"));
  ASSERT_TRUE(WaitForStored("E2"));
  auto notices = SystemRows("8");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text, "Ana Lima's security code changed.");
  EXPECT_EQ(notices[0].ThreadID, "8");
  // The events of a batch go out after its commit, so a row can be stored before its event.
  EXPECT_TRUE(WaitForEvent(R"("isSystem":true)"));
  EXPECT_EQ(MessageEvents(notices[0].ID), 1u);
  // The chat's place and preview stay the messages'.
  EXPECT_EQ(peer().store()->GetThread("8")->Snippet, "new phone");

  ASSERT_TRUE(PeerSends("E3", "again"));
  ASSERT_TRUE(WaitForStored("E3"));
  EXPECT_EQ(SystemRows("8").size(), 1u);
}

TEST_F(DeliveryTest, AMessageWhoseIdentityNoticeIsNotWrittenIsLeftUnanswered) {
  peer().store()->UpsertContact("8", "Ana Lima", "");
  ASSERT_TRUE(StartSession());
  ASSERT_TRUE(PeerSends("E1", "first contact"));
  ASSERT_TRUE(WaitForStored("E1"));
  {
    // app.db takes the messages but no notice.
    auto db = platform::sql::Database::Open((dir.path() / "app.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TRIGGER no_notices BEFORE INSERT ON messages WHEN NEW.is_system = 1 "
                            "BEGIN SELECT RAISE(ABORT, 'no room for notices'); END"));
  }
  ASSERT_TRUE(PeerGetsANewPhone());
  const Node e2 = PeerMessage(*sender, "E2", "new phone");
  service.Deliver(e2);
  ASSERT_TRUE(WaitForLog({"Failed to commit an encrypted security code notice"}));
  ASSERT_TRUE(WaitForLog({"Handler for the identity change of E2 failed"}));
  EXPECT_EQ(Answers("E2"), 0u);
  EXPECT_FALSE(peer().store()->GetMessage("E2"));
  {
    auto db = platform::sql::Database::Open((dir.path() / "app.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DROP TRIGGER no_notices"));
  }
  service.Deliver(e2);
  ASSERT_TRUE(WaitForReceipt("E2"));
  EXPECT_EQ(peer().store()->GetMessage("E2")->Text, "new phone");
  EXPECT_EQ(Receipts("E2"), 1u);
  EXPECT_EQ(MessageEvents("E2"), 1u);
}

TEST_F(DeliveryTest, ACopyDeliveredAgainAfterItsNoticeWasNotWrittenLeavesTheNotice) {
  peer().store()->UpsertContact("8", "Ana Lima", "");
  ASSERT_TRUE(StartSession());
  ASSERT_TRUE(PeerSends("E1", "first contact"));
  ASSERT_TRUE(WaitForStored("E1"));
  auto app = [&](const std::string& sql) {
    auto db = platform::sql::Database::Open((dir.path() / "app.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql));
  };
  app("CREATE TRIGGER no_notices BEFORE INSERT ON messages WHEN NEW.is_system = 1 "
      "BEGIN SELECT RAISE(ABORT, 'no room for notices'); END");
  ASSERT_TRUE(PeerGetsANewPhone());
  const Node e2 = PeerMessage(*sender, "E2", "new phone");
  service.Deliver(e2);
  ASSERT_TRUE(WaitForLog({"Handler for the identity change of E2 failed"}));
  app("DROP TRIGGER no_notices");
  // The copy is decrypted from the saved plaintext, which remembers the identity change.
  service.Deliver(e2);
  ASSERT_TRUE(WaitForReceipt("E2"));
  auto notices = SystemRows("8");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text, "Ana Lima's security code changed.");
  EXPECT_EQ(peer().store()->GetMessage("E2")->Text, "new phone");
}

// Messages received together are stored in one commit; when one of them
// cannot be written, the others are still stored and receipted once, and
// only that one is left for the service to deliver again.
TEST_F(DeliveryTest, AMessageOfABatchThatCannotBeWrittenHoldsBackOnlyItself) {
  struct Case {
    std::string name;
    size_t refused;
  } cases[] = {{"first", 0}, {"middle", 2}, {"last", 4}};
  ASSERT_TRUE(StartSession());
  auto transport = Transport();
  ASSERT_TRUE(transport);
  auto app = [&](const std::string& sql) {
    auto db = platform::sql::Database::Open((dir.path() / "app.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> batch;
    std::vector<std::string> ids;
    for (size_t i = 0; i < 5; ++i) {
      ids.push_back(c.name + std::to_string(i));
      batch.push_back(PeerMessage(*sender, ids.back(), "text of " + ids.back()));
    }
    const std::string refused = ids[c.refused];
    app("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = '" + refused +
        "' BEGIN SELECT RAISE(ABORT, 'no room'); END");
    kolvanic::ClientTestPeer(*transport).handleEncryptedMessages(platform::Background(), batch);
    for (const auto& id : ids) {
      if (id == refused) continue;
      ASSERT_TRUE(WaitForReceipt(id));
    }
    EXPECT_EQ(Answers(refused), 0u);
    EXPECT_FALSE(peer().store()->GetMessage(refused));
    app("DROP TRIGGER refuse");
    service.Deliver(batch[c.refused]);
    ASSERT_TRUE(WaitForReceipt(refused));
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      auto stored = peer().store()->GetMessage(id);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->Text, "text of " + id);
      EXPECT_EQ(Answers(id), 1u);
      EXPECT_EQ(Receipts(id), 1u);
      EXPECT_EQ(MessageEvents(id), 1u);
    }
  }
}

TEST_F(DeliveryTest, AnOwnDevicesMessageIsFiledOnlyWhereItsDestinationAgrees) {
  auto own = kolvanic::testing::SignalPeer::New(Device(9));
  ASSERT_TRUE(own) << own.error().Text();
  auto bundle = service.Bundle(Device(7));
  ASSERT_TRUE(bundle) << bundle.error().Text();
  ASSERT_TRUE((*own)->StartSession(Device(7), bundle->get()));
  auto send = [&](const std::string& id, const std::string& destination) {
    auto child = (*own)->EncryptDM(Device(7), TextTo("from my other device", destination), 3, false);
    ASSERT_TRUE(child) << child.error().Text();
    Node node = FakeService::Message(Device(9), id, {*child});
    node.Attrs["recipient"] = kolvanic::types::JID{"8", 0, 0, 0, "zdr"};
    service.Deliver(node);
  };
  send("S1", "9@zdr");
  send("S2", "8@zdr");
  ASSERT_TRUE(WaitForStored("S2"));
  EXPECT_EQ(peer().store()->GetMessage("S2")->ThreadID, "8");
  EXPECT_FALSE(peer().store()->GetMessage("S1"));
  EXPECT_FALSE(peer().store()->GetThread("9"));
  EXPECT_EQ(Logged({"Dropped message S1 from own device"}), 1u);
}

}  // namespace
}  // namespace core
