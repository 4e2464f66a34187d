#include "app/sheets/members_rules.h"

#include <glib.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace app::sheets {

namespace {

// Case-insensitive (secondary strength: accents count, case does not) in the
// user's locale; made once. The C locale's collation orders by code point,
// where case is a first-level difference, so it uses the root collation.
icu::Collator* MemberCollator() {
  static std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) c.reset();
    if (c) c->setStrength(icu::Collator::SECONDARY);
    return c;
  }();
  return collator.get();
}

bool NameBefore(const std::string& a, const std::string& b) {
  if (auto* c = MemberCollator()) {
    UErrorCode status = U_ZERO_ERROR;
    const auto order = c->compareUTF8(a, b, status);
    if (U_SUCCESS(status)) return order == UCOL_LESS;
  }
  return g_utf8_collate(a.c_str(), b.c_str()) < 0;
}

}  // namespace

std::vector<model::Participant> memberOrder(std::vector<model::Participant> members,
                                            const std::optional<std::string>& me) {
  std::ranges::stable_sort(members, [&](const model::Participant& a, const model::Participant& b) {
    const bool aMe = me && a.id == *me, bMe = me && b.id == *me;
    if (aMe != bMe) return bMe;  // me goes after the other
    return NameBefore(a.name, b.name);
  });
  return members;
}

std::string memberCountText(size_t count) { return std::to_string(count) + " people"; }

}  // namespace app::sheets
