/*
 * Stores the spelling switches in the defaults and checks words through Enchant. A checker settles
 * on one dictionary while it is constructed, and its queries use that one from then on. Without a
 * dictionary it still answers: each word counts as correct and has no suggestions.
 */
#include "app/compose/spelling.h"

#include <enchant.h>
#include <glib.h>

#include "platform/defaults/defaults.h"

namespace app::compose {

SpellSettings readSpellSettings(const platform::defaults::Defaults* defaults) {
  SpellSettings s;
  if (!defaults) return s;
  for (const auto& k : kSpellSettingKeys) {
    // A key without a stored value leaves the field at its initial value.
    if (auto v = defaults->Bool(k.key)) s.*k.field = *v;
  }
  return s;
}

void saveSpellSettings(platform::defaults::Defaults& defaults, const SpellSettings& settings) {
  for (const auto& k : kSpellSettingKeys) defaults.SetBool(k.key, settings.*k.field);
}

struct SpellChecker::Impl {
  EnchantBroker* broker = enchant_broker_init();
  EnchantDict* dict = nullptr;
  ~Impl() {
    // The dictionary belongs to the broker, so it has to go first.
    if (dict) enchant_broker_free_dict(broker, dict);
    if (broker) enchant_broker_free(broker);
  }
  bool open(const std::string& tag) {
    if (!broker || tag.empty() || !enchant_broker_dict_exists(broker, tag.c_str())) return false;
    dict = enchant_broker_request_dict(broker, tag.c_str());
    return dict != nullptr;
  }
};

namespace {

// "de_DE.UTF-8@euro" → "de_DE".
std::string LanguageTag(std::string_view name) {
  // Without either mark `end` is npos, and substr keeps the whole name.
  const size_t end = name.find_first_of(".@");
  return std::string(name.substr(0, end));
}

}  // namespace

SpellChecker::SpellChecker() : impl_(std::make_unique<Impl>()) {
  // GLib lists the user's languages by preference, so the first one with a dictionary wins; en_US
  // is tried only after all of them.
  for (const char* const* n = g_get_language_names(); *n; ++n) {
    const std::string tag = LanguageTag(*n);
    if (tag == "C" || tag == "POSIX") continue;
    if (impl_->open(tag)) {
      language_ = tag;
      return;
    }
  }
  if (impl_->open("en_US")) language_ = "en_US";
}

SpellChecker::SpellChecker(const std::string& language) : impl_(std::make_unique<Impl>()) {
  if (impl_->open(language)) language_ = language;
}

SpellChecker::~SpellChecker() = default;

bool SpellChecker::available() const { return impl_->dict != nullptr; }

bool SpellChecker::isCorrect(std::string_view word) const {
  if (!impl_->dict || word.empty()) return true;
  // The length is passed because a string_view need not end in a null. Enchant returns 0 for a
  // known word; a negative error result therefore counts as misspelt, too.
  return enchant_dict_check(impl_->dict, word.data(), static_cast<ssize_t>(word.size())) == 0;
}

std::vector<std::string> SpellChecker::suggestions(std::string_view word, size_t limit) const {
  std::vector<std::string> out;
  if (!impl_->dict || word.empty()) return out;
  size_t n = 0;
  char** list = enchant_dict_suggest(impl_->dict, word.data(), static_cast<ssize_t>(word.size()), &n);
  // `limit` bounds only the copies; Enchant's list is freed whole below.
  for (size_t i = 0; i < n && out.size() < limit; ++i) out.emplace_back(list[i]);
  if (list) enchant_dict_free_string_list(impl_->dict, list);
  return out;
}

SpellChecker& sharedSpellChecker() {
  static SpellChecker checker;
  return checker;
}

}  // namespace app::compose
