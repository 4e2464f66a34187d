/*
 * Checks the media path at two levels. The first tests call the helpers directly with tables of
 * inputs: reading and typing a file, thumbnail sizes, and the encrypted content, which is decoded
 * again to look inside. The rest send "messages.sendMedia" requests through a core with a
 * recording plain client and a recording encrypted client, then compare the emitted events, the
 * recorded uploads and sends, and the stored rows. Those tests rely on event order: the echo comes
 * first and the response last, and the ID taken from the echo links all the other checks.
 */
#include "core/send_media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/recording_e2ee_test.h"
#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "parlox/types/errors.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingE2EE;
using testing::SyncCore;
using namespace std::string_literals;
namespace bastionutil = kolvanic::proto::bastionutil;

// Image headers that state a size: a PNG of 1000 x 500 and a GIF of 300 x 900.
const std::string kPNG = "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x03\xE8\x00\x00\x01\xF4\x08\x02\x00\x00\x00"s;
// The s suffix keeps the zero bytes inside the literal; as a plain C string it would end at the
// first of them.
const std::string kGIF = "GIF89a\x2C\x01\x84\x03\x00\x00\x00;"s;

// Creates missing parent folders, so a name may contain some, as "files/picture" does. The stream
// is a temporary that is flushed and closed at the end of its statement, so the file is complete
// when the path is returned.
std::string WriteFile(const testkit::TempDir& dir, const std::string& name, const std::string& content) {
  auto path = dir.path() / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

// The cases set extension and content against each other to show which one decides. The PNG bytes
// appear with a matching extension, with none, and with a misleading one.
TEST(ReadMediaFile, TypesByLowerCasedExtensionElseByContent) {
  testkit::TempDir dir;
  // The expected width and height are 0 where the content is no picture, whatever the extension
  // claims.
  const struct {
    const char* name;
    std::string content;
    const char* mime;
    const char* kind;
    int64_t width, height;
  } cases[] = {
      {"photo.PNG", kPNG, "image/png", "image", 1000, 500},
      {"picture", kPNG, "image/png", "image", 1000, 500},  // no extension: sniffed
      {"anim.gif", kGIF, "image/gif", "gif", 300, 900},
      {"song.Mp3", "not really audio", "audio/mpeg", "audio", 0, 0},
      {"notes.txt", kPNG, "text/plain", "file", 1000, 500},  // the extension wins; the size is the content's
      {"dir.d/README", "plain words", "text/plain", "file", 0, 0},  // a dot in a folder is no extension
      {"blob.unknownext", "\x01\x02\x03"s, "application/octet-stream", "file", 0, 0},
  };
  // The content is compared as well, which covers bytes that are not text, zeros included.
  for (const auto& c : cases) {
    const std::string path = WriteFile(dir, c.name, c.content);
    auto f = readMediaFile(path);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
    EXPECT_EQ(f->path, path);
    EXPECT_EQ(f->filename, std::filesystem::path(c.name).filename().string()) << c.name;
    EXPECT_EQ(f->mimeType, c.mime) << c.name;
    EXPECT_EQ(f->kind, c.kind) << c.name;
    EXPECT_EQ(f->width, c.width) << c.name;
    EXPECT_EQ(f->height, c.height) << c.name;
    EXPECT_EQ(f->data, c.content) << c.name;
  }
  // The error names the failed operation and the path, followed by the system's text for the error
  // number.
  auto missing = readMediaFile((dir.path() / "gone.png").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir.path() / "gone.png").string() + ": No such file or directory");
}

