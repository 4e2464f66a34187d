/*
 * Checks how WrapMessages groups rows, which row wins when several compete, and which unmatched
 * rows are logged. Each test fills the fixture's table through small helpers that append a row and
 * hand back its pointer, calls WrapMessages once, and compares the results with those pointers.
 * The fixture replaces the process-wide default logger with one that writes to memory, so the
 * warnings can be read back as well.
 */
#include <gtest/gtest.h>

#include "parlox/table/table.h"
#include "platform/log/log.h"
#include "testkit/json_records.h"

namespace parlox::table {
namespace {

namespace log = platform::log;

class WrapMessagesTest : public ::testing::Test {
 protected:
  // WrapMessages logs through log::Default(), so the default itself has to be swapped. The
  // initializer list saves the old logger before the body replaces it.
  WrapMessagesTest() : sink_(std::make_shared<log::MemorySink>()), saved_(log::Default()) {
    log::SetDefault(log::Logger(sink_, log::Level::kDebug));
  }
  // Without this, later tests in the same process would keep logging into this fixture's sink.
  ~WrapMessagesTest() override { log::SetDefault(saved_); }

  // Returns the message of every captured line in logging order, without filtering by level, so an
  // unexpected line of another level would also fail a comparison.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) out.push_back(testkit::JSONObject::Parse(line).Value("message", ""));
    return out;
  }

  // The row is shared with the table, so fields a test sets after the call are still seen by
  // WrapMessages.
  template <class Row>
  static std::shared_ptr<Row> Add(std::vector<std::shared_ptr<Row>>& list) {
    return list.emplace_back(std::make_shared<Row>());
  }
  std::shared_ptr<KSInsertNewMessageRange> Range(int64_t thread, int64_t max_ts) {
    auto r = Add(t.KSInsertNewMessageRange);
    r->ThreadKey = thread;
    r->MaxTimestampMs = max_ts;
    return r;
  }
  template <class Row>
  std::shared_ptr<Row> Message(std::vector<std::shared_ptr<Row>>& list, int64_t thread, const std::string& id) {
    auto m = Add(list);
    m->ThreadKey = thread;
    m->MessageId = id;
    return m;
  }
  template <class Row>
  std::shared_ptr<Row> For(std::vector<std::shared_ptr<Row>>& list, const std::string& id,
                           const std::string& attachment = "") {
    auto a = Add(list);
    a->MessageId = id;
    // Lets the helper accept row types that have no AttachmentDvid; for those the attachment
    // argument is ignored.
    if constexpr (requires { a->AttachmentDvid; }) a->AttachmentDvid = attachment;
    return a;
  }

  KSTable t;
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger saved_;
};

TEST_F(WrapMessagesTest, GroupsMessagesWithTheirParts) {
  Range(1, 100);
  Range(2, 50);
  auto read = Add(t.KSMarkThreadRead);
  read->ThreadKey = 1;
  read->LastReadWatermarkTimestampMs = 100;  // equal to the range's maximum: read
  auto read2 = Add(t.KSMarkThreadReadV2);
  // On its own this row would mark thread 2 read, since 60 >= 50. The row below is applied after
  // it, and 49 < 50 clears the flag again.
  read2->ThreadKey = 2;
  read2->LastReadWatermarkTimestampMs = 60;
  auto unread = Add(t.KSDeleteThenInsertThread);
  unread->ThreadKey = 2;
  unread->LastReadWatermarkTimestampMs = 49;  // a later row overwrites

  auto up = Message(t.KSUpsertMessage, 1, "u1");
  up->Text = "upserted";
  Message(t.KSUpsertMessage, 5, "u5");  // no range for thread 5
  auto m1 = Message(t.KSInsertMessage, 1, "m1");
  auto m2 = Message(t.KSInsertMessage, 2, "m2");

  auto r_up = For(t.KSUpsertReaction, "u1");
  For(t.KSUpsertReaction, "m1");  // reactions only go to upserted messages
  auto blob = For(t.KSInsertBlobAttachment, "m1", "b1");
  For(t.KSInsertBlobAttachment, "gone", "b2");
  For(t.KSInsertAttachment, "u5", "a1");  // attaches to the orphan upsert: no warning
  For(t.KSInsertAttachmentCta, "m2", "x1");
  // Same attachment ID as the row before, so this later CTA is the one that must be paired with
  // the XMA attachment.
  auto cta_new = For(t.KSInsertAttachmentCta, "m2", "x1");
  auto xma = For(t.KSInsertXmaAttachment, "m2", "x1");
  // No CTA row has the ID x2, so this attachment must still be attached, with a null CTA.
  auto bare_xma = For(t.KSInsertXmaAttachment, "m2", "x2");
  For(t.KSInsertXmaAttachment, "gone", "x3");
  auto sticker = For(t.KSInsertStickerAttachment, "m1", "s1");
  For(t.KSInsertStickerAttachment, "gone", "s2");

  auto [ranges, inserted] = t.WrapMessages();

  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges.at(1).MarkRead);
  EXPECT_FALSE(ranges.at(2).MarkRead);
  EXPECT_EQ(ranges.at(1).Range, t.KSInsertNewMessageRange[0]);
  ASSERT_EQ(ranges.at(1).Messages.size(), 1u);
  const auto& wu = *ranges.at(1).Messages[0];
  EXPECT_TRUE(wu.IsUpsert);
  EXPECT_EQ(wu.KSInsertMessage->Text, "upserted");
  EXPECT_EQ(wu.Reactions, std::vector{r_up});
  // Thread 2 has only an inserted message, and those are returned in the separate list, not inside
  // their range.
  EXPECT_TRUE(ranges.at(2).Messages.empty());

