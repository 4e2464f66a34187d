/*
 * Tests the hand-off between the application and the widget or sharing programs: records, file
 * names, pictures, publications and the outbox. ShareFixture runs a ShareSupport on a scripted
 * store, a fake clock and a real one-thread writer queue. Its callbacks use the fixture's own
 * fields, so a test steers with memory, lookups and answer, and checks loads, reloads, asked and
 * logged. A step moves the fake clock, drains the main loop, then waits for the writer, in that
 * order. HeldWriter blocks the writer so the state between those steps can be seen. OutboxFixture
 * adds item folders on disk and reads back what reached the core.
 */
#include "app/system/share_support.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/types.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "app/images/file_names.h"
#include "app/model/json.h"
#include "app/store/scripted_store_test.h"
#include "app/store/services.h"
#include "app/system/share_handoff.h"
#include "app/system/share_outbox.h"
#include "app/system/share_pictures.h"
#include "platform/base/sync.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/sleep.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/timers.h"
#include "testkit/deadline.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::system::share_tests {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Texture = Glib::RefPtr<Gdk::Texture>;

// Runs while the program's globals are initialised, before the tests: Glib::wrap() in Picture()
// needs gtkmm's wrapper classes registered. The comma operator is there to give the initialiser a
// value.
const bool kWrappers = (Gtk::init_gtkmm_internals(), true);

// Fills all four channels with `shade`, alpha included, so the default 0x80 is a half-transparent
// grey. Two calls with equal arguments still give two objects, which ShareSupport takes for
// different pictures because it compares what it drew from by object.
Texture Picture(int width, int height, unsigned char shade = 0x80) {
  std::string rgba(static_cast<size_t>(width) * height * 4, static_cast<char>(shade));
  // g_bytes_new() copies the buffer and the texture takes its own reference, so both `rgba` and
  // `bytes` may go before the texture does. The last argument below is the row stride, 4 bytes a
  // pixel without padding.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkTexture* t = gdk_memory_texture_new(width, height, GDK_MEMORY_R8G8B8A8, bytes, static_cast<gsize>(width) * 4);
  g_bytes_unref(bytes);
  // The wrapper takes over the reference that gdk_memory_texture_new() returned, so there is no
  // unref here.
  return Glib::wrap(t);
}

// A missing file reads as an empty string, the same as an empty one, so callers that care check
// for existence as well.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

model::Participant Member(std::string id, std::string name, std::optional<std::string> avatar = std::nullopt) {
  model::Participant p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.avatarURL = std::move(avatar);
  return p;
}

// Chats sort by `lastActivity`, the latest first. The participants include "me", the account that
// SetUp() signs in, and one other person.
model::Conversation Chat(std::string id, std::string name, int64_t lastActivity,
                         std::optional<std::string> avatar = std::nullopt) {
  model::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.lastActivity = lastActivity;
  c.avatarURL = std::move(avatar);
  // Reads `c.id`, not `id`: the parameter was moved from above.
  c.participants = {Member("me", "Mia"), Member("u-" + c.id, "Person " + c.id)};
  return c;
}

// ---- records and locations ----

TEST(ShareHandoff, RecentChatsAreReadStrictly) {
  // An empty optional means the whole list is refused: one bad entry loses the good ones beside it
  // too, while `[]` is a valid list without chats. Extra keys are ignored, and of a repeated key
  // the last value counts, so the entry with IDs "1" and "2" reads as "2".
  struct Case {
    const char* json;
    std::optional<std::vector<ShareHandoff::Chat>> chats;
  } cases[] = {
      {R"([{"id":"1","name":"Ana","hasAvatar":true}])", std::vector<ShareHandoff::Chat>{{"1", "Ana", true}}},
      {R"([{"hasAvatar":false,"name":"Ana","id":"1","extra":[1]}])", std::vector<ShareHandoff::Chat>{{"1", "Ana", false}}},
      {R"([])", std::vector<ShareHandoff::Chat>{}},
      {R"([{"id":"1","name":"Ana"}])", std::nullopt},                                     // no hasAvatar
      {R"([{"id":"1","name":"Ana","hasAvatar":"true"}])", std::nullopt},                  // a string
      {R"([{"id":"1","name":"Ana","hasAvatar":true},{"id":2,"name":"B","hasAvatar":true}])", std::nullopt},  // one bad
      {R"([{"id":"1","name":null,"hasAvatar":true}])", std::nullopt},
      {R"([{"ID":"1","Name":"Ana","HasAvatar":true}])", std::nullopt},  // keys match exactly
      {R"([{"id":"1","name":"Ana","hasAvatar":true,"id":"2"}])", std::vector<ShareHandoff::Chat>{{"2", "Ana", true}}},
      {R"({"id":"1"})", std::nullopt},
      {R"([{"id":"1","name":"Ana","hasAv)", std::nullopt},  // cut off while written
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareHandoff::DecodeChats(c.json), c.chats) << c.json;
  std::vector<ShareHandoff::Chat> chats = {{"1", "Ana \"A\"", true}, {"2", "Bo", false}};
  // Compared as text, which fixes the order of the keys and the lack of spaces as well as the
  // values.
  EXPECT_EQ(ShareHandoff::EncodeChats(chats),
            R"([{"id":"1","name":"Ana \"A\"","hasAvatar":true},{"id":"2","name":"Bo","hasAvatar":false}])");
  // The quotes inside the first name make this cover escaping in both directions.
  EXPECT_EQ(ShareHandoff::DecodeChats(ShareHandoff::EncodeChats(chats)), chats);
}

