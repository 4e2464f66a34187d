/*
 * Tests the contact index, the cards and the vCards against in-memory address books, temporary
 * folders and recorded callbacks. Fixture supplies options that start no real application, and
 * tests replace the callbacks they want to watch. Gate holds index builds on the worker thread, so
 * a test can look at the state while a build runs or change the book under it. Results come back
 * through the main loop, so tests run the loop until a condition holds before they check. One test
 * puts the address book service's name on a private message bus instead.
 */
#include "app/sheets/contact_cards.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/window.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/sheets/eds_address_book.h"
#include "app/sheets/vcard.h"
#include "platform/defaults/defaults.h"
#include "testkit/main_loop.h"
#include "testkit/private_bus.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "testkit/widget_test.h"

namespace app::sheets {
namespace {

using platform::defaults::Defaults;
using testkit::RunUntil;

ContactRecord Person(std::string id, std::string given, std::string family, std::string middle = "",
                     std::string nickname = "") {
  ContactRecord r;
  r.identifier = std::move(id);
  r.givenName = std::move(given);
  r.familyName = std::move(family);
  r.middleName = std::move(middle);
  r.nickname = std::move(nickname);
  return r;
}

// Holds each enumeration at the gate until the test lets it through.
class Gate {
 public:
  // Each enumeration takes the next number and waits until the released count has reached it.
  // After one release the first passes, while the second, numbered 2, waits until releaseOne
  // raises the count to 2. A release that comes before its enumeration isn't lost, because the
  // count is tested, not the notification.
  void operator()() {
    std::unique_lock lock(mu_);
    int mine = ++entered_;
    cv_.wait(lock, [&] { return released_ >= mine; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void releaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mu_);
    // Far above the number of builds in a test, so later enumerations pass without waiting too.
    released_ = 1 << 20;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
};

// Can hold contacts but says it can't be read: a missing index then shows that available() was
// asked, not that the book was empty.
class UnreadableBook : public MemoryAddressBook {
 public:
  bool available() override { return false; }
};

// Declared before the cards in the tests, so it goes after them: the options and callbacks point
// to its members. dir comes before defaults, whose file lies inside it.
struct Fixture {
  testkit::TempDir dir{"orvane-contacts"};
  Defaults defaults{dir.path() / "defaults.json"};
  int namesChanged = 0;

  ContactCards::Options options(AddressBook& book) {
    ContactCards::Options o;
    o.book = &book;
    o.defaults = &defaults;
    o.namesChanged = [this] { ++namesChanged; };
    o.vCardFolder = dir.path() / "vcards";
    o.hasVCardApplication = [] { return true; };
    o.openVCard = [](const std::filesystem::path&) { return platform::Ok(); };
    o.jpegPicture = [](std::string) -> platform::mainloop::Task<std::string> { co_return std::string(); };
    return o;
  }
};

// nameKeys always gives five keys. For Anna Smith they are "anna smith" and "smith anna" twice
// each and an empty one, so the set holds two.
std::set<std::string> Keys(const ContactRecord& c) {
  std::set<std::string> out;
  for (auto& k : ContactCards::nameKeys(c)) {
    if (!k.empty()) out.insert(k);
  }
  return out;
}

TEST(ContactCards, NameKeysAndTheIndexListEachContactOnceUnderEachKey) {
  EXPECT_EQ(Keys(Person("a", "Anna", "Smith")), (std::set<std::string>{"anna smith", "smith anna"}));
  EXPECT_EQ(Keys(Person("a", "Ánna", "SMITH", "Marie")),
            (std::set<std::string>{"anna smith", "smith anna", "anna marie smith", "smith anna marie"}));
  EXPECT_EQ(Keys(Person("m", "", "", "", "Mom")), (std::set<std::string>{"mom"}));
  EXPECT_EQ(ContactCards::foldedName("  Ánna \t  KOVÁCS "), "anna kovacs");
  EXPECT_EQ(ContactCards::foldedName("   "), "");

  // Anna is entered twice under "anna smith" while the index is built, since she has no middle
  // name; the lists checked here show that she is left once. Mom's four empty name keys must not
  // become an entry.
  MemoryAddressBook book({Person("a", "Anna", "Smith"), Person("m", "", "", "", "Mom")});
  auto index = ContactCards::buildIndex(book, "duduvuzi.com");
  EXPECT_EQ(index.byName["anna smith"], std::vector<std::string>{"a"});
  EXPECT_EQ(index.byName["smith anna"], std::vector<std::string>{"a"});
  EXPECT_EQ(index.byName["mom"], std::vector<std::string>{"m"});
  EXPECT_FALSE(index.byName.contains(""));
  EXPECT_EQ(index.nicknames, (std::map<std::string, std::string>{{"m", "Mom"}}));
}

TEST(ContactCards, ServiceUserIDsComeFromTheServicesProfilesAndItsAddresses) {
  struct Case {
    const char* name;
    std::vector<SocialProfile> profiles;
    std::vector<std::string> urls;
    std::vector<std::string> ids;
  };
  // The query pattern is tried before the path, so the address with both gives 678 before 12345.
  // The other service's profile is skipped along with its address. In the last row the domain does
  // occur, so the address passes the first filter, but duduvuzixcom/77 would match only if the dot
  // were a wildcard.
  const std::vector<Case> cases = {
      {"a profile's numeric user ID", {{"Duduvuzi", "100004", "", ""}}, {}, {"100004"}},
      {"a numeric user name", {{"duduvuzi", "", "4242", ""}}, {}, {"4242"}},
      {"a user ID of letters; its address is still searched",
       {{"duduvuzi", "anna.s", "", "https://www.duduvuzi.com/profile.php?id=777"}},
       {},
       {"777"}},
      {"another service's profile", {{"twitter", "100004", "", "https://www.duduvuzi.com/5"}}, {}, {}},
      {"an id in the query", {}, {"https://duduvuzi.com/x?a=1&id=12345"}, {"12345"}},
      {"a number right after the domain", {}, {"https://www.duduvuzi.com/12345"}, {"12345"}},
      {"another domain", {}, {"https://example.com/?id=12345", "https://example.com/12345"}, {}},
      {"both patterns in one address", {}, {"https://www.duduvuzi.com/12345?id=678"}, {"678", "12345"}},
      {"the domain's path pattern is case-sensitive", {}, {"https://www.Duduvuzi.com/12345?id=678"}, {"678"}},
      {"the domain's dot is a dot", {}, {"https://x.org/?q=duduvuzi.com&u=duduvuzixcom/77"}, {}},
  };
  for (const auto& c : cases) {
    ContactRecord r = Person("c", "A", "B");
    r.socialProfiles = c.profiles;
    r.urlAddresses = c.urls;
    EXPECT_EQ(ContactCards::serviceUserIDs(r, "duduvuzi.com"), c.ids) << c.name;
  }
}

TEST(ContactCards, ContactsAreFoundByUserIDElseByOneUnambiguousName) {
  Fixture f;
  ContactRecord byID = Person("c-id", "Robert", "Jones");
  byID.urlAddresses = {"https://www.duduvuzi.com/555"};
  MemoryAddressBook book({byID, Person("c-anna", "Ánna", "Smith"), Person("c-ben1", "Ben", "Lee"),
                          Person("c-ben2", "Ben", "Lee")});
  ContactCards cards(f.options(book));
  // The constructor has already started a build, as the preference is on by default, but its
  // result is stored by the main loop, which hasn't run yet.
  EXPECT_EQ(cards.contactID("555", "Anna Smith"), std::nullopt) << "no index before a build";
  auto loading = cards.ensureLoaded();
  ASSERT_TRUE(RunUntil([&] { return loading.Done(); }));
  struct Case {
    const char* userID;
    const char* name;
    std::optional<std::string> contact;
  };
  // The first row shows the user ID beating a name that fits nobody. In the next two the ID is
  // unknown and the folded name decides, in either order. Two contacts are called Ben Lee, so that
  // name gives none.
  for (const Case& c : std::vector<Case>{{"555", "Someone Else", "c-id"},
                                         {"1", "anna  SMITH", "c-anna"},
                                         {"1", " smith   anna", "c-anna"},
                                         {"1", "Ben Lee", std::nullopt},
                                         {"1", "Nobody", std::nullopt}}) {
    EXPECT_EQ(cards.contactID(c.userID, c.name), c.contact) << c.userID << " " << c.name;
  }
  ContactCardsPort port(cards);
  EXPECT_EQ(port.contactIDForUser("555"), "c-id");
  EXPECT_EQ(port.contactIDForUser("1"), std::nullopt) << "a name alone is not the user's card";
}

TEST(ContactCards, ThePreferenceIsReadOnceAndOnlyWhenOnDoesItLoadAndRefreshNames) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // JSON
    bool prefers;
  };
  for (const Case& c : std::vector<Case>{{"absent", std::nullopt, true},
                                         {"true", "true", true},
                                         {"false", "false", false},
                                         {"not a Boolean", "\"no\"", true}}) {
    Fixture f;
    if (c.stored) {
      ASSERT_TRUE(f.defaults.SetJson("PreferNicknames", *c.stored));
    }
    // Counted on the worker thread and read on the main thread, hence atomic; declared before the
    // book and the cards so that the gate can use it to the end.
    std::atomic<int> builds = 0;
    MemoryAddressBook book({Person("m", "", "", "", "Mom")});
    book.setGate([&] { ++builds; });
    ContactCards cards(f.options(book));
    EXPECT_EQ(cards.prefersNicknames(), c.prefers) << c.name;
    if (c.prefers) {
      ASSERT_TRUE(RunUntil([&] { return f.namesChanged == 1; })) << c.name;
      EXPECT_TRUE(cards.index().has_value()) << c.name << ": names refresh after the build";
      EXPECT_EQ(cards.nickname("m"), "Mom");
    } else {
      // A refresh started by mistake would come through the loop, so the loop is drained before
      // the zeros are checked.
      testkit::Drain();
      EXPECT_EQ(builds, 0) << c.name << ": no build";
      EXPECT_EQ(f.namesChanged, 0);
      EXPECT_FALSE(cards.index());
    }
  }
}

TEST(ContactCards, NamesRefreshAtOnceWhenSwitchedOffAndAfterTheBuildWhenSwitchedOnOrTheBookChanges) {
  Fixture f;
  // Off before the cards exist, so the constructor starts no build and the first one at the gate
  // is the one from setPrefersNicknames.
  f.defaults.SetBool("PreferNicknames", false);
  Gate gate;
  MemoryAddressBook book({Person("m", "", "", "", "Mom")});
  book.setGate([&] { gate(); });
  ContactCards cards(f.options(book));

  cards.setPrefersNicknames(true);
  EXPECT_EQ(f.defaults.Bool("PreferNicknames"), true);
  ASSERT_TRUE(testkit::WaitUntil([&] { return gate.entered() == 1; }, "the build started"));
  testkit::Drain();
  EXPECT_EQ(f.namesChanged, 0) << "not before the build ends";
  EXPECT_TRUE(cards.isLoading());
  gate.releaseOne();
  ASSERT_TRUE(RunUntil([&] { return f.namesChanged == 1; }));
  EXPECT_EQ(cards.nickname("m"), "Mom");
  EXPECT_FALSE(cards.isLoading());

  // The change is reported before setContacts returns, so the index is gone on the next line while
  // the second build is still held at the gate.
  book.setContacts({Person("m", "", "", "", "Mother")});
  EXPECT_FALSE(cards.index()) << "a change drops the index at once";
  ASSERT_TRUE(testkit::WaitUntil([&] { return gate.entered() == 2; }, "the new build started"));
  testkit::Drain();
  EXPECT_EQ(f.namesChanged, 1);
  gate.releaseOne();
  ASSERT_TRUE(RunUntil([&] { return f.namesChanged == 2; }));
  EXPECT_EQ(cards.nickname("m"), "Mother");

  cards.setPrefersNicknames(false);
  EXPECT_EQ(f.namesChanged, 3) << "at once";
  EXPECT_EQ(f.defaults.Bool("PreferNicknames"), false);
  // The rest needs no stops. The third build still makes an index, because changes of the book are
  // followed with nicknames off too; only the refresh is left out, and the count stays at 3.
  gate.releaseAll();
  book.setContacts({Person("m", "", "", "", "Mum")});
  ASSERT_TRUE(RunUntil([&] { return cards.index().has_value(); }));
  EXPECT_EQ(f.namesChanged, 3) << "a change with nicknames off refreshes nothing";
}

// The first build takes generation 1, the change raises the counter to 2 and the second build
// takes 3. When the first ends, its 1 no longer matches and its index is thrown away.
TEST(ContactCards, ABuildOvertakenByAChangeIsDroppedWhenItEnds) {
  Fixture f;
  f.defaults.SetBool("PreferNicknames", false);
  Gate gate;
  MemoryAddressBook book({Person("old", "Anna", "Smith")});
  book.setGate([&] { gate(); });
  ContactCards cards(f.options(book));
  cards.loadIfAuthorized();
  ASSERT_TRUE(testkit::WaitUntil([&] { return gate.entered() == 1; }, "the first build started"));
  book.setContacts({Person("new", "Anna", "Smith")});
  gate.releaseOne();
  // The second build starts once the first has ended and posted its result.
  ASSERT_TRUE(testkit::WaitUntil([&] { return gate.entered() == 2; }, "the second build started"));
  // Delivers the first build's result while the second is still held, so an index seen here could
  // only be the overtaken one.
  testkit::Drain();
  EXPECT_FALSE(cards.index()) << "the older build's index was stored";
  EXPECT_TRUE(cards.isLoading());
  gate.releaseOne();
  ASSERT_TRUE(RunUntil([&] { return cards.index().has_value(); }));
  EXPECT_EQ(cards.contactID("1", "Anna Smith"), "new");
}

// No build starts, so there is nothing to wait for: ensureLoaded ends at once instead of hanging,
// and isLoading stays false.
TEST(ContactCards, AnUnreadableBookGivesNoIndexAndEnsureLoadedReturns) {
  Fixture f;
  UnreadableBook book;
  book.setContacts({Person("a", "Anna", "Smith")});
  ContactCards cards(f.options(book));
  auto loading = cards.ensureLoaded();
  ASSERT_TRUE(RunUntil([&] { return loading.Done(); }));
  EXPECT_FALSE(cards.index());
  EXPECT_FALSE(cards.isLoading());
  EXPECT_FALSE(cards.canRequestAccess());
  EXPECT_EQ(cards.contactID("1", "Anna Smith"), std::nullopt);
}

TEST(ContactCards, TheDesktopBookIsReadableOnlyWhenItsServiceIsOnTheBus) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  GDBusConnection* service = bus.Connect();  // the daemon listens: a "no" below is the bus's answer
  ASSERT_TRUE(service);
  EdsAddressBook absent({bus.address()});
  EXPECT_FALSE(absent.available()) << "no service: not available, never an empty book";
  // The test's own connection takes the service's name, so the answers below need no real address
  // book.
  ASSERT_TRUE(bus.RequestName(service, EdsAddressBook::kRegistryName));
  EdsAddressBook present({bus.address()});
  EXPECT_TRUE(present.available());
  EXPECT_TRUE(absent.available()) << "asked again after a no";
}

// ---- vCards ----

TEST(VCard, FileNamesAreSafeAndShort) {
  // é takes two bytes in UTF-8, and the name before ".vcf" is cut at 100 bytes: 150 of them are
  // 300 bytes and leave 50. 99 x and an é are 101 bytes, and since half a character may not stay,
  // the cut falls back to 99.
  std::string e150;
  for (int i = 0; i < 150; ++i) e150 += "é";
  std::string e50;
  for (int i = 0; i < 50; ++i) e50 += "é";
  std::string x99e = std::string(99, 'x') + "é";
  struct Case {
    std::string name, file;
  };
  // The literal after \x01 is split because a following B would be read as another hex digit, and
  // the name with a zero byte needs its length of 3, or it would end at the A. A dot is replaced
  // at the start but kept inside a.b; ".." loses both.
  for (const Case& c : std::vector<Case>{{"AC/DC", "AC-DC.vcf"},
                                         {"///", "---.vcf"},
                                         {"A\x01" "B\nC", "A-B-C.vcf"},
                                         {std::string("A\0B", 3), "A-B.vcf"},
                                         {".hidden", "-hidden.vcf"},
                                         {"..", "--.vcf"},
                                         {"a.b", "a.b.vcf"},
                                         {"", "Contact.vcf"},
                                         {e150, e50 + ".vcf"},
                                         {x99e, std::string(99, 'x') + ".vcf"}}) {
    EXPECT_EQ(vCardFileName(c.name), c.file) << c.name;
  }
}

// The first word is the given name and the last the family name; what lies between is the middle
// name, with runs of spaces made one. A single word is a given name.
TEST(VCard, NamesSplitIntoGivenMiddleAndFamily) {
  struct Case {
    const char* name;
    NameParts parts;
  };
  for (const Case& c : std::vector<Case>{{"Anna", {"Anna", "", ""}},
                                         {"Anna Smith", {"Anna", "", "Smith"}},
                                         {" Anna  Marie Louise Smith ", {"Anna", "Marie Louise", "Smith"}},
                                         {"", {"", "", ""}}}) {
    EXPECT_EQ(splitName(c.name), c.parts) << c.name;
  }
}

// A line feed without its carriage return stays inside its line, so a break that slipped unescaped
// into a value shows in the comparison. start ends just past the last CRLF and equals the size
// only if nothing follows it.
std::vector<std::string> Lines(const std::string& card) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t crlf; (crlf = card.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    out.push_back(card.substr(start, crlf - start));
  }
  EXPECT_EQ(start, card.size()) << "every line ends with CRLF";
  return out;
}