  ASSERT_EQ(inserted.size(), 2u);
  EXPECT_EQ(inserted[0]->KSInsertMessage, m1);
  EXPECT_FALSE(inserted[0]->IsUpsert);
  EXPECT_TRUE(inserted[0]->Reactions.empty());
  EXPECT_EQ(inserted[0]->BlobAttachments, std::vector{blob});
  EXPECT_EQ(inserted[0]->Stickers, std::vector{sticker});
  EXPECT_EQ(inserted[1]->KSInsertMessage, m2);
  ASSERT_EQ(inserted[1]->XMAAttachments.size(), 2u);
  EXPECT_EQ(inserted[1]->XMAAttachments[0].KSInsertXmaAttachment, xma);
  EXPECT_EQ(inserted[1]->XMAAttachments[0].CTA, cta_new);
  EXPECT_EQ(inserted[1]->XMAAttachments[1].KSInsertXmaAttachment, bare_xma);
  EXPECT_EQ(inserted[1]->XMAAttachments[1].CTA, nullptr);

  // The comparison is exact, so it also proves that the reaction to m1 and the attachment of u5
  // log nothing. The order follows the passes: upserts, blobs, XMA, stickers.
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "Got upsert message for thread without corresponding message range",
                            "Got blob attachment in table without corresponding message",
                            "Got XMA attachment in table without corresponding message",
                            "Got sticker attachment in table without corresponding message",
                        }));
}

// With no upserted messages the reaction pass is skipped entirely, and with no read rows the range
// keeps its initial false flag.
TEST_F(WrapMessagesTest, ReactionsNeedUpsertRows) {
  Range(1, 10);
  Message(t.KSInsertMessage, 1, "m1");
  For(t.KSUpsertReaction, "m1");
  auto [ranges, inserted] = t.WrapMessages();
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_TRUE(inserted[0]->Reactions.empty());
  EXPECT_FALSE(ranges.at(1).MarkRead);
  EXPECT_TRUE(Warnings().empty());
}

// Both wrappers survive, but the index entry for the ID passes to the inserted one, so the
// attachment lands there and not on the upsert in the range.
TEST_F(WrapMessagesTest, InsertedMessageTakesOverAnUpsertOfTheSameID) {
  Range(1, 10);
  Message(t.KSUpsertMessage, 1, "same");
  Message(t.KSInsertMessage, 1, "same");
  auto a = For(t.KSInsertAttachment, "same", "a");
  auto [ranges, inserted] = t.WrapMessages();
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0]->Attachments, std::vector{a});
  EXPECT_TRUE(ranges.at(1).Messages.at(0)->Attachments.empty());
}

TEST_F(WrapMessagesTest, LaterRangeOfAThreadWins) {
  Range(1, 10);
  auto later = Range(1, 20);
  auto read = Add(t.KSMarkThreadRead);
  read->ThreadKey = 1;
  // Lies between the two maximums: 15 >= 10 would count as read against the first range, while 15
  // < 20 is unread against the one that wins.
  read->LastReadWatermarkTimestampMs = 15;
  auto [ranges, inserted] = t.WrapMessages();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.at(1).Range, later);
  EXPECT_FALSE(ranges.at(1).MarkRead);
}

}  // namespace
}  // namespace parlox::table