// The three known keys must be present with the right types, though the text and the list of files
// may be empty. A null text is refused rather than read as empty.
TEST(ShareHandoff, RequestsAreReadStrictly) {
  struct Case {
    const char* json;
    std::optional<ShareHandoff::Request> request;
  } cases[] = {
      {R"({"threadID":"7","text":"hi","files":["a.jpg","b.pdf"]})", ShareHandoff::Request{"7", "hi", {"a.jpg", "b.pdf"}}},
      {R"({"files":[],"text":"","threadID":"7","more":true})", ShareHandoff::Request{"7", "", {}}},
      {R"({"threadID":"7","text":"hi"})", std::nullopt},  // no files
      {R"({"threadID":"7","text":null,"files":[]})", std::nullopt},
      {R"({"threadID":"7","text":"hi","files":[1]})", std::nullopt},
      {R"({"threadid":"7","text":"hi","files":[]})", std::nullopt},  // keys match exactly
      {R"({"threadID":"7","text":"hi","files":[)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareHandoff::DecodeRequest(c.json), c.request) << c.json;
}

TEST(ShareHandoff, AvatarFileNames) {
  // An ID becomes a file name only when it has 1 to 128 characters from letters, digits, "-" and
  // "_". Without a dot or a slash in that set, a name cannot lead out of the avatars folder. 128
  // sevens pass and 129 do not.
  struct Case {
    std::string id;
    std::optional<std::string> name;
  } cases[] = {
      {"31600000003", "31600000003.png"},
      {"a-b_C9", "a-b_C9.png"},
      {std::string(128, '7'), std::string(128, '7') + ".png"},
      {std::string(129, '7'), std::nullopt},
      {"", std::nullopt},
      {"../x", std::nullopt},
      {"a/b", std::nullopt},
      {"a.b", std::nullopt},
      {"é", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  // The ID with a zero byte is built with its length, 3. As a plain literal it would end at the
  // zero and become "a", which is a valid name, so the case would check nothing.
  for (const auto& c : cases) EXPECT_EQ(ShareHandoff::AvatarFileName(c.id), c.name) << c.id;
}

TEST(ShareHandoff, TheContainerIsAnOwnerOnlyFolderOfTheGroup) {
  testkit::TempDir root{"share-root"};
  auto container = ShareHandoff::containerURL(root.path(), "group.one");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, root.path() / "group.one");
  struct stat st {};
  ASSERT_EQ(::stat(container->c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ShareHandoff::containerURL(root.path(), "group.one"), container);  // found again
  EXPECT_EQ(ShareHandoff::containerURL(root.path(), ""), std::nullopt);
  // The group's name becomes one path component, so an empty name or one with a slash gives no
  // container instead of the root or a folder outside it.
  EXPECT_EQ(ShareHandoff::containerURL(root.path(), "../x"), std::nullopt);
  // A link in the folder's place is not followed.
  fs::create_directory(root.path() / "elsewhere");
  // The link's target is a real folder, so a check that followed links would accept it.
  fs::create_directory_symlink(root.path() / "elsewhere", root.path() / "group.two");
  EXPECT_EQ(ShareHandoff::containerURL(root.path(), "group.two"), std::nullopt);
  EXPECT_FALSE(ShareHandoff::appGroupID().empty());  // the build's setting
}

// ---- pictures ----

// ---- the writer's count ----

// A job counts while it waits, and stops counting as it ends, also when its
// task, or the task awaiting it, is cancelled while it waits: what waits for
// the writer to be done must not wait for good.
TEST(JobCount, AJobStopsCountingAsItsTaskEndsOrIsCancelled) {
  using platform::mainloop::Task;
  // Each row runs one job on a fresh clock and counter. The four rows are the combinations of
  // awaited or spawned directly, and cancelled or run to its end.
  struct Case {
    const char* name;
    bool nested;  // the job's task is awaited by the task spawned
    bool cancel;  // the scope is cancelled while the job waits, else the wait ends
  };
  const Case cases[] = {
      {"ends", false, false},
      {"cancelled", false, true},
      {"awaited, ends", true, false},
      {"awaited, cancelled", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::mainloop::FakeEnv env;
    JobCount jobs;
    bool ended = false;
    auto job = [&]() -> Task<> {
      // The hold is a local of the coroutine, so it ends with the frame, whether the body returns
      // or the frame is freed at the wait below. A decrement written after the co_await would be
      // skipped on cancellation.
      const auto counted = jobs.hold();
      platform::mainloop::Sleep wait{env, milliseconds(10)};
      co_await wait;
      ended = true;
    };
    auto awaiting = [&]() -> Task<> {
      // `inner` lives in the awaiting frame, so freeing that frame has to free the job's frame,
      // and its hold, as well.
      auto inner = job();
      co_await inner;
    };
    // Declared after the lambdas, the clock and the counter, so it is destroyed before them: a
    // suspended coroutine reaches its captures through the lambda object, which must outlive it.
    platform::mainloop::TaskScope scope;
    scope.Spawn(c.nested ? awaiting() : job());
    // Checked before the loop turns, so Spawn() has to run the task to its first wait at once,
    // also through the nested call.
    EXPECT_EQ(jobs.count(), 1u);
    if (c.cancel) {
      scope.CancelAll();
    } else {
      // The wait is exactly 10 ms of fake time. The loop must then turn for the woken task to go
      // on.
      env.advance(milliseconds(10));
      testkit::Drain();
      // There is no suspension between setting `ended` and the end of the job's body, so when this
      // condition is seen true the hold has gone as well.
      ASSERT_TRUE(testkit::RunUntil([&] { return ended; }));
    }
    EXPECT_EQ(ended, !c.cancel);
    // After a cancellation this is checked without draining the loop, so CancelAll() must free the
    // frames before it returns.
    EXPECT_EQ(jobs.count(), 0u);
  }
}

TEST(SharePictures, TileCentresAndSides) {
  auto three = GroupTiles(3, 128);
  ASSERT_EQ(three.size(), 3u);
  // The expected values are rounded to two decimals, hence the tolerance of 0.01.
  auto near = [](double a, double b) { return std::abs(a - b) < 0.01; };
  struct Want {
    double x, y, side;
  };
  // For a side of 128 the tiles are 0.52 × 128 = 66.56 wide. The top one is centred at half of
  // that, 33.28, so it touches the upper edge; the lower two end at 79.36 + 33.28 = 112.64. The
  // centres lie about 53.2 apart, less than a tile's width, so the tiles overlap.
  Want w3[] = {{64, 33.28, 66.56}, {37.40, 79.36, 66.56}, {90.60, 79.36, 66.56}};  // y downwards
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(near(three[i].x, w3[i].x) && near(three[i].y, w3[i].y) && near(three[i].side, w3[i].side))
        << i << ": " << three[i].x << "," << three[i].y << " " << three[i].side;
  }
  auto two = GroupTiles(2, 128);
  ASSERT_EQ(two.size(), 2u);
  // Here the tiles are 0.56 × 128 = 71.68 wide and both centres lie on the diagonal, mirrored
  // about the middle: 45.90 + 82.10 = 128. They overlap, so the order of the result is the drawing
  // order.
  Want w2[] = {{45.90, 45.90, 71.68}, {82.10, 82.10, 71.68}};  // upper left, then lower right drawn last
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(near(two[i].x, w2[i].x) && near(two[i].y, w2[i].y) && near(two[i].side, w2[i].side)) << i;
  }
}

TEST(SharePictures, WhichPictureAChatGets) {
  std::map<std::string, Texture> memory = {{"https://p.example/one.png", Picture(40, 40)},
                                           {"https://p.example/group.png", Picture(64, 64)},
                                           {"https://p.example/bo.png", Picture(10, 10)}};
  // The lookup covers memory alone, and a null texture means the picture is not at hand. Nothing
  // is loaded from here; pictureURLs() tells the caller what could be.
  SharePictures pictures{std::string("me"), [&](const std::string& url) {
                           auto it = memory.find(url);
                           return it == memory.end() ? Texture() : it->second;
                         }};
  // Gives the side of a square PNG, or a different negative number for each way to fail: -1 no
  // picture, -2 not decodable, -3 not square. A failed comparison thus shows which it was.
  auto decodedSide = [](const std::optional<std::string>& png) {
    if (!png) return -1;
    GBytes* bytes = g_bytes_new(png->data(), png->size());
    GdkTexture* t = gdk_texture_new_from_bytes(bytes, nullptr);
    g_bytes_unref(bytes);
    if (!t) return -2;
    int w = gdk_texture_get_width(t), h = gdk_texture_get_height(t);
    g_object_unref(t);
    return w == h ? w : -3;
  };

  auto one = Chat("1", "Ana", 1, "https://p.example/one.png");
  // The source is 40 × 40, so this also shows that small pictures are scaled up to the published
  // size of 128.
  EXPECT_EQ(decodedSide(pictures.picture(one)), 128);
  auto onDiskOnly = Chat("2", "Bo", 1, "https://p.example/disk-only.png");
  EXPECT_EQ(pictures.picture(onDiskOnly), std::nullopt);
  // A picture that is not in memory leaves the chat without one for now, but its address is still
  // reported so that it can be requested.
  EXPECT_EQ(pictures.pictureURLs(onDiskOnly), std::vector<std::string>{"https://p.example/disk-only.png"});

  auto group = Chat("g", "Hike Club", 1, "https://p.example/group.png");
  group.isGroup = true;
  group.participants = {Member("me", "Mia"), Member("u1", "Ana")};
  // The group's own picture comes first: with one set, the members' addresses are not asked for.
  EXPECT_EQ(pictures.pictureURLs(group), std::vector<std::string>{"https://p.example/group.png"});
  EXPECT_EQ(decodedSide(pictures.picture(group)), 128);

  // Without its own picture: a composite of the members, the account left out.
  group.avatarURL = "";
  // An empty address counts as no picture, the same as an absent one, so the group falls back to
  // its members.
  EXPECT_EQ(pictures.groupMembers(group).size(), 1u);
  EXPECT_EQ(decodedSide(pictures.picture(group)), 128);  // the member and the group's initials
  group.participants = {Member("me", "Mia"), Member("u1", "Ana"), Member("u2", "Bo", "https://p.example/bo.png"),
                        Member("u3", "Cy"), Member("u4", "Di", ""), Member("u5", "Ed", "https://p.example/ed.png")};
  // The last sender goes first even without a picture. Of the five others, u1 has no address and
  // u4 an empty one, so u2 and u5 take the places that remain.
  group.snippetSenderID = "u3";
  std::vector<std::string> ids;
  for (const auto& m : pictures.groupMembers(group)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"u3", "u2", "u5"}));  // last sender, then those with pictures
  // u3 is among the members drawn but has no address, so it adds nothing to load.
  EXPECT_EQ(pictures.pictureURLs(group), (std::vector<std::string>{"https://p.example/bo.png", "https://p.example/ed.png"}));
  // ed.png is not in memory, yet a composite is still drawn: one absent member picture does not
  // hold back the whole.
  EXPECT_EQ(decodedSide(pictures.picture(group)), 128);

  group.participants = {Member("me", "Mia")};
  EXPECT_EQ(pictures.picture(group), std::nullopt);  // only the account
  // Without a known account there is nobody to leave out, so the same group, with "Mia" alone in
  // it, has a member to show.
  SharePictures noAccount{std::nullopt, pictures.memoryImage};
  EXPECT_EQ(noAccount.groupMembers(group).size(), 1u);  // then the account may appear
}

// ---- publication ----

struct ShareFixture : ::testing::Test, store::ScriptedChatStore {
  testkit::TempDir dir{"share-support"};
  // The containers lie in a folder of their own, apart from the store's data and the outgoing
  // copies in `dir`, so a test can check that nothing at all was written here.
  testkit::TempDir root{"share-root"};
  platform::mainloop::FakeEnv env;
  // The container callback reads this at every lookup, so a test may change it after SetUp(); an
  // empty one gives no container.
  std::string group = "group.test";
  std::map<std::string, Texture> memory;
  std::vector<std::string> loads;
  std::vector<std::optional<fs::path>> lookups;  // the next container lookups' answers, else the real one
  int reloads = 0;
  // Initialised from `dir`, which therefore has to be declared above it.
  store::OutgoingFolder outgoing{dir.path()};
  ShareAnswer answer = ShareAnswer::send;
  std::vector<ShareConfirmationText> asked;
  std::function<void()> whileAsking;  // runs inside the confirmation, before its answer
  std::vector<std::string> logged;
  // A real thread, unlike the clock: moving time on does not make its work finish, so tests wait
  // for it with Settle(). One thread keeps the jobs in the order they were given.
  images::JobQueue writer{"test writer", 1};
  std::unique_ptr<ShareSupport> share;

  fs::path container() const { return root.path() / group; }

  void SetUp() override {
    StartScriptedStore({dir.path(), {}, {}, &env});
    // Signs the account in before the ShareSupport is built. Its ID matches the "me" that Chat()
    // puts among the participants.
    core->Event("state", R"({"state":"connected","account":{"id":"me","name":"Mia"}})");
    testkit::Drain();
    // The options are given by position, so the lambdas must stay in the order of the fields in
    // ShareSupport::Options.
    share = std::make_unique<ShareSupport>(env, ShareSupport::Options{
        store.get(),
        [this]() -> std::optional<fs::path> {
          // Prepared answers are used up from the front, one for each lookup, and an empty one
          // acts as a container that cannot be had. Once they run out the real folder is found
          // again.
          if (lookups.empty()) return ShareHandoff::containerURL(root.path(), group);
          auto next = lookups.front();
          lookups.erase(lookups.begin());
          return next;
        },
        [this](const std::string& url) {
          auto it = memory.find(url);
          return it == memory.end() ? Texture() : it->second;
        },
        [this](std::string url) -> platform::mainloop::Task<Texture> {
          loads.push_back(url);  // the test puts what "arrives" into memory
          // The load ends at once without a picture, so the chat stays without one until the test
          // fills `memory`.
          co_return Texture();
        },
        [this] { ++reloads; },
        [this] { return outgoing.makeOutgoingFolder().value_or(fs::path()); },
        [this](ShareConfirmationText text) -> platform::mainloop::Task<ShareAnswer> {
          asked.push_back(std::move(text));
          // The callback is taken out before it is called, so it runs for one question, and it may
          // set another for the next.
          if (whileAsking) std::exchange(whileAsking, nullptr)();
          co_return answer;
        },
        [this](std::string_view line) { logged.emplace_back(line); },
        &writer});
  }
  void TearDown() override {
    // The ShareSupport holds a plain pointer to the store, so it has to go first.
    share.reset();
    StopScriptedStore();
  }
  // Moves time on, then lets the writer's thread finish what it was given.
  void Wait(milliseconds d = ShareSupport::kPublishDelay) {
    // Advancing the clock wakes the waiting tasks, draining lets them hand work to the writer, and
    // settling waits for the results. Settling first would find nothing under way and return too
    // early.
    env.advance(d);
    testkit::Drain();
    Settle();
  }
  // A timeout here fails the test but returns from this helper alone; the test itself goes on.
  void Settle() { ASSERT_TRUE(testkit::RunUntil([&] { return !share->isWriting(); })); }
  // Ana with her own picture, a group whose composite shows it, and Cy without one; the group.
  model::Conversation PutThreeChats() {
    memory["https://p.example/1.png"] = Picture(20, 20);
    // Hides the fixture's `group`, the container's name, within this method.
    auto group = Chat("2", "Hike Club", 2000);
    group.isGroup = true;
    group.participants = {Member("me", "Mia"), Member("u1", "Ana", "https://p.example/1.png"), Member("u2", "Bo")};
    // The activities 3000, 2000 and 1000 put the chats in the order 1, 2, 3. Chat 1 and the member
    // u1 share one address, so a new image there concerns two published pictures.
    UpdateChat(Chat("1", "Ana", 3000, "https://p.example/1.png"));
    UpdateChat(group);
    UpdateChat(Chat("3", "Cy", 1000));
    return group;
  }
  // No file and a file that cannot be read both give an empty optional, so a half-written list
  // would not pass for a published one.
  std::optional<std::vector<ShareHandoff::Chat>> Published() {
    auto file = container() / ShareHandoff::kRecentChatsFile;
    if (!fs::exists(file)) return std::nullopt;
    return ShareHandoff::DecodeChats(ReadFile(file));
  }
};

TEST_F(ShareFixture, PublishesTheNamedChatsThreeSecondsAfterTheLastChange) {
  memory["https://p.example/1.png"] = Picture(20, 20);
  UpdateChat(Chat("1", "Ana", 3000, "https://p.example/1.png"));
  UpdateChat(Chat("2", "", 2000));
  UpdateChat(Chat("3", "Cy", 1000));
  share->start();
  share->start();  // subscribes once
  // One millisecond short of the delay; the next wait completes the 3000.
  Wait(milliseconds(2999));
  EXPECT_EQ(Published(), std::nullopt);
  Wait(milliseconds(1));
  // Chat 2 has an empty name and is left out, so Cy moves up to second place.
  EXPECT_EQ(Published(), (std::vector<ShareHandoff::Chat>{{"1", "Ana", true}, {"3", "Cy", false}}));
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(fs::is_regular_file(container() / "Avatars" / "1.png"));
  EXPECT_FALSE(fs::exists(container() / "Avatars" / "3.png"));

  // Ten changes 1 s apart: one publication, 3 s after the last.
  for (int i = 0; i < 10; ++i) {
    // A change each second restarts the wait of 3 s, so nothing is published within the loop. The
    // last change has had 1 s when the loop ends, and the 2 s that follow make up the rest.
    UpdateChat(Chat("3", "Cy " + std::to_string(i), 1000));
    Wait(milliseconds(1000));
  }
  EXPECT_EQ(reloads, 1);
  Wait(milliseconds(2000));
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ((*Published())[1].name, "Cy 9");

  // A picture swapped for another: nothing new. Gained or lost: published.
  memory["https://p.example/1.png"] = Picture(30, 30, 0x10);
  // The fingerprint holds the ID, the name and whether there is a picture. It is "1|Ana|true" for
  // both images, so the swap alone causes no publication.
  TouchChats();
  Wait();
  EXPECT_EQ(reloads, 2);
  // Now the fingerprint turns into "1|Ana|false", which differs from the last one.
  memory.erase("https://p.example/1.png");
  TouchChats();
  Wait();
  EXPECT_EQ(reloads, 3);
  EXPECT_FALSE((*Published())[0].hasAvatar);
  EXPECT_FALSE(fs::exists(container() / "Avatars" / "1.png"));
}

TEST_F(ShareFixture, FiftyChatsAndPicturesLoadedOnceForTheFirstTen) {
  for (int i = 0; i < 60; ++i) {
    std::string id = std::to_string(100 + i);
    // The falling activity keeps the chats in the order of their IDs, 100 to 159. Nine of them
    // have no name (i = 3, 10, … 59), which leaves 51, one more than the limit of 50.
    UpdateChat(Chat(id, i % 7 == 3 ? "" : "Chat " + id, 100'000 - i, "https://p.example/" + id + ".png"));
  }
  // Named: 100-102, 104-109, 111, then 112 is the 11th; its picture is at hand.
  memory["https://p.example/112.png"] = Picture(8, 8);
  share->start();
  Wait();
  auto chats = *Published();
  ASSERT_EQ(chats.size(), 50u);
  for (const auto& c : chats) EXPECT_FALSE(c.name.empty());
  EXPECT_EQ(chats[0].id, "100");
  EXPECT_EQ(chats[10].id, "112");
  EXPECT_TRUE(chats[10].hasAvatar);  // published, never requested
  EXPECT_FALSE(chats[0].hasAvatar);  // not loaded yet
  // Ten chats without a picture at hand give ten loads. Named chats from 113 on have none either,
  // but lie beyond the first ten, so theirs are not requested.
  EXPECT_EQ(loads.size(), 10u);
  EXPECT_EQ(std::count(loads.begin(), loads.end(), "https://p.example/112.png"), 0);
  // The loads land; the publication they schedule shows the pictures.
  for (const auto& url : loads) memory[url] = Picture(8, 8);
  Wait();
  chats = *Published();
  EXPECT_TRUE(chats[0].hasAvatar);
  TouchChats();
  Wait();
  // The addresses asked for are remembered, so another publication does not load them again.
  EXPECT_EQ(loads.size(), 10u) << "each address is asked for once";
}

TEST_F(ShareFixture, StopRemovesThePublicationAndEndsTheSubscription) {
  share->start();
  Wait();
  EXPECT_EQ(Published(), std::nullopt) << "an empty list writes nothing";
  EXPECT_EQ(reloads, 0);
  UpdateChat(Chat("1", "Ana", 1000));
  Wait();
  ASSERT_TRUE(Published());
  share->stop();
  // stop() hands the removal to the writer, so the files may still be there until this returns.
  Settle();
  // One for the publication and one for the stop.
  EXPECT_EQ(reloads, 2);
  EXPECT_FALSE(fs::exists(container() / "RecentChats.json"));
  EXPECT_FALSE(fs::exists(container() / "Avatars"));
  UpdateChat(Chat("1", "Ana B", 1000));
  Wait();
  EXPECT_EQ(Published(), std::nullopt) << "nothing while signed out";
  share->start();  // subscribes again
  UpdateChat(Chat("1", "Ana C", 1000));
  Wait();
  EXPECT_EQ(Published(), (std::vector<ShareHandoff::Chat>{{"1", "Ana C", false}}));
}

TEST_F(ShareFixture, WithoutAGroupNothingIsPublishedButStopStillReloads) {
  group = "";
  UpdateChat(Chat("1", "Ana", 1000));
  share->start();
  Wait();
  EXPECT_EQ(reloads, 0);
  EXPECT_TRUE(fs::is_empty(root.path()));
  share->stop();
  Settle();
  // The reload at stop() does not depend on there having been anything to remove.
  EXPECT_EQ(reloads, 1);
}

TEST_F(ShareFixture, AFailedPictureWriteIsTriedAgain) {
  memory["https://p.example/1.png"] = Picture(20, 20);
  UpdateChat(Chat("1", "Ana", 1000, "https://p.example/1.png"));
  // The avatars folder of this publication cannot be made: below a plain file.
  auto good = ShareHandoff::containerURL(root.path(), group);
  { std::ofstream(root.path() / "plain") << "x"; }
  share->start();  // its outbox run looks the container up at once
  // Set after start(), whose outbox run would otherwise use up the first answer. The publication
  // then looks twice: the first answer is where the list goes, the second where Avatars/ should be
  // made, which fails below a plain file.
  lookups = {good, root.path() / "plain"};
  Wait();
  // The list is written after the pictures were tried, and says what is in place: the image was in
  // memory, but its file could not be written.
  EXPECT_EQ(Published(), (std::vector<ShareHandoff::Chat>{{"1", "Ana", false}}));
  EXPECT_EQ(share->written(), std::vector<std::string>{"1|Ana|false"});  // as written, not as meant
  TouchChats();
  // The chat now gives "1|Ana|true" against the stored "1|Ana|false", so touching the list is
  // enough to publish again. Had the intended fingerprint been stored, the two would be equal and
  // the picture would stay missing.
  Wait();
  EXPECT_EQ(Published(), (std::vector<ShareHandoff::Chat>{{"1", "Ana", true}}));
  EXPECT_TRUE(fs::is_regular_file(container() / "Avatars" / "1.png"));
}

// Keeps the writer's thread busy until released (at the latest when it goes).
// The job shares the events, which it may still touch after the release.
struct HeldWriter {
  struct Events {
    platform::Event started, released;
  };
  std::shared_ptr<Events> events = std::make_shared<Events>();
  explicit HeldWriter(images::JobQueue& writer) {
    EXPECT_TRUE(writer.Submit([e = events] {
      e->started.Set();
      // Bounded, so a test that ends without releasing the writer does not hang for good.
      e->released.WaitFor(testkit::kWaitDeadline);
    }));
    // Returns once the job is running, so whatever is submitted afterwards queues behind it and
    // cannot slip in before.
    EXPECT_TRUE(events->started.WaitFor(testkit::kWaitDeadline));
  }
  ~HeldWriter() { events->released.Set(); }
};

// The files of a publication: RecentChats.json and Avatars/, by name.
std::map<std::string, std::string> PublishedFiles(const fs::path& container) {
  std::map<std::string, std::string> files;
  if (fs::exists(container / ShareHandoff::kRecentChatsFile)) {
    files["RecentChats.json"] = ReadFile(container / ShareHandoff::kRecentChatsFile);
  }
  std::error_code ec;
  // A missing folder sets `ec` and leaves the iterator at its end, so it counts as having no
  // pictures instead of throwing.
  for (fs::directory_iterator it(container / "Avatars", ec), end; !ec && it != end; it.increment(ec)) {
    files["Avatars/" + it->path().filename().string()] = ReadFile(it->path());
  }
  return files;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  return names;
}

TEST_F(ShareFixture, TheMainThreadLeavesDrawingAndFilesToTheWriter) {
  memory["https://p.example/1.png"] = Picture(20, 20);
  UpdateChat(Chat("1", "Ana", 2000, "https://p.example/1.png"));
  UpdateChat(Chat("2", "Bo", 1000));
  {
    // Held until the end of this block, so the checks inside see what the main thread does by
    // itself.
    HeldWriter held(writer);
    share->start();
    env.advance(ShareSupport::kPublishDelay);
    testkit::Drain();
    EXPECT_TRUE(share->isWriting());
    EXPECT_TRUE(PublishedFiles(container()).empty()) << "written on the main thread";
    EXPECT_FALSE(fs::exists(container() / "Avatars"));
    // The fingerprints are recorded when the publication is done, not when it is handed over.
    EXPECT_TRUE(share->written().empty());
    // A change while the writer is busy is published once it is done.
    UpdateChat(Chat("2", "Bo B", 1000));
    // The second delay runs out while the first publication is still under way. The change is
    // noted and published after that one ends, which gives the two reloads checked below.
    env.advance(ShareSupport::kPublishDelay);
    testkit::Drain();
    EXPECT_EQ(reloads, 0);
  }
  Settle();
  EXPECT_EQ(Published(), (std::vector<ShareHandoff::Chat>{{"1", "Ana", true}, {"2", "Bo B", false}}));
  EXPECT_EQ(share->written(), (std::vector<std::string>{"1|Ana|true", "2|Bo B|false"}));
  EXPECT_EQ(reloads, 2);
  // stop() removes behind the writer's work, not beside it.
  {
    HeldWriter held(writer);
    UpdateChat(Chat("2", "Bo C", 1000));
    env.advance(ShareSupport::kPublishDelay);
    testkit::Drain();
    // The publication of "Bo C" is already queued at this point. stop() queues its removal behind
    // it, so whatever that publication writes is removed as well.
    share->stop();
    EXPECT_TRUE(fs::exists(container() / "RecentChats.json"));
  }
  Settle();
  EXPECT_TRUE(PublishedFiles(container()).empty());
  // One more than before, from stop(): the publication it made stale asks for no reload.
  EXPECT_EQ(reloads, 3);
  EXPECT_TRUE(share->written().empty()) << "the stale publication does not count";
}

TEST_F(ShareFixture, AReorderRewritesTheListAndKeepsThePictures) {
  PutThreeChats();
  share->start();
  Wait();
  ASSERT_EQ(Published()->size(), 3u);
  // Marks the pictures in place: whatever draws them anew replaces the marks.
  for (const char* name : {"1.png", "2.png"}) std::ofstream(container() / "Avatars" / name) << "in place";
  // The activity rises from 1000 to 4000, so the order changes but no picture does.
  UpdateChat(Chat("3", "Cy", 4000));  // to the top
  Wait();
  EXPECT_EQ((*Published())[0].id, "3");
  EXPECT_EQ(ReadFile(container() / "Avatars" / "1.png"), "in place");
  EXPECT_EQ(ReadFile(container() / "Avatars" / "2.png"), "in place");
  // Another image for the same address: drawn anew at the next publication,
  // as is the composite that shows it.
  memory["https://p.example/1.png"] = Picture(30, 30, 0x20);
  // The new name is what brings about a publication here, since the swapped image leaves the
  // fingerprints as they were. Only then are the pictures compared with what they were drawn from.
  UpdateChat(Chat("3", "Cy D", 4000));
  Wait();
  EXPECT_NE(ReadFile(container() / "Avatars" / "1.png"), "in place");
  EXPECT_NE(ReadFile(container() / "Avatars" / "2.png"), "in place");
}

// After each publication the files equal those a first publication writes.
TEST_F(ShareFixture, EachPublicationEqualsAFullOne) {
  memory["https://p.example/4.png"] = Picture(24, 24, 0x30);
  auto group = PutThreeChats();
  UpdateChat(Chat("4", "Di", 500, "https://p.example/4.png"));
  share->start();
  Wait();

  // The steps build on each other: each starts from the chats and images the one before left,
  // while the fixture's own ShareSupport carries its kept pictures along throughout.
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a reorder", [&] { UpdateChat(Chat("3", "Cy", 4000)); }},
      {"a picture lost", [&] { memory.erase("https://p.example/4.png"); UpdateChat(Chat("4", "Di", 600, "https://p.example/4.png")); }},
      {"a member's picture arrives, with a new name", [&] {
         memory["https://p.example/bo.png"] = Picture(16, 16, 0x50);
         group.participants[2].avatarURL = "https://p.example/bo.png";
         group.name = "Hike Club 2";
         UpdateChat(group);
       }},
      {"a chat loses its name", [&] { UpdateChat(Chat("1", "", 3000, "https://p.example/1.png")); }},
      {"a picture gained", [&] { memory["https://p.example/4.png"] = Picture(24, 24, 0x60); UpdateChat(Chat("4", "Di E", 600, "https://p.example/4.png")); }},
  };
  for (const auto& step : steps) {
    step.change();
    Wait();
    testkit::TempDir freshRoot{"share-fresh"};
    images::JobQueue freshWriter{"fresh writer", 1};
    // A second ShareSupport with an empty container of its own has no kept pictures, so it draws
    // everything. It is declared after its writer and folder and so goes before them at the end of
    // the step.
    ShareSupport fresh(env, ShareSupport::Options{
        store.get(), [&]() { return ShareHandoff::containerURL(freshRoot.path(), this->group); },
        [this](const std::string& url) {
          auto it = memory.find(url);
          return it == memory.end() ? Texture() : it->second;
        },
        [](std::string) -> platform::mainloop::Task<Texture> { co_return Texture(); }, nullptr, nullptr,
        [](ShareConfirmationText) -> platform::mainloop::Task<ShareAnswer> { co_return ShareAnswer::later; },
        [](std::string_view) {}, &freshWriter});
    fresh.start();
    // Both instances share the clock, but the fixture's has already published in Wait(), so this
    // completes the new one's delay.
    env.advance(ShareSupport::kPublishDelay);
    testkit::Drain();
    ASSERT_TRUE(testkit::RunUntil([&] { return !fresh.isWriting(); }));
    Settle();
    auto full = PublishedFiles(freshRoot.path() / this->group);
    // Without this, two empty folders would compare as equal and the step would pass with nothing
    // published.
    ASSERT_FALSE(full.empty()) << step.what;
    auto files = PublishedFiles(container());
    EXPECT_EQ(Names(files), Names(full)) << step.what;
    // Compared outside EXPECT_EQ, so a mismatch does not print the PNG bytes.
    EXPECT_TRUE(files == full) << step.what << ": the same files, other contents";
  }
}

}  // namespace
}  // namespace app::system::share_tests

