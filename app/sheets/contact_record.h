// A contact of the address book with the fields the index, the cards and
// the vCards use.
#pragma once

#include <string>
#include <vector>

namespace app::sheets {

struct SocialProfile {
  std::string service;         // "duduvuzi", "twitter" …
  std::string userIdentifier;  // the service's user ID, when known
  std::string username;
  std::string url;
};

struct ContactRecord {
  std::string identifier;
  std::string givenName;
  std::string middleName;
  std::string familyName;
  std::string nickname;
  std::vector<SocialProfile> socialProfiles;
  std::vector<std::string> urlAddresses;
};

}  // namespace app::sheets
