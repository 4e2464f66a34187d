// The account records that the messages page yields, and the UserInfo view
// of them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/json.h"

namespace parlox::types {

// A read-only view shared by two account records of different shape, so code that needs a name, an
// id or a picture can work without knowing which family the account belongs to. The getters return
// copies, which stay valid after the record is gone.
class UserInfo {
 public:
  // Virtual so that a record can be deleted through a UserInfo pointer.
  virtual ~UserInfo() = default;
  virtual std::string GetName() const = 0;
  virtual std::string GetUsername() const = 0;
  // Both implementations return 0 when the stored id text is not a number; treat 0 as having no
  // id.
  virtual int64_t GetDVID() const = 0;
  virtual std::string GetAvatarURL() const = 0;
};

// The Zedadorad family's account record.
struct CurrentUserInitialData : UserInfo {
  // Kept as the text that the JSON carries and parsed on each GetDVID call, so there is no second,
  // numeric copy to keep in step.
  std::string AccountID;
  std::string AppID;
  bool HasSecondaryBusinessPerson = false;
  bool IsBusinessDomain = false;
  bool IsBusinessPersonAccount = false;
  bool IsDeactivatedAllowedOnZedadorad = false;
  bool IsDuduvuziWorkAccount = false;
  bool IsZedadoradCallGuestUser = false;
  bool IsZedadoradOnlyUser = false;
  bool IsTeamroomsUser = false;
  bool IsWorkZedadoradCallGuestUser = false;
  std::string Name;
  std::string ShortName;
  std::string UserID;
  std::string NonDuduvuziUserID;
  std::string YVUserEIMU;
  // A number in the JSON, unlike the flags around it: 1 is read and written as 1, and 0 is left
  // out on writing.
  int64_t IsYelvoUser = 0;
  bool IsYelvoBusinessPerson = false;

  std::string GetName() const override { return Name; }
  // The record has no username member, so callers must be ready for an empty string here.
  std::string GetUsername() const override { return ""; }
  // AccountID as a number; 0 when it is not one.
  int64_t GetDVID() const override;
  // Empty for the same reason: no picture URL is among the members.
  std::string GetAvatarURL() const override { return ""; }

  // Ties each JSON key to its member for reading and writing alike, and its order is the order of
  // the output. A new member needs a row here or it never reaches the JSON. Since kOmitEmpty drops
  // false, 0 and "", a flag that arrived as an explicit false is missing when the record is
  // written again.
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = CurrentUserInitialData;
    return std::tuple{
        Field("ACCOUNT_ID", &T::AccountID, kOmitEmpty),
        Field("APP_ID", &T::AppID, kOmitEmpty),
        Field("HAS_SECONDARY_BUSINESS_PERSON", &T::HasSecondaryBusinessPerson, kOmitEmpty),
        Field("IS_BUSINESS_DOMAIN", &T::IsBusinessDomain, kOmitEmpty),
        Field("IS_BUSINESS_PERSON_ACCOUNT", &T::IsBusinessPersonAccount, kOmitEmpty),
        Field("IS_DEACTIVATED_ALLOWED_ON_ZEDADORAD", &T::IsDeactivatedAllowedOnZedadorad, kOmitEmpty),
        Field("IS_DUDUVUZI_WORK_ACCOUNT", &T::IsDuduvuziWorkAccount, kOmitEmpty),
        Field("IS_ZEDADORAD_CALL_GUEST_USER", &T::IsZedadoradCallGuestUser, kOmitEmpty),
        Field("IS_ZEDADORAD_ONLY_USER", &T::IsZedadoradOnlyUser, kOmitEmpty),
        Field("IS_TEAMROOMS_USER", &T::IsTeamroomsUser, kOmitEmpty),
        Field("IS_WORK_ZEDADORAD_CALL_GUEST_USER", &T::IsWorkZedadoradCallGuestUser, kOmitEmpty),
        Field("NAME", &T::Name, kOmitEmpty),
        Field("SHORT_NAME", &T::ShortName, kOmitEmpty),
        Field("USER_ID", &T::UserID, kOmitEmpty),
        Field("NON_DUDUVUZI_USER_ID", &T::NonDuduvuziUserID, kOmitEmpty),
        Field("YV_USER_EIMU", &T::YVUserEIMU, kOmitEmpty),
        Field("IS_YELVO_USER", &T::IsYelvoUser, kOmitEmpty),
        Field("IS_YELVO_BUSINESS_PERSON", &T::IsYelvoBusinessPerson, kOmitEmpty),
    };
  }
};

