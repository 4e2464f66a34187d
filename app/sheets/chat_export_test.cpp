/*
 * Checks the export at three levels: the plain text helpers, the whole Markdown document compared
 * byte for byte, and the run from fetch to written file. The document and saving tests go through
 * a fixture that puts a scripted core behind the store and replaces the dialog, alert, toast and
 * file opener with lambdas that record what they were given. Time is fixed by a fake clock, and
 * the texts by the en_US locale and UTC, so expected dates can be spelled out. The last test
 * leaves the replacements out and looks at the real save dialog.
 */
#include "app/sheets/chat_export.h"

#include <gtest/gtest.h>
#include <gtkmm/filechoosernative.h>

#include <fstream>
#include <sstream>

#include "app/model/json.h"
#include "app/store/scripted_store_test.h"
#include "app/text/date_texts.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::sheets {
namespace {

using model::Attachment;
using model::ChatMessage;
using Kind = model::Attachment::Kind;

const std::string kNb = "\u202f";  // the narrow space before AM/PM
// Wednesday, 16 December 2026, 15:00 UTC.
constexpr int64_t kNow = 1797433200000;
// Thursday, 5 March 2026, 09:15 UTC.
constexpr int64_t kMarch5 = 1772702100000;
// Milliseconds, like the message timestamps. Offsets add up on kMarch5: one kDay and 45 kMinute
// after 09:15 on 5 March is 10:00 on 6 March.
constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;

// The inline escape leaves "<", ">" and "#" alone, since a "#" matters only at the start of a
// line. In the line escape the extra backslash goes in front of the leading spaces, not next to
// the marker. A number counts as a list only with both the dot and the space after it, so "12 x"
// and "12.x" stay as they are.
TEST(ChatExportText, InlineAndLineEscapes) {
  EXPECT_EQ(escapeInline(R"(a\b`c*d_e[f]g<h>#)"), R"(a\\b\`c\*d\_e\[f\]g<h>#)");
  struct Case {
    std::string line, escaped;
  } cases[] = {
      {"# heading", "\\# heading"},
      {"  > quote", "\\  > quote"},
      {"- item", "\\- item"},
      {"+ item", "\\+ item"},
      {"= rule", "\\= rule"},
      {"   | table", "\\   | table"},
      {"12. x", "\\12. x"},
      {"12 x", "12 x"},
      {"12.x", "12.x"},
      {"*x", "\\*x"},  // the escaped asterisk needs no second backslash
      {"a # b", "a # b"},
      {"   ", "   "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLine(c.line), c.escaped) << c.line;
}

// A run of separators becomes a single dash: the literal "a\\\\b" holds two backslashes and gives
// "a-b". A name made of nothing but separators falls back to "Chat" rather than to a dash.
TEST(ChatExportText, FileNames) {
  struct Case {
    std::string name, file;
  } cases[] = {{"A/B: C", "A-B- C"}, {"///", "Chat"}, {"", "Chat"}, {"a\\\\b", "a-b"}, {"Plain", "Plain"}};
  for (const auto& c : cases) EXPECT_EQ(exportFileName(c.name), c.file) << c.name;
}

// An argument of {} leaves the field unset, which is not the same as an empty string; the cases
// depend on which fields are absent.
Attachment MakeAttachment(Kind kind, std::optional<std::string> url, std::optional<std::string> title,
                          std::optional<std::string> filename, std::optional<std::string> localPath) {
  Attachment a;
  a.kind = kind;
  a.url = std::move(url);
  a.title = std::move(title);
  a.filename = std::move(filename);
  a.localPath = std::move(localPath);
  return a;
}

// The label is escaped as Markdown while the target is percent-encoded inside "<...>". That is why
// ")" may stay in a URL but ">" has to become %3E: a bare one would end the target early. An
// unsupported scheme leaves only the label, which is the title, or the URL itself when there is no
// title. Without a file name, the last part of the local path is shown.
TEST(ChatExportText, AttachmentLines) {
  struct Case {
    const char* what;
    Attachment a;
    std::string line;
  } cases[] = {
      {"link without URL or title", MakeAttachment(Kind::link, {}, {}, {}, {}), "🔗 "},
      {"link with title", MakeAttachment(Kind::link, "https://x.test/a", "A_b", {}, {}), "🔗 [A\\_b](<https://x.test/a>)"},
      {"link titled by its URL", MakeAttachment(Kind::link, "http://x.test/", {}, {}, {}),
       "🔗 [http://x.test/](<http://x.test/>)"},
      {"a URL cannot close its link", MakeAttachment(Kind::link, "https://x.test/a b>)<img src=x>\\", "t", {}, {}),
       "🔗 [t](<https://x.test/a%20b%3E)%3Cimg%20src=x%3E%5C>)"},
      {"line breaks in a URL", MakeAttachment(Kind::link, "https://x.test/\n# h", "t", {}, {}),
       "🔗 [t](<https://x.test/%0A#%20h>)"},
      {"another scheme is text", MakeAttachment(Kind::link, "javascript:alert(1)", {}, {}, {}),
       "🔗 javascript:alert(1)"},
      {"another scheme with a title", MakeAttachment(Kind::link, "data:text/html,<b>", "Look", {}, {}), "🔗 Look"},
      {"photo with only a local path", MakeAttachment(Kind::image, {}, {}, {}, "/tmp/x/pic one.jpg"),
       "📎 [Photo: pic one.jpg](<file:///tmp/x/pic%20one.jpg>)"},
      {"file name without a path", MakeAttachment(Kind::file, {}, {}, "r_1.pdf", {}), "📎 File: r\\_1.pdf"},
      {"file with neither", MakeAttachment(Kind::file, {}, {}, {}, {}), "📎 File"},
      {"voice message", MakeAttachment(Kind::audio, {}, {}, {}, {}), "📎 Voice Message"},
      {"a relative path gives no link", MakeAttachment(Kind::video, {}, {}, "v.mp4", "rel/v.mp4"), "📎 Video: v.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentLine(c.a), c.line) << c.what;
}

model::Participant Person(std::string id, std::string name) {
  model::Participant p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// The thread is fixed to "t1", the ID that Chat() uses too. isFromMe keeps its default, so a test
// sets it where the sender should be the user.
ChatMessage Message(std::string id, std::string sender, int64_t ts, std::string text) {
  ChatMessage m;
  m.id = std::move(id);
  m.threadID = "t1";
  m.senderID = std::move(sender);
  m.timestamp = ts;
  m.text = std::move(text);
  return m;
}

// The exporter keeps a reference to exportEnv and a pointer to dates. Both are declared before it,
// so they are destroyed after it.
struct ExportFixture : store::ScriptedChatStore {
  testkit::TempDir coreFolder;
  text::DateTexts dates{"en_US", "UTC"};
  // The export's time: the document's "Exported ... on" date.
  platform::mainloop::FakeEnv exportEnv{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow))};
  std::unique_ptr<ChatExport> exporter;
  std::vector<std::string> alerts;
  int dialogs = 0;
  std::optional<std::filesystem::path> chosen;  // what the dialog answers
  std::vector<std::string> toasts;
  // The toast's action is kept instead of run, so a test can press the button later, or find it
  // empty when no toast was shown.
  std::function<void()> toastButton;
  std::vector<std::filesystem::path> opened;

  ExportFixture() {
    // Has to come before store.get() below, because the options take the raw pointer as it is at
    // that moment.
    StartScriptedStore(coreFolder.path());
    ChatExport::Options o;
    o.store = store.get();
    o.dates = &dates;
    o.showFailure = [this](Gtk::Window*, const std::string& heading, const std::string& body) {
      alerts.push_back(heading + ": " + body);
    };
    // Answers before it returns, as there is no user to wait for, so the checks can follow
    // directly once the export's task is done.
    o.askForFile = [this](Gtk::Window*, const std::string& name, auto answer) {
      ++dialogs;
      suggested = name;
      answer(chosen);
    };
    o.showToast = [this](Gtk::Window*, const std::string& title, const std::string& button,
                         std::function<void()> onButton) {
      toasts.push_back(title + " [" + button + "]");
      toastButton = std::move(onButton);
    };
    o.openFile = [this](const std::filesystem::path& file, Gtk::Window*) { opened.push_back(file); };
    exporter = std::make_unique<ChatExport>(exportEnv, std::move(o));
  }
  ~ExportFixture() { StopScriptedStore(); }
  std::string suggested;

  std::string Document(const model::Conversation& c, const std::vector<ChatMessage>& messages,
                       std::optional<model::Account> account) {
    ExportPeople people;
    people.account = std::move(account);
    // The lambda holds its own copy of the conversation, so the lookup doesn't depend on the
    // caller's object. An unknown ID gives nullopt, which leads to the fallback names.
    people.participant = [c](const std::string& id) -> std::optional<model::Participant> {
      for (const auto& p : c.participants) {
        if (p.id == id) return p;
      }
      return std::nullopt;
    };
    return exporter->markdownDocument(c, messages, people);
  }
};

// The group's names contain "*" and "_" so that missing escapes would show, and u3 has no name.
// The one-to-one chat lists only "me" as a participant, so a sender such as u1 isn't found there
// and gets the chat's name, "Anna".
model::Conversation Chat(bool group) {
  model::Conversation c;
  c.id = "t1";
  c.name = group ? "Book *Club*" : "Anna";
  c.isGroup = group;
  c.participants = group ? std::vector{Person("u1", "Anna"), Person("u2", "Bea_B"), Person("u3", "")}
                         : std::vector{Person("me", "Zoe")};
  return c;
}

// The cases follow the fallbacks for a name: the account for the user's own messages, or "Me"
// without one; then a participant with that ID; then the chat's name one to one, but "Unknown" in
// a group, where the chat's name would not be a person's.
TEST(ChatExportDocument, NamesOfSenders) {
  ExportFixture f;
  struct Case {
    const char* what;
    bool group;
    bool fromMe;
    std::string sender;
    std::optional<model::Account> account;
    std::string head;
  } cases[] = {
      {"the account", true, true, "me", model::Account{"me", "Zoe", {}}, "**Zoe**"},
      {"no account known", true, true, "me", std::nullopt, "**Me**"},
      {"the account's ID, not from me", true, false, "me", model::Account{"me", "Zoe", {}}, "**Zoe**"},
      {"a participant", true, false, "u2", model::Account{"me", "Zoe", {}}, "**Bea\\_B**"},
      {"a participant without a name", true, false, "u3", model::Account{"me", "Zoe", {}}, "**Unknown**"},
      {"a stranger in a group", true, false, "u9", model::Account{"me", "Zoe", {}}, "**Unknown**"},
      {"a stranger one to one", false, false, "u9", model::Account{"me", "Zoe", {}}, "**Anna**"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Message("m1", c.sender, kMarch5, "hi");
    m.isFromMe = c.fromMe;
    auto doc = f.Document(Chat(c.group), {m}, c.account);
    // The line breaks at both ends make the header match as a whole line. The two spaces after the
    // time are a Markdown hard break, which keeps the text on a line of its own.
    EXPECT_NE(doc.find("\n" + c.head + " \u00B7 9:15" + kNb + "AM  \nhi\n"), std::string::npos) << doc;
  }
}

TEST(ChatExportDocument, Golden) {
  ExportFixture f;
  auto first = Message("m1", "u1", kMarch5, "Hello\n# not a heading\n\nsecond_part");
  // "me" is not among the group's participants, so the second reaction gets its name, Zoe, from
  // the account.
  first.reactions = {{"u2", "👍", {}}, {"me", "❤️", {}}};
  auto system = Message("s1", "", kMarch5 + 5 * kMinute, "Anna named the group *Club*");
  system.isSystem = true;
  auto reply = Message("m2", "me", kMarch5 + kDay + 45 * kMinute, "Sure");
  reply.isFromMe = true;
  reply.isEdited = true;
  // m1 is in the document, so the quote shows the first line of its text, "Hello", and not the
  // preview's text.
  reply.replyTo = model::ReplyPreview{"m1", "u1", "stale text"};
  reply.attachments = {MakeAttachment(Kind::image, {}, {}, "a b.png", "/tmp/x/a b.png")};
  // An unsent message keeps its header, but its text, attachment and reaction must all be absent
  // from the document.
  auto unsent = Message("m3", "u9", kMarch5 + kDay + 50 * kMinute, "gone");
  unsent.isUnsent = true;
  unsent.attachments = {MakeAttachment(Kind::file, {}, {}, "f.pdf", {})};
  unsent.reactions = {{"u1", "😮", {}}};
  auto outside = Message("m4", "u2", kMarch5 + kDay + 55 * kMinute, "ok");
  // m0 is not among the messages, so the preview's own text is quoted, from its first line that
  // isn't blank. Without a sender, and with an account known, the name is "Unknown".
  outside.replyTo = model::ReplyPreview{"m0", std::nullopt, "\n\nOld line\nmore"};
  outside.attachments = {MakeAttachment(Kind::link, "https://x.test/p", "Page", {}, {})};

  auto doc = f.Document(Chat(true), {first, system, reply, unsent, outside}, model::Account{"me", "Zoe", {}});
  // The count of 5 includes the system and the unsent message. The member without a name is left
  // out of the list. A day heading appears once for each day, and a block's last line has no hard
  // break.
  const std::string want =
      "# Book \\*Club\\*\n"
      "\n"
      "Exported from Zedadorad on Wed, Dec 16, 2026 at 3:00" + kNb + "PM \u00B7 5 messages \u00B7 Mar 5, 2026 \u2013 Mar 6, 2026\n"
      "\n"
      "Members: Anna, Bea\\_B\n"
      "\n"
      "## Thursday, March 5, 2026\n"
      "\n"
      "**Anna** \u00B7 9:15" + kNb + "AM  \n"
      "Hello  \n"
      "\\# not a heading  \n"
      "  \n"
      "second\\_part  \n"
      "Reactions: 👍 Bea\\_B, ❤️ Zoe\n"
      "\n"
      "*Anna named the group \\*Club\\* (9:20" + kNb + "AM)*\n"
      "\n"
      "## Friday, March 6, 2026\n"
      "\n"
      "**Zoe** \u00B7 10:00" + kNb + "AM \u00B7 edited  \n"
      "> **Anna:** Hello  \n"
      "Sure  \n"
      "📎 [Photo: a b.png](<file:///tmp/x/a%20b.png>)\n"
      "\n"
      "**Unknown** \u00B7 10:05" + kNb + "AM  \n"
      "*Unsent a message*\n"
      "\n"
      "**Bea\\_B** \u00B7 10:10" + kNb + "AM  \n"
      "> **Unknown:** Old line  \n"
      "ok  \n"
      "🔗 [Page](<https://x.test/p>)\n"
      "\n";
  EXPECT_EQ(doc, want);
}

TEST(ChatExportDocument, HeadersForOneAndNoMessages) {
  ExportFixture f;
  // Both sides are cut to 100 bytes, which covers the title, the export time, the count and the
  // first date.
  EXPECT_EQ(f.Document(Chat(false), {Message("m1", "u1", kMarch5, "x")}, std::nullopt).substr(0, 100),
            ("# Anna\n\nExported from Zedadorad on Wed, Dec 16, 2026 at 3:00" + kNb +
             "PM \u00B7 1 messages \u00B7 Mar 5, 2026 \u2013 Mar 5, 2026\n\n## ")
                .substr(0, 100));
  // Without messages the date range and the day headings are gone, while the members stay.
  EXPECT_EQ(f.Document(Chat(true), {}, std::nullopt),
            "# Book \\*Club\\*\n\nExported from Zedadorad on Wed, Dec 16, 2026 at 3:00" + kNb +
                "PM \u00B7 0 messages\n\nMembers: Anna, Bea\\_B\n\n");
  // A reply without a sender and no account known is the user's own.
  auto m = Message("m2", "u1", kMarch5, "");
  m.replyTo = model::ReplyPreview{"x", std::nullopt, ""};
  // The message has no text, so the quote is the last line of its block and gets no hard break;
  // the one space is the one after the colon.
  EXPECT_NE(f.Document(Chat(false), {m}, std::nullopt).find("> **Me:** \n"), std::string::npos);
}

// Binary mode keeps the bytes as written. A file that can't be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One export through the store: the stored messages answered (or failed) by the scripted core.
void RunExport(ExportFixture& f, platform::Result<std::string> answer) {
  // The handler is in place before the export starts, and it checks that the request carries
  // kMessageLimit.
  f.core->On("messages.stored", [answer](const bridge::ScriptedCore::Sent& sent) {
    EXPECT_NE(sent.params.find("\"limit\":1000000"), std::string::npos) << sent.params;
    return answer;
  });
  f.store->account = model::Account{"me", "Zoe", {}};
  auto task = f.exporter->exportChat("t1", Chat(false), nullptr);
  // A failed ASSERT returns only from this helper; the calling test goes on with its own checks.
  ASSERT_TRUE(testkit::RunUntil([&] { return task.Done(); }));
}

TEST(ChatExportSaving, FetchDialogAndWrite) {
  testkit::TempDir dir;
  const std::string batch =
      R"({"messages":[)" + model::Encode(Message("m1", "u1", kMarch5, "hi")).value() + R"(],"hasMore":false})";
  std::filesystem::create_directories(dir.path() / "blocked");
  // A plain file where the write error case needs a folder: "file/out.md" can't be created beneath
  // it.
  std::ofstream(dir.path() / "file") << "x";
  const std::string header = "# Anna\n\nExported from Zedadorad on Wed, Dec 16, 2026 at 3:00" + kNb + "PM \u00B7 ";
  const std::string oneMessage = "## Thursday, March 5, 2026\n\n**Anna** \u00B7 9:15" + kNb + "AM  \nhi\n\n";
  // The pending message must not be exported, so the document and its note both speak of 1 message
  // though two are loaded.
  auto loadedOne = [](ExportFixture& f) {
    auto pending = Message("m9", "me", kMarch5 + kMinute, "on its way");
    pending.status = ChatMessage::Status::pending;
    f.store->messagesByThread["t1"] = {Message("m1", "u1", kMarch5, "hi"), pending};
  };
  struct Case {
    const char* what;
    platform::Result<std::string> answer;
    std::function<void(ExportFixture&)> loaded;  // what the app has loaded of the chat
    std::optional<std::filesystem::path> chosen;
    int dialogs;
    // An empty string means that an alert is expected but only its heading is compared, as the
    // rest depends on the system's error text.
    std::optional<std::string> alert;
    std::optional<std::string> written;
    std::optional<std::string> toast;
  } cases[] = {
      {"saved", batch, {}, dir.path() / "out.md", 1, std::nullopt,
       header + "1 messages \u00B7 Mar 5, 2026 \u2013 Mar 5, 2026\n\n" + oneMessage, "Chat exported [Open]"},
      {"cancelled", batch, {}, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt},
      {"failed fetch, nothing loaded", platform::Fail("database is locked"), {}, dir.path() / "out.md", 0,
       "The chat couldn't be exported: Its messages couldn't be read (database is locked). Try again in a moment.",
       std::nullopt, std::nullopt},
      {"failed fetch: the loaded messages, saying what is missing", platform::Fail("database is locked"), loadedOne,
       dir.path() / "out.md", 1, std::nullopt,
       header + "1 messages \u00B7 Mar 5, 2026 \u2013 Mar 5, 2026\n\n*Only the newest 1 messages are here: the rest "
                "of the history couldn't be read (database is locked).*\n\n" + oneMessage,
       "Chat exported without its older messages [Open]"},
      {"write error", batch, {}, dir.path() / "file" / "out.md", 1, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is shared by all cases, so a file saved by one would otherwise be found by the
    // next, such as the cancelled one.
    std::filesystem::remove(dir.path() / "out.md");
    ExportFixture f;
    f.chosen = c.chosen;
    if (c.loaded) c.loaded(f);
    RunExport(f, c.answer);
    EXPECT_EQ(f.dialogs, c.dialogs);
    if (c.dialogs) {
      EXPECT_EQ(f.suggested, "Anna.md");
    }
    // An ASSERT, because the lines below read alerts[0] and need it to exist.
    ASSERT_EQ(f.alerts.size(), c.alert ? 1u : 0u) << (f.alerts.empty() ? "" : f.alerts[0]);
    if (c.alert) {
      EXPECT_TRUE(f.alerts[0].starts_with("The chat couldn't be exported: ")) << f.alerts[0];
      EXPECT_TRUE(c.alert->empty() || f.alerts[0] == *c.alert) << f.alerts[0];
    }
    EXPECT_EQ(std::filesystem::exists(dir.path() / "out.md"), c.written.has_value());
    if (c.written) {
      EXPECT_EQ(ReadFile(dir.path() / "out.md"), *c.written);
    }
    EXPECT_EQ(f.toasts, c.toast ? std::vector<std::string>{*c.toast} : std::vector<std::string>{});
    if (c.toast) {
      ASSERT_TRUE(f.toastButton);
      f.toastButton();  // Open
      EXPECT_EQ(f.opened, std::vector<std::filesystem::path>{dir.path() / "out.md"});
    }
  }
}

// The save dialog starts in the Documents folder, or at home without one.
TEST(ChatExportSaving, TheDialogStartsInDocuments) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Docs");
  // The Documents path counts only when the folder exists; a missing folder and an unset path both
  // lead to the home folder.
  EXPECT_EQ(exportFolder(dir.path() / "Docs", dir.path()), dir.path() / "Docs");
  EXPECT_EQ(exportFolder(dir.path() / "Missing", dir.path()), dir.path());
  EXPECT_EQ(exportFolder(std::nullopt, dir.path()), dir.path());

  ORVANE_WIDGET_TEST();
  ExportFixture f;
  // askForFile stays unset, which makes the exporter open its own native dialog.
  ChatExport::Options o;
  o.store = f.store.get();
  o.dates = &f.dates;
  ChatExport exporter(f.exportEnv, std::move(o));  // with its own dialog
  f.core->Answer("messages.stored", R"({"messages":[],"hasMore":false})");
  auto task = exporter.exportChat("t1", Chat(false), nullptr);
  ASSERT_TRUE(testkit::RunUntil([&] { return task.Done(); }));
  // The task is done while the dialog is still open: exportChat doesn't wait for the user's
  // answer.
  ASSERT_NE(exporter.saveDialog(), nullptr);
  Glib::RefPtr<Gio::File> folder;
  // The dialog may not report its folder at once, so this polls until it is set and keeps the
  // value for the check below.
  ASSERT_TRUE(testkit::RunUntil([&] { return bool(folder = exporter.saveDialog()->get_current_folder()); }));
  EXPECT_EQ(std::filesystem::path(folder->get_path()), exportFolder());
  EXPECT_EQ(exporter.saveDialog()->get_current_name(), "Anna.md");
  // Closes the dialog before the exporter that holds it is destroyed.
  exporter.saveDialog()->hide();
}

}  // namespace
}  // namespace app::sheets