TEST(VCard, ACraftedNameStaysOneValueAndThePictureComesLast) {
  // For N the name is split at its white space, line breaks included: the part before the first
  // break is the given name, TEL:123 the middle and Z the family name, which is written first. FN
  // keeps the whole name, with CRLF and LF both turned into an escaped \n. TEL:123 thus starts no
  // line of its own.
  auto lines = Lines(makeVCard("100", "Eve;X,Y\\\r\nTEL:123\nZ", "https://www.duduvuzi.com/100"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "BEGIN:VCARD", "VERSION:3.0", R"(N:Z;Eve\;X\,Y\\;TEL:123;;)",
                       R"(FN:Eve\;X\,Y\\\nTEL:123\nZ)",
                       R"(X-SOCIALPROFILE;TYPE="duduvuzi";X-USERID="100":https://www.duduvuzi.com/100)",
                       "END:VCARD"}));
  // The quote is taken out of the user ID, as it would end the quoted parameter early; the
  // semicolon and colon may stay inside the quotes. Without a profile address the value after the
  // last colon is empty.
  auto withPhoto = Lines(makeVCard("1\";TYPE=x:", "Anna", std::nullopt, "\xff\xd8jpeg"));
  ASSERT_EQ(withPhoto.size(), 7u);
  EXPECT_EQ(withPhoto[4], R"(X-SOCIALPROFILE;TYPE="duduvuzi";X-USERID="1;TYPE=x:":)");
  EXPECT_EQ(withPhoto[5], "PHOTO;ENCODING=b;TYPE=JPEG:/9hqcGVn");
  EXPECT_EQ(withPhoto[6], "END:VCARD");
}

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ContactCards, AddingToContactsWritesTheCardInAFreshPrivateFolderAndOpensIt) {
  struct Case {
    const char* name;
    std::optional<std::string> avatarURL;
    std::string picture;
    bool hasApplication;
    bool photoLine;
    bool opened;
  };
  // Without an avatar address jpegPicture must not be asked, though the second row has a picture
  // to give. Without an application the card is written but not opened, and the caller gets no
  // path.
  for (const Case& c : std::vector<Case>{{"a picture", "https://cdn.example/a.jpg", "JPEG", true, true, true},
                                         {"no avatar", std::nullopt, "JPEG", true, false, true},
                                         {"no picture in the cache", "https://cdn.example/a.jpg", "", true, false,
                                          true},
                                         {"no application for vCards", std::nullopt, "", false, false, false}}) {
    Fixture f;
    MemoryAddressBook book;
    auto o = f.options(book);
    std::vector<std::string> asked;
    // The coroutine reaches its captures through the lambda object itself, which lives in the
    // cards' options once they are moved in and so is still there while the coroutine runs.
    o.jpegPicture = [&](std::string url) -> platform::mainloop::Task<std::string> {
      asked.push_back(url);
      co_return c.picture;
    };
    o.hasVCardApplication = [&] { return c.hasApplication; };
    std::vector<std::filesystem::path> opened;
    o.openVCard = [&](const std::filesystem::path& p) {
      opened.push_back(p);
      return platform::Ok();
    };
    ContactCards cards(std::move(o));
    auto adding = cards.addingToContacts("100", "AC/DC", c.avatarURL, nullptr);
    ASSERT_TRUE(RunUntil([&] { return adding.Done(); })) << c.name;
    EXPECT_EQ(asked.size(), c.avatarURL ? 1u : 0u) << c.name;
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.name;
    EXPECT_EQ(adding.Get().has_value(), c.opened) << c.name;
    // The file is written whether or not something opens it.
    std::vector<std::filesystem::path> written;
    for (auto& folder : std::filesystem::directory_iterator(f.dir.path() / "vcards")) {
      struct stat st {};
      ASSERT_EQ(stat(folder.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
      for (auto& file : std::filesystem::directory_iterator(folder.path())) written.push_back(file.path());
    }
    ASSERT_EQ(written.size(), 1u) << c.name;
    EXPECT_EQ(written[0].filename(), "AC-DC.vcf");
    if (c.opened) {
      EXPECT_EQ(opened[0], written[0]);
    }
    std::string card = Read(written[0]);
    // A single word is a given name, so the family field before it is empty. The slash stays in
    // the card and is replaced only in the file name. The leading CRLF pins the match to the start
    // of a line.
    EXPECT_NE(card.find("\r\nN:;AC/DC;;;\r\n"), std::string::npos) << card;
    EXPECT_NE(card.find(":https://www.duduvuzi.com/100\r\n"), std::string::npos) << card;
    EXPECT_EQ(card.find("PHOTO;") != std::string::npos, c.photoLine) << c.name;
  }
}

TEST(ContactCards, FailuresToAddAreAlertsOnTheWindow) {
  ORVANE_WIDGET_TEST();
  Fixture f;
  MemoryAddressBook book;
  auto o = f.options(book);
  o.openVCard = [](const std::filesystem::path&) { return platform::Status(platform::Fail("no such program")); };
  std::vector<std::string> alerts;
  o.showFailure = [&](Gtk::Window&, const std::string& heading, const std::string& detail) {
    alerts.push_back(heading + " | " + detail);
  };
  ContactCards cards(std::move(o));
  Gtk::Window window;
  auto failed = cards.addingToContacts("1", "Anna", std::nullopt, &window);
  ASSERT_TRUE(RunUntil([&] { return failed.Done(); }));
  EXPECT_EQ(alerts, std::vector<std::string>{"The contact couldn't be added. | no such program"});
  auto silent = cards.addingToContacts("1", "Anna", std::nullopt, nullptr);
  ASSERT_TRUE(RunUntil([&] { return silent.Done(); }));
  EXPECT_EQ(alerts.size(), 1u) << "without a window nothing is shown";

  // A folder that cannot be made.
  Fixture g;
  // vcards is the parent of each fresh folder; with a plain file of that name in place no folder
  // can be made below it, and the error comes before anything is opened.
  std::ofstream(g.dir.path() / "vcards") << "a file in the way";
  auto blocked = g.options(book);
  blocked.showFailure = [&](Gtk::Window&, const std::string& heading, const std::string& detail) {
    alerts.push_back(heading + " | " + detail);
  };
  ContactCards cards2(std::move(blocked));
  auto notMade = cards2.addingToContacts("1", "Anna", std::nullopt, &window);
  ASSERT_TRUE(RunUntil([&] { return notMade.Done(); }));
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_TRUE(alerts[1].starts_with("The contact couldn't be added. | The folder for the contact couldn't be made"))
      << alerts[1];
}

// Depth first, the root included. The cast also accepts derived classes, so a search for buttons
// finds the link button too, and one for labels finds those inside buttons; such results are
// searched for a text instead of counted.
template <class W>
std::vector<W*> Find(Gtk::Widget& root) {
  std::vector<W*> out;
  if (auto* w = dynamic_cast<W*>(&root)) out.push_back(w);
  for (auto* child = root.get_first_child(); child; child = child->get_next_sibling()) {
    auto more = Find<W>(*child);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

TEST(ContactCards, TheCardShowsTheNameNicknameAndProfileAndOpensTheContactsVCard) {
  ORVANE_WIDGET_TEST();
  Fixture f;
  ContactRecord anna = Person("c-anna", "Anna", "Smith", "", "Annie");
  anna.socialProfiles = {{"duduvuzi", "100004", "", ""}};
  MemoryAddressBook book({anna});
  auto o = f.options(book);
  std::vector<std::string> openedCards;
  o.openVCard = [&](const std::filesystem::path& p) {
    openedCards.push_back(Read(p));
    return platform::Ok();
  };
  ContactCards cards(std::move(o));
  Gtk::Window window;
  Gtk::Label anchor("anchor");
  window.set_child(anchor);
  window.present();

  // The book is asked before any widget is made, so the anchor has no child afterwards.
  EXPECT_FALSE(cards.showCard("nobody", anchor)) << "an unknown contact shows nothing";
  EXPECT_EQ(anchor.get_first_child(), nullptr);

  ASSERT_TRUE(cards.showCard("c-anna", anchor));
  auto popovers = Find<Gtk::Popover>(anchor);
  ASSERT_EQ(popovers.size(), 1u);
  Gtk::Popover& popover = *popovers[0];
  std::vector<std::string> texts;
  for (auto* l : Find<Gtk::Label>(popover)) texts.push_back(l->get_text());
  EXPECT_NE(std::ranges::find(texts, "Anna Smith"), texts.end()) << testing::PrintToString(texts);
  EXPECT_NE(std::ranges::find(texts, "“Annie”"), texts.end());
  auto links = Find<Gtk::LinkButton>(popover);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->get_uri(), "https://www.duduvuzi.com/100004");

  Gtk::Button* open = nullptr;
  for (auto* b : Find<Gtk::Button>(popover)) {
    if (b->get_label() == "Open with Contacts") open = b;
  }
  ASSERT_NE(open, nullptr);
  // The handler runs within the emission, so the card has been written and opened by the next
  // line. This vCard comes from the book, not from makeVCard, which takes no nickname.
  g_signal_emit_by_name(open->gobj(), "clicked");
  ASSERT_EQ(openedCards.size(), 1u);
  EXPECT_NE(openedCards[0].find("NICKNAME:Annie\r\n"), std::string::npos) << openedCards[0];
  ASSERT_TRUE(RunUntil([&] { return anchor.get_first_child() == nullptr; })) << "the popover closes";
}

}  // namespace
}  // namespace app::sheets