// "image/GIF" misses the exact gif match but still has the "image/" prefix, so it is an image;
// "Image/png" misses the prefix too and becomes a file. An empty type is also a file.
TEST(KindForMime, GifFirstThenByPrefixCaseSensitive) {
  const struct {
    const char* mime;
    const char* kind;
  } cases[] = {
      {"image/gif", "gif"}, {"image/png", "image"}, {"image/GIF", "image"},  {"Image/png", "file"},
      {"video/mp4", "video"}, {"audio/ogg", "audio"}, {"application/pdf", "file"}, {"", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindForMime(c.mime), c.kind) << c.mime;
}

// Covers each way out of the function. "wide but low" shows the rounding: 1 * 400 / 401 is 0 in
// integer division. "small kept" has both sides under 400 and comes back unchanged, and "unknown
// height" shows that one missing side discards the known one.
TEST(ThumbnailSize, FitsFourHundredNeverEnlarged) {
  const struct {
    const char* name;
    int64_t w, h;
    uint32_t tw, th;
  } cases[] = {
      {"wide", 1000, 500, 400, 200},
      {"tall", 300, 900, 133, 400},
      {"small kept", 300, 200, 300, 200},
      {"unknown size", 0, 0, 400, 400},
      {"unknown height", 640, 0, 400, 400},
      {"square", 800, 800, 400, 400},
      {"wide but low", 401, 1, 400, 0},
      {"exactly the bound", 400, 400, 400, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbnailSize(c.w, c.h), std::make_pair(c.tw, c.th)) << c.name;
  }
}

// Runs each kind through e2eeMediaType and e2eeMediaContent together, so a name that one of them
// changed without the other would show up as the wrong content member.
TEST(E2EEMediaContent, WrapsTheTransportRecordByMediaType) {
  // Each text field has a different value, so a hash or key copied into the wrong field is
  // noticed. The 99 differs from the five bytes of the test file for the same reason.
  const UploadResult up{"u", "/direct", "h", "obj", "mkey", "encsha", "sha", 99};
  const struct {
    const char* kind;
    const char* mime;
    const char* mediaType;
    const char* member;  // which content member is set
    bool gifPlayback;
  } cases[] = {
      {"image", "image/png", "Ombrix Image Keys", "image", false},
      {"gif", "image/gif", "Ombrix Video Keys", "video", true},
      {"video", "video/mp4", "Ombrix Video Keys", "video", false},
      {"audio", "audio/mpeg", "Ombrix Document Keys", "document", false},
      {"file", "application/pdf", "Ombrix Document Keys", "document", false},
  };
  for (const auto& c : cases) {
    // Every case gets 1000 x 500, also the audio and document ones, so the thumbnail check at the
    // end can expect 400 x 200 for all of them.
    mediaFile f{"/tmp/x/a.bin", "a.bin", c.mime, c.kind, "12345", 1000, 500};
    EXPECT_EQ(e2eeMediaType(c.kind), c.mediaType) << c.kind;
    auto content = e2eeMediaContent(f, c.mediaType, up, 1700000000);
    ASSERT_TRUE(content) << c.kind;
    const std::string member = c.member;
    // The three comparisons together demand that the expected member is set and the other two are
    // not.
    EXPECT_EQ(member == "image", content->has_imagemessage()) << c.kind;
    EXPECT_EQ(member == "video", content->has_videomessage()) << c.kind;
    EXPECT_EQ(member == "document", content->has_documentmessage()) << c.kind;
    EXPECT_FALSE(content->has_messagetext()) << c.kind;
    // The media record travels as a version 1 sub-protocol; reading it back
    // goes through the same decoding as a received message.
    OXMediaTransport::OXMediaTransport t;
    // Each branch copies the transport record out of its own wrapper into t, so the checks after
    // the branches are shared by all three.
    if (content->has_imagemessage()) {
      EXPECT_EQ(content->imagemessage().image().version(), 1);
      auto img = bastionutil::Decode(content->imagemessage());
      ASSERT_TRUE(img) << img.error().Text();
      EXPECT_EQ(img->ancillary().width(), 1000u);
      EXPECT_EQ(img->ancillary().height(), 500u);
      t = img->integral().transport();
    } else if (content->has_videomessage()) {
      EXPECT_EQ(content->videomessage().video().version(), 1);
      auto vid = bastionutil::Decode(content->videomessage());
      ASSERT_TRUE(vid) << vid.error().Text();
      // Always written: present and false is a video, true a gif.
      EXPECT_TRUE(vid->ancillary().has_gifplayback()) << c.kind;
      EXPECT_EQ(vid->ancillary().gifplayback(), c.gifPlayback) << c.kind;
      EXPECT_EQ(vid->ancillary().width(), 1000u);
      EXPECT_EQ(vid->ancillary().height(), 500u);
      t = vid->integral().transport();
    } else if (content->has_documentmessage()) {
      EXPECT_EQ(content->documentmessage().document().version(), 1);
      EXPECT_EQ(content->documentmessage().filename(), "a.bin");
      auto doc = bastionutil::Decode(content->documentmessage());
      ASSERT_TRUE(doc) << doc.error().Text();
      EXPECT_TRUE(doc->has_ancillary());  // written, empty
      t = doc->integral().transport();
    }
    EXPECT_EQ(t.integral().filesha256(), "sha");
    EXPECT_EQ(t.integral().mediakey(), "mkey");
    EXPECT_EQ(t.integral().fileencsha256(), "encsha");
    EXPECT_EQ(t.integral().directpath(), "/direct");
    EXPECT_EQ(t.integral().mediakeytimestamp(), 1700000000);
    EXPECT_EQ(t.ancillary().filelength(), 5u);  // the file's own length, not the upload's
    EXPECT_EQ(t.ancillary().mimetype(), c.mime);
    EXPECT_EQ(t.ancillary().thumbnail().thumbnailwidth(), 400u);
    EXPECT_EQ(t.ancillary().thumbnail().thumbnailheight(), 200u);
    EXPECT_FALSE(t.ancillary().thumbnail().has_jpegthumbnail());
    EXPECT_EQ(t.ancillary().objectid(), "obj");
  }
}

void FillMediaChats(Store& s) {
  s.EnsureThread("10", 1, "inbox");
  s.EnsureThread("20", 15, "inbox");
  s.EnsureThread("21", 16, "inbox");
  for (const char* id : {"10", "20", "21"}) s.UpsertContact(id, std::string("Person ") + id, std::string("http://p/") + id);
}

// Takes the number out of "id":"pending:<number>" and allows a minus sign. The closing quote is
// part of the pattern, so an attachment ID such as "pending:5-0" does not match and only the
// message's own ID is found. Without a match the result is empty.
std::string PendingOtidOf(const std::string& event) {
  static const std::regex otid(R"re("id":"pending:(-?\d+)")re");
  std::smatch m;
  return std::regex_search(event, m, otid) ? m[1].str() : "";
}

// The video and gif IDs are left as they are by default. Passing 0 for all three stands for an
// upload that succeeded without giving an ID.
parlox::types::CourierUploadResponse Uploaded(int64_t image, int64_t audio, int64_t file) {
  parlox::types::CourierUploadResponse r;
  r.RealMetadata.ImageID.Value = image;
  r.RealMetadata.AudioID.Value = audio;
  r.RealMetadata.FileID.Value = file;
  return r;
}

// Each test gets a fresh core with the chats above and its own recording encrypted client, so
// recorded uploads and sends do not carry over between tests.
struct SendMediaTest : ::testing::Test {
  SyncCore c{FillMediaChats};
  std::shared_ptr<RecordingE2EE> e2ee = std::make_shared<RecordingE2EE>();
  SendMediaTest() { c.peer().setE2EEClient(e2ee); }
  // Takes the params as JSON text and returns the events of this request followed by its response,
  // so ev.back() is the answer and the size of the list counts both.
  std::vector<std::string> Send(const std::string& params) {
    // Marked before the request, so events from earlier calls in the same test are left out.
    size_t from = c.Mark();
    std::string response = c.Request(R"({"id":9,"method":"messages.sendMedia","params":)" + params + "}");
    auto ev = c.EventsSince(from);
    ev.push_back(response);
    return ev;
  }
  // Encoding the list as JSON takes care of quoting the paths.
  std::string Paths(const std::vector<std::string>& paths) {
    return platform::json::Marshal(paths).value();
  }
};

// Follows two files through the plain path: one echo with both attachments, two uploads, then one
// send task. The picture has no extension, so its type comes from its content, and the song has no
// pixel size, so its echo has no width or height.
TEST_F(SendMediaTest, PlainChatUploadsEachFileAndSendsOneMessageWithTheirIDs) {
  const std::string png = WriteFile(c.dir, "files/picture", kPNG);
  const std::string song = WriteFile(c.dir, "files/song.mp3", "ID3");
  // The song's answer sets both an audio and a file ID, 22 and 33; the task must carry 22.
  c.client->upload = [](const parlox::httpclient::CourierMedia& m) -> platform::Result<parlox::types::CourierUploadResponse> {
    // The audio ID comes before the file ID.
    return m.MimeType == "image/png" ? Uploaded(11, 0, 0) : Uploaded(0, 22, 33);
  };
  auto ev = Send(R"({"threadID":"10","paths":)" + Paths({png, song}) + "}");
  ASSERT_GE(ev.size(), 2u) << ::testing::PrintToString(ev);
  const std::string otid = PendingOtidOf(ev[0]);
  ASSERT_FALSE(otid.empty()) << ev[0];
  EXPECT_THAT(ev[0], HasSubstr(R"("text":"",)"));
  EXPECT_THAT(ev[0], HasSubstr(R"("attachments":[{"id":"pending:)" + otid + R"(-0","kind":"image","localPath":")" +
                               png + R"(","width":1000,"height":500,"filename":"picture","mimeType":"image/png"},)"
                               R"({"id":"pending:)" + otid + R"(-1","kind":"audio","localPath":")" + song +
                               R"(","filename":"song.mp3","mimeType":"audio/mpeg"}])"));
  EXPECT_EQ(ev.back(), R"({"type":"response","id":9,"result":{}})");

  auto tasks = c.client->Tasks();
  // Uploads are recorded in the same list as tasks: two uploads in path order, the send task, and
  // one more task after it.
  ASSERT_EQ(tasks.size(), 4u) << ::testing::PrintToString(tasks);
  EXPECT_EQ(tasks[0], "upload 10 picture image/png " + std::to_string(kPNG.size()));
  EXPECT_EQ(tasks[1], "upload 10 song.mp3 audio/mpeg 3");
  // The otid equals the one in the echo, and the attachment IDs stand in the order of the paths,
  // not of their kinds.
  EXPECT_THAT(tasks[2], HasSubstr(R"("otid":")" + otid + R"(","source":65537,"send_type":3,"attachment_dvids":[11,22],)"));
  EXPECT_THAT(tasks[2], Not(HasSubstr(R"("text")")));
  EXPECT_TRUE(tasks[3].starts_with("21 10 ")) << tasks[3];
}

