/*
 * Tests the upload from the inside out. The form builder is compared byte by byte with a fixed
 * boundary, parseMetadata is run over a table of metadata texts, and one whole answer is given to
 * parseCourierResponse without any server. The UploadTest cases then send a small photo through
 * SendCourierUploadRequest to the fixture's server and check the form, the headers, the retries
 * and the logs. The last one uses a clock that has to be advanced by hand, in order to cancel the
 * call during its second wait.
 */
#include "parlox/httpclient/upload.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "parlox/httpclient/fixture_test.h"
#include "parlox/httpclient/multipart.h"
#include "testkit/wait.h"

namespace parlox::httpclient {
namespace {

using namespace std::chrono_literals;

TEST(CourierPayload, VoiceClipLayout) {
  CourierMedia media;
  media.Filename = "clip.m4a";
  media.MimeType = "audio/mp4";
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The line break and the two dashes resemble the start of a boundary and must come through
  // unchanged.
  media.Data = std::string("\x00\x01\r\n--", 6);
  media.IsVoiceClip = true;
  media.Waveform = WaveformData{{0.5, 1}, 10};
  auto p = newCourierMediaPayloadWithBoundary(media, "B");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->ContentType, "multipart/form-data; boundary=B");
  // The whole body is compared, as the order of the parts and each line break belong to the
  // format. The amplitude 1 is written without a decimal point.
  EXPECT_EQ(p->Body,
            "--B\r\n"
            "Content-Disposition: form-data; name=\"voice_clip\"\r\n\r\n"
            "true\r\n"
            "--B\r\n"
            "Content-Disposition: form-data; name=\"voice_clip_waveform_data\"\r\n\r\n"
            "{\"amplitudes\":[0.5,1],\"sampling_frequency\":10}\r\n"
            "--B\r\n"
            "Content-Disposition: form-data; name=\"farr\"; filename=\"clip.m4a\"\r\n"
            "Content-Type: audio/mp4\r\n\r\n" +
                std::string("\x00\x01\r\n--", 6) +
                "\r\n"
                "--B--\r\n");
}

TEST(CourierPayload, FileNamesCannotBreakTheHeader) {
  // Quotes and backslashes get a backslash, while CR and LF are percent-coded. The third name
  // would otherwise end its header line and add a header of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"a\"b.jpg", "a\\\"b.jpg"},
      {"a\\b.jpg", "a\\\\b.jpg"},
      {"a\r\nX-Evil: 1.jpg", "a%0D%0AX-Evil: 1.jpg"},
  };
  for (auto [name, escaped] : cases) {
    CourierMedia media{name, "image/jpeg", "x", false, std::nullopt};
    auto p = newCourierMediaPayloadWithBoundary(media, "B");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Body, "--B\r\nContent-Disposition: form-data; name=\"farr\"; filename=\"" + std::string(escaped) +
                           "\"\r\nContent-Type: image/jpeg\r\n\r\nx\r\n--B--\r\n");
  }
  // A voice clip without a waveform has no waveform part.
  CourierMedia voice{"v.ogg", "audio/ogg", "x", true, std::nullopt};
  auto p = newCourierMediaPayloadWithBoundary(voice, "B");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Body.find("voice_clip_waveform_data"), std::string::npos);
  EXPECT_NE(p->Body.find("name=\"voice_clip\""), std::string::npos);
}

TEST(CourierPayload, RandomBoundary) {
  auto a = RandomWebKitBoundary();
  auto b = RandomWebKitBoundary();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& s : {*a, *b}) {
    // The prefix "----WebKitFormBoundary" has 22 characters, so 16 random ones follow; the loop
    // below starts at index 22 to look at just those.
    ASSERT_EQ(s.size(), 38u);
    EXPECT_TRUE(s.starts_with("----WebKitFormBoundary"));
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can have.
    for (char c : s.substr(22)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
  }
  auto payload = newCourierMediaPayload(CourierMedia{"f", "text/plain", "x", false, std::nullopt});
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->ContentType.starts_with("multipart/form-data; boundary=----WebKitFormBoundary"));
}

