/*
 * Turns a form struct into sorted URL query text, and formats numbers as short strings. A static
 * table ties each wire key to a string member; Values walks it, drops empty members and sorts, and
 * Encode passes the pairs on to EncodeQuery for escaping and joining. The number formatters keep
 * no state and stand apart from that path.
 */
#include "parlox/httpclient/query.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/base/strings.h"

namespace parlox::httpclient {

namespace {

struct QueryKey {
  const char* key;
  std::string HTTPQuery::*member;
};

// A struct field without a row here is never sent. The size must equal the number of rows: with a
// larger one, the spare rows would hold a null key and a null member pointer, which Values() would
// dereference.
constexpr std::array<QueryKey, 50> kQueryKeys{{
    {"accept_only_essential", &HTTPQuery::AcceptOnlyEssential},
    {"av", &HTTPQuery::Av},
    {"__user", &HTTPQuery::User},
    {"__a", &HTTPQuery::A},
    {"__req", &HTTPQuery::Req},
    {"__hs", &HTTPQuery::Hs},
    {"dpr", &HTTPQuery::Dpr},
    {"__ccg", &HTTPQuery::Ccg},
    {"__rev", &HTTPQuery::Rev},
    {"__s", &HTTPQuery::S},
    {"__hsi", &HTTPQuery::Hsi},
    {"__dyn", &HTTPQuery::Dyn},
    {"__csr", &HTTPQuery::Csr},
    {"__orbit_req", &HTTPQuery::OrbitReq},
    {"dv_dtsg", &HTTPQuery::DvDtsg},
    {"jazoest", &HTTPQuery::Jazoest},
    {"lsd", &HTTPQuery::Lsd},
    {"__spin_r", &HTTPQuery::SpinR},
    {"__spin_b", &HTTPQuery::SpinB},
    {"__spin_t", &HTTPQuery::SpinT},
    {"__jssesw", &HTTPQuery::Jssesw},
    {"dv_api_caller_class", &HTTPQuery::DvAPICallerClass},
    {"dv_api_req_friendly_name", &HTTPQuery::DvAPIReqFriendlyName},
    {"variables", &HTTPQuery::Variables},
    {"server_timestamps", &HTTPQuery::ServerTimestamps},
    {"doc_id", &HTTPQuery::DocID},
    {"__d", &HTTPQuery::D},
    {"app_id", &HTTPQuery::AppID},
    {"push_endpoint", &HTTPQuery::PushEndpoint},
    {"subscription_keys", &HTTPQuery::SubscriptionKeys},
    {"device_token", &HTTPQuery::DeviceToken},
    {"device_type", &HTTPQuery::DeviceType},
    {"mid", &HTTPQuery::Mid},
    {"__aaid", &HTTPQuery::Aaid},
    {"client_previous_actor_id", &HTTPQuery::ClientPreviousActorID},
    {"route_url", &HTTPQuery::RouteURL},
    {"routing_namespace", &HTTPQuery::RoutingNamespace},
    {"__crn", &HTTPQuery::Crn},
    {"method", &HTTPQuery::Method},
    {"pretty", &HTTPQuery::Pretty},
    {"format", &HTTPQuery::Format},
    {"locale", &HTTPQuery::Locale},
    {"purpose", &HTTPQuery::Purpose},
    {"client_doc_id", &HTTPQuery::ClientDocID},
    {"enable_canonical_naming", &HTTPQuery::EnableCanonicalNaming},
    {"enable_canonical_variable_overrides", &HTTPQuery::EnableCanonicalVariableOverrides},
    {"enable_canonical_naming_ambiguous_type_prefixing", &HTTPQuery::EnableCanonicalNamingAmbiguousTypePrefixing},
    {"dv_api_client_context", &HTTPQuery::DvAPIClientContext},
    {"dv_api_analytics_tags", &HTTPQuery::DvAPIAnalyticsTags},
    {"client_trace_id", &HTTPQuery::ClientTraceID},
}};

}  // namespace

std::vector<std::pair<std::string, std::string>> HTTPQuery::Values() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& k : kQueryKeys) {
    const std::string& v = this->*(k.member);
    if (!v.empty()) out.emplace_back(k.key, v);
  }
  // The table's keys are all different, so a sort that is not stable still has only one possible
  // result.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string HTTPQuery::Encode() const { return EncodeQuery(Values()); }


std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  // Callers may pass repeated keys; stability keeps their values in the given order. For Encode()
  // the pairs arrive sorted already and stay as they are.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // Each pair adds at least "=", so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += platform::QueryEscape(k);
    out += '=';
    out += platform::QueryEscape(v);
  }
  return out;
}

std::string FormatBase36(int64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The loop below writes no digit for zero.
  if (n == 0) return "0";
  bool negative = n < 0;
  // Work on the magnitude as unsigned so that the smallest value has one.
  uint64_t u = negative ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  // Digits come out lowest first: -37 gives 37 % 36 = 1, then 1 % 36 = 1, then the sign, and
  // reversing "11-" yields "-11".
  while (u > 0) {
    out += kDigits[u % 36];
    u /= 36;
  }
  if (negative) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

std::string FormatG4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

}  // namespace parlox::httpclient
