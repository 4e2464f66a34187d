// Records read out of the messages page: the ajax parameters record, the
// environment record and the bootloader payloads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::types {

// Result of Eqmc::ParseAjaxURLData. A key the query lacks leaves an empty string, so absent and
// empty look the same here.
struct AjaxQueryParams {
  std::string A;
  std::string User;
  std::string OrbitReq;
  std::string Jazoest;

  // These keys are the same strings the parser looks for in the query, but the two lists are
  // separate: a changed key has to be changed in both.
  static auto JsonFields() {
    using platform::json::Field;
    using T = AjaxQueryParams;
    return std::tuple{Field("__a", &T::A), Field("__user", &T::User), Field("__orbit_req", &T::OrbitReq),
                      Field("jazoest", &T::Jazoest)};
  }
};

// AjaxURL is kept as plain text, so a malformed one shows up only when ParseAjaxURLData runs, not
// when the record is decoded.
struct Eqmc {
  std::string AjaxURL;
  std::string QuickpackSessionId;
  std::string S;
  int64_t W = 0;
  std::string DvDtsg;
  platform::json::Raw L;

  // The first values of the query keys "__a", "__user", "__orbit_req" and
  // "jazoest" of AjaxURL; an error when the URL or its query is malformed.
  platform::Result<AjaxQueryParams> ParseAjaxURLData() const;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = Eqmc;
    // The keys are single letters, and this list is what ties them to the members, such as "u" to
    // AjaxURL and "f" to DvDtsg.
    return std::tuple{Field("u", &T::AjaxURL, kOmitEmpty), Field("e", &T::QuickpackSessionId, kOmitEmpty),
                      Field("s", &T::S, kOmitEmpty),       Field("w", &T::W, kOmitEmpty),
                      Field("f", &T::DvDtsg, kOmitEmpty),  Field("l", &T::L, kOmitEmpty)};
  }
};

struct EnvJSON {
  std::string RoutingNamespace;

  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("routing_namespace", &EnvJSON::RoutingNamespace, platform::json::kOmitEmpty)};
  }
};

struct RsrcDetails {
  std::string Type;
  std::string Src;
  int64_t C = 0;
  std::string Tsrc;
  std::string P;
  std::string M;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = RsrcDetails;
    return std::tuple{Field("type", &T::Type, kOmitEmpty), Field("src", &T::Src, kOmitEmpty),
                      Field("c", &T::C, kOmitEmpty),       Field("tsrc", &T::Tsrc, kOmitEmpty),
                      Field("p", &T::P, kOmitEmpty),       Field("m", &T::M, kOmitEmpty)};
  }
};

struct BootloaderConsistency {
  int64_t Rev = 0;

  // Bound without kOmitEmpty, unlike the keys of RsrcDetails.
  static auto JsonFields() { return std::tuple{platform::json::Field("rev", &BootloaderConsistency::Rev)}; }
};

// Consistency is a plain member, not an optional, so a Rev of 0 does not show whether the payload
// carried the record.
struct Bootloader_HandlePayload {
  BootloaderConsistency Consistency;
  // The map sorts by key, so iterating it does not follow the order of the payload.
  std::map<std::string, RsrcDetails> RsrcMap;
  std::string CsrUpgrade;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = Bootloader_HandlePayload;
    return std::tuple{Field("consistency", &T::Consistency), Field("rsrcMap", &T::RsrcMap, kOmitEmpty),
                      Field("csrUpgrade", &T::CsrUpgrade, kOmitEmpty)};
  }
};

}  // namespace parlox::types
