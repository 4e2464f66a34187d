/*
 * Checks how attachment media is named, fetched, written and recorded. The fixture starts a core
 * in a temporary data directory and a local HTTP server; a test stores a message row, calls the
 * download directly through the test peer, then compares the returned path, the file and the path
 * in the store. Encrypted attachments are answered by an in-memory client, which has to be set on
 * the core before the download. Naming helpers and the plain GET are tested without a core.
 */
#include "core/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/store.h"
#include "core/testutil_test.h"
#include "platform/mime/registry.h"
#include "platform/http/client.h"
#include "testkit/http_server.h"
#include "testkit/wait.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using namespace std::string_literals;

// The s suffix keeps the zero bytes: built from a plain literal, this string would end after its
// first four bytes.
const std::string kJPEG = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01"s;
const std::string kPNG = "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s;

// Stands in for the encrypted client: answers each direct path with its content.
class FakeE2EE : public E2EEClient {
 public:
  // With false the core does not accept this client as connected, which gives a test the "not
  // connected" error.
  explicit FakeE2EE(bool registered = true) : registered_(registered) {}
  bool HasRegisteredDevice() const override { return registered_; }
  kolvanic::types::JID OwnAddress() const override { return {}; }
  platform::Result<SendResult> SendDVMessage(const platform::Context&, const kolvanic::types::JID&,
                                             const OXConsumerApplication::ConsumerApplication&,
                                             const OXMsgApplication::MessageApplication_Metadata*,
                                             const SendExtraParams&) override {
    return platform::Fail("unused");
  }
  platform::Result<std::string> Download(const platform::Context&, const oxMediaInfo& media) override {
    std::lock_guard lock(mu_);
    // Noted before the lookup, so a path with no content is listed as well.
    downloads_.push_back(media.GetDirectPath());
    auto it = content_.find(media.GetDirectPath());
    // A path that was not served fails with a fixed text, which FailuresRecordNothing expects
    // behind the "download failed: " prefix.
    if (it == content_.end()) return platform::Fail("hash of media plaintext doesn't match");
    return it->second;
  }
  void Disconnect() override {}

  void Serve(const std::string& directPath, std::string content) {
    std::lock_guard lock(mu_);
    content_[directPath] = std::move(content);
  }
  std::vector<std::string> Downloads() {
    // Returns a copy made under the lock, so the caller can compare it without holding mu_.
    std::lock_guard lock(mu_);
    return downloads_;
  }

 private:
  const bool registered_;
  // Guards content_ and downloads_. registered_ is const and needs no lock.
  std::mutex mu_;
  std::map<std::string, std::string> content_;
  std::vector<std::string> downloads_;
};

// Leaves ox and localPath unset, so a download takes the plain HTTP branch and finds no earlier
// file to return.
storedAttachment Attachment(std::string id, std::string kind, std::string url = "") {
  storedAttachment a;
  a.id = std::move(id);
  a.kind = std::move(kind);
  a.url = std::move(url);
  return a;
}

storedAttachment Encrypted(std::string id, std::string directPath, std::string filename = "", std::string mimeType = "") {
  storedAttachment a = Attachment(std::move(id), "file");
  a.filename = std::move(filename);
  a.mimeType = std::move(mimeType);
  oxMediaInfo ox;
  ox.type = "Ombrix Document Keys";
  ox.directPath = std::move(directPath);
  // Setting ox is what sends the download to the encrypted client; the url stays empty here.
  a.ox = ox;
  return a;
}

// A file that cannot be opened reads as empty text, which lets the log test poll for a line
// without first checking that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the entry itself and not at a link's target. The mask drops the file type bits: a
// regular file's 0100600 becomes 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in media/ that are not finished files (leftovers of a write).
std::vector<std::string> Leftovers(const fs::path& media) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(media)) {
    // Temporary files are named ".partial-" plus six characters. A finished name cannot start with
    // a dot, because mediaFileBase replaces dots in the IDs.
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  }
  return out;
}

