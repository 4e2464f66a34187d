// The request configuration that one load of the messages page yields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlox/crypto/bitmap.h"
#include "parlox/httpclient/owner.h"
#include "parlox/types/page_config.h"
#include "parlox/types/platform.h"

namespace parlox::httpclient {

// The built-in app ID of the service's web client, the last fallback of the
// Yelvo platform's MQTT app ID.
inline constexpr int64_t kWebClientAppID = 614372049815326;

struct Configs {
  Owner* client = nullptr;  // the owner; not owned
  types::SchedulerJSDefineConfig BrowserConfigTable;
  std::string LSDToken;
  std::string OrbitReq;
  int64_t VersionID = 0;
  std::string Jazoest;
  std::string WebSessionID;
  std::string RoutingNamespace;
  crypto::Bitmap Bitmap;     // the finished "__dyn" bitmap (after Setup)
  crypto::Bitmap CSRBitmap;  // the finished "__csr" bitmap (after Setup)
  std::vector<int64_t> ParentThreadKeys;

  // Collected while the page is parsed, in page order with repeats: the
  // positive configuration IDs ("__dyn") and the non-zero resource bits
  // ("__csr"). Setup turns them into Bitmap and CSRBitmap.
  std::vector<int64_t> RawDyn;
  std::vector<int64_t> RawCSR;

  // Finishes the configuration after the page was parsed: the web session ID,
  // the LSD token, the two bitmaps and, on the Yelvo platform when logged in,
  // the MQTT app ID.
  void Setup(bool logged_in);
  // The finished "__dyn" and "__csr" bitmaps of the raw lists.
  std::pair<crypto::Bitmap, crypto::Bitmap> LoadBitmaps() const;
};

// Configs for `client` (may be null in tests) with an empty page configuration.
Configs NewConfigs(Owner* client);

}  // namespace parlox::httpclient
