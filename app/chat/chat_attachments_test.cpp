// Opening attachments: the viewer's list and items, sessions, pixel sizes,
// links and the file previewer (over the scripted core; the viewer, the
// previewer and the picture copies are recording stand-ins).
#include "app/chat/chat_attachments.h"

#include <adwaita.h>
#include <gdkmm/memorytexture.h>
#include <gtkmm/window.h>
#include <glibmm/bytes.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/chat/file_previewer.h"
#include "app/chat/testing/recording_viewer.h"
#include "app/store/scripted_store_test.h"
#include "testkit/encoded_picture.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::chat {
namespace {

using Kind = model::Attachment::Kind;
using testing::RecordingFilePreviewer;
using testing::RecordingMediaViewer;
using testkit::Drain;
using testkit::RunUntil;
using platform::mainloop::Task;
namespace fs = std::filesystem;

// Fills in only the ID, kind and filename. A test that needs a link address, a file on disk or a
// declared size sets url, localPath or width and height itself afterwards.
model::Attachment Att(std::string id, Kind kind, std::optional<std::string> filename = std::nullopt) {
  model::Attachment a;
  a.id = std::move(id);
  a.kind = kind;
  a.filename = std::move(filename);
  return a;
}

// Puts each message into thread "t1", the same thread MessageJSON uses, so built and fetched
// messages fall into one conversation. `at` is the time the viewer's list is ordered by.
model::ChatMessage Msg(std::string id, int64_t at, std::vector<model::Attachment> attachments) {
  model::ChatMessage m;
  m.id = std::move(id);
  m.threadID = "t1";
  m.senderID = "ann";
  m.timestamp = at;
  m.attachments = std::move(attachments);
  return m;
}

// Pastes its arguments into the JSON without escaping, so IDs must hold no quotes or backslashes.
// The one image attachment has neither a path nor a declared size, so showing it takes a download.
std::string MessageJSON(const std::string& id, int64_t at, const std::string& attachmentID, bool unsent = false) {
  return R"({"id":")" + id + R"(","threadID":"t1","senderID":"ann","isFromMe":false,"isSystem":false,"text":"",)" +
         R"("timestamp":)" + std::to_string(at) + R"(,"attachments":[{"id":")" + attachmentID +
         R"(","kind":"image"}],"reactions":[],"status":"sent","isUnsent":)" + (unsent ? "true" : "false") +
         R"(,"isEdited":false})";
}

Glib::RefPtr<Gdk::Texture> Picture(int w, int h) {
  // Four bytes per pixel, as R8G8B8A8 asks, with no padding between rows: 100 by 50 gives 20000
  // bytes and a stride of 400. The casts come before the products so that these are not computed
  // in int.
  std::vector<guint8> pixels(size_t(w) * size_t(h) * 4, 0x80);
  // The bytes are a copy of the vector's, so the texture stays valid after `pixels` goes at the
  // end of the function.
  auto bytes = Glib::Bytes::create(pixels.data(), pixels.size());
  return Gdk::MemoryTexture::create(w, h, Gdk::MemoryTexture::Format::R8G8B8A8, bytes, size_t(w) * 4);
}

// Runs a real AttachmentOpener over the scripted store. What the opener would show, open, report
// or log lands in the recording members, so a test acts through `opener` or `core`, turns the main
// loop and then reads those members.
struct World : store::ScriptedChatStore {
  testkit::TempDir data;
  RecordingMediaViewer viewer;
  RecordingFilePreviewer previewer;
  std::vector<std::string> errors, logs, opened;
  std::map<std::string, Glib::RefPtr<Gdk::Texture>> onScreen;  // by message ID
  std::unique_ptr<AttachmentOpener> opener;