// ---- the outbox ----

namespace app::system::share_tests {
namespace {

TEST(ShareOutbox, TheConfirmationListsEachItem) {
  // The body shows the first line of a text, up to 60 characters, and leaves out the colon when
  // that line is empty. The count is in characters, not bytes: "é" and 59 times "x" are 60
  // characters in 61 bytes, so they stay whole and the cut falls before "ü".
  struct Case {
    std::vector<ShareItemSummary> items;
    ShareConfirmationText text;
  } cases[] = {
      {{{"Ana", "Look at this\nand this", 2}, {"Hike Club", "", 1}},
       {"Send 2 shared items?", "Ana: Look at this (2 files)\nHike Club (1 file)"}},
      {{{"Bo", "hi", 0}}, {"Send 1 shared item?", "Bo: hi (0 files)"}},
      {{{"Bo", std::string(70, 'x'), 0}}, {"Send 1 shared item?", "Bo: " + std::string(60, 'x') + "… (0 files)"}},
      {{{"Bo", "é" + std::string(59, 'x') + "ü!", 0}},
       {"Send 1 shared item?", "Bo: é" + std::string(59, 'x') + "… (0 files)"}},  // cut between characters
      {{{"Bo", "\r\nsecond line", 3}}, {"Send 1 shared item?", "Bo (3 files)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeShareConfirmation(c.items), c.text) << c.text.body;
}

struct OutboxFixture : ShareFixture {
  void SetUp() override {
    ShareFixture::SetUp();
    core->Answer("messages.sendMedia", "{}");
    core->Answer("messages.send", "{}");
    // The items name these chats; a share to a chat the store does not know would be dropped.
    UpdateChat(Chat("1", "Ana", 2000));
    UpdateChat(Chat("2", "Bo", 1000));
  }
  fs::path Outbox() {
    fs::create_directories(container() / "Outbox");
    return container() / "Outbox";
  }
  // An item folder with its request (none when empty) and files.
  fs::path Item(const std::string& name, const std::string& request,
                const std::vector<std::pair<std::string, std::string>>& files = {}) {
    fs::path item = Outbox() / name;
    fs::create_directories(item);
    for (const auto& [file, content] : files) std::ofstream(item / file) << content;
    if (!request.empty()) std::ofstream(item / "request.json") << request;
    return item;
  }
  // What reached the core since `from`: "text:<text>" or "media:<file names>".
  std::vector<std::string> Sent(size_t from = 0) {
    std::vector<std::string> out;
    auto requests = core->Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const auto& r = requests[i];
      auto params = nlohmann::json::parse(r.params);
      if (r.method == "messages.send") out.push_back("text:" + params["text"].get<std::string>());
      if (r.method == "messages.sendMedia") {
        std::string files;
        for (const auto& p : params["paths"]) {
          fs::path path = p.get<std::string>();
          // Checked for every path found here: the core must be given the copy, since the item in
          // the outbox is removed after sending.
          EXPECT_TRUE(images::isInsideFolder(path, dir.path() / "outgoing")) << path;
          files += (files.empty() ? "" : ",") + path.filename().string();
        }
        out.push_back("media:" + files);
      }
    }
    return out;
  }
  void Run() {
    share->sendPendingShares();
    // A run counts as sending until the writer has removed or rewritten its items, so the outbox
    // can be looked at right afterwards.
    ASSERT_TRUE(testkit::RunUntil([&] { return !share->isSending(); }));
    testkit::Drain();
  }
  std::vector<std::string> Remaining() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Outbox())) out.push_back(e.path().filename().string());
    // A directory is listed in no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(OutboxFixture, EachItemIsCheckedThenSentOnceAndDeleted) {
  testkit::TempDir elsewhere{"share-elsewhere"};
  { std::ofstream(elsewhere.path() / "secret.txt") << "private"; }
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::vector<std::string> sent;
    std::vector<std::string> logged;
  } cases[] = {
      {"a text with no files", [&] { Item("t", R"({"threadID":"1","text":"hi","files":[]})"); },
       {"text:hi"}, {"ShareSupport: sent a share to 1 (0 files)"}},
      {"files with an empty text",
       [&] { Item("f", R"({"threadID":"2","text":"","files":["a.jpg","b.pdf"]})", {{"a.jpg", "A"}, {"b.pdf", "B"}}); },
       {"media:a.jpg", "media:b.pdf"}, {"ShareSupport: sent a share to 2 (2 files)"}},
      {"a missing request", [&] { Item("no-request", "", {{"a.jpg", "A"}}); }, {},
       {"ShareSupport: dropped an unreadable share no-request"}},
      {"a plain file in the outbox", [&] { std::ofstream(Outbox() / "stray.txt") << "x"; }, {},
       {"ShareSupport: dropped an unreadable share stray.txt"}},
      {"a request without files", [&] { Item("nf", R"({"threadID":"1","text":"hi"})"); }, {},
       {"ShareSupport: dropped an unreadable share nf"}},
      {"a null text", [&] { Item("nt", R"({"threadID":"1","text":null,"files":[]})"); }, {},
       {"ShareSupport: dropped an unreadable share nt"}},
      {"an unknown chat", [&] { Item("u", R"({"threadID":"99","text":"hi","files":[]})"); }, {},
       {"ShareSupport: dropped an unreadable share u"}},
      {"a missing file, a name with a slash, dot-dot",
       [&] {
         // "gone.pdf" does not exist. "../m/a.pdf" would lead back to the item's own file, but is
         // refused for its slash, so a.pdf goes out once, through its plain name.
         Item("m", R"({"threadID":"1","text":"","files":["gone.pdf","../m/a.pdf","..","a.pdf"]})", {{"a.pdf", "A"}});
       },
       {"media:a.pdf"}, {"ShareSupport: sent a share to 1 (1 files)"}},
      {"a linked item",
       [&] {
         // The request behind the link is valid, so what gets the item dropped is the link itself.
         // Removing it must take away the link and not the folder it points to.
         fs::path real = elsewhere.path() / "real-item";
         fs::create_directories(real);
         std::ofstream(real / "request.json") << R"({"threadID":"1","text":"hi","files":[]})";
         fs::create_directory_symlink(real, Outbox() / "linked");
       },
       {}, {"ShareSupport: dropped an unreadable share linked"}},
      {"a linked request",
       [&] {
         std::ofstream(elsewhere.path() / "request.json") << R"({"threadID":"1","text":"hi","files":[]})";
         fs::create_directories(Outbox() / "lr");
         fs::create_symlink(elsewhere.path() / "request.json", Outbox() / "lr" / "request.json");
       },
       {}, {"ShareSupport: dropped an unreadable share lr"}},
      {"a linked file, a folder and a FIFO",
       [&] {
         fs::path item = Item("lf", R"({"threadID":"1","text":"hi","files":["s.txt","dir","pipe"]})");
         fs::create_symlink(elsewhere.path() / "secret.txt", item / "s.txt");
         fs::create_directory(item / "dir");
         // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
         // plain open would hang the run. The three unusable files are skipped and the text still
         // goes.
         ASSERT_EQ(::mkfifo((item / "pipe").c_str(), 0600), 0);
       },
       {"text:hi"}, {"ShareSupport: sent a share to 1 (0 files)"}},
  };
  // Uses up the outbox run that the first start() makes, so each case below is handled by its own
  // Run().
  share->start();  // its own run finds nothing yet
  testkit::Drain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logged.clear();
    asked.clear();
    size_t from = core->Requests().size();
    c.setUp();
    Run();
    EXPECT_EQ(Sent(from), c.sent);
    EXPECT_EQ(logged, c.logged);
    // The message after << is evaluated on failure alone, so front() is not called on an empty
    // list.
    EXPECT_TRUE(Remaining().empty()) << Remaining().front();
    // A run in which no item can be sent asks nothing; the items are dropped without a question.
    EXPECT_EQ(asked.size(), c.sent.empty() ? 0u : 1u);
  }
  // What a link pointed to is untouched.
  EXPECT_TRUE(fs::exists(elsewhere.path() / "real-item" / "request.json"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "request.json"));
  EXPECT_EQ(ReadFile(elsewhere.path() / "secret.txt"), "private");
}

