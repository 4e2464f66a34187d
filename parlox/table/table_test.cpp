/*
 * Runs small step programs through the real decoder and checks the rows, leftovers and log lines
 * that come out. Most cases follow one path: Decode parses a program, the decoder fills a table
 * through the procedure table, and the test reads its lists. LogCapture swaps the default logger
 * where the log output matters. Other cases build rows by hand to check conversions, accessors and
 * the integer types.
 */
#include "parlox/table/table.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "testkit/json_records.h"

namespace parlox::table {
namespace {

namespace log = platform::log;
using keelson::StepValue;

// Replaces the process-wide default logger for its lifetime and puts the saved one back at the
// end. It must be created before the code whose log lines are wanted.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<log::MemorySink>()), saved_(log::Default()) {
    log::SetDefault(log::Logger(sink_, log::Level::kDebug));
  }
  ~LogCapture() { log::SetDefault(saved_); }
  // Matches the whole message text, not a part of it, and keeps the lines in the order they are
  // held in the sink.
  std::vector<testkit::JSONObject> With(std::string_view message) const {
    std::vector<testkit::JSONObject> out;
    for (const auto& line : sink_->Lines()) {
      auto r = testkit::JSONObject::Parse(line);
      if (r.Value("message", "") == message) out.push_back(r);
    }
    return out;
  }
  size_t Count() const { return sink_->Lines().size(); }

 private:
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger saved_;
};

// A failed ASSERT returns from this helper only, so the calling test goes on with a table that was
// not filled.
void Decode(KSTable& t, std::string_view program) {
  auto step = keelson::ParseStepValue(program);
  ASSERT_TRUE(step.has_value()) << program;
  keelson::NewKeelsonDecoder(ProcedureTable(), &t)->Decode(*step);
}

std::string ToJSON(const KSTable& t) { return platform::json::Marshal(t).value(); }

// "hi" is position 0 and fills Text. The plain 3 at position 2 is refused because AuthorityLevel
// wants the [19, "..."] form, so it ends up under Unrecognized. [19, "42"] at position 3 becomes
// ThreadKey.
TEST(KSTable, InsertMessageExample) {
  LogCapture logs;
  KSTable t;
  Decode(t, R"([1, [5, "insertMessage", "hi", null, 3, [19, "42"]]])");
  ASSERT_EQ(t.KSInsertMessage.size(), 1u);
  const auto& m = *t.KSInsertMessage[0];
  EXPECT_EQ(m.Text, "hi");
  EXPECT_EQ(m.AuthorityLevel, 0);
  EXPECT_EQ(m.ThreadKey, 42);
  EXPECT_EQ(m.TimestampMs, 0);
  auto refused = logs.With("Failed to set int64");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["field_name"], "AuthorityLevel");
  EXPECT_EQ(refused[0]["struct_name"], "KSInsertMessage");
  EXPECT_EQ(refused[0]["field_index"], 2);
  // Four arguments were given, so filling stops at the first field beyond them and TimestampMs
  // keeps its 0.
  auto stop = logs.With("Struct has more fields than the data slice");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["data_length"], 4);
  // Written out with empty lists and fields left out.
  EXPECT_EQ(ToJSON(t), R"({"KSInsertMessage":[{"Text":"hi","ThreadKey":42,"Unrecognized":{"2":3}}]})");
  EXPECT_EQ(t.NonNilFields(), std::vector<std::string>{"KSInsertMessage"});
}

// The flag at position 2 selects where two fields are read from. With true they come from 4 and 5,
// leaving 3 and 6 over; with false they come from 3 and 6, leaving 4 and 5.
TEST(KSTable, ConditionalPositions) {
  struct Case {
    const char* is_after;
    int64_t thread_key, timestamp;
    int left_over;
  };
  // Arguments: 3 -> 30, 4 -> 40, 5 -> 50, 6 -> 60.
  const Case cases[] = {{"true", 40, 50, 3}, {"false", 30, 60, 4}};
  for (const auto& c : cases) {
    KSTable t;
    Decode(t, std::string(R"([5, "threadsRangesQuery", [19, "1"], false, )") + c.is_after +
                  R"(, [19, "30"], [19, "40"], [19, "50"], [19, "60"], [19, "2"], true])");
    ASSERT_EQ(t.KSThreadsRangesQuery.size(), 1u);
    const auto& r = *t.KSThreadsRangesQuery[0];
    EXPECT_EQ(r.ReferenceThreadKey, c.thread_key);
    EXPECT_EQ(r.ReferenceActivityTimestamp, c.timestamp);
    EXPECT_EQ(r.AdditionalPagesToFetch, 2);
    EXPECT_TRUE(r.Unknown8);
    ASSERT_EQ(r.Unrecognized.size(), 2u);  // the two positions not taken
    EXPECT_TRUE(r.Unrecognized.contains(c.left_over));
  }
}