  World() {
    // Has to come before the options are filled, since they take a raw pointer to the store.
    StartScriptedStore(data.path());
    // MediaFile writes into this folder, and an ofstream does not create missing folders.
    fs::create_directories(data.path() / "media");
    AttachmentOpener::Options o;
    o.store = store.get();
    o.viewer = &viewer;
    o.previewer = &previewer;
    o.window = [] { return nullptr; };
    // Looks up by message ID alone, so every attachment of a message shares one picture. A message
    // that is absent from `onScreen` counts as showing none.
    o.shownPicture = [this](const std::string& messageID, const std::string&) {
      auto it = onScreen.find(messageID);
      return it == onScreen.end() ? Glib::RefPtr<Gdk::Texture>() : it->second;
    };
    o.openURI = [this](const std::string& uri) { opened.push_back(uri); };
    o.presentError = [this](const platform::Error& e) { errors.push_back(e.Text()); };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    // No remote size is ever known, so pixel sizes in these tests come from the declared size, the
    // bitmap or a local file, without any network.
    o.remotePixelSize = [](std::string) { return Task<std::optional<PixelSize>>::Ready(std::nullopt); };
    // Writes a real file named after what the opener passes in, so the test can predict the path:
    // attachment a1 gives a1-preview.jpg. The content is plain text, and the size asked for is
    // ignored.
    o.makePreview = [this](Glib::RefPtr<Gdk::Texture>, std::string name, double, double) {
      fs::path copy = data.path() / (name + "-preview.jpg");
      std::ofstream(copy) << "jpeg";
      return Task<std::optional<fs::path>>::Ready(copy);
    };
    opener = std::make_unique<AttachmentOpener>(std::move(o));
  }
  ~World() {
    // The opener goes first because its options point at the store and its tasks may still be
    // waiting on the core.
    opener.reset();
    StopScriptedStore();
  }
  // A file the core "downloaded" into the media folder.
  fs::path MediaFile(const std::string& name) {
    fs::path p = data.path() / "media" / name;
    std::ofstream(p) << "bytes";
    return p;
  }
  // Scripts the reply to downloads by method name, without waiting for a request. Tests that must
  // choose the moment of the reply use core->Respond with a request's ID instead.
  void AnswerDownload(const fs::path& path) { core->Answer("media.download", R"({"path":")" + path.string() + R"("})"); }
  template <class T>
  T Await(Task<T> t) {
    // Turns the main loop until the task ends, so work on the file thread or in the core can come
    // back. The task is taken by value because its result is moved out and it cannot be read
    // again.
    EXPECT_TRUE(RunUntil([&] { return t.Done(); }));
    return std::move(t.Get());
  }
};

