// The page-configuration record: one member per configuration define of the
// messages page that the client keeps, decoded from the define's value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "parlox/types/user.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::types {

// A define that is accepted and decoded but whose contents the client does not use.
template <class Tag>
struct UnreadConfig {
  // With no keys listed, nothing from the value is stored; the Tag alone makes each alias below a
  // distinct type.
  static auto JsonFields() { return std::tuple{}; }
};

// The id is a number under "appID"; DGWWebConfig holds its own as text under "appId".
struct MqttWebConfig {
  int64_t AppID = 0;
  static auto JsonFields() { return std::tuple{platform::json::Field("appID", &MqttWebConfig::AppID)}; }
};

// The key is spelled "clientID" here and "clientId" in YVDMqttWebDeviceID; each type keeps its own
// spelling.
struct MqttWebDeviceID {
  std::string ClientID;
  static auto JsonFields() { return std::tuple{platform::json::Field("clientID", &MqttWebDeviceID::ClientID)}; }
};

struct YVDMqttWebDeviceID {
  std::string ClientID;
  static auto JsonFields() { return std::tuple{platform::json::Field("clientId", &YVDMqttWebDeviceID::ClientID)}; }
};

// The type is spelled BootLoaderConfig, but the define's name is "BootloaderConfig", as in the
// member of SchedulerJSDefineConfig, and DecodeDefine compares with that.
struct BootLoaderConfig {
  bool PhdOn = false;
  static auto JsonFields() { return std::tuple{platform::json::Field("phdOn", &BootLoaderConfig::PhdOn)}; }
};

// SpinB is text while SpinR and SpinT are integers; a value of the wrong JSON type makes decoding
// of the define fail.
struct SiteData {
  std::string SpinB;
  int64_t SpinR = 0;
  int64_t SpinT = 0;
  std::string HasteSession;
  std::string Hsi;
  double Pr = 0;
  static auto JsonFields() {
    using platform::json::Field;
    using T = SiteData;
    return std::tuple{Field("__spin_b", &T::SpinB),          Field("__spin_r", &T::SpinR), Field("__spin_t", &T::SpinT),
                      Field("haste_session", &T::HasteSession), Field("hsi", &T::Hsi),   Field("pr", &T::Pr)};
  }
};

// ConnectionClass is kept as the text received; nothing here limits it to a set of known classes.
struct WebConnectionClassServerGuess {
  std::string ConnectionClass;
  static auto JsonFields() {
    return std::tuple{platform::json::Field("connectionClass", &WebConnectionClassServerGuess::ConnectionClass)};
  }
};

// Nested in ZedadoradWebInitData and not a define of its own, so DecodeDefine has no name for it.
// Decoding only stores the two values: it neither decrypts the token nor compares the expiration
// with a clock.
struct CryptoAuthToken {
  std::string EncryptedSerializedCat;
  int64_t ExpirationTimeInSeconds = 0;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("encrypted_serialized_cat", &CryptoAuthToken::EncryptedSerializedCat),
                      Field("expiration_time_in_seconds", &CryptoAuthToken::ExpirationTimeInSeconds)};
  }
};

struct ZedadoradWebInitData {
  int64_t AppID = 0;
  // The types:: prefix is needed because the member has the type's own name; unqualified, that
  // name would change its meaning inside the class.
  types::CryptoAuthToken CryptoAuthToken;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("appId", &ZedadoradWebInitData::AppID),
                      Field("cryptoAuthToken", &ZedadoradWebInitData::CryptoAuthToken)};
  }
};

// Same shape as DTSGInitData but a separate type, so the compiler rejects one token record where
// the other is expected.
struct LSD {
  std::string Token;
  static auto JsonFields() { return std::tuple{platform::json::Field("token", &LSD::Token)}; }
};

// An empty Token can mean that the define was not decoded, lacked the key or held empty text; the
// record does not tell these apart.
struct DTSGInitData {
  std::string Token;
  static auto JsonFields() { return std::tuple{platform::json::Field("token", &DTSGInitData::Token)}; }
};

// Each member is text, so a parameter set sent as a JSON object instead of a string fails to
// decode.
struct KSPlatformZedadoradSyncParams {
  std::string Mailbox;
  std::string Contact;
  std::string E2EE;
  static auto JsonFields() {
    using platform::json::Field;
    using T = KSPlatformZedadoradSyncParams;
    return std::tuple{Field("mailbox", &T::Mailbox), Field("contact", &T::Contact), Field("e2ee", &T::E2EE)};
  }
};

// The id is text, unlike the numeric AppID of MqttWebConfig and ZedadoradWebInitData, so code that
// needs a number must convert it.
struct DGWWebConfig {
  std::string AppID;
  static auto JsonFields() { return std::tuple{platform::json::Field("appId", &DGWWebConfig::AppID)}; }
};

using WebDevicePerfClassData = UnreadConfig<struct WebDevicePerfClassDataTag>;
using CurrentBusinessAccount = UnreadConfig<struct CurrentBusinessAccountTag>;
using YelvoWebPushInfo = UnreadConfig<struct YelvoWebPushInfoTag>;
using YelvoSecurityConfig = UnreadConfig<struct YelvoSecurityConfigTag>;
using VantageSiteData = UnreadConfig<struct VantageSiteDataTag>;
using DustConfig = UnreadConfig<struct DustConfigTag>;
using USIDMetadata = UnreadConfig<struct USIDMetadataTag>;
using ZedadoradWebRegion = UnreadConfig<struct ZedadoradWebRegionTag>;
using IntlViewerContext = UnreadConfig<struct IntlViewerContextTag>;
using IntlCurrentLocale = UnreadConfig<struct IntlCurrentLocaleTag>;
using DTSGInitialData = UnreadConfig<struct DTSGInitialDataTag>;
using ServerNonce = UnreadConfig<struct ServerNonceTag>;
using InitialCookieConsent = UnreadConfig<struct InitialCookieConsentTag>;
using YelvoPasswordEncryption = UnreadConfig<struct YelvoPasswordEncryptionTag>;
using XYVSharedData = UnreadConfig<struct XYVSharedDataTag>;
using ConduitAPIConfigDefaults = UnreadConfig<struct ConduitAPIConfigDefaultsTag>;