// Covers lists whose name differs from their row type, such as KSAddPollOptionV2 holding
// KSAddPollOption rows. The typed pointers below would not compile if the row type were an
// unrelated one.
TEST(KSTable, ListsNotNamedLikeTheirRows) {
  KSTable t;
  Decode(t, R"([1, [5, "addPollOptionV2", [19, "1"], [19, "2"], "yes"], [5, "addPollVoteV2", [19, "3"]],
               [5, "upsertSequenceId", [19, "9"]]])");
  EXPECT_TRUE(t.KSAddPollOption.empty());
  ASSERT_EQ(t.KSAddPollOptionV2.size(), 1u);
  std::shared_ptr<KSAddPollOption> option = t.KSAddPollOptionV2[0];
  EXPECT_EQ(option->OptionText, "yes");
  ASSERT_EQ(t.KSAddPollVoteV2.size(), 1u);
  EXPECT_EQ(t.KSAddPollVoteV2[0]->OptionID, 3);
  ASSERT_EQ(t.KSUpsertSequenceId.size(), 1u);
  std::shared_ptr<KSUpsertSequenceID> seq = t.KSUpsertSequenceId[0];
  EXPECT_EQ(seq->LastAppliedMailboxSequenceId, 9);
  // The order is that of declaration, not of the calls: upsertSequenceId is called last but listed
  // first.
  EXPECT_EQ(t.NonNilFields(), (std::vector<std::string>{"KSUpsertSequenceId", "KSAddPollOptionV2", "KSAddPollVoteV2"}));
}

// Calls each known procedure once, without arguments, and checks that it fills the list its name
// leads to.
TEST(KSTable, EveryProcedureFillsItsOwnList) {
  const auto& procs = ProcedureTable();
  KSTable t;
  std::string program = "[1";
  for (const auto& [proc, list] : procs) {
    std::string want = "KS" + proc;
    // Raises the first letter after the prefix: insertMessage becomes KSinsertMessage and then
    // KSInsertMessage.
    want[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(want[2])));
    EXPECT_EQ(list, want);
    EXPECT_TRUE(t.FindList(list)) << list;
    program += R"(, [5, ")" + proc + R"("])";
  }
  program += "]";
  {
    LogCapture quiet;  // calls without arguments stop at the first field
    Decode(t, program);
  }
  auto filled = t.NonNilFields();
  // Equal counts show that no two procedures share a list, since a shared one would be counted
  // once.
  EXPECT_EQ(filled.size(), procs.size());
  // These lists exist in the table, but no procedure call in the program fills them.
  for (const char* never : {"KSTruncateMetadataThreads", "KSTruncateThreadRangeTablesForSyncGroup"}) {
    EXPECT_TRUE(t.FindList(never)) << never;
    EXPECT_EQ(std::count(filled.begin(), filled.end(), never), 0) << never;
  }
  // Declaration order.
  EXPECT_EQ(filled.front(), "KSMciTraceLog");
  EXPECT_EQ(filled.back(), "KSDisableSyncForSyncGroup");
  EXPECT_FALSE(t.FindList("KSNothing"));
  EXPECT_TRUE(NonNilFields(nullptr).empty());
}

// This row type has no place to keep leftovers, so they are logged instead. "x" at 2 and true at 4
// are reported; the null at 3 is not.
TEST(KSTable, RowsWithoutUnrecognizedLogExtras) {
  LogCapture logs;
  KSTable t;
  Decode(t, R"([5, "deleteMessage", [19, "1"], "m", "x", null, true])");
  ASSERT_EQ(t.KSDeleteMessage.size(), 1u);
  EXPECT_EQ(t.KSDeleteMessage[0]->MessageId, "m");
  auto extras = logs.With("Found unknown non-nil field");
  ASSERT_EQ(extras.size(), 2u);
  EXPECT_EQ(extras[0]["struct_name"], "KSDeleteMessage");
  EXPECT_EQ(extras[0]["index"], 2);
  EXPECT_EQ(extras[1]["index"], 4);
}

