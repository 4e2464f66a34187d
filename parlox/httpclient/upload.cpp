/*
 * Builds the multipart form for one media file, posts it and turns the answer into a
 * CourierUploadResponse. SendCourierUploadRequest makes the form once and then loops: it posts
 * through MakeRequest, and parseCourierResponse strips the prefix, reads the JSON, sorts out
 * service errors and consent redirects, and leaves the attachment to parseMetadata. There are two
 * layers of retry. MakeRequest repeats failed sends by itself, while the loop here repeats uploads
 * whose answer arrived but could not be used.
 */
#include "parlox/httpclient/upload.h"

#include <map>

#include "parlox/httpclient/httpclient.h"
#include "parlox/httpclient/multipart.h"
#include "parlox/httpclient/redact.h"
#include "platform/base/strings.h"

namespace parlox::httpclient {

namespace log = platform::log;
using platform::Error;
using platform::Fail;

namespace {

// An answer with this error code ends the upload at once, although the error does not count as
// permanent.
constexpr int64_t kCourierNoRetryCode = 1357004;
// Counts the repeats after the first upload, so up to six are sent.
constexpr int kCourierMaxRetries = 5;

// Puts the cause in brackets after the text: "Failed to set boundary" with the cause "x" reads
// "parlox-courier: Failed to set boundary (x)". The cause stays in the chain.
Error CourierError(const Error& cause, std::string_view what) {
  return WrapText(cause, "parlox-courier: " + std::string(what) + " (", ")");
}

}  // namespace

platform::Result<CourierPayload> newCourierMediaPayloadWithBoundary(const CourierMedia& media,
                                                                    std::string boundary) {
  MultipartWriter w(std::move(boundary));
  if (media.IsVoiceClip) {
    w.WriteField("voice_clip", "true");
    // The waveform is optional even for a voice clip, and one set on other media is ignored
    // because of the outer condition.
    if (media.Waveform) {
      auto waveform = platform::json::Marshal(*media.Waveform);
      if (!waveform) return Fail(CourierError(waveform.error(), "Failed to marshal waveform"));
      w.WriteField("voice_clip_waveform_data", *waveform);
    }
  }
  // The file name is escaped because it stands inside a quoted header parameter, where a quote or
  // line break would end the value early.
  w.WritePart({{"Content-Disposition", "form-data; name=\"farr\"; filename=\"" + EscapeQuotedParam(media.Filename) + "\""},
               {"Content-Type", media.MimeType}},
              media.Data);
  CourierPayload p;
  p.ContentType = w.FormDataContentType();
  p.Body = w.Close();
  return p;
}

platform::Result<CourierPayload> newCourierMediaPayload(const CourierMedia& media) {
  auto boundary = RandomWebKitBoundary();
  if (!boundary) return Fail(CourierError(boundary.error(), "Failed to set boundary"));
  return newCourierMediaPayloadWithBoundary(media, std::move(*boundary));
}

platform::Status parseMetadata(types::CourierUploadResponse& resp) {
  // A missing payload and a payload without metadata both give an empty string and so the same
  // error.
  const std::string raw = resp.Payload ? resp.Payload->Metadata.text : std::string();
  if (raw.empty()) return Fail("no metadata in upload response");
  // The first character alone selects the form, so text that starts with anything else, such as
  // null or a quoted string, ends at the last return.
  if (raw[0] == '[') {
    std::vector<types::FileMetadata> list;
    if (auto st = platform::json::Unmarshal(raw, list); !st) {
      return Fail(WrapText(st.error(), "failed to unmarshal image metadata in upload response: "));
    }
    // An empty list names no file: the same as no metadata.
    if (list.empty()) return Fail("no metadata in upload response");
    // Only the first element is used; further files in the list are dropped.
    resp.RealMetadata = std::move(list.front());
    return platform::Ok();
  }
  if (raw[0] == '{') {
    std::map<std::string, types::FileMetadata> members;
    if (auto st = platform::json::Unmarshal(raw, members); !st) {
      return Fail(WrapText(st.error(), "failed to unmarshal video metadata in upload response: "));
    }
    // An object without the member "0" is still a success, with a default FileMetadata whose ids
    // are 0. This differs from the empty list above, which fails.
    auto it = members.find("0");
    resp.RealMetadata = it != members.end() ? std::move(it->second) : types::FileMetadata{};
    return platform::Ok();
  }
  return Fail("unexpected metadata in upload response");
}

namespace {

// The member `key` of object `n` (keys match in any letter case; the last wins), or null.
const platform::json::Node* Member(const platform::json::Node* n, std::string_view key) {
  // Accepting null and non-objects lets calls be nested: a missing "payload" simply makes the
  // lookup of "metadata" inside it null as well.
  if (n == nullptr || platform::json::KindOf(n) != platform::json::Kind::kObject) return nullptr;
  const platform::json::Node* found = nullptr;
  for (size_t i = 0; i < platform::json::ObjectSize(n); ++i) {
    auto [k, v] = platform::json::ObjectAt(n, i);
    if (platform::EqualFoldASCII(k, key)) found = v;
  }
  return found;
}

// A null "metadata" reads like an absent one; keep it as the text "null" so
// that it is told apart (it is an unexpected form, not missing metadata).
void KeepNullMetadata(const platform::json::Node* root, types::CourierUploadResponse& resp) {
  if (!resp.Payload || !resp.Payload->Metadata.empty()) return;
  const platform::json::Node* m = Member(Member(root, "payload"), "metadata");
  if (m != nullptr && platform::json::KindOf(m) == platform::json::Kind::kNull) resp.Payload->Metadata.text = "null";
}

}  // namespace

// The checks run from the most telling to the least: broken JSON, service error, consent redirect,
// then metadata. An error answer without metadata would otherwise be reported as lacking metadata,
// and its code would be lost to the retry decision.
platform::Result<types::CourierUploadResponse> HTTPClient::parseCourierResponse(std::string_view body) {
  std::string_view text = StripJSONPrefix(body);
  auto doc = platform::json::Document::Parse(text);
  if (!doc) {
    log.Debug("Courier upload response (invalid JSON)", {log::Str("response_body", RedactText(body))});
  } else {
    log.Trace("Courier upload response", {log::RawJSON("response_body", RedactText(text))});
  }
  types::CourierUploadResponse resp;
  // A text that does not parse and one whose fields do not fit leave through the same error below,
  // so past that point doc is known to hold a document.
  platform::Status st = doc ? platform::json::Read(doc->Root(), resp) : platform::Status(Fail(doc.error()));
  if (!st) return Fail(WrapText(st.error(), "failed to parse courier response: "));
  if (resp.ErrorCode != 0) return Fail(WrapText(resp.AsError(), "error in courier upload: "));
  // Only a consent target is an error here; an answer with another redirect goes on to the
  // metadata check.
  if (resp.Redirect.find("/consent/") != std::string::npos) {
    log.Warn("Courier upload returned consent redirect", {log::Str("redirect", RedactURL(resp.Redirect))});
    return Fail(WrapText(RedirectedError{ErrConsentRequired, resp.Redirect}.AsError(), "courier upload: "));
  }
  resp.Raw = std::string(text);
  // Has to run before parseMetadata, which could not otherwise tell a null from an absent member.
  KeepNullMetadata(doc->Root(), resp);
  if (auto m = parseMetadata(resp); !m) {
    log.Debug("Courier upload response with unrecognized data", {log::RawJSON("response_body", RedactText(text))});
    return Fail(m.error());
  }
  return resp;
}

platform::Result<types::CourierUploadResponse> HTTPClient::SendCourierUploadRequest(const platform::Context& ctx,
                                                                                    int64_t thread_key,
                                                                                    const CourierMedia& media) {
  // Built once outside the loop, so each repeat posts the same bytes with the same boundary. The
  // query below is made anew for each try.
  auto payload = newCourierMediaPayload(media);
  if (!payload) return Fail(payload.error());

  types::ErrorResponse no_retry;
  no_retry.ErrorCode = kCourierNoRetryCode;
  int attempts = 0;
  while (true) {
    HTTPQuery q = NewHTTPQuery();
    std::string url = parent->GetEndpoint("media_upload") + q.Encode();

    platform::http::Headers h = BuildHeaders(true, false);
    h.Set("accept", "*/*");
    // The boundary is known only to the payload, so its content type is set here and MakeRequest
    // gets an empty one, which leaves this header alone.
    h.Set("content-type", payload->ContentType);
    h.Set("origin", parent->GetEndpoint("base_url"));
    h.Set("referer", parent->GetEndpoint("thread") + std::to_string(thread_key) + "/");
    h.Set("priority", "u=1, i");
    h.Set("sec-fetch-dest", "empty");
    h.Set("sec-fetch-mode", "cors");
    h.Set("sec-fetch-site", "same-origin");

    RequestResult r = MakeRequest(ctx, url, "POST", std::move(h), payload->Body, "");
    // MakeRequest has already done its own retries, so a failed send is not repeated by this loop.
    if (!r.ok()) return Fail(WrapText(*r.Err, "failed to send CourierUploadRequest: "));

    auto resp = parseCourierResponse(r.Body);
    if (resp) return resp;
    ++attempts;
    const Error& err = resp.error();
    // The last error is returned as it is, with no mark that the retries ran out.
    if (attempts > kCourierMaxRetries || IsPermanentRequestError(err) || no_retry.Is(err)) return resp;
    log.Error("Courier response parsing failed, retrying", {RedactedErr(err), log::Str("url", RedactURL(url))});
    // Unlike a plain sleep, the wait ends when the caller gives up.
    if (auto st = clock_->Sleep(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryStep * attempts));
        !st) {
      return Fail(st.error());
    }
  }
}

}  // namespace parlox::httpclient