// The profile details nested under "data" in VantageViewer. It is a plain struct and not a
// UserInfo itself; the enclosing record reads its members to answer the getters.
struct ViewerData {
  std::string Biography;
  // The Raw members hold a JSON value instead of a decoded one, so code that wants something from
  // inside has to parse it first.
  platform::json::Raw BusinessAddressJSON;
  std::string BusinessContactMethod;
  std::string BusinessEmail;
  platform::json::Raw BusinessPhoneNumber;
  bool CanSeeOrganicInsights = false;
  platform::json::Raw CategoryName;
  std::string ExternalURL;
  // The id that VantageViewer::GetDVID parses. It is separate from ID below, which plays no part
  // in that lookup.
  std::string Dvid;
  std::string FullName;
  bool HasPhoneNumber = false;
  bool HasProfilePic = false;
  bool HasTabbedInbox = false;
  bool HideLikeAndViewCounts = false;
  // Not the same as VantageViewer::ID: the key "id" occurs both inside "data" and beside it, and
  // each fills its own member.
  std::string ID;
  bool IsBusinessAccount = false;
  bool IsJoinedRecently = false;
  bool IsSupervisedUser = false;
  platform::json::Raw GuardianID;
  bool IsPrivate = false;
  bool IsProfessionalAccount = false;
  bool IsSupervisionEnabled = false;
  bool IsUserInCanada = false;
  // The fallback for GetAvatarURL, used when ProfilePicURLHd is empty.
  std::string ProfilePicURL;
  std::string ProfilePicURLHd;
  bool ShouldShowCategory = false;
  bool ShouldShowPublicContacts = false;
  std::string Username;
  // Held as text although it is a count, whereas BasicAdsTier is numeric in the JSON.
  std::string BadgeCount;
  bool IsBasicAdsOptedIn = false;
  int64_t BasicAdsTier = 0;
  bool ProbablyHasApp = false;

  // True when each member has its empty value. The answer comes from writing the whole record as
  // JSON, so it costs more than a flag check, and a record with only false flags counts as empty.
  bool empty() const;

  // Each row must carry kOmitEmpty, because empty() compares the written record with {}. One row
  // without it would always be written, and empty() could then never return true. With only
  // Username set to "bo" the output is {"username":"bo"}, so the record is not empty.
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = ViewerData;
    return std::tuple{
        Field("biography", &T::Biography, kOmitEmpty),
        Field("business_address_json", &T::BusinessAddressJSON, kOmitEmpty),
        Field("business_contact_method", &T::BusinessContactMethod, kOmitEmpty),
        Field("business_email", &T::BusinessEmail, kOmitEmpty),
        Field("business_phone_number", &T::BusinessPhoneNumber, kOmitEmpty),
        Field("can_see_organic_insights", &T::CanSeeOrganicInsights, kOmitEmpty),
        Field("category_name", &T::CategoryName, kOmitEmpty),
        Field("external_url", &T::ExternalURL, kOmitEmpty),
        Field("dvid", &T::Dvid, kOmitEmpty),
        Field("full_name", &T::FullName, kOmitEmpty),
        Field("has_phone_number", &T::HasPhoneNumber, kOmitEmpty),
        Field("has_profile_pic", &T::HasProfilePic, kOmitEmpty),
        Field("has_tabbed_inbox", &T::HasTabbedInbox, kOmitEmpty),
        Field("hide_like_and_view_counts", &T::HideLikeAndViewCounts, kOmitEmpty),
        Field("id", &T::ID, kOmitEmpty),
        Field("is_business_account", &T::IsBusinessAccount, kOmitEmpty),
        Field("is_joined_recently", &T::IsJoinedRecently, kOmitEmpty),
        Field("is_supervised_user", &T::IsSupervisedUser, kOmitEmpty),
        Field("guardian_id", &T::GuardianID, kOmitEmpty),
        Field("is_private", &T::IsPrivate, kOmitEmpty),
        Field("is_professional_account", &T::IsProfessionalAccount, kOmitEmpty),
        Field("is_supervision_enabled", &T::IsSupervisionEnabled, kOmitEmpty),
        Field("is_user_in_canada", &T::IsUserInCanada, kOmitEmpty),
        Field("profile_pic_url", &T::ProfilePicURL, kOmitEmpty),
        Field("profile_pic_url_hd", &T::ProfilePicURLHd, kOmitEmpty),
        Field("should_show_category", &T::ShouldShowCategory, kOmitEmpty),
        Field("should_show_public_contacts", &T::ShouldShowPublicContacts, kOmitEmpty),
        Field("username", &T::Username, kOmitEmpty),
        Field("badge_count", &T::BadgeCount, kOmitEmpty),
        Field("is_basic_ads_opted_in", &T::IsBasicAdsOptedIn, kOmitEmpty),
        Field("basic_ads_tier", &T::BasicAdsTier, kOmitEmpty),
        Field("probably_has_app", &T::ProbablyHasApp, kOmitEmpty),
    };
  }
};

// The Yelvo family's account record.
struct VantageViewer : UserInfo {
  // The name, username, id and picture getters all read from here.
  ViewerData Data;
  // Not consulted by GetDVID: with ID "5" and an empty Data.Dvid the result is still 0.
  std::string ID;

  std::string GetName() const override { return Data.FullName; }
  std::string GetUsername() const override { return Data.Username; }
  // Data.Dvid as a number; 0 when it is not one.
  int64_t GetDVID() const override;
  // The HD picture when there is one, else the plain one.
  std::string GetAvatarURL() const override;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    // Only these two keys exist at the top level, so the profile fields sit one level down, as in
    // {"data":{"username":"bo"},"id":"5"}.
    return std::tuple{Field("data", &VantageViewer::Data, kOmitEmpty), Field("id", &VantageViewer::ID, kOmitEmpty)};
  }
};

}  // namespace parlox::types
