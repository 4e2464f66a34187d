// Stored GraphQL documents posted as web forms.
#include "parlox/cookies/cookies.h"
#include "parlox/graphql/documents.h"
#include "parlox/graphql/ks.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/httpclient/redact.h"
#include "parlox/keelson/keelson.h"
#include "parlox/table/table.h"
#include "platform/crypto/base64.h"

namespace parlox::httpclient {

// Looks up the stored document, builds form and headers from it, posts them and cleans the answer.
// An unknown name returns an error before anything is sent. The variables are passed on as given,
// so they must already be JSON text.
RequestResult HTTPClient::MakeGraphQLRequest(const platform::Context& ctx, std::string_view name,
                                             std::string_view variables_json) {
  const auto& docs = graphql::Documents();
  auto it = docs.find(std::string(name));
  if (it == docs.end()) {
    RequestResult r;
    r.Err = platform::Error("could not find graphql doc by the name of: " + std::string(name));
    return r;
  }
  const graphql::GraphQLDoc& doc = it->second;

  HTTPQuery q = NewHTTPQuery();
  q.DvAPICallerClass = doc.CallerClass.empty() ? "ConduitModern" : doc.CallerClass;
  q.DvAPIReqFriendlyName = doc.FriendlyName;
  q.Variables = std::string(variables_json);
  q.ServerTimestamps = "true";
  q.DocID = doc.DocID;
  // The two IDs exclude each other: when the document has a client ID, DocID is emptied again and
  // the encoded form carries only client_doc_id.
  if (!doc.ClientDocID.empty()) {
    q.ClientDocID = doc.ClientDocID;
    q.DocID.clear();
  }
  q.Jssesw = doc.Jsessw;

  platform::http::Headers h = BuildHeaders(true, false);
  h.Set("x-dv-friendly-name", doc.FriendlyName);
  h.Set("sec-fetch-dest", "empty");
  h.Set("sec-fetch-mode", "cors");
  h.Set("sec-fetch-site", "same-origin");
  h.Set("origin", parent->GetEndpoint("base_url"));
  h.Set("referer", parent->GetEndpoint("messages") + "/");

  // An owned copy for the log callback, which captures it by reference and therefore must not be
  // run after this function returns.
  std::string method_name(name);
  RequestResult r = makeRequest(ctx, parent->GetEndpoint("graphql"), "POST", std::move(h), q.Encode(),
                                "application/x-www-form-urlencoded", [&](std::vector<platform::log::Field>& f) {
                                  f.push_back(platform::log::Str("graphql_method", method_name));
                                });
  // Cookies are taken over only from a successful answer.
  if (r.ok() && r.Response) {
    if (cookies::Cookies* c = GetCookies()) c->UpdateFromResponse(&r.Response->headers.Fields());
  }
  if (std::string_view b = StripJSONPrefix(r.Body); b.size() != r.Body.size()) {
    // b is a view into Body, so the size difference is the length of the prefix: "for (;;);{}" has
    // 11 characters and b has 2, so 9 are erased. The erase shifts the text under b, which must
    // not be used afterwards.
    r.Body.erase(0, r.Body.size() - b.size());
  }
  return r;
}

}  // namespace parlox::httpclient

namespace parlox::httpclient {

namespace log = platform::log;

namespace {
constexpr size_t kLoggedBodyLimit = 4096;
}  // namespace

// Wraps the variables as a JSON string inside a second JSON object, posts that, and unpacks the
// answer in two stages: the GraphQL response first, then the program text in its payload, which is
// decoded into a new table.
platform::Result<std::shared_ptr<table::KSTable>> HTTPClient::MakeKSRequest(
    const platform::Context& ctx, const graphql::KSPlatformGraphQLKeelsonVariables& variables, int64_t request_type) {
  using platform::Fail;

  auto vars = platform::json::Marshal(variables);
  if (!vars) return Fail(vars.error());

  graphql::KSPlatformGraphQLKeelsonRequestPayload payload;
  if (configs_ != nullptr) payload.DeviceID = configs_->BrowserConfigTable.MqttWebDeviceID.ClientID;
  // fetch_add returns the old value, so the IDs start with the counter's initial value, and a
  // failed Marshal above uses none up.
  payload.RequestID = lsRequests.fetch_add(1);
  payload.RequestPayload = std::move(*vars);
  payload.RequestType = request_type;

  const char* doc = GetPlatform().IsZedadorad() ? "KSPlatformGraphQLKeelsonRequestQuery"
                                                : "KSPlatformGraphQLKeelsonRequestForYVDQuery";
  RequestResult r = MakeGraphQLRequestWith(ctx, doc, payload);
  if (!r.ok()) return Fail(*r.Err);
  const std::string& body = r.Body;

  graphql::Response resp;
  if (auto st = platform::json::Unmarshal(body, resp); !st) {
    // Redaction comes before the cut; the other way round, a secret split at the limit might no
    // longer be recognised. Base64 is used because this body failed to parse and can't be logged
    // as raw JSON.
    std::string logged = RedactText(body);
    bool truncated = logged.size() >= kLoggedBodyLimit;
    if (truncated) logged.resize(kLoggedBodyLimit);
    log.Debug(truncated ? "Errored KS response bytes (truncated)" : "Errored KS response bytes",
              {log::Str("respBody", platform::crypto::Base64Encode(logged))});
    return Fail(WrapText(st.error(),
                         "failed to unmarshal KSRequest response bytes into KSPlatformGraphQLKeelsonRequestQuery struct: "));
  }
  if (resp.ErrorCode != 0) {
    log.Warn("GraphQL error in keelson request",
             {log::Str("error_description", resp.ErrorDescription), log::Str("error_summary", resp.ErrorSummary),
              log::Int("error_code", resp.ErrorCode)});
    // An error code alone does not end the call: with data present it is only logged and decoding
    // goes on. WrapText keeps the response error reachable for callers that match its code.
    if (!resp.Data) return Fail(WrapText(resp.AsError(), "graphql error "));
  } else if (!resp.Data) {
    log.Debug("KS response with no data and no error", {log::RawJSON("respBody", RedactText(body))});
    return Fail("graphql request didn't return data");
  }

  // Points into resp and is valid only as long as resp. The YVD record is preferred when both are
  // there.
  const graphql::KeelsonWebRequest* request = nullptr;
  if (resp.Data->KeelsonWebRequestForYVD) {
    request = &*resp.Data->KeelsonWebRequestForYVD;
  } else if (resp.Data->Viewer && resp.Data->Viewer->KeelsonWebRequest) {
    request = &*resp.Data->Viewer->KeelsonWebRequest;
  }
  if (request == nullptr) {
    // The error list is consulted only when no record was found, so errors that come along with a
    // usable record are not returned.
    if (auto joined = resp.WrapGQLErrors()) return Fail(*joined);
    log.Debug("KS response with no keelson response data and no error", {log::RawJSON("respBody", RedactText(body))});
    return Fail("graphql request didn't return KS data");
  }

  auto program = keelson::ParseKeelsonData(request->Payload);
  if (!program) {
    log.Debug("Response data for errored inner response", {log::RawJSON("respBody", RedactText(body))});
    return Fail(WrapText(program.error(), "failed to unmarshal KSRequest keelson payload into keelson.KeelsonData: "));
  }
  auto table = std::make_shared<table::KSTable>();
  // The dependencies decide how the steps map to table rows. Without a decoder the table is
  // returned empty, as a success.
  if (auto decoder = keelson::NewKeelsonDecoder(keelson::ToMap(request->Dependencies), table.get())) {
    decoder->Decode(program->Step);
  }
  return table;
}

}  // namespace parlox::httpclient
