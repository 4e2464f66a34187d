/*
 * Writes rows through an IndexWriter into a temporary file and reads them back through separately
 * opened IndexReaders. The fixture keeps its writer open while it searches, which write-ahead
 * logging permits, and opens a new reader for each search. Tests about reopening close the writer
 * first, since layout and file mode are settled in Open. The trigram test compares the search with
 * a plain scan written here, and the last tests check folding and identifiers without an index.
 */
#include "search_provider/search_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sql/sql.h"
#include "search_provider/provider.h"
#include "testkit/temp_dir.h"

namespace search_provider {
namespace {

// dir is declared first, so it is destroyed last, after the writer has closed its database.
struct IndexFixture : ::testing::Test {
  testkit::TempDir dir{"search-index"};
  std::filesystem::path file = dir.path() / kIndexFileName;
  std::unique_ptr<IndexWriter> writer;

  // A failed ASSERT here keeps the test body from running, so tests may use writer unchecked. The
  // older of the two Hike club messages is written first, so newest-first results cannot come from
  // insertion order.
  void SetUp() override {
    auto opened = IndexWriter::Open(file);
    ASSERT_TRUE(opened) << opened.error().Text();
    writer = std::move(*opened);
    std::vector<ChatRow> chats = {{"c1", "Café", 3000, std::string("png:cafe")},
                                  {"c2", "Hike club", 2000, std::nullopt},
                                  {"c3", "Marco", 1000, std::nullopt}};
    std::vector<MessageRow> messages = {{"c2|m1", "c2", "Hike club", "Boots and a map", 500},
                                        {"c2|m2", "c2", "Hike club", "See you at the lake", 700},
                                        {"c3|m3", "c3", "Marco", "The ÉCLAIR was great", 600}};
    ASSERT_TRUE(writer->putChats(chats));
    ASSERT_TRUE(writer->putMessages(messages));
  }