// A refused upload and an upload without an ID must look alike to the app: the pending message is
// resolved with the error, and the request is answered with the same text.
TEST_F(SendMediaTest, FailedUploadsFailTheEchoAndSendNoTask) {
  const struct {
    const char* name;
    std::function<platform::Result<parlox::types::CourierUploadResponse>()> upload;
    const char* error;
  } cases[] = {
      {"refused", [] { return platform::Result<parlox::types::CourierUploadResponse>(platform::Fail("HTTP 500")); },
       "upload failed: HTTP 500"},
      {"no ID", [] { return platform::Result<parlox::types::CourierUploadResponse>(Uploaded(0, 0, 0)); },
       "upload failed: no attachment ID"},
  };
  const std::string png = WriteFile(c.dir, "a.png", kPNG);
  for (const auto& k : cases) {
    // Captures the case by reference, which holds because the request finishes within the same
    // pass of the loop.
    c.client->upload = [&](const parlox::httpclient::CourierMedia&) { return k.upload(); };
    // The core is shared by both cases and its task list keeps growing, so the check below is
    // relative to this count.
    const size_t before = c.client->Tasks().size();
    auto ev = Send(R"({"threadID":"10","path":")" + png + "\"}");
    // Exactly the echo, its failure and the response; there is no message event.
    ASSERT_EQ(ev.size(), 3u) << k.name << ::testing::PrintToString(ev);
    const std::string otid = PendingOtidOf(ev[0]);
    EXPECT_EQ(ev[1], R"("pendingResolved","data":{"threadID":"10","pendingID":"pending:)" + otid + R"(","error":")" +
                         k.error + "\"}}") << k.name;
    EXPECT_EQ(ev[2], std::string(R"({"type":"response","id":9,"error":")") + k.error + "\"}") << k.name;
    EXPECT_EQ(c.client->Tasks().size(), before + 1) << k.name;  // the upload only
  }
}

