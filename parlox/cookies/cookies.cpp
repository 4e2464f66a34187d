/*
 * Keeps a web session's cookies in a name-to-value map and answers questions about them: what is
 * missing, whether the session is logged in, which user it belongs to. The platform picks one of
 * two name families, and the queries look up that family's names. Responses feed the map through
 * the standard Set-Cookie parse and, on Yelvo, a second pass that keeps routing cookies raw. A
 * shared mutex guards the map and the claim: readers share it, updates take it exclusively, and
 * the JSON pair doesn't take it at all.
 */
#include "parlox/cookies/cookies.h"

#include <array>
#include <mutex>

#include "parlox/types/strconv.h"
#include "platform/base/strings.h"
#include "platform/json/json.h"

namespace parlox::cookies {

namespace {

struct Family {
  std::array<const char*, 3> required;
  const char* login;
  const char* user_id;
};

constexpr Family kZedadoradFamily{{"xs", "c_user", "datr"}, "xs", "c_user"};
constexpr Family kYelvoFamily{{"sessionid", "csrftoken", "ds_user_id"}, "sessionid", "ds_user_id"};

// Each platform that isn't IsZedadorad(), the unset one included, falls to the second family.
const Family& FamilyOf(types::Platform p) { return p.IsZedadorad() ? kZedadoradFamily : kYelvoFamily; }

constexpr std::array<std::string_view, 5> kRoutingCookies = {"rur", "shbid", "shbts", "mid", "yv_did"};

}  // namespace

void Cookies::UpdateValues(const std::map<ServiceCookieName, std::string>& values) {
  std::unique_lock lk(lock_);
  values_ = values;
}

std::string Cookies::MarshalJSON() const { return platform::json::Marshal(values_).value_or("{}"); }

platform::Status Cookies::UnmarshalJSON(std::string_view json) { return platform::json::Unmarshal(json, values_); }

// The map is ordered, so names come out ascending: {y:8, x:9} gives "x=9; y=8".
std::string Cookies::String() const {
  std::shared_lock lk(lock_);
  std::string out;
  for (const auto& [name, value] : values_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::pair<std::string, std::string> Cookies::GetViewports() const {
  std::vector<std::string> parts = platform::Split(Get("wd"), "x");
  // Exactly two parts are needed: "1280" gives one and "1280x720x2" three, and both fall back to
  // the default.
  if (parts.size() != 2) return {"1920", "1003"};
  return {parts[0], parts[1]};
}

std::vector<std::string> Cookies::GetMissingCookieNames() const {
  std::shared_lock lk(lock_);
  std::vector<std::string> missing;
  for (const char* name : FamilyOf(Platform).required) {
    // Uses GetLocked because the lock is already held; Get would lock the same non-recursive mutex
    // again.
    if (GetLocked(name).empty()) missing.emplace_back(name);
  }
  return missing;
}

bool Cookies::IsLoggedIn() const { return !Get(FamilyOf(Platform).login).empty(); }

int64_t Cookies::GetUserID() const { return platform::DecimalIntClamped(Get(FamilyOf(Platform).user_id)); }

std::string Cookies::Get(std::string_view name) const {
  std::shared_lock lk(lock_);
  return GetLocked(name);
}

// The caller must hold lock_, shared or exclusive. An absent name and an empty value look the same
// to it.
std::string Cookies::GetLocked(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? std::string() : it->second;
}

std::map<ServiceCookieName, std::string> Cookies::GetAll() const {
  std::shared_lock lk(lock_);
  return values_;
}

std::string Cookies::GetYVWWWClaim() const {
  std::shared_lock lk(lock_);
  return yv_www_claim_;
}

void Cookies::UpdateFromResponse(const ResponseHeaders* headers) {
  UpdateFromResponse(headers, std::chrono::system_clock::now());
}

void Cookies::UpdateFromResponse(const ResponseHeaders* headers, TimePoint now) {
  if (headers == nullptr) return;
  std::unique_lock lk(lock_);
  for (const auto& [name, value] : *headers) {
    if (!platform::EqualFoldASCII(name, "set-cookie")) continue;
    auto c = ParseSetCookie(value);
    if (!c) continue;
    // Lines apply in order, so the last one for a name decides.
    if (c->Deletes(now)) {
      values_.erase(c->Name);
    } else {
      values_[c->Name] = c->Value;
    }
  }
  // Runs after the standard pass so that its value wins: for a routing cookie sent as "abc" in
  // quotes, the first pass stores it without them and this one puts them back.
  if (Platform == types::Yelvo) {
    for (const auto& [name, value] : *headers) {
      if (platform::EqualFoldASCII(name, "set-cookie")) updateRawYVRoutingCookie(value, now);
    }
  }
  // Only the first claim header counts; if it is empty, the stored claim stays.
  for (const auto& [name, value] : *headers) {
    if (!platform::EqualFoldASCII(name, "x-yv-set-www-claim")) continue;
    if (!value.empty()) yv_www_claim_ = value;
    break;
  }
}

// The routing cookies carry quoted values with backslash escapes that the
// standard parse rejects; they are kept exactly as the header states them.
void Cookies::updateRawYVRoutingCookie(std::string_view line, TimePoint now) {
  // Without a semicolon the position is npos, and the whole line becomes the name and value.
  size_t semi = line.find(';');
  std::string head = platform::TrimSpace(line.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
  size_t eq = head.find('=');
  if (eq == std::string::npos) return;
  std::string name = platform::TrimSpace(head.substr(0, eq));
  bool routing = false;
  for (std::string_view r : kRoutingCookies) routing = routing || name == r;
  if (!routing) return;
  std::string value = platform::TrimSpace(head.substr(eq + 1));

  bool expired = false;
  std::optional<int64_t> max_age;
  for (const std::string& piece : platform::Split(rest, ";")) {
    std::string attr = platform::TrimSpace(piece);
    size_t aeq = attr.find('=');
    if (aeq == std::string::npos) continue;
    std::string key = platform::ToLowerASCII(attr.substr(0, aeq));
    std::string val = platform::TrimSpace(attr.substr(aeq + 1));
    if (key == "expires") {
      // A date that can't be read counts as not expired, so the cookie is kept.
      auto t = ParseHTTPDate(val);
      expired = t && *t < now;
    } else if (key == "max-age") {
      platform::ParsedInt p = platform::ParseDecimalInt(val);
      // A Max-Age that isn't a number is ignored, leaving Expires to decide.
      if (p.ok()) max_age = p.value;
    }
  }
  // Max-Age outranks Expires wherever it stands in the line: a 1994 date with Max-Age=100 keeps
  // the cookie.
  bool remove = max_age ? *max_age <= 0 : expired;
  if (remove) {
    values_.erase(name);
  } else {
    values_[name] = value;
  }
}

}  // namespace parlox::cookies