TEST_F(OutboxFixture, TheSentFileIsTheSharedOne) {
  Item("one", R"({"threadID":"1","text":"","files":["photo.jpg"]})", {{"photo.jpg", "JPEG BYTES"}});
  Run();
  auto media = core->RequestsFor("messages.sendMedia");
  ASSERT_EQ(media.size(), 1u);
  fs::path sent = nlohmann::json::parse(media[0].params)["paths"][0].get<std::string>();
  // The item is gone from the outbox by now, but the copy the core was given stays.
  EXPECT_EQ(ReadFile(sent), "JPEG BYTES");
  struct stat st {};
  ASSERT_EQ(::stat(sent.c_str(), &st), 0);
  // The item's file was created with default permissions; the copy is readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The shared files are copied on the writer's thread, through descriptors
// of the copy's own: the item may go while its copy runs.
TEST_F(OutboxFixture, TheFilesAreCopiedOnTheWriter) {
  // A missing folder leaves `ec` set and counts as 0 files.
  auto copiedFiles = [&] {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir.path() / "outgoing", ec), end; !ec && it != end; it.increment(ec)) {
      n += it->is_regular_file();
    }
    return n;
  };
  // The writer is held from the question on: after the outbox was read, before the copies.
  std::unique_ptr<HeldWriter> held;
  auto holdWhileAsking = [&] { whileAsking = [&] { held = std::make_unique<HeldWriter>(writer); }; };
  Item("one", R"({"threadID":"1","text":"","files":["photo.jpg"]})", {{"photo.jpg", "JPEG BYTES"}});
  holdWhileAsking();
  share->sendPendingShares();
  // The job that holds the writer was submitted directly and is not counted by isWriting(), so a
  // true here means that the copy itself is queued.
  ASSERT_TRUE(testkit::RunUntil([&] { return held && share->isWriting(); }));
  testkit::Drain();
  EXPECT_EQ(copiedFiles(), 0u) << "copied on the main thread";
  EXPECT_TRUE(Sent().empty());
  held.reset();
  ASSERT_TRUE(testkit::RunUntil([&] { return !share->isSending(); }));
  testkit::Drain();
  EXPECT_EQ(Sent(), std::vector<std::string>{"media:photo.jpg"});

  Item("two", R"({"threadID":"1","text":"","files":["b.txt"]})", {{"b.txt", "B BYTES"}});
  holdWhileAsking();
  share->sendPendingShares();
  ASSERT_TRUE(testkit::RunUntil([&] { return held && share->isWriting(); }));
  share.reset();  // the item's descriptors close; the copy's stay open
  held.reset();
  // The first part's photo.jpg is still there, so b.txt is the second file. It arrives although
  // the ShareSupport that asked for it is gone.
  ASSERT_TRUE(testkit::RunUntil([&] { return copiedFiles() == 2; }));
}