TEST(ParseMetadata, Forms) {
  struct Case {
    const char* metadata;  // the "payload" member's "metadata" text; null: absent
    std::string error;     // expected failure text (prefix); empty: success
    int64_t image, video, file;
  };
  // Ids are accepted as numbers or as numeric strings, so "456" gives 456, but "x" and true fail.
  // An object lacking the key "0" succeeds with all ids 0, while an empty list fails like absent
  // metadata. The text null is neither form and gives the "unexpected" error.
  const Case cases[] = {
      {"[{\"image_id\":123,\"filename\":\"a.jpg\"}]", "", 123, 0, 0},
      {"{\"0\":{\"video_id\":\"456\"}}", "", 0, 456, 0},
      {"{\"1\":{\"file_id\":7}}", "", 0, 0, 0},
      {"{}", "", 0, 0, 0},
      {nullptr, "no metadata in upload response", 0, 0, 0},
      {"null", "unexpected metadata in upload response", 0, 0, 0},
      {"[]", "no metadata in upload response", 0, 0, 0},
      {"[{\"image_id\":\"x\"}]", "failed to unmarshal image metadata in upload response: ", 0, 0, 0},
      {"{\"0\":{\"video_id\":true}}", "failed to unmarshal video metadata in upload response: ", 0, 0, 0},
      {"\"abc\"", "unexpected metadata in upload response", 0, 0, 0},
  };
  for (const auto& c : cases) {
    types::CourierUploadResponse resp;
    // The payload is there in every case, so the null row tests a payload with empty metadata and
    // not a missing payload.
    resp.Payload.emplace();
    if (c.metadata) resp.Payload->Metadata.text = c.metadata;
    auto st = parseMetadata(resp);
    const char* what = c.metadata ? c.metadata : "(absent)";
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << what;
      EXPECT_TRUE(st.error().Text().starts_with(c.error)) << what << ": " << st.error().Text();
      continue;
    }
    ASSERT_TRUE(st) << what << ": " << st.error().Text();
    EXPECT_EQ(resp.RealMetadata.ImageID.Value, c.image) << what;
    EXPECT_EQ(resp.RealMetadata.VideoID.Value, c.video) << what;
    EXPECT_EQ(resp.RealMetadata.FileID.Value, c.file) << what;
  }
}

// A null "metadata" in a whole answer is a form of its own, not missing metadata.
TEST(ParseCourierResponse, NullMetadataIsUnexpected) {
  testing::FakeOwner owner;
  Configs configs = NewConfigs(&owner);
  HTTPClient http(&owner, &configs);
  // The answer goes through the whole parser because the null is kept by KeepNullMetadata, which
  // runs before parseMetadata. Without that step the error would be "no metadata in upload
  // response".
  auto resp = http.parseCourierResponse(R"({"__ar":1,"payload":{"uploadID":"u1","metadata":null}})");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "unexpected metadata in upload response");
}

class UploadTest : public testing::ClientFixture {
 protected:
  CourierMedia Photo() { return CourierMedia{"p.jpg", "image/jpeg", std::string(1000, 'j'), false, std::nullopt}; }
};

TEST_F(UploadTest, PostsTheFormAndReadsTheAnswer) {
  server.Enqueue(testkit::Reply(
      200, "for (;;);{\"__ar\":1,\"payload\":{\"uploadID\":\"u1\",\"metadata\":{\"0\":{\"image_id\":\"789\",\"filename\":\"p.jpg\"}}}}"));
  auto resp = client->SendCourierUploadRequest(platform::Background(), 100, Photo());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->RealMetadata.ImageID.Value, 789);
  EXPECT_EQ(resp->RealMetadata.Filename, "p.jpg");
  // Raw holds the answer without the "for (;;);" prefix, so it can be parsed as JSON again.
  EXPECT_TRUE(resp->Raw.starts_with("{\"__ar\":1,")) << resp->Raw;

  auto req = server.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  ASSERT_TRUE(req.path.starts_with("/ajax/courier/upload.php?__a=1&")) << req.path;
  auto q = testing::FormMap(req.path.substr(req.path.find('?') + 1));
  EXPECT_EQ(q["__req"], "2");
  EXPECT_EQ(q["dv_dtsg"], "dtsg-secret");
  // The thread key passed to the call, 100, is the last segment of the referer.
  EXPECT_EQ(req.Header("referer"), server.URL("/messages/t/") + "100/");
  EXPECT_EQ(req.Header("origin"), server.Origin());
  EXPECT_EQ(req.Header("accept"), "*/*");
  EXPECT_EQ(req.Header("priority"), "u=1, i");
  EXPECT_EQ(req.Header("sec-fetch-site"), "same-origin");
  std::string ct = req.Header("content-type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=----WebKitFormBoundary")) << ct;
  // The first equals sign in the content type is the one after "boundary", so the rest is the
  // boundary itself. The body must use this same value with two dashes in front.
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_TRUE(req.body.starts_with("--" + boundary + "\r\nContent-Disposition: form-data; name=\"farr\"; filename=\"p.jpg\"\r\n"));
  EXPECT_TRUE(req.body.ends_with(std::string(1000, 'j') + "\r\n--" + boundary + "--\r\n"));

  // The request URL carries the token checked above as dv_dtsg, so the logs are searched for its
  // value.
  for (const auto& line : owner.sink->Lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(UploadTest, UnreadableAnswersAreSentAgainFiveTimes) {
  // The answer is valid JSON with status 200, so MakeRequest is content and the repeats come from
  // the upload's own loop.
  server.SetHandler([](const testkit::RecordedRequest&) { return testkit::Reply(200, "for (;;);{\"payload\":{}}"); });
  auto resp = client->SendCourierUploadRequest(platform::Background(), 1, Photo());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "no metadata in upload response");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // Only the waits of the upload loop are seen: six sends with five growing pauses between them.
  EXPECT_EQ(clock->Sleeps(), (std::vector<platform::Clock::Duration>{3s, 6s, 9s, 12s, 15s}));
  // Every send has a fresh form and the same body.
  EXPECT_EQ(testing::FormMap(requests[5].path.substr(requests[5].path.find('?') + 1))["__req"], "7");
  for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body);
}

