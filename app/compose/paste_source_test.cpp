// The intake of pasted and dropped offers over a fake source: which of an
// offer's files and pictures become attachments, in which order the types
// are tried, files that arrive after the answer, and a composer that has gone.
#include "app/compose/paste_source.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/compose/outgoing_files.h"
#include "testkit/encoded_picture.h"
#include "testkit/temp_dir.h"

namespace app::compose {
namespace {

using testkit::EncodedPicture;

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, so that they can be compared with encoded picture data.
std::string IntakeRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An offer whose answers are set by the test. Reads call back before they return, unless
// holdFileList is set, so a whole intake normally ends inside insertContents.
struct FakeSource : PasteSource {
  std::vector<std::string> types;
  Files local;
  std::optional<Files> fileList;  // a list to be read
  bool holdFileList = false;      // its read ends when the test says
  std::map<std::string, std::string> bytes;
  // Each read in the order it was asked for, logged before it is answered, so failed reads show as
  // well.
  std::vector<std::string> reads;
  // The held callback keeps the intake, and with it this source, until finish lets the source go.
  std::function<void(Files)> pendingList;
  std::optional<bool> finished;

  std::vector<std::string> mimeTypes() const override { return types; }
  Files localFiles() const override { return local; }
  bool offersFileList() const override { return fileList.has_value(); }
  void readFileList(std::function<void(Files)> done) override {
    reads.push_back("file list");
    if (holdFileList) pendingList = std::move(done);
    else done(*fileList);
  }
  void readBytes(const std::string& type, std::function<void(std::optional<std::string>)> done) override {
    reads.push_back(type);
    // A type that is offered but has no entry here stands for a read that failed, unlike an entry
    // with bad data, which only fails when written.
    auto it = bytes.find(type);
    done(it == bytes.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  void finish(bool taken) override {
    // An empty value means no answer yet, so a second finish shows up as a failure.
    EXPECT_FALSE(finished.has_value()) << "finished twice";
    finished = taken;
  }
};

struct Intake : ::testing::Test {
  testkit::TempDir dir;
  // Declared after dir because it is built from dir's path.
  OutgoingFiles outgoing{dir.path()};
  // The composer's lifetime; reset when the composer goes.
  std::unique_ptr<platform::mainloop::Lifetime> composer = std::make_unique<platform::mainloop::Lifetime>();
  std::vector<fs::path> inserted;
  // Counts the runs of the fallback, so that a double call would show too.
  int otherwise = 0;
  bool holdWrites = false;  // the pictures' writes answer when the test says
  std::vector<std::function<void()>> pendingWrites;

  bool Offer(const std::shared_ptr<FakeSource>& source) {
    IntakeTarget target;
    target.alive = composer->token();
    target.insertFiles = [this](const PasteSource::Files& files) {
      // Appends instead of replacing, so files inserted twice would be noticed.
      inserted.insert(inserted.end(), files.begin(), files.end());
    };
    target.writeImage = [this](std::string data, std::string type, IntakeTarget::Written done) {
      if (holdWrites) {
        // Holds copies of the data and the callback and writes only when the test runs it, which
        // imitates a writer that answers on a later turn.
        pendingWrites.push_back([this, data, type, done] { done(outgoing.writePasteboardImage(data, type)); });
        return;
      }
      done(outgoing.writePasteboardImage(data, type));
    };
    return insertContents(source, std::move(target), [this] { ++otherwise; });
  }
  std::vector<std::string> InsertedNames() const {
    std::vector<std::string> names;
    // Only the names are compared, as the directory above a written picture is not fixed by the
    // tests.
    for (const auto& f : inserted) names.push_back(f.filename().string());
    return names;
  }
};

TEST_F(Intake, TakesFilesAndPicturesInTheOffersOrder) {
  const std::string png = EncodedPicture("png"), tiff = EncodedPicture("tiff"), jpeg = EncodedPicture("jpeg");
  // One offer and what has to come of it. The fields up to bytes fill the fake source; the rest
  // are the expected answer, inserted names, reads in order, and whether the fallback runs.
  struct Case {
    const char* name;
    std::vector<std::string> types;
    PasteSource::Files local;
    std::optional<PasteSource::Files> fileList;
    std::map<std::string, std::string> bytes;
    bool answer;
    std::vector<std::string> inserted;
    std::vector<std::string> reads;
    bool otherwise;
  } cases[] = {
      {"a file list", {"text/uri-list", "text/plain"}, {"/tmp/a.pdf", "/tmp/b.txt"}, {}, {},
       true, {"a.pdf", "b.txt"}, {}, false},
      {"a PNG", {"image/png"}, {}, {}, {{"image/png", png}}, true, {"Image.png"}, {"image/png"}, false},
      {"a JPEG after a PNG that cannot be read", {"image/png", "image/jpeg"}, {}, {}, {{"image/jpeg", jpeg}},
       true, {"Image.jpg"}, {"image/png", "image/jpeg"}, false},
      {"HTML before a PNG: the text wins", {"text/html", "image/png"}, {}, {}, {{"image/png", png}}, false, {}, {},
       false},
      {"TIFF only", {"image/tiff"}, {}, {}, {{"image/tiff", tiff}}, true, {"Image.png"}, {"image/tiff"}, false},
      {"PNG data that is no PNG, then TIFF", {"image/png", "image/tiff"}, {}, {},
       {{"image/png", "GIF89a not a png"}, {"image/tiff", tiff}}, true, {"Image.png"}, {"image/png", "image/tiff"},
       false},
      {"a picture before a late file list", {"image/png", "application/vnd.portal.filetransfer"}, {},
       PasteSource::Files{"/tmp/late.jpg"}, {}, true, {"late.jpg"}, {"image/png", "file list"}, false},
      {"text before a late file list", {"text/plain", "application/vnd.portal.filetransfer"}, {},
       PasteSource::Files{"/tmp/late.jpg"}, {}, true, {"late.jpg"}, {"file list"}, false},
      {"nothing usable", {"text/plain;charset=utf-8", "text/html"}, {}, {}, {}, false, {}, {}, false},
      {"a picture that gives nothing: plain text after all", {"image/png", "image/tiff"}, {}, {},
       {{"image/tiff", "no picture"}}, true, {}, {"image/png", "image/tiff"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all the cases, so what the last one left is cleared first.
    inserted.clear();
    otherwise = 0;
    auto source = std::make_shared<FakeSource>();
    source->types = c.types;
    source->local = c.local;
    source->fileList = c.fileList;
    source->bytes = c.bytes;
    // Nothing is held back here, so the results are complete as soon as Offer returns. In the last
    // case the PNG has no bytes and the TIFF cannot be written: the answer is true, yet finish
    // gets false and the fallback runs once.
    EXPECT_EQ(Offer(source), c.answer);
    EXPECT_EQ(InsertedNames(), c.inserted);
    EXPECT_EQ(source->reads, c.reads);
    EXPECT_EQ(otherwise, c.otherwise ? 1 : 0);
    // An offer that was taken is finished once, as taken when it gave files.
    if (c.answer) EXPECT_EQ(source->finished, std::optional<bool>(!c.inserted.empty()));
    else EXPECT_FALSE(source->finished.has_value());
  }
}

TEST_F(Intake, WrittenPicturesAreTheOfferedOnesOrTheirPNG) {
  const std::string png = EncodedPicture("png");
  auto source = std::make_shared<FakeSource>();
  source->types = {"image/png"};
  source->bytes = {{"image/png", png}};
  ASSERT_TRUE(Offer(source));
  ASSERT_EQ(inserted.size(), 1u);
  // PNG data reaches the file byte for byte, without being encoded again.
  EXPECT_EQ(IntakeRead(inserted[0]), png);
  // A written picture lies two levels down: the root, a directory, then the file.
  EXPECT_EQ(inserted[0].parent_path().parent_path(), outgoing.root());

  inserted.clear();
  source = std::make_shared<FakeSource>();
  source->types = {"image/tiff"};
  source->bytes = {{"image/tiff", EncodedPicture("tiff")}};
  ASSERT_TRUE(Offer(source));
  ASSERT_EQ(inserted.size(), 1u);
  // The eight bytes every PNG file starts with, which shows that the TIFF was converted and not
  // merely renamed.
  EXPECT_TRUE(IntakeRead(inserted[0]).starts_with("\x89PNG\r\n\x1a\n"));
}

TEST_F(Intake, LateFilesArriveAfterTheAnswerAndNotAfterTheComposerHasGone) {
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "composer gone" : "composer there");
    inserted.clear();
    // Each round needs a fresh lifetime, since the token is taken from it when the offer is made.
    composer = std::make_unique<platform::mainloop::Lifetime>();
    auto source = std::make_shared<FakeSource>();
    source->types = {"application/vnd.portal.filetransfer"};
    source->fileList = PasteSource::Files{"/tmp/one.png", "/tmp/two.pdf"};
    source->holdFileList = true;
    ASSERT_TRUE(Offer(source));
    EXPECT_TRUE(inserted.empty());  // answered before the files came
    // Stops the test before an empty callback could be called below.
    ASSERT_TRUE(source->pendingList);
    // Ends the lifetime between the answer and the arrival of the files, so the intake sees a dead
    // token in its callback.
    if (gone) composer.reset();
    source->pendingList(*source->fileList);
    const std::vector<std::string> want = gone ? std::vector<std::string>{} : std::vector<std::string>{"one.png", "two.pdf"};
    EXPECT_EQ(InsertedNames(), want);
    // With the composer gone the source is still answered, but as not taken.
    EXPECT_EQ(source->finished, std::optional<bool>(!gone));
  }
}

// A picture's file is written off the main thread: nothing is inserted or
// tried further until the write answers; a write that gave no file moves on
// to the next type; one that answers after the composer went inserts nothing.
TEST_F(Intake, PicturesWaitForTheirWrite) {
  const std::string png = EncodedPicture("png"), jpeg = EncodedPicture("jpeg");
  holdWrites = true;
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "composer gone" : "composer there");
    inserted.clear();
    pendingWrites.clear();
    composer = std::make_unique<platform::mainloop::Lifetime>();
    auto source = std::make_shared<FakeSource>();
    source->types = {"image/png", "image/jpeg"};
    // The PNG can be read but not written, so the step to the JPEG has to come from the writer's
    // answer and not from a failed read.
    source->bytes = {{"image/png", "not a png"}, {"image/jpeg", jpeg}};
    ASSERT_TRUE(Offer(source));
    EXPECT_EQ(source->reads, std::vector<std::string>{"image/png"});
    ASSERT_EQ(pendingWrites.size(), 1u);
    // Running it pushes onto pendingWrites, which may move the vector's elements while one of them
    // is executing.
    auto first = pendingWrites[0];  // run as a copy: it adds the next write
    first();                        // gives no file: the JPEG is read and written next
    EXPECT_EQ(source->reads, (std::vector<std::string>{"image/png", "image/jpeg"}));
    ASSERT_EQ(pendingWrites.size(), 2u);
    EXPECT_TRUE(inserted.empty());
    // The offer stays open while a write is outstanding, as the JPEG may still give a file.
    EXPECT_FALSE(source->finished.has_value());
    // Goes after the JPEG was handed to the writer, so only the check made once the write answers
    // can stop the insertion.
    if (gone) composer.reset();
    auto second = pendingWrites[1];
    second();
    const std::vector<std::string> want = gone ? std::vector<std::string>{} : std::vector<std::string>{"Image.jpg"};
    EXPECT_EQ(InsertedNames(), want);
    EXPECT_EQ(source->finished, std::optional<bool>(!gone));
    // Zero for a different reason in each round: first a picture was inserted, then there was no
    // composer left to fall back for.
    EXPECT_EQ(otherwise, 0);
  }
}

TEST_F(Intake, PicturesAreNotTakenWithoutAWriter) {
  auto source = std::make_shared<FakeSource>();
  source->types = {"image/png"};
  source->bytes = {{"image/png", EncodedPicture("png")}};
  IntakeTarget target;
  target.alive = composer->token();
  target.insertFiles = [this](const PasteSource::Files& files) { inserted = files; };
  // The fallback may be empty here, because a refused offer never runs it; the false answer leaves
  // that to the caller.
  EXPECT_FALSE(insertContents(source, std::move(target), {}));
  // The refusal has to come before any data is requested.
  EXPECT_TRUE(source->reads.empty());
}

TEST(PasteTypes, TextTypesAreTextAndFileListsAreNot) {
  // Covers both ways to match: the text/ prefix, with and without parameters, and the names listed
  // one by one.
  for (const char* t : {"text/plain", "text/plain;charset=utf-8", "text/html", "text/rtf", "UTF8_STRING", "STRING",
                        "application/rtf"}) {
    EXPECT_TRUE(isPasteTextType(t)) << t;
  }
  // text/uri-list is the case that needs its own exclusion; the others simply match neither the
  // prefix nor the list.
  for (const char* t : {"text/uri-list", "image/png", "application/vnd.portal.filetransfer", "x-special/gnome-copied-files"}) {
    EXPECT_FALSE(isPasteTextType(t)) << t;
  }
}

}  // namespace
}  // namespace app::compose