// The outbox is listed and its items opened on the writer's thread: with
// the writer held once the run has started, an item left meanwhile is sent.
TEST_F(OutboxFixture, TheOutboxIsReadOnTheWriter) {
  // Makes the folder before the run begins, so the run has something to list.
  Outbox();
  {
    HeldWriter held(writer);
    share->sendPendingShares();
    ASSERT_TRUE(testkit::RunUntil([&] { return share->isWriting(); }));
    testkit::Drain();
    EXPECT_TRUE(asked.empty());
    // Left after the run was asked for but before the writer could list the folder. Had the
    // listing been done on the main thread, this item would have been missed.
    Item("late", R"({"threadID":"1","text":"hi","files":[]})");
  }
  ASSERT_TRUE(testkit::RunUntil([&] { return !share->isSending(); }));
  testkit::Drain();
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(Sent(), std::vector<std::string>{"text:hi"});
  EXPECT_EQ(Remaining(), std::vector<std::string>{});
}

TEST_F(OutboxFixture, NothingLeavesUnasked) {
  Item("a", R"({"threadID":"1","text":"Look\nhere","files":["x.pdf"]})", {{"x.pdf", "X"}});
  Item("b", R"({"threadID":"2","text":"hey","files":[]})");
  answer = ShareAnswer::later;  // closed: both stay
  Run();
  // One question covers both items.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].heading, "Send 2 shared items?");
  EXPECT_EQ(Sent(), std::vector<std::string>{});
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"a", "b"}));

  answer = ShareAnswer::dontSend;
  Run();
  EXPECT_EQ(Sent(), std::vector<std::string>{});
  EXPECT_TRUE(Remaining().empty());
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"ShareSupport: dropped a share that was not to be sent a",
                                              "ShareSupport: dropped a share that was not to be sent b"}));
}

