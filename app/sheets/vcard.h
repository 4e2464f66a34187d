// The vCard 3.0 text the application hands to the desktop's contacts
// application: a person of the chats (name, the service's profile, the
// picture) or a contact record of the in-memory book. Every value is escaped,
// so a crafted name cannot add properties.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/sheets/contact_record.h"

namespace app::sheets {

// The service name of the social profiles that carry the service's user IDs.
inline constexpr char kSocialProfileService[] = "duduvuzi";

// A value with backslash, comma, semicolon and line breaks escaped and other
// control characters left out.
std::string vCardEscape(std::string_view value);

struct NameParts {
  std::string given, middle, family;
  bool operator==(const NameParts&) const = default;
};
// One word is the given name, two are given and family name, more are the
// first given, the last family and the rest middle.
NameParts splitName(std::string_view name);

// "<name>.vcf" with "/" as "-", control characters and leading dots replaced,
// cut to 100 bytes on a character boundary; "Contact" when nothing is left.
std::string vCardFileName(std::string_view name);

// The card of a chat person: N and FN from the name, one social profile of
// the service with `profileURL` (when there is one) and the user ID, and the
// JPEG picture on one Base64 line when given.
std::string makeVCard(std::string_view userID, std::string_view name, const std::optional<std::string>& profileURL,
                      std::string_view jpeg = {});

// The card of an address-book record.
std::string recordVCard(const ContactRecord& record);

}  // namespace app::sheets
