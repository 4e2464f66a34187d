// Stored GraphQL documents posted as web forms.
#include "parlox/cookies/cookies.h"
#include "parlox/graphql/documents.h"
#include "parlox/httpclient/httpclient.h"

namespace parlox::httpclient {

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

  std::string method_name(name);
  RequestResult r = makeRequest(ctx, parent->GetEndpoint("graphql"), "POST", std::move(h), q.Encode(),
                                "application/x-www-form-urlencoded", [&](std::vector<platform::log::Field>& f) {
                                  f.push_back(platform::log::Str("graphql_method", method_name));
                                });
  if (r.ok() && r.Response) {
    if (cookies::Cookies* c = GetCookies()) c->UpdateFromResponse(&r.Response->headers.Fields());
  }
  if (std::string_view b = StripJSONPrefix(r.Body); b.size() != r.Body.size()) {
    r.Body.erase(0, r.Body.size() - b.size());
  }
  return r;
}

}  // namespace parlox::httpclient