TEST(ChatAttachments, PixelSizes) {
  // The longer side, 480, is below 960, so both sides are doubled: 270 becomes 540.
  EXPECT_EQ(videoViewerSize(480, 270), (PixelSize{960, 540}));
  // 1920 is already at least 960, so the size stays as it is.
  EXPECT_EQ(videoViewerSize(1920, 1080), (PixelSize{1920, 1080}));
  EXPECT_EQ(videoViewerSize(std::nullopt, 270), std::nullopt);
  EXPECT_EQ(videoViewerSize(480, 0), std::nullopt);
  // The longer side goes from 300 to 2048, a factor of about 6.827, and 200 times that is 1365.33,
  // rounded to 1365.
  EXPECT_EQ(scaledPreviewSize({300, 200}, {300, 200}), (PixelSize{2048, 1365}));
  // The declared longer side, 3000, exceeds 2048 and sets the target, so both sides grow tenfold.
  EXPECT_EQ(scaledPreviewSize({300, 200}, {3000, 2000}), (PixelSize{3000, 2000}));
  // The target can also shrink the base: with nothing declared it is 2048, half of 4096, so 1024
  // becomes 512.
  EXPECT_EQ(scaledPreviewSize({4096, 1024}, {0, 0}), (PixelSize{2048, 512}));

  World w;
  model::Attachment a = Att("a1", Kind::image);
  a.width = 300;
  a.height = 200;
  model::ChatMessage m = Msg("m1", 1, {a});
  struct Case {
    const char* name;
    bool encrypted;
    std::optional<int64_t> width;
    PixelSize want;
  };
  // The first two cases differ only in encryption: the declared 300 by 200 is used as it stands in
  // one and scaled to a longer side of 2048 in the other. The third lacks a width, so the 100 by
  // 50 bitmap is scaled by 20.48 to 2048 by 1024.
  const Case cases[] = {
      {"encrypted, declared", true, 300, {300, 200}},
      {"not encrypted, no remote size", false, 300, {2048, 1365}},
      {"encrypted, no declared size: the bitmap scaled", true, std::nullopt, {2048, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Conversation conv;
    conv.id = "t1";
    conv.isEncrypted = c.encrypted;
    w.store->conversationsByID["t1"] = conv;
    // Only the width changes between cases. Without it the height of 200 left from above does not
    // make a declared size.
    a.width = c.width;
    EXPECT_EQ(w.Await(w.opener->previewPixelSize(a, m, {100, 50})), c.want);
  }
}

TEST(ChatAttachments, TheViewerList) {
  World w;
  // A sticker: the message's own attachments without its links.
  model::ChatMessage sticker = Msg("s", 5, {Att("x", Kind::sticker), Att("l", Kind::link), Att("y", Kind::image)});
  auto own = w.Await(w.opener->mediaViewerItems(sticker, sticker.attachments[0]));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].second.id, "x");
  EXPECT_EQ(own[1].second.id, "y");
  // A sticker's list comes from the message alone, so the core must not have been asked for the
  // thread's media.
  EXPECT_TRUE(w.core->RequestsFor("messages.media").empty());

  // Fetched, loaded and clicked; the loaded copy wins, unsent ones go, equal times by ID.
  w.core->Answer("messages.media", R"({"messages":[)" + MessageJSON("f1", 10, "fa") + "," +
                                       MessageJSON("both", 20, "fetched-copy") + "," + MessageJSON("gone", 15, "ga", true) +
                                       "," + MessageJSON("b", 30, "ba") + R"(],"hasMore":false})");
  // Message "both" is also in the fetched answer, under another attachment ID, which shows whose
  // copy is kept. "af" is a plain file and "text" has no attachments, so neither may add an entry.
  w.store->messagesByThread["t1"] = {Msg("both", 20, {Att("loaded-copy", Kind::image)}),
                                     Msg("a", 30, {Att("aa", Kind::video), Att("af", Kind::file)}),
                                     Msg("text", 25, {})};
  // This message is in neither the store nor the answer, so it can reach the list only through the
  // call's own argument.
  model::ChatMessage clicked = Msg("c", 5, {Att("c1", Kind::gif), Att("c2", Kind::image)});
  auto list = w.Await(w.opener->mediaViewerItems(clicked, clicked.attachments[0]));
  std::vector<std::string> got;
  for (const auto& [m, a] : list) got.push_back(m.id + "/" + a.id);
  // The times behind this order are 5, 5, 10, 20, 30 and 30. "a" and "b" share 30, so the ID
  // decides although they come from different sources, and c1 and c2 keep their order within the
  // message.
  EXPECT_EQ(got, (std::vector<std::string>{"c/c1", "c/c2", "f1/fa", "both/loaded-copy", "a/aa", "b/ba"}));
  EXPECT_EQ(w.core->RequestsFor("messages.media").back().params, R"({"threadID":"t1"})");
}