// Holds the defines by value, each starting at its defaults, so a define that never arrived looks
// like one with default contents. DecodeDefine fills one member per call. A second SiteData value
// with only "hsi" changes Hsi and leaves SpinR as it was.
struct SchedulerJSDefineConfig {
  types::MqttWebConfig MqttWebConfig;
  types::MqttWebDeviceID MqttWebDeviceID;
  types::YVDMqttWebDeviceID YVDMqttWebDeviceID;
  types::WebDevicePerfClassData WebDevicePerfClassData;
  types::BootLoaderConfig BootloaderConfig;
  // The define is called CurrentBusinessUser although its type is CurrentBusinessAccount; the
  // lookup goes by the key listed in JsonFields, not by the type.
  types::CurrentBusinessAccount CurrentBusinessUser;
  types::SiteData SiteData;
  types::YelvoWebPushInfo YelvoWebPushInfo;
  types::YelvoSecurityConfig YelvoSecurityConfig;
  types::VantageSiteData VantageSiteData;
  types::DustConfig DustConfig;
  types::USIDMetadata USIDMetadata;
  types::WebConnectionClassServerGuess WebConnectionClassServerGuess;
  types::ZedadoradWebRegion ZedadoradWebRegion;
  types::ZedadoradWebInitData ZedadoradWebInitData;
  types::LSD LSD;
  types::IntlViewerContext IntlViewerContext;
  types::IntlCurrentLocale IntlCurrentLocale;
  types::DTSGInitData DTSGInitData;
  // Easily confused with DTSGInitData: this one is an UnreadConfig, so its contents are dropped,
  // while the other keeps a token.
  types::DTSGInitialData DTSGInitialData;
  types::CurrentUserInitialData CurrentUserInitialData;
  types::KSPlatformZedadoradSyncParams KSPlatformZedadoradSyncParams;
  types::ServerNonce ServerNonce;
  types::InitialCookieConsent InitialCookieConsent;
  types::YelvoPasswordEncryption YelvoPasswordEncryption;
  types::XYVSharedData XYVSharedData;
  types::ConduitAPIConfigDefaults ConduitAPIConfigDefaults;
  types::VantageViewer VantageViewer;
  types::DGWWebConfig DGWWebConfig;

  // Decodes the define value `raw` into the member named exactly `name`.
  // Sets `matched` to whether there is such a member; keys absent from the
  // value leave what the member held; a value of the wrong JSON types fails.
  platform::Status DecodeDefine(std::string_view name, std::string_view raw, bool& matched);

  // DecodeDefine searches this list, so a member left out of it still compiles but its define is
  // reported as unmatched. Names compare exactly: "siteData" does not reach SiteData.
  static auto JsonFields() {
    using platform::json::Field;
    using T = SchedulerJSDefineConfig;
    // The order does not matter to DecodeDefine while each name appears once; with a duplicate,
    // the first entry would win.
    return std::tuple{
        Field("MqttWebConfig", &T::MqttWebConfig),
        Field("MqttWebDeviceID", &T::MqttWebDeviceID),
        Field("YVDMqttWebDeviceID", &T::YVDMqttWebDeviceID),
        Field("WebDevicePerfClassData", &T::WebDevicePerfClassData),
        Field("BootloaderConfig", &T::BootloaderConfig),
        Field("CurrentBusinessUser", &T::CurrentBusinessUser),
        Field("SiteData", &T::SiteData),
        Field("YelvoWebPushInfo", &T::YelvoWebPushInfo),
        Field("YelvoSecurityConfig", &T::YelvoSecurityConfig),
        Field("VantageSiteData", &T::VantageSiteData),
        Field("DustConfig", &T::DustConfig),
        Field("USIDMetadata", &T::USIDMetadata),
        Field("WebConnectionClassServerGuess", &T::WebConnectionClassServerGuess),
        Field("ZedadoradWebRegion", &T::ZedadoradWebRegion),
        Field("ZedadoradWebInitData", &T::ZedadoradWebInitData),
        Field("LSD", &T::LSD),
        Field("IntlViewerContext", &T::IntlViewerContext),
        Field("IntlCurrentLocale", &T::IntlCurrentLocale),
        Field("DTSGInitData", &T::DTSGInitData),
        Field("DTSGInitialData", &T::DTSGInitialData),
        Field("CurrentUserInitialData", &T::CurrentUserInitialData),
        Field("KSPlatformZedadoradSyncParams", &T::KSPlatformZedadoradSyncParams),
        Field("ServerNonce", &T::ServerNonce),
        Field("InitialCookieConsent", &T::InitialCookieConsent),
        Field("YelvoPasswordEncryption", &T::YelvoPasswordEncryption),
        Field("XYVSharedData", &T::XYVSharedData),
        Field("ConduitAPIConfigDefaults", &T::ConduitAPIConfigDefaults),
        Field("VantageViewer", &T::VantageViewer),
        Field("DGWWebConfig", &T::DGWWebConfig),
    };
  }
};

}  // namespace parlox::types
