// Spelling in the composer: the nine "compose.spell." settings and the
// spell checker (Enchant) that marks misspelt words. Of the nine, only
// continuous spell checking does anything here; the toolkit has no grammar
// checking, autocorrection, substitutions, link or data detection or smart
// insert, so those keys are only kept. Main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::defaults {
class Defaults;
}

namespace app::compose {

struct SpellSettings {
  bool continuous = true;
  bool grammar = false;
  bool autoCorrect = false;
  bool quotes = false;
  bool dashes = false;
  bool textReplacement = false;
  bool links = false;
  bool dataDetectors = false;
  bool smartInsertDelete = false;
  bool operator==(const SpellSettings&) const = default;
};

struct SpellSettingKey {
  std::string_view key;
  bool SpellSettings::*field;
};
// The keys in the order they are written.
inline constexpr SpellSettingKey kSpellSettingKeys[] = {
    {"compose.spell.continuous", &SpellSettings::continuous},
    {"compose.spell.grammar", &SpellSettings::grammar},
    {"compose.spell.autoCorrect", &SpellSettings::autoCorrect},
    {"compose.spell.quotes", &SpellSettings::quotes},
    {"compose.spell.dashes", &SpellSettings::dashes},
    {"compose.spell.textReplacement", &SpellSettings::textReplacement},
    {"compose.spell.links", &SpellSettings::links},
    {"compose.spell.dataDetectors", &SpellSettings::dataDetectors},
    {"compose.spell.smartInsertDelete", &SpellSettings::smartInsertDelete},
};

// The defaults (spelling on, the rest off) with each saved Boolean on top.
SpellSettings readSpellSettings(const platform::defaults::Defaults* defaults);
// Writes all nine, in table order.
void saveSpellSettings(platform::defaults::Defaults& defaults, const SpellSettings& settings);

// A dictionary through Enchant.
class SpellChecker {
 public:
  // The dictionary of the first of the user's languages that has one, else
  // American English; without any, available() is false and every word is correct.
  SpellChecker();
  // The dictionary of `language` ("en_US"), or none.
  explicit SpellChecker(const std::string& language);
  ~SpellChecker();
  SpellChecker(const SpellChecker&) = delete;
  SpellChecker& operator=(const SpellChecker&) = delete;

  bool available() const;
  const std::string& language() const { return language_; }
  bool isCorrect(std::string_view word) const;
  // At most `limit` suggestions, best first.
  std::vector<std::string> suggestions(std::string_view word, size_t limit = 5) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string language_;
};

// The process's checker for the user's languages, made on first use.
SpellChecker& sharedSpellChecker();

}  // namespace app::compose