// A sent item is removed, and a part-sent one rewritten, on the writer's
// thread: with the writer held from the sends on, both are still as they
// were once the sends were answered.
TEST_F(OutboxFixture, SentItemsChangeOnTheWriter) {
  Item("done", R"({"threadID":"1","text":"hi","files":[]})");
  Item("part", R"({"threadID":"2","text":"","files":["a.jpg","b.pdf"]})", {{"a.jpg", "A"}, {"b.pdf", "B"}});
  std::unique_ptr<HeldWriter> held;
  bool holding = true;  // from the first send until the test lets go
  int answered = 0;
  core->On("messages.sendMedia", [&](const bridge::ScriptedCore::Sent& r) -> platform::Result<std::string> {
    // Holds the writer at whichever send comes first, so the check does not depend on the order of
    // the two items. The copies are finished by then, since a file is sent after it was copied.
    if (std::exchange(holding, false)) held = std::make_unique<HeldWriter>(writer);
    ++answered;
    // One of the two files fails, which makes "part" an item to be rewritten rather than removed.
    if (r.params.find("a.jpg") != std::string::npos) return platform::Fail("too large");
    return std::string("{}");
  });
  core->On("messages.send", [&](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
    if (std::exchange(holding, false)) held = std::make_unique<HeldWriter>(writer);
    ++answered;
    return std::string("{}");
  });
  share->sendPendingShares();
  // The holding job is not among those isWriting() counts, so this waits until the change of an
  // item has been queued behind it.
  ASSERT_TRUE(testkit::RunUntil([&] { return answered >= 1 && share->isWriting(); }));
  testkit::Drain();
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"done", "part"})) << "removed on the main thread";
  EXPECT_TRUE(fs::exists(Outbox() / "part" / "b.pdf")) << "rewritten on the main thread";
  held.reset();
  ASSERT_TRUE(testkit::RunUntil([&] { return !share->isSending(); }));
  testkit::Drain();
  EXPECT_EQ(Remaining(), std::vector<std::string>{"part"});
  EXPECT_FALSE(fs::exists(Outbox() / "part" / "b.pdf"));
  EXPECT_TRUE(fs::exists(Outbox() / "part" / "a.jpg"));
  // The rewritten request must name the file that stayed, or the next run would have nothing to
  // send for it.
  EXPECT_NE(ReadFile(Outbox() / "part" / "request.json").find("a.jpg"), std::string::npos);
}

