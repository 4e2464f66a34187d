/*
 * Exercises file preparation and clipboard writing against real temporary directories, with one
 * directory holding the outgoing root and another standing for everywhere else. Most checks run
 * over tables of cases and look at the resulting path, the folder it lies in and the bytes on
 * disk. Further tests cover folder naming and removal, the first use of the root by several
 * threads at once, and a complete send through a scripted store whose recorded request is compared
 * with the file on disk.
 */
#include "app/compose/outgoing_files.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "app/compose/picture_decoding.h"
#include "app/store/scripted_store_test.h"
#include "testkit/encoded_picture.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/testdata.h"

namespace app::compose {
namespace {

using testkit::EncodedPicture;

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, std::string_view bytes) {
  // Creating the parents here lets a case place a file under the root before the object under test
  // has made it.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

bool IsJPEG(std::string_view b) { return b.starts_with("\xFF\xD8\xFF"); }
bool IsPNG(std::string_view b) { return b.starts_with("\x89PNG\r\n\x1A\n"); }

// files is built from dataDir's path, so dataDir has to be declared before it.
struct OutgoingFilesTest : ::testing::Test {
  testkit::TempDir dataDir;
  testkit::TempDir desktop;
  OutgoingFiles files{dataDir.path()};
  // Builds the path by hand, since calling files.root() would create the directory and so disturb
  // tests that check whether it exists.
  fs::path root() { return dataDir.path() / "outgoing"; }
};

TEST(FileTypes, ExtensionsDecideWhatIsConverted) {
  struct Case {
    const char* name;
    bool converted;
  } cases[] = {
      {"photo.HEIC", true}, {"scan.tiff", true},  {"scan.TIF", true},  {"pic.bmp", true},
      {"pic.jpeg", false},  {"pic.JPG", false},   {"shot.png", false}, {"clip.gif", false},
      {"still.webp", false}, {"doc.pdf", false},  {"README", false},   {"notes.txt", false},
      {"archive.tar.gz", false}, {".heic", false},  // a dot file has no extension
  };
  // Extensions in mixed case must resolve like lower-case ones. README and .heic give an empty
  // type and archive.tar.gz is judged by .gz alone, so none of them is converted.
  for (const auto& c : cases) EXPECT_EQ(convertsToJPEG(fileTypeOf(c.name)), c.converted) << c.name;
}

// Each case: a file (made by the lambda, given the data directory and a
// folder outside it); what prepareOutgoingFile makes of it.
TEST_F(OutgoingFilesTest, PreparesEachKindOfFile) {
  // asItIs means the given path itself comes back; converted and copied both mean a new file in a
  // new folder, told apart by its content.
  enum class Outcome { converted, copied, asItIs, corrupt, notRegular };
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    Outcome outcome;
    const char* sentName;  // converted or copied
  };
  const std::string heic = testkit::ReadTestData("photo.heic");
  ASSERT_FALSE(heic.empty());
  const fs::path outside = desktop.path();
  // Returns a maker that holds its own copies of path and bytes, so each file is written only when
  // its case runs.
  auto file = [&](fs::path p, std::string bytes) {
    return [p, bytes] {
      Write(p, bytes);
      return p;
    };
  };
  Case cases[] = {
      {"HEIC photo", file(outside / "photo.HEIC", heic), Outcome::converted, "photo.jpg"},
      {"BMP", file(outside / "pic.bmp", EncodedPicture("bmp")), Outcome::converted, "pic.jpg"},
      {"TIFF", file(outside / "scan.tiff", EncodedPicture("tiff")), Outcome::converted, "scan.jpg"},
      {"GIF", file(outside / "clip.gif", "GIF89a any bytes"), Outcome::copied, "clip.gif"},
      {"WebP", file(outside / "still.webp", "RIFF....WEBP"), Outcome::copied, "still.webp"},
      {"PNG", file(outside / "shot.png", EncodedPicture("png")), Outcome::copied, "shot.png"},
      {"JPEG", file(outside / "pic.jpeg", EncodedPicture("jpeg")), Outcome::copied, "pic.jpeg"},
      {"double extension", file(outside / "archive.tar.gz", "gz"), Outcome::copied, "archive.tar.gz"},
      {"no extension", file(outside / "README", "read me"), Outcome::copied, "README"},
      {"PDF", file(outside / "doc.pdf", "%PDF-1.4"), Outcome::copied, "doc.pdf"},
      {"text named as PNG", file(outside / "fake.png", "just text"), Outcome::copied, "fake.png"},
      {"text named as TIFF", file(outside / "fake.tiff", "just text"), Outcome::corrupt, nullptr},
      {"PNG under the root", file(root() / "A" / "shot.png", EncodedPicture("png")), Outcome::asItIs, nullptr},
      {"pasted HEIC under the root", file(root() / "B" / "Image.heic", heic), Outcome::converted, "Image.jpg"},
      {"a path that leaves the root", [&] {
         Write(dataDir.path() / "x.png", "outside the root");
         // C must exist, because the system resolves ".." through a real directory. The path
         // starts with the root but comes out at x.png beside it, so comparing the text alone
         // would wrongly return it as it is.
         fs::create_directories(root() / "C");
         return root() / "C" / ".." / ".." / "x.png";
       }, Outcome::copied, "x.png"},
      // A name that is not UTF-8 is sent under a UTF-8 one: its bad bytes replaced.
      {"a name that is not UTF-8", file(outside / "caf\xE9.pdf", "%PDF-1.4"), Outcome::copied, "caf\uFFFD.pdf"},
      {"a picture named so", file(outside / "sc\xFF\xFEn.bmp", EncodedPicture("bmp")), Outcome::converted,
       "sc\uFFFD\uFFFDn.jpg"},
      {"under the root, named so", file(root() / "E" / "x\xE9.png", EncodedPicture("png")), Outcome::copied,
       "x\uFFFD.png"},
      {"FIFO named as PNG", [&] {
         // Opening a FIFO for reading waits for a writer, and there is none here, so the test
         // would hang if the file were opened before its kind was checked.
         EXPECT_EQ(::mkfifo((outside / "pipe.png").c_str(), 0600), 0);
         return outside / "pipe.png";
       }, Outcome::notRegular, nullptr},
      {"FIFO named as HEIC", [&] {
         // This name selects conversion, so the case shows that the check on the file's kind comes
         // before the choice by type.
         EXPECT_EQ(::mkfifo((outside / "pipe.heic").c_str(), 0600), 0);
         return outside / "pipe.heic";
       }, Outcome::notRegular, nullptr},
      {"folder named as PDF", [&] {
         fs::create_directories(outside / "folder.pdf");
         return outside / "folder.pdf";
       }, Outcome::notRegular, nullptr},
      {"FIFO under the root", [&] {
         fs::create_directories(root() / "D");
         // Lying under the root does not exempt a file from the check on its kind.
         EXPECT_EQ(::mkfifo((root() / "D" / "pipe.png").c_str(), 0600), 0);
         return root() / "D" / "pipe.png";
       }, Outcome::notRegular, nullptr},
  };
  std::set<fs::path> folders;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path given = c.make();
    // The content is taken before the call so that a copy can be compared with it; FIFOs and
    // folders are skipped, since reading a FIFO would block.
    const std::string before = fs::is_regular_file(given) ? Read(given) : "";
    auto sent = files.prepareOutgoingFile(given);
    switch (c.outcome) {
      case Outcome::converted:
      case Outcome::copied: {
        ASSERT_TRUE(sent.has_value()) << sent.error().Text();
        EXPECT_EQ(sent->filename(), c.sentName);
        // The result must lie exactly two levels down, as <root>/<folder>/<name>.
        EXPECT_EQ(sent->parent_path().parent_path(), root());
        // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
        EXPECT_EQ(sent->parent_path().filename().string().size(), 36u);
        // insert reports false for a folder already seen, which would mean that two cases shared
        // one.
        EXPECT_TRUE(folders.insert(sent->parent_path()).second) << "a folder was used twice";
        const std::string out = Read(*sent);
        // A copy must match byte for byte. A conversion has no fixed bytes to compare, so it must
        // start like a JPEG and also decode.
        if (c.outcome == Outcome::copied) EXPECT_EQ(out, before);
        else EXPECT_TRUE(IsJPEG(out) && decodePicture(out)) << "not a JPEG";
        break;
      }
      case Outcome::asItIs:
        ASSERT_TRUE(sent.has_value()) << sent.error().Text();
        EXPECT_EQ(*sent, given);
        break;
      case Outcome::corrupt:
        ASSERT_FALSE(sent.has_value());
        EXPECT_TRUE(platform::Is(sent.error(), ErrFileReadCorrupt)) << sent.error().Text();
        break;
      case Outcome::notRegular:
        ASSERT_FALSE(sent.has_value());
        EXPECT_TRUE(platform::Is(sent.error(), ErrNotRegularFile)) << sent.error().Text();
        break;
    }
  }
}