TEST(ChatAttachments, OpeningAnOnScreenPictureBeforeItsDownload) {
  ORVANE_WIDGET_TEST();  // textures
  World w;
  // Only the media list is scripted. The download gets no reply until the test responds to it,
  // which holds the opening in the state where just the copy can be shown.
  w.core->Answer("messages.media", R"({"messages":[],"hasMore":false})");
  model::ChatMessage m = Msg("m1", 1, {Att("a1", Kind::image, "lake.jpg")});
  w.onScreen["m1"] = Picture(100, 50);
  w.opener->openAttachment(m.attachments[0], m);
  ASSERT_TRUE(RunUntil([&] { return !w.viewer.shown.empty(); }));
  // At once on the copy of what the cell shows, while the download runs.
  const auto& shown = w.viewer.shown[0];
  EXPECT_EQ(shown.item.url, w.data.path() / "a1-preview.jpg");
  EXPECT_EQ(shown.item.title, "lake.jpg");
  // Nothing is declared and no remote size is known, so the 100 by 50 texture is scaled by 20.48.
  EXPECT_EQ(shown.item.pixelSize, (PixelSize{2048, 1024}));
  EXPECT_EQ(shown.index, 0);
  EXPECT_EQ(shown.count, 1);
  ASSERT_TRUE(RunUntil([&] { return !w.core->RequestsFor("media.download").empty(); }));
  fs::path file = w.MediaFile("lake.jpg");
  w.core->Respond(w.core->RequestsFor("media.download")[0].id, R"({"path":")" + file.string() + R"("})");
  ASSERT_TRUE(RunUntil([&] { return !w.viewer.updates.empty(); }));
  // The pair is the downloaded file and the position it replaces, the only one in this list.
  EXPECT_EQ(w.viewer.updates[0], std::pair(file, 0));

  // A newer opening leaves the earlier download's end without effect.
  model::ChatMessage n = Msg("m2", 2, {Att("a2", Kind::image)});
  w.onScreen["m2"] = Picture(100, 50);
  w.opener->openAttachment(n.attachments[0], n);
  ASSERT_TRUE(RunUntil([&] { return w.viewer.shown.size() == 2; }));
  // The second download has to be under way before the next opening; otherwise there would be no
  // late reply belonging to an older session.
  ASSERT_TRUE(RunUntil([&] { return w.core->RequestsFor("media.download").size() == 2; }));
  w.opener->openAttachment(m.attachments[0], m);  // now a file on disk: no download
  ASSERT_TRUE(RunUntil([&] { return w.viewer.shown.size() == 3; }));
  // `m` still carries no localPath, so the path has to come from what the first download left
  // behind.
  EXPECT_EQ(w.viewer.shown[2].item.url, file);
  w.core->Respond(w.core->RequestsFor("media.download")[1].id, R"({"path":")" + w.MediaFile("b.jpg").string() + R"("})");
  // Lets the late reply run to its end first, since a missing update proves nothing before that.
  // The one update counted below is that of the first opening.
  Drain();
  EXPECT_EQ(w.viewer.updates.size(), 1u);
}

TEST(ChatAttachments, OnlyTheLaterOfTwoOpeningsIsShown) {
  World w;
  fs::path file = w.MediaFile("p.jpg");
  model::Attachment a = Att("a1", Kind::image);
  a.localPath = file.string();
  model::ChatMessage first = Msg("m1", 1, {a}), second = Msg("m2", 2, {a});
  w.opener->openAttachment(a, first);
  w.opener->openAttachment(a, second);
  // The media list has no scripted answer, so both openings are held here until the test replies.
  ASSERT_TRUE(RunUntil([&] { return w.core->RequestsFor("messages.media").size() == 2; }));
  auto requests = w.core->RequestsFor("messages.media");
  // The newer request is answered first. The older reply then arrives last, which is the order in
  // which it would replace the right list if its session were not checked.
  w.core->Respond(requests[1].id, R"({"messages":[],"hasMore":false})");
  w.core->Respond(requests[0].id, R"({"messages":[],"hasMore":false})");
  ASSERT_TRUE(RunUntil([&] { return !w.viewer.shown.empty(); }));
  Drain();
  ASSERT_EQ(w.viewer.shown.size(), 1u);
  // Both messages carry the same attachment and file, so only the message ID tells which opening
  // won.
  EXPECT_EQ(w.opener->previewEntries.at(0).first.id, "m2");
  EXPECT_EQ(w.viewer.shown[0].item.url, file);
}