TEST_F(OutboxFixture, AFailedPartStaysInTheItemForTheNextRun) {
  // The handlers read these by reference, so a test can let a later run succeed without setting
  // new ones.
  bool mediaFails = true, textFails = false;
  core->On("messages.sendMedia", [&](const bridge::ScriptedCore::Sent& r) -> platform::Result<std::string> {
    if (mediaFails && r.params.find("a.jpg") != std::string::npos) return platform::Fail("too large");
    return std::string("{}");
  });
  core->On("messages.send", [&](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
    if (textFails) return platform::Fail("not connected");
    return std::string("{}");
  });
  fs::path item = Item("i", R"({"threadID":"1","text":"caption","files":["a.jpg","doc.pdf"]})",
                       {{"a.jpg", "A"}, {"doc.pdf", "D"}});
  Run();
  // The parts are sent one by one, files before the text, and the failure of a.jpg does not keep
  // the others back.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"media:a.jpg", "media:doc.pdf", "text:caption"}));
  // What went out left the item; the picture waits.
  EXPECT_EQ(ShareHandoff::DecodeRequest(ReadFile(item / "request.json")),
            (ShareHandoff::Request{"1", "", {"a.jpg"}}));
  EXPECT_TRUE(fs::exists(item / "a.jpg"));
  EXPECT_FALSE(fs::exists(item / "doc.pdf"));
  // The first line counts what went out, 1 of 2 files, and the second names the item that stays.
  EXPECT_EQ(logged, (std::vector<std::string>{"ShareSupport: sent a share to 1 (1 files)",
                                              "ShareSupport: kept a share for the next run i"}));

  // Next run: only the picture goes, and the item is gone.
  mediaFails = false;
  size_t from = core->Requests().size();
  Run();
  EXPECT_EQ(Sent(from), std::vector<std::string>{"media:a.jpg"});
  EXPECT_FALSE(fs::exists(item));

  // A failed text keeps the text; files that went out do not go again.
  textFails = true;
  item = Item("j", R"({"threadID":"2","text":"later","files":["doc.pdf"]})", {{"doc.pdf", "D"}});
  from = core->Requests().size();
  Run();
  EXPECT_EQ(Sent(from), (std::vector<std::string>{"media:doc.pdf", "text:later"}));
  // The file that went out has left the request, so the next run sends the text alone.
  EXPECT_EQ(ShareHandoff::DecodeRequest(ReadFile(item / "request.json")), (ShareHandoff::Request{"2", "later", {}}));
  textFails = false;
  from = core->Requests().size();
  Run();
  EXPECT_EQ(Sent(from), std::vector<std::string>{"text:later"});
  EXPECT_TRUE(Remaining().empty());
}