TEST_F(OutgoingFilesTest, CopyFailuresAreTheCopysOwnError) {
  // A PDF is not converted and a missing file passes the check on its kind, so the failure arises
  // in the copy and must keep that error, with the path in its text.
  auto sent = files.prepareOutgoingFile(desktop.path() / "missing.pdf");
  ASSERT_FALSE(sent.has_value());
  EXPECT_FALSE(platform::Is(sent.error(), ErrFileReadCorrupt));
  EXPECT_FALSE(platform::Is(sent.error(), ErrNotRegularFile));
  EXPECT_NE(sent.error().Text().find("missing.pdf"), std::string::npos);
}

TEST_F(OutgoingFilesTest, FoldersAreFreshUpperCaseUUIDsAndGoWithTheRoot) {
  const fs::path a = files.makeOutgoingFolder(), b = files.makeOutgoingFolder();
  EXPECT_NE(a, b);
  for (const auto& f : {a, b}) {
    EXPECT_TRUE(fs::is_directory(f));
    EXPECT_EQ(f.parent_path(), root());
    const std::string name = f.filename().string();
    ASSERT_EQ(name.size(), 36u);
    // The groups are 8-4-4-4-12 digits long, which puts the hyphens at 8, 13, 18 and 23.
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(name[i], '-');
    // Only the letters a to f can occur in a UUID, so finding none of them in lower case proves
    // the name is upper-case.
    EXPECT_EQ(name.find_first_of("abcdef"), std::string::npos) << name;
  }
  files.removeOutgoingFolder();
  EXPECT_FALSE(fs::exists(root()));
  files.removeOutgoingFolder();  // already gone: fine
  // The once-only creation in root() has already happened, so this passes only because making the
  // folder also makes its missing parents.
  EXPECT_TRUE(fs::is_directory(files.makeOutgoingFolder()));  // made again with its parents
}