class MediaTest : public ::testing::Test {
 protected:
  // Writes the row straight into the store, so no sign-in or incoming message is needed. The
  // thread is "t1", the one named in the request that a test below sends as JSON.
  void PutMessage(const std::string& id, std::vector<storedAttachment> attachments) {
    messageRow m;
    m.ID = id;
    m.ThreadID = "t1";
    m.SenderID = "u1";
    m.Timestamp = 1000;
    m.Attachments = std::move(attachments);
    core().store()->PutMessage(m);
  }
  std::string RecordedPath(const std::string& messageID, const std::string& attachmentID) {
    auto m = core().store()->GetMessage(messageID);
    // The two marker texts keep a missing row or attachment apart from "", which means that the
    // attachment exists and has no recorded path.
    if (!m) return "<no message>";
    auto* a = m->attachment(attachmentID);
    return a ? a->localPath : "<no attachment>";
  }
  std::string MediaPath(const std::string& name) { return (media() / name).string(); }
  fs::path media() { return c_.dir.path() / "media"; }
  CoreTestPeer core() { return c_.peer(); }
  platform::Result<std::string> Download(const std::string& messageID, const std::string& attachmentID) {
    // Runs on the test's own thread with a context that has no deadline, so errors come back as
    // values and not as response texts.
    return core().downloadMedia(platform::Background(), messageID, attachmentID);
  }

  testing::StartedCore c_;
  // Without TLS the URLs are plain http, so the tests need no certificate.
  testkit::HTTPServer server_{{.tls = false}};
};

TEST(MediaFiles, BaseNameReplacesSeparatorsAndDots) {
  EXPECT_EQ(mediaFileBase("mid.$abc", "7"), "mid__abc-7");
  EXPECT_EQ(mediaFileBase("a/b:c$d.e", "x.y/z"), "a_b_c_d_e-x_y_z");
  // Each character is replaced on its own: the five of "../.." give five underscores, the added
  // "-" stays, and ".." gives two more.
  EXPECT_EQ(mediaFileBase("../..", ".."), "_____-__");
}