// A picture already on disk opens at the size its file states, read on the
// opener's file thread: the item is not ready on the asking turn.
TEST(ChatAttachments, ALocalPicturesSizeIsReadOffTheMainThread) {
  World w;
  fs::path file = w.data.path() / "media" / "wide.png";
  // Needs a real encoded picture, since the size is read from the file; the text that MediaFile
  // writes would give none.
  std::ofstream(file, std::ios::binary) << testkit::EncodedPicture("png", 12, 5);
  model::Attachment a = Att("a1", Kind::image, "wide.png");
  a.localPath = file.string();
  auto making = w.opener->makeViewerItem(a, Msg("m1", 1, {a}));
  // Checked before the main loop turns, so a finished task here could only have done its reading
  // within the call.
  EXPECT_FALSE(making.Done()) << "read on the main thread";
  auto item = w.Await(std::move(making));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->item.url, file);
  // The file's own size is used as it is, without the scaling to 2048 that on-screen copies get.
  EXPECT_EQ(item->item.pixelSize, (PixelSize{12, 5}));
  EXPECT_FALSE(item->needsFullSize);
}

TEST(ChatAttachments, AnUnsentMessageOpensNothing) {
  World w;
  w.core->Answer("messages.media", R"({"messages":[],"hasMore":false})");
  model::ChatMessage m = Msg("m1", 1, {Att("a1", Kind::video)});
  m.isUnsent = true;
  w.opener->openAttachment(m.attachments[0], m);
  // Waits for the list request, so the checks below look at an opening that got under way and not
  // at one that never began.
  ASSERT_TRUE(RunUntil([&] { return !w.core->RequestsFor("messages.media").empty(); }));
  Drain();
  EXPECT_TRUE(w.viewer.shown.empty());
  // The unsent message drops out of its own list and leaves nothing to show, which counts as no
  // failure.
  EXPECT_TRUE(w.errors.empty());
}

TEST(ChatAttachments, LazyItemsAndFailures) {
  World w;
  w.core->Answer("messages.media", R"({"messages":[)" + MessageJSON("m0", 0, "a0") + R"(],"hasMore":false})");
  fs::path file = w.MediaFile("video.mp4");
  model::Attachment v = Att("a1", Kind::video);
  v.localPath = file.string();
  v.width = 480;
  v.height = 270;
  model::ChatMessage m = Msg("m1", 1, {v});
  w.opener->openAttachment(v, m);
  ASSERT_TRUE(RunUntil([&] { return !w.viewer.shown.empty(); }));
  auto shown = w.viewer.shown[0];
  // The fetched m0 has time 0 and sorts before m1 at time 1, so the clicked video is at position 1
  // and position 0 is left for the loader.
  EXPECT_EQ(shown.index, 1);
  // The attachment has no filename, so the title falls back to its kind.
  EXPECT_EQ(shown.item.title, "Video");
  EXPECT_EQ(shown.item.pixelSize, (PixelSize{960, 540}));
  // Position 0 cannot be downloaded: logged, no item.
  w.core->On("media.download", [](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("no route");
  });
  auto loading = shown.loader(0);
  EXPECT_EQ(w.Await(std::move(loading)), std::nullopt);
  // An item that fails inside the viewer is only logged. The errors stay empty, which the wait for
  // the next failure relies on.
  EXPECT_EQ(w.logs, std::vector<std::string>{"Media viewer: attachment a0 unavailable: no route"});

  // A file that fails to download shows the error and previews nothing.
  model::ChatMessage doc = Msg("m2", 2, {Att("d", Kind::file, "report.pdf")});
  w.opener->openAttachment(doc.attachments[0], doc);
  ASSERT_TRUE(RunUntil([&] { return !w.errors.empty(); }));
  EXPECT_TRUE(w.previewer.previewed.empty());
  // One that downloads goes to the previewer.
  fs::path pdf = w.MediaFile("report.pdf");
  // Takes the place of the failing reply above, so opening the same attachment again succeeds; an
  // earlier failure does not block a retry.
  w.AnswerDownload(pdf);
  w.opener->openAttachment(doc.attachments[0], doc);
  ASSERT_TRUE(RunUntil([&] { return !w.previewer.previewed.empty(); }));
  EXPECT_EQ(w.previewer.previewed, std::vector<fs::path>{pdf});
  EXPECT_EQ(w.opener->quickLookFiles, std::vector<fs::path>{pdf});
}