TEST_F(UploadTest, FailuresThatAreNotRetried) {
  struct Case {
    testkit::CannedResponse answer;
    std::string text;
    bool permanent;
  };
  // Each row stops the loop in its own way. The consent redirect is a permanent error, the code
  // 1357004 is matched by itself even though it is not permanent, and the 404 is a failed send
  // that is returned before any answer is parsed.
  const Case cases[] = {
      {testkit::Reply(200, "for (;;);{\"redirect\":\"https://x.test/consent/?flow=1\"}"),
       "courier upload: consent required: redirected to https://x.test/consent/?flow=1", true},
      {testkit::Reply(200, "for (;;);{\"error\":1357004,\"errorDescription\":\"Sorry, something went wrong\"}"),
       "error in courier upload: 1357004: Sorry, something went wrong", false},
      {testkit::Reply(404, "nope"),
       "failed to send CourierUploadRequest: server returned unexpected HTTP status 404", false},
  };
  for (const auto& c : cases) {
    server.Enqueue(c.answer);
    size_t before = server.Requests().size();
    auto resp = client->SendCourierUploadRequest(platform::Background(), 1, Photo());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), c.text);
    EXPECT_EQ(IsPermanentRequestError(resp.error()), c.permanent);
    EXPECT_EQ(server.Requests().size(), before + 1);
  }
  EXPECT_TRUE(clock->Sleeps().empty());
  // The error can be recognised by its code alone: the answer has no description, and the text put
  // around the error does not hide it from Is.
  types::ErrorResponse code;
  code.ErrorCode = 1357004;
  server.Enqueue(testkit::Reply(200, "{\"error\":1357004}"));
  auto resp = client->SendCourierUploadRequest(platform::Background(), 1, Photo());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(code.Is(resp.error()));
}

TEST_F(UploadTest, OtherServiceErrorsAndBadJSONAreRetriedUntilTheContextEnds) {
  // The clock does not move by itself, so the test decides when each backoff ends.
  auto manual = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(1'700'000'000s), false);
  auto c = NewHTTPClient(&owner, &configs, testing::TestSettings(), manual);
  // An error code other than 1357004 is worth another try, as is the answer after it, which is not
  // JSON at all.
  server.Enqueue(testkit::Reply(200, "for (;;);{\"error\":1675030,\"errorDescription\":\"x\"}"));
  server.Enqueue(testkit::Reply(200, "<html>not json"));
  platform::Context ctx = platform::WithCancel(platform::Background());
  platform::Result<types::CourierUploadResponse> resp;
  std::thread t([&] { resp = c->SendCourierUploadRequest(ctx, 1, Photo()); });
  ASSERT_TRUE(manual->WaitForSleepers(1, testkit::kWaitDeadline));
  // The first wait is 3s long, so this ends it exactly and lets the second upload go out.
  manual->Advance(3s);
  // Waiting for the second request first makes sure that the sleeper seen next belongs to the
  // second backoff and is not the first one still waking up.
  ASSERT_TRUE(server.WaitForRequests(2));
  ASSERT_TRUE(manual->WaitForSleepers(1, testkit::kWaitDeadline));
  ctx.Cancel();
  t.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(platform::Is(resp.error(), platform::ErrCanceled));
  // The second wait is recorded with its full 6s although the cancellation cut it short.
  EXPECT_EQ(manual->Sleeps(), (std::vector<platform::Clock::Duration>{3s, 6s}));
  bool logged_invalid = false;
  for (const auto& line : owner.sink->Lines()) {
    // The line is written while parsing the second answer, so it also proves that the HTML text
    // reached the parser before the call was cancelled.
    logged_invalid |= line.find("Courier upload response (invalid JSON)") != std::string::npos;
  }
  EXPECT_TRUE(logged_invalid);
}

}  // namespace
}  // namespace parlox::httpclient