// ElementsAre with a single entry also proves that no echo was emitted. For the unknown thread,
// "/x" is not reported as missing because the thread is looked up before any file is read. In the
// last case the first file is readable, and still nothing is sent.
TEST_F(SendMediaTest, RequestsThatFailBeforeTheEcho) {
  const struct {
    std::string params;
    std::string error;
  } cases[] = {
      {R"({"threadID":"10","paths":[]})", "no files to send"},
      {R"({"threadID":"99","path":"/x"})", "unknown thread 99"},
      {R"({"threadID":"10","paths":[")" + WriteFile(c.dir, "ok.png", kPNG) + R"(","/nonexistent/f.png"]})",
       "open /nonexistent/f.png: No such file or directory"},
  };
  for (const auto& k : cases) {
    EXPECT_THAT(Send(k.params), ElementsAre(R"({"type":"response","id":9,"error":")" + k.error + "\"}")) << k.params;
  }
  // Neither route has started an upload, not even for the file that could be read.
  EXPECT_TRUE(c.client->Tasks().empty());
  EXPECT_TRUE(e2ee->AllUploads().empty());
}

// Three kinds in one request check the media type per file, the group data on every message, and
// that only one row results from three sends.
TEST_F(SendMediaTest, SeveralFilesToAnEncryptedChatMakeOneStoredAlbum) {
  const std::vector<std::string> paths = {WriteFile(c.dir, "a.png", kPNG), WriteFile(c.dir, "b.gif", kGIF),
                                          WriteFile(c.dir, "c.pdf", "%PDF-1.4")};
  auto ev = Send(R"({"threadID":"20","paths":)" + Paths(paths) + "}");
  // The echo, the updated thread, the stored message and the response. The second and third
  // messages cause no events of their own.
  ASSERT_EQ(ev.size(), 4u) << ::testing::PrintToString(ev);
  const std::string otid = PendingOtidOf(ev[0]);

  auto uploads = e2ee->AllUploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].mediaType, "Ombrix Image Keys");
  EXPECT_EQ(uploads[1].mediaType, "Ombrix Video Keys");
  EXPECT_EQ(uploads[2].mediaType, "Ombrix Document Keys");
  EXPECT_EQ(uploads[2].data, "%PDF-1.4");

  auto sent = e2ee->AllSent();
  ASSERT_EQ(sent.size(), 3u);
  std::set<std::string> ids;
  // Every part of the album names the same group and full size; only the index differs.
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].to.String(), "20@zdr");
    ASSERT_TRUE(sent[i].metadata) << i;
    EXPECT_EQ(sent[i].metadata->groupid(), otid) << i;
    EXPECT_EQ(sent[i].metadata->groupsize(), 3u) << i;
    ASSERT_TRUE(sent[i].metadata->has_groupindex()) << i;  // also 0 is written
    EXPECT_EQ(sent[i].metadata->groupindex(), static_cast<uint32_t>(i));
    EXPECT_FALSE(sent[i].metadata->has_quotedmessage());
    ids.insert(sent[i].id);
  }
  // Ties the echo, the group and the first message together through one ID.
  EXPECT_EQ(sent[0].id, otid);
  EXPECT_EQ(ids.size(), 3u);  // every message has its own ID
  EXPECT_TRUE(sent[0].record.payload().content().has_imagemessage());
  ASSERT_TRUE(sent[1].record.payload().content().has_videomessage());
  auto video = bastionutil::Decode(sent[1].record.payload().content().videomessage());
  ASSERT_TRUE(video) << video.error().Text();
  EXPECT_TRUE(video->ancillary().gifplayback());
  ASSERT_TRUE(sent[2].record.payload().content().has_documentmessage());
  EXPECT_EQ(sent[2].record.payload().content().documentmessage().filename(), "c.pdf");

  // The app hears of one message under the first message's ID.
  EXPECT_TRUE(ev[1].starts_with(R"("thread","data":{"id":"20",)")) << ev[1];
  EXPECT_THAT(ev[1], HasSubstr(R"("snippet":"Attachment")"));
  EXPECT_TRUE(ev[2].starts_with(R"("message","data":{"id":")" + otid + "\"")) << ev[2];
  EXPECT_THAT(ev[2], HasSubstr(R"("pendingID":"pending:)" + otid + "\""));
  EXPECT_EQ(ev[3], R"({"type":"response","id":9,"result":{}})");

  auto row = c.store().GetMessage(otid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text, "");
  ASSERT_EQ(row->Attachments.size(), 3u);
  // The stored kind stays "gif" although that file was uploaded and sent as a video.
  const char* kinds[] = {"image", "gif", "file"};
  for (size_t i = 0; i < 3; ++i) {
    // Attachment IDs in the row are the bare index, without the pending prefix used in the echo.
    // Key, hashes and path must come from the upload with the same index, so a mix-up between
    // files would show.
    const auto& a = row->Attachments[i];
    EXPECT_EQ(a.id, std::to_string(i));
    EXPECT_EQ(a.kind, kinds[i]);
    EXPECT_EQ(a.localPath, paths[i]);
    ASSERT_TRUE(a.ox) << i;
    EXPECT_EQ(a.ox->type, uploads[i].mediaType);
    EXPECT_EQ(a.ox->directPath, "/direct/" + std::to_string(i));
    EXPECT_EQ(a.ox->key.bytes, "key-" + std::to_string(i));
    EXPECT_EQ(a.ox->sha256.bytes, "sha-" + std::to_string(i));
    EXPECT_EQ(a.ox->encSHA256.bytes, "enc-sha-" + std::to_string(i));
    EXPECT_FALSE(a.thumbnailOX);
  }
  // The IDs of the later album messages were sent, but no row exists under them.
  for (const auto& id : ids) {
    if (id != otid) {
      EXPECT_FALSE(c.store().GetMessage(id)) << id;
    }
  }
}

