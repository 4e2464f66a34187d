/*
 * Holds the account getters that need more than a member read, and the emptiness test of
 * ViewerData.
 */
#include "parlox/types/user.h"

#include "platform/base/strings.h"

namespace parlox::types {

int64_t CurrentUserInitialData::GetDVID() const { return platform::DecimalIntOrZero(AccountID); }

bool ViewerData::empty() const {
  // Relies on kOmitEmpty for each field: a record with nothing set is written as {}, and one set
  // field adds a key.
  std::string out;
  platform::json::Writer w(out);
  platform::json::Write(w, *this);
  return out == "{}";
}

int64_t VantageViewer::GetDVID() const { return platform::DecimalIntOrZero(Data.Dvid); }

std::string VantageViewer::GetAvatarURL() const {
  return Data.ProfilePicURLHd.empty() ? Data.ProfilePicURL : Data.ProfilePicURLHd;
}

}  // namespace parlox::types