TEST_F(OutgoingFilesTest, TheRootIsMadeOnceWhenTwoThreadsReachItTogether) {
  constexpr int kThreads = 4;
  // The latch holds each thread until all four have arrived, so their first calls to root()
  // overlap as far as possible.
  std::latch start(kThreads);
  std::vector<fs::path> made(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element of a vector that is already full size, so no lock is
      // needed.
      made[size_t(i)] = files.makeOutgoingFolder();
    });
  }
  // Destroying a jthread joins it, so every path has been written before the reads below.
  threads.clear();
  std::set<fs::path> distinct(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), size_t(kThreads));
  for (const auto& f : made) EXPECT_TRUE(fs::is_directory(f)) << f;
  // Prepared files of the folders made meanwhile count as under the root.
  Write(made[0] / "shot.png", "png");
  auto sent = files.prepareOutgoingFile(made[0] / "shot.png");
  ASSERT_TRUE(sent.has_value());
  // Getting the same path back shows that the canonical root was set correctly during the race;
  // otherwise the file would have been copied to a new folder.
  EXPECT_EQ(*sent, made[0] / "shot.png");
}

TEST_F(OutgoingFilesTest, PastedPicturesAreWrittenOrDecodedToPNG) {
  const std::string heic = testkit::ReadTestData("photo.heic");
  struct Case {
    const char* type;
    std::string data;
    const char* name;  // none: nothing written
    bool asGiven;
  } cases[] = {
      {"image/png", EncodedPicture("png"), "Image.png", true},
      {"image/jpeg", EncodedPicture("jpeg"), "Image.jpg", true},
      {"image/heic", heic, "Image.heic", true},
      {"image/tiff", EncodedPicture("tiff", 12, 7), "Image.png", false},
      {"image/tiff", "no picture at all", nullptr, false},
      {"image/png", "no picture at all", nullptr, false},
      {"image/jpeg", EncodedPicture("png"), nullptr, false},
      {"image/heic", EncodedPicture("jpeg"), nullptr, false},
  };
  // A mismatch fails in one of two ways: PNG, JPEG and HEIC data is refused by its opening bytes,
  // while TIFF data has no such check and fails when it is decoded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto written = files.writePasteboardImage(c.data, c.type);
    if (!c.name) {
      EXPECT_FALSE(written.has_value());
      continue;
    }
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->filename(), c.name);
    EXPECT_EQ(written->parent_path().parent_path(), root());
    const std::string out = Read(*written);
    if (c.asGiven) {
      // Types stored directly must not be encoded again, so the bytes have to be identical.
      EXPECT_EQ(out, c.data);
    } else {
      ASSERT_TRUE(IsPNG(out));
      Pixbuf picture = decodePicture(out);
      ASSERT_TRUE(picture);
      // The source TIFF was made 12 by 7, so the width shows that the PNG holds that picture.
      EXPECT_EQ(gdk_pixbuf_get_width(picture.get()), 12);
    }
  }
}