// A lone file goes through sendE2EE rather than the album loop. The chat is the one of type 16,
// which also covers the second form of address.
TEST_F(SendMediaTest, OneFileToAnEncryptedChatCarriesNoAlbumMetadata) {
  auto ev = Send(R"({"threadID":"21","path":")" + WriteFile(c.dir, "a.png", kPNG) + "\"}");
  EXPECT_EQ(ev.back(), R"({"type":"response","id":9,"result":{}})");
  auto sent = e2ee->AllSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.String(), "21@g.ombrix.net");
  // Absent altogether, not a group of size 1.
  EXPECT_FALSE(sent[0].metadata);
  auto row = c.store().GetMessage(sent[0].id);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->Attachments.size(), 1u);
  EXPECT_EQ(row->Attachments[0].id, "0");
  EXPECT_EQ(row->Attachments[0].width, 1000);
}

// The third of three sends fails after two went out. The app must get a stored message with those
// two attachments and, separately, the error as the answer to its request.
TEST_F(SendMediaTest, AnAlbumCutShortKeepsWhatWasSent) {
  // Sends are counted from 0, so n == 2 is the third message.
  e2ee->answer = [](size_t n, const RecordingE2EE::Sent& s) -> platform::Result<SendResult> {
    if (n == 2) return platform::Fail("timed out waiting for message send response");
    return SendResult{5'000'000, s.id};
  };
  auto ev = Send(R"({"threadID":"20","paths":)" +
                 Paths({WriteFile(c.dir, "a.png", kPNG), WriteFile(c.dir, "b.png", kPNG), WriteFile(c.dir, "c.png", kPNG)}) + "}");
  const std::string otid = PendingOtidOf(ev[0]);
  // The same events as for a complete album, up to the response: the pending message becomes a
  // real one instead of being resolved with an error.
  ASSERT_EQ(ev.size(), 4u) << ::testing::PrintToString(ev);
  EXPECT_TRUE(ev[1].starts_with(R"("thread","data":{"id":"20",)")) << ev[1];
  EXPECT_TRUE(ev[2].starts_with(R"("message","data":{"id":")" + otid + "\"")) << ev[2];
  EXPECT_EQ(ev[3], R"({"type":"response","id":9,"error":"timed out waiting for message send response"})");
  auto row = c.store().GetMessage(otid);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->Attachments.size(), 2u);
  EXPECT_EQ(row->Attachments[1].id, "1");
}

