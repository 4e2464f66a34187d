// Receipts of encrypted chats in the core: the watermarks they move and the
// events the app gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/e2ee_message_util_test.h"
#include "core/recording_e2ee_test.h"
#include "core/store.h"
#include "core/sync_test_util_test.h"

namespace core {
namespace {

using ::testing::HasSubstr;
using testing::AtMillis;
using testing::Group;
using testing::Person;
namespace oxev = kolvanic::events;

// Builds a receipt by hand, as the core would be given it. `sender` may carry a device number, and
// `ms` is the receipt's own time, which the delivery rows set to 9000 so that it differs from
// every message time.
oxev::Receipt ReceiptOf(const kolvanic::types::JID& chat, const kolvanic::types::JID& sender, bool fromMe,
                        std::string type, std::vector<std::string> ids, int64_t ms) {
  oxev::Receipt r;
  r.MessageSource.Chat = chat;
  r.MessageSource.Sender = sender;
  r.MessageSource.IsFromMe = fromMe;
  // Derived from the chat's server, so a row can't give a group address and a direct-chat flag at
  // once.
  r.MessageSource.IsGroup = chat.Server == kolvanic::types::GroupServer;
  // An empty type is how the table's delivery rows are written.
  r.Type.value = std::move(type);
  r.MessageIDs = std::move(ids);
  r.Timestamp = AtMillis(ms);
  return r;
}

// "<user> read=<ms> delivered=<ms>" for each member of the chat with a watermark.
std::vector<std::string> Watermarks(core::Store& store, const std::string& threadID) {
  std::vector<std::string> out;
  for (const auto& p : store.Participants(threadID)) {
    // A member with neither watermark is left out, so an empty result means that no member of the
    // chat has one.
    if (p.ReadWatermark == 0 && p.DeliveredWatermark == 0) continue;
    out.push_back(p.UserID + " read=" + std::to_string(p.ReadWatermark) +
                  " delivered=" + std::to_string(p.DeliveredWatermark));
  }
  return out;
}

// Each row runs on its own core: store three messages, handle one receipt, then compare the events
// the app got and the watermarks of chat "7".
TEST(E2EEReceiptTest, ReceiptTable) {
  const struct {
    std::string name;
    oxev::Receipt receipt;
    // Compared in full and in order once thread updates are dropped, so an empty list requires
    // that the app got nothing else.
    std::vector<std::string> events;
    std::vector<std::string> watermarks;  // of chat "7" afterwards
  } cases[] = {
      {"delivery: the newest stored listed message, not the receipt's time",
       ReceiptOf(Person("7"), Person("7", 2), false, "", {"m1", "absent"}, 9000),
       {R"("deliveryReceipt","data":{"threadID":"7","userID":"7","timestamp":1000}})"},
       {"7 read=0 delivered=1000"}},
      {"delivery of unknown messages only", ReceiptOf(Person("7"), Person("7"), false, "", {"absent"}, 9000), {}, {}},
      {"delivery naming another chat's newer message",
       ReceiptOf(Person("7"), Person("7"), false, "", {"m1", "m9"}, 9000),
       {R"("deliveryReceipt","data":{"threadID":"7","userID":"7","timestamp":1000}})"},
       {"7 read=0 delivered=1000"}},
      {"delivery of another chat's message only", ReceiptOf(Person("7"), Person("7"), false, "", {"m9"}, 9000), {}, {}},
      {"read", ReceiptOf(Person("7"), Person("7", 2), false, "read", {"m1"}, 3000),
       {R"("readReceipt","data":{"threadID":"7","readerID":"7","timestamp":3000}})"}, {"7 read=3000 delivered=0"}},
      {"an older read is told but keeps the watermark",
       ReceiptOf(Person("7"), Person("7"), false, "read", {"m1"}, 2000),
       {R"("readReceipt","data":{"threadID":"7","readerID":"7","timestamp":2000}})"}, {"7 read=3000 delivered=0"}},
      {"read in a group", ReceiptOf(Group("500"), Person("8", 1), false, "read", {"g1"}, 4000),
       {R"("readReceipt","data":{"threadID":"500","readerID":"8","timestamp":4000}})"}, {}},
      {"read on another own device", ReceiptOf(Person("7"), Person("42", 3), true, "read", {"m1"}, 5000),
       {R"("threadRead","data":{"threadID":"7","timestamp":5000}})"}, {}},
      {"read-self", ReceiptOf(Person("7"), Person("42", 3), true, "read-self", {"m1"}, 6000),
       {R"("threadRead","data":{"threadID":"7","timestamp":6000}})"}, {}},
      {"delivery to another own device", ReceiptOf(Person("7"), Person("42", 3), true, "", {"m1"}, 6000), {}, {}},
      {"retry", ReceiptOf(Person("7"), Person("7", 2), false, "retry", {"m1"}, 6000), {}, {}},
      {"played", ReceiptOf(Person("7"), Person("7", 2), false, "played", {"m1"}, 6000), {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::SyncCore c;
    c.peer().setE2EEClient(std::make_shared<testing::RecordingE2EE>());
    // The times are chosen to tell the sources apart. For a delivery of m1 and m9 at 9000, chat
    // "7" must get 1000 from m1: 5000 would mean m9 of chat "9" was counted, and 9000 that the
    // receipt's time was used.
    c.peer().handleOXEvent(testing::DV("m1", Person("7"), Person("7", 2), 1000, testing::Consumer(testing::Text("a"))));
    c.peer().handleOXEvent(testing::DV("m9", Person("9"), Person("9", 2), 5000, testing::Consumer(testing::Text("b"))));
    c.peer().handleOXEvent(testing::DV("g1", Group("500"), Person("8", 1), 1500, testing::Consumer(testing::Text("c"))));
    // Puts the watermark at 3000 before the row's read at 2000. The row is found by its name, so
    // renaming it in the table alone would skip this step and leave no newer read to keep.
    if (std::string(tc.name) == "an older read is told but keeps the watermark") {
      c.peer().handleOXEvent(ReceiptOf(Person("7"), Person("7"), false, "read", {"m1"}, 3000));
    }
    // Taken after the messages and the earlier read, so that their events aren't compared with the
    // row's.
    const size_t from = c.Mark();
    c.peer().handleOXEvent(tc.receipt);
    std::vector<std::string> events;
    for (auto& e : c.EventsSince(from)) {
      if (!e.starts_with(R"("thread",)")) events.push_back(e);
    }
    EXPECT_EQ(events, tc.events);
    // Chat "7" is checked even for the group row, whose empty list therefore says nothing about
    // the watermarks in "500".
    EXPECT_EQ(Watermarks(c.store(), "7"), tc.watermarks);
    // Holds for the "read" and "read-self" rows from the user's own device; the own delivery has
    // an empty type and is left out.
    if (tc.receipt.MessageSource.IsFromMe && tc.receipt.Type.value != "") {
      EXPECT_THAT(c.Log(), HasSubstr("Read on another device (E2EE receipt)"));
    }
  }
}

}  // namespace
}  // namespace core