  // Gives results in their text form, in the order found. Opening a reader per call means it sees
  // what the writer has committed by then.
  std::vector<std::string> Search(const std::vector<std::string>& terms, size_t limit = kMaxResults) {
    auto reader = IndexReader::Open(file);
    EXPECT_TRUE(reader);
    auto found = (*reader)->search(terms, limit);
    EXPECT_TRUE(found) << found.error().Text();
    std::vector<std::string> out;
    for (const auto& id : *found) out.push_back(ResultText(id));
    return out;
  }
};

TEST_F(IndexFixture, TermsFindChatsFirstThenMessagesNewestFirst) {
  // For "hike" and "club", the folded text "hike club", separator, "boots and a map" holds both
  // terms, so both messages follow the chat, date 700 before 500. Two spaces are not an empty
  // term: they are searched as they stand, and no text has two in a row. The separator in the last
  // case becomes a space in the term, while the stored text keeps it between name and body.
  struct Case {
    std::vector<std::string> terms;
    std::vector<std::string> results;
  } cases[] = {
      {{"cafe"}, {"chat:c1"}},                                 // case and accents folded
      {{"CAFÉ"}, {"chat:c1"}},
      {{"hike", "club"}, {"chat:c2", "message:c2|m2", "message:c2|m1"}},  // a chat name term matches its messages
      {{"hike", "lake"}, {"message:c2|m2"}},                  // both must occur: chat name and body
      {{"boots", "lake"}, {}},                                // in two different messages only
      {{"eclair"}, {"message:c3|m3"}},                        // only in a body
      {{"  "}, {}},
      {{}, {}},
      {{"%"}, {}},                                            // no pattern characters
      {{"club\x1f" "boots"}, {}},                            // never across the chat name and the body
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Search(c.terms), c.results) << testing::PrintToString(c.terms);
  }
}

TEST_F(IndexFixture, AtMostFiftyResults) {
  std::vector<ChatRow> chats;
  std::vector<MessageRow> messages;
  // Last activity equals the number in the name, so t29 comes first and t0 last among the chats.
  for (int i = 0; i < 30; ++i) chats.push_back({"t" + std::to_string(i), "Team " + std::to_string(i), i, std::nullopt});
  for (int i = 0; i < 40; ++i) {
    messages.push_back({"t0|m" + std::to_string(i), "t0", "Team 0", "team news", 10'000 + i});
  }
  ASSERT_TRUE(writer->putChats(chats));
  ASSERT_TRUE(writer->putMessages(messages));
  auto found = Search({"team"});
  // The 30 chats are taken first, which leaves 50 - 30 = 20 places for the 40 messages. This is an
  // ASSERT because the lines below index into the result.
  ASSERT_EQ(found.size(), 50u);
  EXPECT_EQ(found[0], "chat:t29");
  EXPECT_EQ(found[29], "chat:t0");
  EXPECT_EQ(found[30], "message:t0|m39");
  // With a limit of 10 the chats alone fill the answer, and the messages are not queried.
  EXPECT_EQ(Search({"team"}, 10).size(), 10u);
}

TEST_F(IndexFixture, MetasNameMessagesByTheirChatWithItsThumbnail) {
  auto reader = IndexReader::Open(file);
  ASSERT_TRUE(reader);
  // "chat:gone" and "message:c1|nothing" parse but have no row, while "junk" does not parse. They
  // are skipped without failing the request, and the rest keep the order asked.
  auto metas = (*reader)->metas({"chat:c1", "message:c2|m1", "chat:gone", "message:c1|nothing", "junk"});
  ASSERT_TRUE(metas);
  std::vector<ResultMeta> expected = {{"chat:c1", "Café", std::nullopt, std::string("png:cafe")},
                                      {"message:c2|m1", "Hike club", std::string("Boots and a map"), std::nullopt}};
  EXPECT_EQ(*metas, expected);
}

TEST_F(IndexFixture, ReplacingAndDeleting) {
  // The same thread ID replaces the whole row, so the old folded name goes too and "cafe" no
  // longer matches.
  std::vector<ChatRow> renamed = {{"c1", "Bistro", 3000, std::nullopt}};
  ASSERT_TRUE(writer->putChats(renamed));
  std::vector<std::string> gone = {"c3"};
  ASSERT_TRUE(writer->deleteChats(gone));
  EXPECT_EQ(Search({"cafe"}), std::vector<std::string>{});
  EXPECT_EQ(Search({"bistro"}), std::vector<std::string>{"chat:c1"});
  EXPECT_EQ(Search({"marco"}), std::vector<std::string>{"message:c3|m3"});  // messages are kept apart
  ASSERT_TRUE(writer->deleteAllMessages());
  ASSERT_TRUE(writer->deleteAllChats());
  // "e" is too short for the trigram index, so the folded texts themselves are scanned. It
  // occurred in "hike club" and in the messages, so an empty answer shows both tables were
  // emptied.
  EXPECT_EQ(Search({"e"}), std::vector<std::string>{});
}

TEST_F(IndexFixture, TheFileIsOwnerOnlyWithSecureDeletion) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Closed first, so that the mode is put right by a new Open and not by the writer already
  // running.
  writer.reset();
  // A file left with other bits is made owner-only again.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto again = IndexWriter::Open(file);
  ASSERT_TRUE(again);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Deleted texts are overwritten in the file, not left behind.
  std::vector<MessageRow> secret = {{"c9|m9", "c9", "Vault", "zebra-kumquat-secret", 1}};
  ASSERT_TRUE((*again)->putMessages(secret));
  ASSERT_TRUE((*again)->deleteAllMessages());
  // Closing the last connection moves the write-ahead log into the main file. Before that, the
  // text might be in the log alone and reading the main file would show little.
  again->reset();
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string bytes;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  // The body is already lower case without accents, so its folded copy is the same string and this
  // one search covers both columns.
  EXPECT_EQ(bytes.find("zebra-kumquat-secret"), std::string::npos);
}

TEST_F(IndexFixture, WriteAheadLogSyncedAtCheckpointsAndReadDuringAWrite) {
  // Asked on the writer's own connection, because synchronous is a setting of the connection and
  // is not stored in the file.
  auto pragma = [&](const char* sql) {
    auto stmt = writer->database().Prepare(sql);
    EXPECT_TRUE(stmt && stmt->Step().value_or(false));
    return stmt ? stmt->ColumnText(0) : std::string();
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1") << "NORMAL";
  // A search while the writer holds its write transaction open.
  ASSERT_TRUE(writer->database().Exec("BEGIN IMMEDIATE"));
  // The reader sees the last committed state and does not wait for the write lock.
  EXPECT_EQ(Search({"eclair"}), std::vector<std::string>{"message:c3|m3"});
  ASSERT_TRUE(writer->database().Exec("ROLLBACK"));
}

TEST(SearchIndexWriter, AFileOfAnotherLayoutIsStartedAfresh) {
  testkit::TempDir dir{"search-index"};
  auto file = dir.path() / kIndexFileName;
  {
    auto old = platform::sql::Database::Open(file.string());
    ASSERT_TRUE(old);
    // This file's user_version is still 0, not the 2 that Open expects, so its tables are dropped.
    // Otherwise CREATE TABLE IF NOT EXISTS would keep this two-column messages table, and
    // putMessages would fail on the missing columns.
    ASSERT_TRUE((*old)->Exec("CREATE TABLE messages (identifier TEXT, text TEXT); INSERT INTO messages VALUES ('a', 'b')"));
  }
  auto writer = IndexWriter::Open(file);
  ASSERT_TRUE(writer) << writer.error().Text();
  std::vector<MessageRow> rows = {{"t|m", "t", "Chat", "hello there", 1}};
  ASSERT_TRUE((*writer)->putMessages(rows));
  auto reader = IndexReader::Open(file);
  ASSERT_TRUE(reader);
  auto found = (*reader)->search({"there"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  // Opened again, the current layout keeps what it holds.
  writer->reset();
  // The version now matches, so nothing is dropped. The temporary writer closes at the end of this
  // statement, and the reader opened earlier goes on working.
  ASSERT_TRUE(IndexWriter::Open(file));
  found = (*reader)->search({"hello"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

// The trigram index only picks candidates: a search gives what a scan of
// every message's folded chat name and body gives (every term a substring,
// newest first), also after texts were replaced and the messages emptied.
TEST(SearchIndexTrigrams, SameResultsAsAScanOfTheFoldedTexts) {
  testkit::TempDir dir{"search-index"};
  auto file = dir.path() / kIndexFileName;
  auto writer = IndexWriter::Open(file);
  ASSERT_TRUE(writer) << writer.error().Text();
  const char* const bodies[] = {"Café au lait", "CAFE NOIR", "naïve résumé", "Straße und STRASSE", "日本語のテキスト",
                                "本語", "emoji 😀x and 😀", "say \"quoted\" words", "Río de la Plata", "rio",
                                "ab", "abc abd", "Ünïcode ÜNÏCODE", "x y z", "lo w", "Ĳssel", "ÉCLAIR éclair",
                                "a%b_c", "tab\there", "Ωμέγα ωμεγα"};
  const char* const chats[] = {"Hike club", "Zoë", "Café crew"};
  // No chats are written to the index in this test, so the search can return messages only and is
  // directly comparable with the scan.
  std::vector<MessageRow> rows;
  // Makes 40 rows, with each of the 20 bodies used twice. Identifiers and chat names stay the same
  // from round to round while the body moves on by 7: row 0 has body 0, then 7, then 14. Dates
  // differ between rows, so newest first has a single right order.
  auto fill = [&](int round) {
    rows.clear();
    for (size_t i = 0; i < std::size(bodies) * 2; ++i) {
      size_t b = (i + static_cast<size_t>(round) * 7) % std::size(bodies);
      std::string chat = chats[i % std::size(chats)];
      rows.push_back({"t" + std::to_string(i % 3) + "|m" + std::to_string(i), "t" + std::to_string(i % 3), chat,
                      bodies[b], static_cast<int64_t>(1000 + i * 10 + static_cast<size_t>(round))});
    }
  };
  // The rule the search follows, on the rows written last.
  auto scan = [&](const std::vector<std::string>& terms) {
    std::vector<std::string> folded;
    for (const auto& t : terms) {
      std::string f = Fold(t);
      // Search terms get the same replacement in the reader. The rows hold no separator of their
      // own, so their texts need none.
      std::replace(f.begin(), f.end(), '\x1f', ' ');
      if (!f.empty()) folded.push_back(f);
    }
    // Points into rows, so the hits must be used before the next fill clears them.
    std::vector<const MessageRow*> hits;
    if (folded.empty()) return std::vector<std::string>();
    for (const auto& r : rows) {
      std::string text = Fold(r.chatName) + '\x1f' + Fold(r.body);
      if (std::ranges::all_of(folded, [&](const std::string& f) { return text.find(f) != std::string::npos; })) {
        hits.push_back(&r);
      }
    }
    std::ranges::sort(hits, [](auto* a, auto* b) { return a->date > b->date; });
    std::vector<std::string> out;
    for (auto* r : hits) out.push_back("message:" + r->identifier);
    return out;
  };
  // Terms under three characters, such as "ab" or "本語", get no index phrase, as length counts
  // characters and not bytes. Quotes test the escaping inside a phrase. "crew " with a space finds
  // nothing at the end of a chat name, where the separator follows.
  const std::vector<std::vector<std::string>> queries = {
      {"cafe"}, {"CAFÉ"}, {"é"}, {"ab"}, {"abc"}, {"rio", "cafe"}, {"río"}, {"\"quoted\""}, {"\"quo"},
      {"naive"}, {"resume"}, {"日本語"}, {"本語"}, {"😀x"}, {"😀"}, {"x y z"}, {"lo w"}, {"strasse"},
      {"straße"}, {"ünïcode"}, {"unicode"}, {"eclair", "club"}, {"zoe"}, {"zoë", "plata"}, {"%"}, {"a%b"},
      {"_c"}, {"b_c"}, {"tab\th"}, {"ωμεγα"}, {"ΩΜΈΓΑ"}, {"ĳssel"}, {"club\x1f" "cafe"}, {"zzz"}, {"rew\x1f"},
      {"crew ", "noir"}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fill(round);
    // Round 1 writes over existing rows, which removes their old texts from the trigram index one
    // by one. Round 2 empties table and index together first, so the same identifiers are inserted
    // as new rows.
    if (round == 2) {
      ASSERT_TRUE((*writer)->deleteAllMessages());
    }
    ASSERT_TRUE((*writer)->putMessages(rows));  // rounds 1 and 2 replace or rewrite every text
    auto reader = IndexReader::Open(file);
    ASSERT_TRUE(reader);
    for (const auto& q : queries) {
      std::string shown;
      for (const auto& t : q) shown += "[" + t + "]";
      SCOPED_TRACE(shown);
      // The limit is far above the 40 rows, so it cannot cut off a wrong result.
      auto found = (*reader)->search(q, 1000);
      ASSERT_TRUE(found) << found.error().Text();
      std::vector<std::string> got;
      for (const auto& id : *found) got.push_back(ResultText(id));
      EXPECT_EQ(got, scan(q));
    }
  }
}

TEST(SearchIndexReader, MissingFileIsNotCreated) {
  testkit::TempDir dir{"search-index"};
  EXPECT_FALSE(IndexReader::Open(dir.path() / kIndexFileName));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kIndexFileName));
}

// Runs of spaces and a trailing space survive the folding. "Cafe" with a combining accent counts
// as one non-ASCII word and is folded whole, so the accent goes although the letter before it is
// ASCII.
TEST(SearchFold, CaseAndAccentsWordByWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Crème BRÛLÉE and CAFE", "creme brulee and cafe"},
      {"ΣΑΣ  Zoë ", "σασ  zoe "},  // simple folding: final sigma too
      {"Cafe\u0301 ok", "cafe ok"},  // a combining accent after an ASCII letter
      {"Plain ASCII", "plain ascii"},
      {"", ""},
      {"ß Ø", "ß ø"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fold(c.in), c.out) << c.in;
}

TEST(SearchResultIDs, TextForms) {
  EXPECT_EQ(ParseResult("chat:12"), (ResultID{ResultID::Kind::chat, "12", {}}));
  // The split is at the first bar, so a message ID may hold further bars but a thread ID may not.
  EXPECT_EQ(ParseResult("message:12|m|x"), (ResultID{ResultID::Kind::message, "12", "m|x"}));
  for (const char* bad : {"chat:", "message:12", "message:|m", "message:12|", "12", ""}) {
    EXPECT_EQ(ParseResult(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ChatLink("12"), "orvane://chat?id=12");
  // Reserved characters are percent-encoded, so an "&" or "#" inside an ID cannot end its
  // parameter: "a b&c" becomes "a%20b%26c".
  EXPECT_EQ(ChatLink("a b&c", std::string("m/1?x=#")), "orvane://chat?id=a%20b%26c&message=m%2F1%3Fx%3D%23");
}

}  // namespace
}  // namespace search_provider
