/*
 * Tests writing a dragged attachment to disk, from the store's download to the copy in the private
 * drag folder. Each test starts a store over a scripted core on temporary directories, runs the
 * main loop until the write task is done and then looks at the resulting file or error and at the
 * requests the core recorded. Between them they cover a downloaded file, a file already on disk
 * and a download that fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/cells/attachment_files.h"
#include "app/store/scripted_store_test.h"
#include "app/store/testing/file_work_on_thread.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::cells {
namespace {

namespace fs = std::filesystem;
using bridge::ScriptedCore;
using testkit::Drain;
using testkit::RunUntil;

// Sends the private folder to a fresh directory: the tests expect the drag files under
// "orvane/Drag" inside it.
struct RuntimeDir {
  testkit::TempDir dir;
  RuntimeDir() { setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1); }
};

// A store over the scripted core on a temporary data directory.
struct StoreFixture : store::ScriptedChatStore {
  // Members are built before the constructor's body runs, so the runtime directory is set and the
  // data directory exists when the store starts; the destructor's body stops the store before
  // either is removed.
  RuntimeDir runtime;
  testkit::TempDir data;

  StoreFixture() { StartScriptedStore(data.path()); }
  ~StoreFixture() { StopScriptedStore(); }
  // Log lines reach the core as requests of method "log", so their params are what was logged.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (const auto& r : core->Requests()) {
      if (r.method == "log") out.push_back(r.params);
    }
    return out;
  }
};

model::ChatMessage Message() {
  model::ChatMessage m;
  m.id = "m1";
  m.threadID = "t1";
  m.timestamp = 1'700'000'000'000;
  return m;
}

model::Attachment Pdf(std::string filename) {
  model::Attachment a;
  a.id = "att9";
  a.kind = model::Attachment::Kind::file;
  a.filename = std::move(filename);
  a.mimeType = "application/pdf";
  return a;
}

TEST(DragOut, CopiesTheDownloadIntoThePrivateFolder) {
  StoreFixture f;
  fs::path media = f.data.path() / "media" / "downloaded.bin";
  fs::create_directories(media.parent_path());
  std::ofstream(media) << "PDF BYTES";
  f.core->On("media.download", [media](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return R"({"path":")" + media.string() + R"("})";
  });
  // The name tries to climb two folders and has no extension. The checks below expect the folders
  // to be dropped and ".pdf" to be added from the MIME type.
  auto task = writeDraggedFile(*f.store, Pdf("../../report"), Message());
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  ASSERT_TRUE(task.Get()) << task.Get().error().Text();
  fs::path file = *task.Get();
  EXPECT_EQ(file.filename(), "report.pdf");
  // The file's parent is the folder made for this one drag, so the shared "Drag" folder is two
  // levels up.
  EXPECT_EQ(file.parent_path().parent_path(), f.runtime.dir.path() / "orvane" / "Drag");
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "PDF BYTES");
  EXPECT_TRUE(f.Logged().empty());
}

// The file here is looked for, and the drag folder made and the copy
// written, off the main thread: each on the file work named.
TEST(DragOut, TheCopyIsWrittenOffTheMainThread) {
  StoreFixture f;
  fs::path here = f.data.path() / "media" / "here.pdf";
  fs::create_directories(here.parent_path());
  std::ofstream(here) << "PDF BYTES";
  model::Attachment pdf = Pdf("report.pdf");
  // With a local path that exists the store has no need to download; no handler is registered, and
  // the last check confirms that no request was sent.
  pdf.localPath = here.string();
  std::vector<std::thread::id> ran;
  auto task = writeDraggedFile(*f.store, pdf, Message(), store::testing::FileWorkOnOwnThreads(ran));
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  ASSERT_TRUE(task.Get()) << task.Get().error().Text();
  EXPECT_EQ(task.Get()->parent_path().parent_path(), f.runtime.dir.path() / "orvane" / "Drag");
  EXPECT_EQ(ran.size(), 2u);  // the look and the copy
  // `ran` holds the id of the thread each piece of work ran on; none may be this test's thread,
  // which runs the main loop.
  EXPECT_EQ(std::ranges::count(ran, std::this_thread::get_id()), 0);
  EXPECT_TRUE(f.core->RequestsFor("media.download").empty());
}

TEST(DragOut, AFailedDownloadIsLoggedOnceAndReported) {
  StoreFixture f;
  f.core->On("media.download",
             [](const ScriptedCore::Sent&) -> platform::Result<std::string> { return platform::Fail("no network"); });
  auto task = writeDraggedFile(*f.store, Pdf("report.pdf"), Message());
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  ASSERT_FALSE(task.Get());
  EXPECT_NE(task.Get().error().Text().find("no network"), std::string::npos);
  // The log request may arrive after the task is done, so it is waited for separately before the
  // count is checked.
  ASSERT_TRUE(RunUntil([&] { return !f.Logged().empty(); }));
  auto logged = f.Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Dragging out att9 failed: "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("no network"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace app::cells