// A plain 3 is not an int64 here and leaves the field absent, like null. [19, "0"] gives a present
// 0, so zero and absent stay distinct.
TEST(KSTable, OptionalFieldIsAbsentUnlessInt64) {
  struct Case {
    const char* arg;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{"null", std::nullopt}, {"3", std::nullopt}, {R"([19, "0"])", 0}, {R"([19, "2"])", 2}};
  for (const auto& c : cases) {
    KSTable t;
    Decode(t, std::string(R"([5, "resetUserBlockStatus", [19, "1"], [19, "2"], true, )") + c.arg + "]");
    ASSERT_EQ(t.KSResetUserBlockStatus.size(), 1u);
    EXPECT_EQ(t.KSResetUserBlockStatus[0]->BlockedByViewerStatus, c.want) << c.arg;
  }
}

TEST(KSTable, EnumerationFieldsTakeInt64) {
  KSTable t;
  Decode(t, R"([5, "verifyThreadExists", [19, "5"], [19, "15"], "inbox"])");
  ASSERT_EQ(t.KSVerifyThreadExists.size(), 1u);
  EXPECT_EQ(t.KSVerifyThreadExists[0]->ThreadType, 15);
  EXPECT_TRUE(t.KSVerifyThreadExists[0]->ThreadType.IsOneToOne());
}

// The unknown name costs one warning and does not keep the known one from being resolved.
TEST(SPToDepMap, KeepsKnownNames) {
  LogCapture logs;
  std::vector<std::string> names{"insertMessage", "noSuchProcedure"};
  auto deps = SPToDepMap(names);
  EXPECT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps.at("insertMessage"), "KSInsertMessage");
  auto unknown = logs.With("Unknown dependency in sp");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["dependency"], "noSuchProcedure");
  EXPECT_EQ(unknown[0]["level"], "warn");
}

// First checks that older rows are converted in order, then that a V4 row hides them.
TEST(KSTable, SyncTransactionRows) {
  auto old_row = [](int64_t db) {
    auto r = std::make_shared<KSExecuteFirstBlockForSyncTransaction>();
    r->DatabaseID = db;
    r->EpochID = 7;
    r->CurrentCursor = "c";
    r->NextCursor = "n";
    r->SyncStatus = 2;
    r->SendSyncParams = true;
    r->MinTimeToSyncTimestampMS = 5;
    r->CanIgnoreTimestamp = true;
    r->SyncChannel = 1;
    // A leftover in the old row has to come through the conversion under the same position.
    r->Unrecognized[12] = StepValue::String("extra");
    return r;
  };
  KSTable t;
  EXPECT_TRUE(t.GetKSExecuteFirstBlockForSyncTransactionV4().empty());

  t.KSExecuteFirstBlockForSyncTransaction = {old_row(1), old_row(2)};
  auto converted = t.GetKSExecuteFirstBlockForSyncTransactionV4();
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(platform::json::Marshal(*converted[0]).value(),
            R"({"DatabaseID":1,"EpochID":7,"CurrentCursor":"c","NextCursor":"n","SyncStatus":2,"SendSyncParams":true,)"
            R"("MinTimeToSyncTimestampMS":5,"CanIgnoreTimestamp":true,"SyncChannel":1,"Unrecognized":{"12":"extra"}})");
  // The older row has no sequence ID to copy, so the converted one keeps 0, which the JSON above
  // leaves out.
  EXPECT_EQ(converted[0]->CurrentSeqID, 0);
  EXPECT_EQ(converted[1]->DatabaseID, 2);

  auto v4 = std::make_shared<KSExecuteFirstBlockForSyncTransactionV4>();
  v4->CurrentSeqID = 3;
  // The two older rows are still in the table, yet one row comes back, and comparing pointers
  // shows it is the same object and not a copy.
  t.KSExecuteFirstBlockForSyncTransactionV4 = {v4};
  auto got = t.GetKSExecuteFirstBlockForSyncTransactionV4();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], v4);
}

