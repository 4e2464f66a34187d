#include "parlox/types/user.h"

#include "parlox/types/strconv.h"

namespace parlox::types {

namespace {
int64_t IDOrZero(const std::string& s) {
  ParsedInt p = ParseInt(s);
  return p.ok() ? p.value : 0;
}
}  // namespace

int64_t CurrentUserInitialData::GetDVID() const { return IDOrZero(AccountID); }

bool ViewerData::empty() const {
  std::string out;
  platform::json::Writer w(out);
  platform::json::Write(w, *this);
  return out == "{}";
}

int64_t VantageViewer::GetDVID() const { return IDOrZero(Data.Dvid); }

std::string VantageViewer::GetAvatarURL() const {
  return Data.ProfilePicURLHd.empty() ? Data.ProfilePicURL : Data.ProfilePicURLHd;
}

}  // namespace parlox::types
