// Test helper (tests only): a fake web site on 127.0.0.1 for the encrypted
// device's registration and token refresh. It answers the identity-list
// fetch and the registration from fields the test sets, answers the token
// query from a reply the test sets, and records every request.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "parlox/endpoints/endpoints.h"
#include "platform/json/json.h"
#include "testkit/http_server.h"

namespace parlox::testing {

class FakeICDCSite {
 public:
  FakeICDCSite() {
    server.SetHandler([this](const testkit::RecordedRequest& r) { return respond(r); });
  }
  // The server's connections answer from the fields below: they end first.
  ~FakeICDCSite() { server.Stop(); }

  // Host settings whose web site and registration host are this site;
  // `chatHost` is the encrypted chat's host (host:port).
  endpoints::Hosts Hosts(const std::string& chatHost = "127.0.0.1:1") const {
    endpoints::Hosts h;
    const std::string self = "127.0.0.1:" + std::to_string(server.Port());
    h.DuduvuziDomain = self;
    h.WebSubdomain = "";
    h.GatewaySubdomain = "";
    h.E2EERegistrationHost = self;
    h.E2EEChatHost = chatHost;
    return h;
  }

  // What the identity-list fetch answers.
  void SetIdentities(std::vector<std::string> base64URL, int64_t seq) {
    std::lock_guard lock(mu_);
    identities_ = std::move(base64URL);
    seq_ = seq;
  }
  // What the registration answers: its HTTP status, inner status and device
  // number (each later registration gets the next number).
  void SetRegistration(int httpStatus, int64_t innerStatus, int64_t deviceID) {
    std::lock_guard lock(mu_);
    registerHTTP_ = httpStatus;
    innerStatus_ = innerStatus;
    deviceID_ = deviceID;
  }
  void SetFetchStatus(int httpStatus) {
    std::lock_guard lock(mu_);
    fetchHTTP_ = httpStatus;
  }
  // The body of every token query's answer.
  void SetGraphQLReply(std::string body) {
    std::lock_guard lock(mu_);
    graphql_ = std::move(body);
  }

  // The requests to one path ("/v2/dv_icdc_fetch", "/v2/dv_register_v2", "/api/graphql/").
  std::vector<testkit::RecordedRequest> RequestsTo(const std::string& path) const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : server.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  testkit::HTTPServer server;

 private:
  testkit::CannedResponse respond(const testkit::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.path == "/v2/dv_icdc_fetch") {
      std::string list = "[";
      for (size_t i = 0; i < identities_.size(); ++i) list += (i ? ",\"" : "\"") + identities_[i] + "\"";
      list += "]";
      return testkit::Reply(fetchHTTP_, R"({"device_identities":)" + list + R"(,"icdc_seq":)" + std::to_string(seq_) +
                                            R"(,"status":200})");
    }
    if (r.path == "/v2/dv_register_v2") {
      return testkit::Reply(registerHTTP_, R"({"icdc_success":true,"product":"dv","status":)" +
                                               std::to_string(innerStatus_) + R"(,"type":"register","ox_device_id":)" +
                                               std::to_string(deviceID_++) + "}");
    }
    if (r.path == "/api/graphql/") return testkit::Reply(200, graphql_);
    return testkit::Reply(404, "");
  }

  mutable std::mutex mu_;
  std::vector<std::string> identities_;  // guarded by mu_
  int64_t seq_ = 0;                      // guarded by mu_
  int fetchHTTP_ = 200;                  // guarded by mu_
  int registerHTTP_ = 200;               // guarded by mu_
  int64_t innerStatus_ = 200;            // guarded by mu_
  int64_t deviceID_ = 7;                 // guarded by mu_
  std::string graphql_ = "{}";           // guarded by mu_
};

}  // namespace parlox::testing
