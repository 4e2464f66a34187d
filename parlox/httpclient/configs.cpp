/*
 * Completes a Configs once the page has been parsed into it. Setup derives the session ID, token
 * and bitmaps from the collected data, then settles the MQTT app ID for a logged-in Yelvo client.
 */
#include "parlox/httpclient/configs.h"

#include "parlox/methods/methods.h"
#include "parlox/types/strconv.h"

namespace parlox::httpclient {

namespace log = platform::log;

Configs NewConfigs(Owner* client) {
  Configs c;
  c.client = client;
  return c;
}

std::pair<crypto::Bitmap, crypto::Bitmap> Configs::LoadBitmaps() const {
  auto finish = [](const std::vector<int64_t>& raw) {
    crypto::Bitmap b = crypto::NewBitmap();
    b.Update(raw);
    b.ToCompressedString();
    return b;
  };
  return {finish(RawDyn), finish(RawCSR)};
}

void Configs::Setup(bool logged_in) {
  // Without an owner the platform is unset and logging is discarded, so Setup still runs but skips
  // the Yelvo step.
  const types::Platform platform = client ? client->GetPlatform() : types::PlatformUnset;
  const log::Logger logger = client ? client->GetLogger() : log::Logger::Discard();
  auto& table = BrowserConfigTable;

  WebSessionID = methods::GenerateWebsessionID(logged_in);
  LSDToken = table.LSD.Token;
  std::tie(Bitmap, CSRBitmap) = LoadBitmaps();

  auto log_bitmaps = [&] {
    logger.Trace("Loaded __dyn bitmap", {log::Str("value", Bitmap.CompressedStr)});
    logger.Trace("Loaded __csr bitmap", {log::Str("value", CSRBitmap.CompressedStr)});
  };
  if (logged_in) {
    if (platform == types::Yelvo) {
      platform::ParsedInt page_app_id = platform::ParseDecimalInt(table.CurrentUserInitialData.AppID);
      // The first non-zero ID wins: the web init data, then the page's user data if it parses,
      // then the built-in one. With 0 and unparsable text, kWebClientAppID is used.
      int64_t app_id = table.ZedadoradWebInitData.AppID;
      if (app_id == 0 && page_app_id.ok()) app_id = page_app_id.value;
      if (app_id == 0) app_id = kWebClientAppID;
      table.MqttWebConfig.AppID = app_id;
    }
    log_bitmaps();
    logger.Trace("Loaded versionId & appId",
                 {log::Int("versionId", VersionID), log::Int("appId", table.ZedadoradWebInitData.AppID)});
  } else {
    if (!Bitmap.CompressedStr.empty()) log_bitmaps();
    logger.Debug("Configs loaded, but not yet logged in.", {log::Str("platform", platform.String())});
  }
}

}  // namespace parlox::httpclient