// Whether a file to preview is here is found on the opener's file thread:
// as openAttachment returns, a local file has not been looked at yet, and it
// reaches the previewer on a later turn without a download.
TEST(ChatAttachments, AFileToPreviewIsLookedForOffTheMainThread) {
  World w;
  model::ChatMessage doc = Msg("m3", 3, {Att("d3", Kind::file, "notes.pdf")});
  // Set on the message's own attachment, because that same object is passed to the opener below.
  doc.attachments[0].localPath = w.MediaFile("notes.pdf").string();
  w.opener->openAttachment(doc.attachments[0], doc);
  EXPECT_TRUE(w.previewer.previewed.empty()) << "looked for on the main thread";
  ASSERT_TRUE(RunUntil([&] { return !w.previewer.previewed.empty(); }));
  EXPECT_EQ(w.previewer.previewed, std::vector<fs::path>{w.data.path() / "media" / "notes.pdf"});
  EXPECT_TRUE(w.core->RequestsFor("media.download").empty());
}

TEST(ChatAttachments, TheViewersLoaderAnswersNothingOnceTheOpenerWent) {
  World w;
  w.core->Answer("messages.media", R"({"messages":[)" + MessageJSON("m0", 0, "a0") + R"(],"hasMore":false})");
  model::Attachment v = Att("a1", Kind::video);
  v.localPath = w.MediaFile("video.mp4").string();
  model::ChatMessage m = Msg("m1", 1, {v});
  w.opener->openAttachment(v, m);
  ASSERT_TRUE(RunUntil([&] { return !w.viewer.shown.empty(); }));
  auto shown = w.viewer.shown[0];
  // The viewer keeps loading position 0 while the chat closes under it.
  auto loading = shown.loader(0);
  // The loader must be waiting on its download when the opener goes, so that ending a
  // half-finished load is what gets tested.
  ASSERT_TRUE(RunUntil([&] { return !w.core->RequestsFor("media.download").empty(); }));
  w.opener.reset();
  // The pending task still has to finish, with no item, or the viewer would wait for it without
  // end.
  EXPECT_EQ(w.Await(std::move(loading)), std::nullopt);
  // The download's late answer reaches nothing of the opener.
  w.core->Respond(w.core->RequestsFor("media.download")[0].id, R"({"path":")" + w.MediaFile("a0.jpg").string() + R"("})");
  Drain();
  EXPECT_TRUE(w.logs.empty());
  // Asked again, the viewer gets nothing at once and no thumbnail frame.
  auto again = shown.loader(0);
  // Done without a turn of the main loop: with the opener gone, the loader answers without
  // starting any work.
  ASSERT_TRUE(again.Done());
  EXPECT_EQ(again.Get(), std::nullopt);
  EXPECT_EQ(shown.sourceProvider(0), std::nullopt);
}

TEST(ChatAttachments, LinksOpenOnlyForTheWeb) {
  World w;
  // The first two pass. The others fail on a scheme other than http and https, or on not being a
  // valid URL.
  for (const char* url : {"https://example.org/a", "http://example.org", "javascript:alert(1)", "file:///etc/passwd",
                          "not a url", ""}) {
    model::Attachment a = Att("l", Kind::link);
    a.url = url;
    w.opener->openAttachment(a, Msg("m", 1, {a}));
  }
  model::Attachment none = Att("l", Kind::link);
  w.opener->openAttachment(none, Msg("m", 1, {none}));
  // Read straight after the calls, without turning the loop, since links are opened within
  // openAttachment itself.
  EXPECT_EQ(w.opened, (std::vector<std::string>{"https://example.org/a", "http://example.org"}));
}