// A file whose name is not UTF-8 is sent: the request (JSON, so UTF-8) names
// the copy made under a UTF-8 name, and that copy exists.
TEST_F(OutgoingFilesTest, AFileNamedInAnotherEncodingIsSentAsItsCopy) {
  store::ScriptedChatStore chats;
  // The store gets a pointer to the fixture's files object, so sending goes through the real
  // prepareOutgoingFile while the core's answers are scripted.
  chats.StartScriptedStore({dataDir.path(), {}, [&](store::ChatStore::Options& o) { o.media = &files; }});
  chats.core->Answer("messages.sendMedia", "{}");
  // The byte E9 announces a longer UTF-8 sequence, but an ASCII character follows it both times,
  // so the name is not valid UTF-8.
  const fs::path given = desktop.path() / "r\xE9sum\xE9.pdf";  // Latin-1
  Write(given, "%PDF-1.4 r\xE9sum\xE9");
  auto sent = chats.store->sendReporting("", {}, {given}, "t1", std::nullopt);
  // The send finishes asynchronously, so the main loop has to run until the result is there.
  ASSERT_TRUE(testkit::RunUntil([&] { return sent.Done(); }));
  EXPECT_EQ(sent.Get().filesSent, std::vector<bool>{true});
  auto requests = chats.core->RequestsFor("messages.sendMedia");
  ASSERT_EQ(requests.size(), 1u);
  // The parser throws on invalid UTF-8, so reaching the next line already shows that the request
  // carried a valid name.
  const auto params = nlohmann::json::parse(requests[0].params);
  ASSERT_EQ(params["paths"].size(), 1u);
  const fs::path path = params["paths"][0].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  // Each of the two bad bytes is replaced by one U+FFFD; the rest of the name is kept.
  EXPECT_EQ(path.filename(), "r\uFFFDsum\uFFFD.pdf");
  EXPECT_EQ(path.parent_path().parent_path(), fs::weakly_canonical(root()));
  // Only the name changes: the content, which has the same bytes that are invalid in UTF-8, must
  // arrive untouched.
  EXPECT_EQ(Read(path), Read(given));
  chats.StopScriptedStore();
}

}  // namespace
}  // namespace app::compose