TEST(ContactAccessors, NameAvatarAndID) {
  KSVerifyContactRowExists v;
  v.Name = "Ann";
  v.ProfilePictureUrl = "p";
  v.ContactId = 4;
  EXPECT_EQ(v.GetName(), "Ann");
  EXPECT_EQ(v.GetAvatarURL(), "p");
  EXPECT_EQ(v.GetDVID(), 4);

  KSDeleteThenInsertContact c;
  c.Name = "Bo";
  c.Id = 8;
  c.ProfilePictureUrl = "small";
  EXPECT_EQ(c.GetAvatarURL(), "small");
  c.ProfilePictureLargeUrl = "large";
  EXPECT_EQ(c.GetAvatarURL(), "large");
  EXPECT_EQ(c.GetName(), "Bo");
  EXPECT_EQ(c.GetDVID(), 8);

  struct Case {
    int64_t other_user;
    int64_t thread_type;
    const char* result_id;
    int64_t want;
  };
  // 77 wins although type 2 is not one-to-one. With no other user, the text counts only for
  // one-to-one types: "abc" gives 0, and the twenty-digit numbers stop at the 64-bit limits.
  const Case cases[] = {
      {77, 2, "12345", 77},
      {0, 201, "12345", 12345},
      {0, 2, "12345", 0},
      {0, 1, "abc", 0},
      {0, 15, "99999999999999999999", std::numeric_limits<int64_t>::max()},
      {0, 7, "-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& k : cases) {
    KSInsertSearchResult s;
    s.DisplayName = "D";
    s.ProfilePicUrl = "u";
    s.OtherUserId = k.other_user;
    s.ThreadType = k.thread_type;
    s.ResultId = k.result_id;
    EXPECT_EQ(s.GetDVID(), k.want) << k.result_id << " " << k.thread_type;
    EXPECT_EQ(s.GetName(), "D");
    EXPECT_EQ(s.GetAvatarURL(), "u");
  }
}

TEST(ThreadType, IsOneToOne) {
  for (int64_t v : {1, 7, 10, 13, 15, 201}) EXPECT_TRUE(ThreadType(v).IsOneToOne()) << v;
  // Includes the default 0, a negative number and near neighbours of listed values, such as 16
  // beside 15 and 200 beside 201.
  for (int64_t v : {0, 2, 5, 16, 200, -1}) EXPECT_FALSE(ThreadType(v).IsOneToOne()) << v;
  // Written and read as JSON integers.
  EXPECT_EQ(platform::json::Marshal(std::vector<ThreadType>{15, 2}).value(), "[15,2]");
  std::vector<SendType> read;
  ASSERT_TRUE(platform::json::Unmarshal("[3]", read));
  EXPECT_EQ(read, std::vector<SendType>{3});
}

// Compares both rows as JSON, so a shared field that ToInsert fails to copy shows up without being
// named here.
TEST(KSUpsertMessage, ToInsertCopiesSharedFields) {
  // Fill every field of an upsert row with a distinct value through the interpreter.
  std::string program = R"([5, "upsertMessage")";
  std::map<int, std::string> args;
  // The argument list is built from the row's own field table, so a new field of a handled kind is
  // covered without a change here.
  for (const auto& f : RowTypeOf<KSUpsertMessage>().fields) {
    std::string p = std::to_string(f.position);
    switch (f.kind) {
      // Puts a 1 before the position: 42 gives 142 and 0 gives 10. The values are therefore
      // distinct and never 0, which would be hard to tell from an unset field.
      case keelson::FieldKind::kInt64: args[f.position] = R"([19, "1)" + p + R"("])"; break;
      case keelson::FieldKind::kString:
      case keelson::FieldKind::kAny: args[f.position] = R"("s)" + p + R"(")"; break;
      case keelson::FieldKind::kBool: args[f.position] = "true"; break;
      default: break;
    }
  }
  // Replaces whatever position 4 was given with text that should end up in Unrecognized; the check
  // after decoding confirms that something did.
  args[4] = R"("left over")";
  // The map is sorted, so its last key is the highest position. Gaps are filled with null to keep
  // later arguments in their places.
  for (int i = 0; i <= args.rbegin()->first; ++i) program += ", " + (args.contains(i) ? args[i] : "null");
  program += "]";
  KSTable t;
  Decode(t, program);
  ASSERT_EQ(t.KSUpsertMessage.size(), 1u);
  const auto& upsert = *t.KSUpsertMessage[0];
  ASSERT_EQ(upsert.ReplyType, 142);
  ASSERT_FALSE(upsert.Unrecognized.empty());

  auto insert = upsert.ToInsert();
  auto from = testkit::JSONObject::Parse(platform::json::Marshal(upsert).value());
  auto to = testkit::JSONObject::Parse(platform::json::Marshal(*insert).value());
  // These have no counterpart in the insert row. Each must be present before it is erased,
  // otherwise the comparison would not show that it was dropped.
  for (const char* dropped : {"MessageHiddenState", "SendAttributionXmd", "MetadataDataclass", "Unrecognized"}) {
    ASSERT_TRUE(from.Contains(dropped)) << dropped;
    from.Erase(dropped);
  }
  EXPECT_EQ(to, from);
  // Checked separately because the field here holds a value with a kind of its own, and the JSON
  // comparison sees just the number.
  ASSERT_TRUE(insert->ReplyType.IsInt64());
  EXPECT_EQ(insert->ReplyType.AsInt64(), 142);
}

}  // namespace
}  // namespace parlox::table