TEST_F(OutboxFixture, LinksDuringARunSendEachItemOnce) {
  Item("first", R"({"threadID":"1","text":"one","files":[]})");
  // While the first run asks, a second item arrives with its own link, and
  // another link follows at once.
  whileAsking = [&] {
    Item("second", R"({"threadID":"2","text":"two","files":[]})");
    // Calls during a run are remembered as one wish to look again, not counted, so these two lead
    // to no second send of an item.
    share->sendPendingShares();
    share->sendPendingShares();
  };
  share->sendPendingShares();
  share->sendPendingShares();
  ASSERT_TRUE(testkit::RunUntil([&] { return !share->isSending(); }));
  testkit::Drain();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"text:one", "text:two"}));
  // One question for each item, as the second arrived after the first question was put. A further
  // look at the empty outbox would ask nothing.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(Remaining().empty());
}

TEST_F(OutboxFixture, StartSendsWhatWaitedOnceThePerProcessRunIsDone) {
  Item("waiting", R"({"threadID":"1","text":"from before","files":[]})");
  share->start();
  ASSERT_TRUE(testkit::RunUntil([&] { return !share->isSending(); }));
  testkit::Drain();
  EXPECT_EQ(Sent(), std::vector<std::string>{"text:from before"});
  Item("later", R"({"threadID":"1","text":"after","files":[]})");
  // stop() does not reset the mark that the run at start has been made, so the item stays until a
  // link asks for a run.
  share->stop();
  share->start();  // once per process: this start runs nothing
  testkit::Drain();
  EXPECT_EQ(Sent(), std::vector<std::string>{"text:from before"});
  Run();  // a link
  EXPECT_EQ(Sent(), (std::vector<std::string>{"text:from before", "text:after"}));
}

}  // namespace
}  // namespace app::system::share_tests