// Covers the two points where an encrypted album can fail with nothing sent: during the uploads,
// and at the first message. In both the echo fails and no row is left behind.
TEST_F(SendMediaTest, EncryptedFailuresBeforeAnythingIsSentFailTheEcho) {
  const struct {
    const char* name;
    // Counted from 0, so 1 is the second upload. With two files the value 3 is never reached.
    size_t failUpload;  // which upload fails (3: none)
    bool failFirstSend;
    const char* error;
  } cases[] = {
      {"second upload", 1, false, "upload failed: failed to encrypt file: no room"},
      {"first album message", 3, true, "timed out waiting for message send response"},
  };
  for (const auto& k : cases) {
    // A new client for each case, so its counts of uploads and sends start from zero.
    auto client = std::make_shared<RecordingE2EE>();
    // Copied before the handler is replaced, so that uploads not meant to fail still get the usual
    // answer.
    const auto fallback = client->uploaded;
    client->uploaded = [&, fallback](size_t n, const RecordingE2EE::Uploaded& u) -> platform::Result<UploadResult> {
      if (n == k.failUpload) return platform::Fail("failed to encrypt file: no room");
      return fallback(n, u);
    };
    if (k.failFirstSend) {
      client->answer = [](size_t, const RecordingE2EE::Sent&) -> platform::Result<SendResult> {
        return platform::Fail("timed out waiting for message send response");
      };
    }
    c.peer().setE2EEClient(client);
    auto ev = Send(R"({"threadID":"20","paths":)" + Paths({WriteFile(c.dir, "a.png", kPNG), WriteFile(c.dir, "b.png", kPNG)}) + "}");
    ASSERT_EQ(ev.size(), 3u) << k.name << ::testing::PrintToString(ev);
    const std::string otid = PendingOtidOf(ev[0]);
    EXPECT_EQ(ev[1], R"("pendingResolved","data":{"threadID":"20","pendingID":"pending:)" + otid + R"(","error":")" +
                         k.error + "\"}}") << k.name;
    EXPECT_EQ(ev[2], std::string(R"({"type":"response","id":9,"error":")") + k.error + "\"}") << k.name;
    // The recorder also lists a send that was answered with an error, hence 1 when the first
    // message fails. After a failed upload no send was tried at all.
    EXPECT_EQ(client->AllSent().size(), k.failFirstSend ? 1u : 0u) << k.name;
    EXPECT_FALSE(c.store().GetMessage(otid)) << k.name;
  }
}

}  // namespace
}  // namespace core