TEST(MediaFiles, PeerFileNames) {
  // 254 bytes in all; the cut at 200 also loses the ".pdf", since the end of the name gets no
  // special treatment.
  const std::string longName = std::string(250, 'a') + ".pdf";
  const std::string accents = std::string(199, 'a') + "\u00e9";  // the two-byte letter would pass the bound
  const struct {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\a.txt", "a.txt"},
      {"dir/", ""},
      {"..", ""},
      {".", ""},
      {"a\tb\nc\x7f\x01.txt", "abc.txt"},
      {"caf\u00e9 \U0001F600.jpg", "caf\u00e9 \U0001F600.jpg"},
      {longName, std::string(200, 'a')},
      {accents, std::string(199, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(peerFileName(c.name), c.want) << c.name;
}

TEST(MediaFiles, ExtensionForMIMEType) {
  // at() throws when the registry lists nothing for the type, which fails the test instead of
  // reading past the end.
  const std::string registryJPEG = platform::mime::SystemRegistry().ExtensionsByType("image/jpeg").at(0);
  ASSERT_NE(registryJPEG, ".jpg");  // so that the capitals case shows which way it went
  struct Case {
    std::string type;
    std::string want;
  };
  const Case cases[] = {
      {"image/jpeg", ".jpg"},
      {"image/jpeg; charset=binary", ".jpg"},
      {"IMAGE/JPEG", registryJPEG},  // the table's keys are exact; the registry ignores case
      {"video/quicktime", ".mov"},
      {"audio/mp4", ".m4a"},
      {"application/zip", ".zip"},  // outside the table: from the registry
      {"application/x-no-such-type", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extensionFor(c.type), c.want) << c.type;
}

TEST_F(MediaTest, DownloadsOverHTTPWithBrowserHeadersAndRecordsThePath) {
  // The answers are used in this order: the first request is sent on to /cdn/photo and the second
  // gets the picture. One download therefore makes two requests, and the loop below checks the
  // headers of both.
  server_.Enqueue(testkit::Redirect(302, "/cdn/photo"));
  server_.Enqueue(testkit::Reply(200, kJPEG));
  PutMessage("mid.$abc", {Attachment("7", "image", server_.URL("/photo"))});

  auto path = Download("mid.$abc", "7");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, MediaPath("mid__abc-7.jpg"));  // extension sniffed from the content
  EXPECT_EQ(ReadFile(*path), kJPEG);
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(RecordedPath("mid.$abc", "7"), *path);
  EXPECT_THAT(Leftovers(media()), IsEmpty());

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("user-agent"),
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36");
    EXPECT_EQ(r.Header("sec-ch-ua"), R"("Chromium";v="141", "Google Chrome";v="141", "Not-A.Brand";v="99")");
    EXPECT_EQ(r.Header("sec-ch-ua-platform"), R"("Linux")");
    EXPECT_EQ(r.Header("sec-fetch-dest"), "image");
    EXPECT_EQ(r.Header("sec-fetch-mode"), "no-cors");
    EXPECT_EQ(r.Header("sec-fetch-site"), "cross-site");
    EXPECT_FALSE(r.HasHeader("cookie"));
    EXPECT_FALSE(r.HasHeader("referer"));
  }

  // The file is there: no second download.
  auto again = Download("mid.$abc", "7");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(MediaTest, DeletedFileIsDownloadedAgainUnderTheSameName) {
  // A handler in place of queued answers, because both downloads need the same reply.
  server_.SetHandler([](const testkit::RecordedRequest&) { return testkit::Reply(200, kPNG); });
  PutMessage("m1", {Attachment("a1", "image", server_.URL("/p"))});
  auto first = Download("m1", "a1");
  ASSERT_TRUE(first) << first.error().Text();
  // The store still holds the path. The download must notice that the file behind it is gone and
  // fetch again.
  fs::remove(*first);

  auto second = Download("m1", "a1");
  ASSERT_TRUE(second) << second.error().Text();
  // The name depends only on the IDs and the extension, and the same content is sniffed to the
  // same extension.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ReadFile(*second), kPNG);
  EXPECT_EQ(RecordedPath("m1", "a1"), *second);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(MediaTest, FailuresRecordNothing) {
  // Queued answers go out in order, so the attachments must be tried in this order too: "404"
  // takes the first and "ftp" the second. The cases between them end before any request.
  server_.Enqueue(testkit::Reply(404, "not here"));
  server_.Enqueue(testkit::Redirect(302, "ftp://127.0.0.1/file"));
  PutMessage("m1", {Attachment("404", "image", server_.URL("/missing")),
                    Attachment("ftp", "image", server_.URL("/to-ftp")),
                    Attachment("file", "file", "file:///etc/hostname"),
                    Attachment("link", "link", server_.URL("/page")),
                    Attachment("nourl", "image"),
                    Encrypted("badhash", "/o1/unknown")});
  struct Case {
    std::string messageID, attachmentID, want;
  };
  const Case cases[] = {
      {"nope", "404", "unknown message nope"},
      {"m1", "nope", "unknown attachment nope"},
      {"m1", "404", "download failed: HTTP 404"},
      {"m1", "link", "attachment has no downloadable media"},
      {"m1", "nourl", "attachment has no downloadable media"},
  };
  auto e2ee = std::make_shared<FakeE2EE>();
  // A registered client is needed for "badhash": without one the download would stop at "not
  // connected" and never reach the failing fetch.
  core().setE2EEClient(e2ee);
  for (const auto& c : cases) {
    auto r = Download(c.messageID, c.attachmentID);
    ASSERT_FALSE(r) << c.attachmentID;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Other schemes are refused, directly and on a redirect.
  for (const char* id : {"ftp", "file"}) {
    auto r = Download("m1", id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Text().starts_with("download failed: ")) << r.error().Text();
    // The wrapped error still matches the HTTP layer's own error, so callers can test for the
    // cause behind the "download failed" prefix.
    EXPECT_TRUE(platform::Is(r.error(), platform::http::ErrUnsupportedScheme)) << r.error().Text();
  }
  auto bad = Download("m1", "badhash");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "download failed: hash of media plaintext doesn't match");

  // One request for "404" and one for "ftp", whose redirect was refused; "file" was refused before
  // any request.
  EXPECT_EQ(server_.Requests().size(), 2u);  // the link was never fetched
  for (const char* id : {"404", "ftp", "file", "link", "nourl", "badhash"}) EXPECT_EQ(RecordedPath("m1", id), "") << id;
  // An empty folder also shows that no temporary file was left behind.
  EXPECT_TRUE(fs::is_empty(media()));
}

TEST_F(MediaTest, AFailedDownloadNamesItsLinkWithoutTheSignatureToTheAppAndTheLog) {
  // Nothing listens on port 1: the request fails in the HTTP layer, whose error names the URL.
  PutMessage("m1", {Attachment("a1", "image", "http://127.0.0.1:1/v/p.jpg?_nc_sid=SESSION&oh=SIGNATURE&oe=EXPIRY")});
  // The core has already sent texts while starting, so the response is looked for at the first
  // index after them.
  const size_t before = c_.capture.All().size();
  // Goes through the JSON entry instead of the direct call, because the response text and the log
  // line are made on that way.
  c_.core->HandleRequest(
      R"({"id":7,"method":"media.download","params":{"threadID":"t1","messageID":"m1","attachmentID":"a1"}})");
  auto all = c_.capture.WaitFor(before + 1);
  // Stops the test here if no response came; the index below would otherwise be out of range.
  ASSERT_GT(all.size(), before);
  const std::string& response = all[before];
  EXPECT_TRUE(response.starts_with(R"({"type":"response","id":7,"error":"download failed: Get )"
                                   R"(\"http://127.0.0.1:1/v/p.jpg?_nc_sid=REDACTED\u0026oh=REDACTED\u0026oe=REDACTED\": )"))
      << response;
  // Declared outside the lambda, so that the loop at the end searches the same text in which the
  // failure was found.
  std::string log;
  auto logged = [&] {
    log = ReadFile(c_.dir.path() / "core.log");
    return log.find("Request failed") != std::string::npos;
  };
  ASSERT_TRUE(testkit::WaitUntil(logged, "the failure was logged"));
  for (const char* secret : {"SESSION", "SIGNATURE", "EXPIRY"}) {
    EXPECT_EQ(response.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
}

TEST_F(MediaTest, ExtensionFromFileNameMIMETypeOrContent) {
  auto e2ee = std::make_shared<FakeE2EE>();
  core().setE2EEClient(e2ee);
  struct Case {
    std::string filename, mimeType, content, wantExt;
  };
  const Case cases[] = {
      {"clip.MOV", "video/mp4", "x", ".MOV"},  // the name wins, spelled as it is
      {"archive.tar.gz", "", "x", ".gz"},
      {"name.", "", "plain words", ".txt"},  // an empty suffix is no extension
      {"dir.d/file", "application/pdf", "x", ".pdf"},  // no extension in the name
      // Names come from peers: only a short suffix of letters and digits counts.
      {"a.p\nhp", "application/pdf", "x", ".pdf"},
      {"a.<b>", "application/pdf", "x", ".pdf"},
      {"a.x/../../y", "application/pdf", "x", ".pdf"},
      {"a.abcdefghijk", "application/pdf", "x", ".pdf"},
      {"a.abcdefghij", "application/pdf", "x", ".abcdefghij"},
      {"", "image/jpeg; quality=high", kPNG, ".jpg"},   // the stated type beats the content
      {"", "application/x-no-such-type", kPNG, ""},     // a stated type without extension: none
      {"", "", kPNG, ".png"},                           // sniffed
      {"", "", "%PDF-1.7\n", ".pdf"},
      {"README", "", "plain words", ".txt"},
  };
  std::vector<storedAttachment> atts;
  // The index serves as attachment ID and direct path, so each case gets its own content and its
  // own file name within one message.
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string id = std::to_string(i);
    e2ee->Serve("/o1/" + id, cases[i].content);
    atts.push_back(Encrypted(id, "/o1/" + id, cases[i].filename, cases[i].mimeType));
  }
  PutMessage("m.x", atts);
  // The ".txt" in the table stands for whatever extension this machine gives text/plain, which may
  // come from the system registry. The loop swaps it in before comparing.
  const std::string textExt = extensionFor("text/plain");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::string id = std::to_string(i);
    std::string want = c.wantExt == ".txt" ? textExt : c.wantExt;
    auto path = Download("m.x", id);
    ASSERT_TRUE(path) << c.filename << " " << path.error().Text();
    // The message ID "m.x" becomes "m_x", so the first case expects "m_x-0.MOV".
    EXPECT_EQ(*path, MediaPath("m_x-" + id + want)) << c.filename << " " << c.mimeType;
    EXPECT_EQ(ReadFile(*path), c.content);
  }
}

TEST_F(MediaTest, EncryptedAttachmentGoesThroughTheEncryptedClient) {
  auto e2ee = std::make_shared<FakeE2EE>();
  e2ee->Serve("/v/t62/abc", kJPEG);
  storedAttachment a = Encrypted("a1", "/v/t62/abc", "", "image/jpeg");
  a.kind = "image";
  // The attachment has both an encrypted source and a working plain URL. The check at the end that
  // the server saw no request proves which one was used.
  a.url = server_.URL("/plain-copy");
  PutMessage("m1", {a});

  // Without a registered device (and signed out, so nothing to wait for)
  // the connection error comes back as it is.
  core().setE2EEClient(std::make_shared<FakeE2EE>(false));
  auto down = Download("m1", "a1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "not connected");

  core().setE2EEClient(e2ee);
  auto path = Download("m1", "a1");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, MediaPath("m1-a1.jpg"));
  EXPECT_EQ(ReadFile(*path), kJPEG);
  // A single entry: the refused attempt used another client object, and this one was asked once.
  EXPECT_EQ(e2ee->Downloads(), std::vector<std::string>{"/v/t62/abc"});
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(MediaTest, FilesAreNeverWrittenThroughSymbolicLinks) {
  testing::TempDir outside;
  const std::string victim = (outside.path() / "victim").string();
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // the link is made.
  std::ofstream(victim) << "keep";
  // Both links sit at the exact names the core will compute: the download takes ".jpg" from
  // "photo.jpg". The second link points to a file that does not exist.
  fs::create_symlink(victim, MediaPath("m1-a1.jpg"));
  fs::create_symlink((outside.path() / "created").string(), MediaPath("m1-a1-thumbnail.jpg"));

  auto e2ee = std::make_shared<FakeE2EE>();
  e2ee->Serve("/o1/a", kJPEG);
  core().setE2EEClient(e2ee);
  PutMessage("m1", {Encrypted("a1", "/o1/a", "photo.jpg")});
  auto path = Download("m1", "a1");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_FALSE(fs::is_symlink(*path));  // the link was replaced, not followed
  EXPECT_EQ(ReadFile(*path), kJPEG);
  EXPECT_EQ(ReadFile(victim), "keep");

  // The existence check follows the dangling link and finds nothing, so a write is tried. Placing
  // the file then meets the link as an existing entry and keeps it, and the call still succeeds
  // without creating the target.
  auto thumb = core().saveVideoThumbnail("m1", "a1", kJPEG);
  ASSERT_TRUE(thumb) << thumb.error().Text();
  EXPECT_FALSE(fs::exists(outside.path() / "created"));
  EXPECT_THAT(Leftovers(media()), IsEmpty());
}

TEST_F(MediaTest, VideoThumbnailIsWrittenOnce) {
  auto first = core().saveVideoThumbnail("mid.$v", "3", "first jpeg");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, MediaPath("mid__v-3-thumbnail.jpg"));
  EXPECT_EQ(Mode(*first), 0600u);

  // Returns the existing path before writing anything, so the new content is dropped without an
  // error.
  auto second = core().saveVideoThumbnail("mid.$v", "3", "second jpeg");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ReadFile(*first), "first jpeg");
}

TEST_F(MediaTest, WriteErrorsAreReported) {
  // Without the folder the temporary file cannot be created, and the write does not make the
  // folder again.
  fs::remove_all(media());
  auto thumb = core().saveVideoThumbnail("m1", "a1", "jpeg");
  ASSERT_FALSE(thumb);
  // The error names the final path and not the temporary one.
  EXPECT_THAT(thumb.error().Text(), ::testing::HasSubstr(MediaPath("m1-a1-thumbnail.jpg")));

  auto e2ee = std::make_shared<FakeE2EE>();
  e2ee->Serve("/o1/a", kJPEG);
  core().setE2EEClient(e2ee);
  PutMessage("m1", {Encrypted("a1", "/o1/a")});
  auto down = Download("m1", "a1");
  ASSERT_FALSE(down);
  // The name ends in ".jpg" because the attachment states neither file name nor type, so the
  // content decided. The fetch itself succeeded; only the write failed.
  EXPECT_THAT(down.error().Text(), ::testing::HasSubstr(MediaPath("m1-a1.jpg")));
  EXPECT_EQ(RecordedPath("m1", "a1"), "");
}

TEST(HTTPGet, BodyOfA200AndTheContextBoundsIt) {
  testkit::HTTPServer server({.tls = false});
  server.Enqueue(testkit::Reply(200, "body bytes"));
  // A success status other than 200, to show that the GET accepts 200 alone.
  server.Enqueue(testkit::Reply(204));
  auto ok = httpGet(platform::Background(), server.URL("/a"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "body bytes");

  auto noContent = httpGet(platform::Background(), server.URL("/b"));
  ASSERT_FALSE(noContent);
  EXPECT_EQ(noContent.error().Text(), "HTTP 204");

  // A timeout of zero has already run out when the call starts, so the error does not depend on
  // the server's speed.
  auto expired = httpGet(platform::WithTimeout(platform::Background(), std::chrono::milliseconds(0)), server.URL("/c"));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(platform::Is(expired.error(), platform::ErrDeadlineExceeded)) << expired.error().Text();
}

}  // namespace
}  // namespace core
