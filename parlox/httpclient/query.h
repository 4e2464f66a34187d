// The web form fields that every request of the service carries, and URL
// query encoding with keys in ascending byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlox::httpclient {

// One form; empty fields are left out of the encoded text.
struct HTTPQuery {
  std::string AcceptOnlyEssential;
  std::string Av;
  std::string User;
  std::string A;
  std::string Req;
  std::string Hs;
  std::string Dpr;
  std::string Ccg;
  std::string Rev;
  std::string S;
  std::string Hsi;
  std::string Dyn;
  std::string Csr;
  std::string OrbitReq;
  std::string DvDtsg;
  std::string Jazoest;
  std::string Lsd;
  std::string SpinR;
  std::string SpinB;
  std::string SpinT;
  std::string Jssesw;
  std::string DvAPICallerClass;
  std::string DvAPIReqFriendlyName;
  std::string Variables;
  std::string ServerTimestamps;
  std::string DocID;
  std::string D;
  std::string AppID;
  std::string PushEndpoint;
  std::string SubscriptionKeys;
  std::string DeviceToken;
  std::string DeviceType;
  std::string Mid;
  std::string Aaid;
  std::string ClientPreviousActorID;
  std::string RouteURL;
  std::string RoutingNamespace;
  std::string Crn;
  std::string Method;
  std::string Pretty;
  std::string Format;
  std::string Locale;
  std::string Purpose;
  std::string ClientDocID;
  std::string EnableCanonicalNaming;
  std::string EnableCanonicalVariableOverrides;
  std::string EnableCanonicalNamingAmbiguousTypePrefixing;
  std::string DvAPIClientContext;
  std::string DvAPIAnalyticsTags;
  std::string ClientTraceID;

  // The non-empty fields as (key, value), keys in ascending byte order.
  std::vector<std::pair<std::string, std::string>> Values() const;
  // The URL query encoding of Values().
  std::string Encode() const;
};

// "k=v&k=v" of the pairs, sorted by key (byte order, stable for equal keys).
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

// `n` in base 36 with lower-case digits.
std::string FormatBase36(int64_t n);
// The general floating-point form with 4 significant digits (trailing zeros
// dropped; exponent form below 1e-4 and from 1e4 on).
std::string FormatG4(double v);

}  // namespace parlox::httpclient
