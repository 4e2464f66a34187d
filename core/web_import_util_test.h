// A connected core for the web import's tests, with the clock at a real date,
// and a helper that sends one request and gives its response.
#pragma once

#include <string>

#include "core/sync_test_util_test.h"

namespace core::testing {

// selfID is "42"; the clock stands at kNow.
struct WebCore : SyncCore {
  static constexpr int64_t kNow = 1'700'000'000'000;
  explicit WebCore(const std::function<void(core::Store&)>& fill = {}) : SyncCore(fill) {
    clock->Advance(std::chrono::milliseconds(kNow) - clock->Now().time_since_epoch());
  }
  // The response envelope of `method` with `params` (a JSON object).
  std::string Call(const std::string& method, const std::string& params) {
    return Request(R"({"id":7,"method":")" + method + R"(","params":)" + params + "}");
  }
  template <class T>
  std::string CallWith(const std::string& method, const T& params) {
    return Call(method, platform::json::Marshal(params).value());
  }
  // The result part of a successful response, or the whole envelope otherwise.
  static std::string Result(const std::string& response) {
    constexpr std::string_view kHead = R"({"type":"response","id":7,"result":)";
    if (!response.starts_with(kHead) || !response.ends_with("}")) return response;
    return response.substr(kHead.size(), response.size() - kHead.size() - 1);
  }
};

}  // namespace core::testing