TEST(ChatAttachments, ThePreviewerNeverLaunchesWhatCanRun) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "media");
  auto write = [&](const std::string& name, const std::string& content) {
    fs::path p = dir.path() / "media" / name;
    std::ofstream(p) << content;
    return p;
  };
  std::vector<std::string> launched, revealed;
  // Atomic because the check that counts into it runs on the previewer's thread while the test
  // reads it here.
  std::atomic<int> checkedOnMain = 0;
  const auto mainThread = std::this_thread::get_id();
  // The three callbacks decide whether a path may be handled, receive the URI to launch and
  // receive the URI to reveal in its folder. The names used here need no escaping in a URI, so its
  // last part equals the filename.
  DesktopFilePreviewer previewer({[&](const fs::path& p) {
                                    if (std::this_thread::get_id() == mainThread) ++checkedOnMain;
                                    return p.parent_path() == dir.path() / "media";
                                  },
                                  [&](const std::string& uri) { launched.push_back(fs::path(uri).filename()); },
                                  [&](const std::string& uri) { revealed.push_back(fs::path(uri).filename()); }});
  previewer.preview(write("report.pdf", "%PDF-1.4\n"), nullptr);
  previewer.preview(write("photo.png", "\x89PNG\r\n\x1a\n"), nullptr);
  previewer.preview(write("run.sh", "#!/bin/sh\necho hi\n"), nullptr);
  previewer.preview(write("app.desktop", "[Desktop Entry]\nExec=sh\n"), nullptr);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  previewer.preview(write("tool", "\x7f" "ELF\x02\x01\x01"), nullptr);
  // Lies outside the media folder, so it is neither launched nor revealed: six files are asked for
  // and five are counted below.
  previewer.preview(dir.path() / "outside.pdf", nullptr);
  // The files are checked and read on the previewer's thread, each handed
  // on in the order asked.
  EXPECT_TRUE(launched.empty() && revealed.empty()) << "read on the main thread";
  ASSERT_TRUE(RunUntil([&] { return launched.size() + revealed.size() == 5; }));
  EXPECT_EQ(checkedOnMain, 0);
  EXPECT_EQ(launched, (std::vector<std::string>{"report.pdf", "photo.png"}));
  EXPECT_EQ(revealed, (std::vector<std::string>{"run.sh", "app.desktop", "tool"}));
}

// A file no application of the desktop opens (GIO looks in desktop files
// that are not there) is told, with its name in the heading and GIO's text
// under it, in place of nothing at all.
TEST(ChatAttachments, AFileNoApplicationOpensIsTold) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir;
  // No handlers anywhere: this process's data folders hold the types of
  // files (shared-mime-info) and no applications.
  for (const char* v : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
    fs::create_directories(dir.path() / v);
    ASSERT_EQ(setenv(v, (dir.path() / v).c_str(), 1), 0);
  }
  // Gives the type database back to the otherwise empty data folder, so the PDF is still
  // recognised and only the application is missing.
  fs::create_directory_symlink("/usr/share/mime", dir.path() / "XDG_DATA_DIRS" / "mime");
  fs::create_directories(dir.path() / "media");
  fs::path file = dir.path() / "media" / "report.pdf";
  std::ofstream(file) << "%PDF-1.4\n";
  // The launch and reveal callbacks are left empty, so the previewer turns to the desktop itself.
  DesktopFilePreviewer previewer({[&](const fs::path& p) { return p.parent_path() == dir.path() / "media"; }, {}, {}});
  Gtk::Window window;
  window.present();
  previewer.preview(file, window.gobj());
  GtkWidget* alert = nullptr;
  ASSERT_TRUE(RunUntil([&] {
    // The test has no handle on the alert, so it searches GTK's list of toplevels. Each item comes
    // with a reference that is dropped at once; GTK's own keeps the dialog alive until it is
    // destroyed.
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
      auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
      if (ADW_IS_MESSAGE_DIALOG(w)) alert = w;
      g_object_unref(w);
    }
    return alert != nullptr;
  }));
  EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(alert)),
               "No application can open \u201creport.pdf\u201d.");
  const std::string body = adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(alert));
  // The body is GIO's text, so only the filename is looked for and not the wording.
  EXPECT_NE(body.find(file.filename().string()), std::string::npos) << body;
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), window.gobj());
  // GTK holds on to a toplevel until it is destroyed, so the alert would otherwise outlast the
  // test.
  gtk_window_destroy(GTK_WINDOW(alert));
}

}  // namespace
}  // namespace app::chat
