// The spelling settings (read over the defaults, written in table order,
// toggled from the text view's menu and read back by a new composer) and
// misspelt words marked in the text.
#include "app/cells/link_previews.h"
#include "app/compose/spelling.h"

#include <gtest/gtest.h>

#include "app/compose/compose_view.h"
#include "app/images/image_cache.h"
#include "app/images/testing/no_pictures.h"
#include "platform/defaults/defaults.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

// An empty store and no store at all must both give the defaults, so a composer built without
// Defaults starts with the same settings.
TEST(SpellSettingsTest, NothingSavedMeansSpellingOnAndTheRestOff) {
  platform::defaults::Defaults empty;
  SpellSettings want;
  want.continuous = true;
  EXPECT_EQ(readSpellSettings(&empty), want);
  EXPECT_EQ(readSpellSettings(nullptr), want);
  // These flags come straight from the struct's member initialisers, so a changed initialiser
  // fails here even when both reads above still agree with want.
  EXPECT_FALSE(want.autoCorrect || want.grammar || want.quotes || want.dashes || want.textReplacement ||
               want.links || want.dataDetectors || want.smartInsertDelete);
}

// Each round uses a fresh store holding a single key, and the whole struct is compared. A key
// wired to the wrong field therefore fails twice over: its own field stays at the default and
// another one changes.
TEST(SpellSettingsTest, EachKeyReadsItsOwnSettingAndOtherTypesAreIgnored) {
  for (const auto& k : kSpellSettingKeys) {
    SCOPED_TRACE(std::string(k.key));
    platform::defaults::Defaults d;
    // The value must differ from the default, since an unread key would give the default anyway.
    // For continuous that makes flipped false, for the other eight true.
    const bool flipped = !(SpellSettings{}.*k.field);
    d.SetBool(k.key, flipped);
    SpellSettings want;
    want.*k.field = flipped;
    EXPECT_EQ(readSpellSettings(&d), want);
    // Text under a Boolean key must fall back to the default and not count as true. For continuous
    // the default is true as well, so it is the other eight keys that would show the difference.
    d.SetString(k.key, "yes");
    EXPECT_EQ(readSpellSettings(&d), SpellSettings{});
  }
  std::vector<std::string_view> keys;
  for (const auto& k : kSpellSettingKeys) keys.push_back(k.key);
  // The loop above takes its names from the table and would pass with a renamed key. Spelling them
  // out here pins both names and order, on which already saved settings depend.
  EXPECT_EQ(keys, (std::vector<std::string_view>{
                      "compose.spell.continuous", "compose.spell.grammar", "compose.spell.autoCorrect",
                      "compose.spell.quotes", "compose.spell.dashes", "compose.spell.textReplacement",
                      "compose.spell.links", "compose.spell.dataDetectors", "compose.spell.smartInsertDelete"}));
}

TEST(SpellSettingsTest, TogglingWritesAllNineAndANewComposerReadsThemBack) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;
  platform::defaults::Defaults d;
  d.SetBool("compose.spell.grammar", true);  // saved before; written back as it is
  images::NoPictures pictures;
  Drafts drafts;
  ComposeView::Options o;
  o.linkPreviews = &cells::sharedLinkPreviews();
  o.defaults = &d;
  o.spellChecker = &sharedSpellChecker();
  ComposeView first(env, drafts, pictures, o);
  EXPECT_TRUE(first.textView().spellSettings().continuous);
  EXPECT_EQ(d.Keys().size(), 1u);  // reading writes nothing
  // Flips continuous from true to false. The save that follows covers the whole table, so the
  // store grows from one key to nine.
  first.textView().toggleContinuousSpellChecking();
  for (const auto& k : kSpellSettingKeys) EXPECT_TRUE(d.Bool(k.key).has_value()) << k.key;
  // Three different origins: the value just toggled, the one saved beforehand, and a default that
  // had not been stored until now.
  EXPECT_EQ(d.Bool("compose.spell.continuous"), false);
  EXPECT_EQ(d.Bool("compose.spell.grammar"), true);
  EXPECT_EQ(d.Bool("compose.spell.autoCorrect"), false);

  // The first composer is still alive and shares only the options, so the settings compared below
  // must have come through d.
  ComposeView second(env, drafts, pictures, o);
  SpellSettings want;
  want.continuous = false;
  want.grammar = true;
  EXPECT_EQ(second.textView().spellSettings(), want);
}

TEST(SpellCheckerTest, MarksMisspeltWordsAndOffersSuggestions) {
  ORVANE_WIDGET_TEST();
  SpellChecker english("en_US");
  // Without a dictionary every word counts as correct, so the checks for misspelt words below
  // could not hold.
  if (!english.available()) GTEST_SKIP() << "no American English dictionary (hunspell-en-us)";
  EXPECT_TRUE(english.isCorrect("hello"));
  EXPECT_FALSE(english.isCorrect("helo"));
  auto s = english.suggestions("helo");
  EXPECT_NE(std::find(s.begin(), s.end(), "hello"), s.end());

  platform::mainloop::LoopEnv env;
  images::NoPictures pictures;
  Drafts drafts;
  ComposeView::Options o;
  o.linkPreviews = &cells::sharedLinkPreviews();
  o.spellChecker = &english;
  ComposeView view(env, drafts, pictures, o);
  auto& text = view.textView();
  auto buffer = text.get_buffer();
  // "helo" covers offsets 0 to 3, "world" 5 to 9 and "wrld" 11 to 14, so offsets 1, 7 and 12 below
  // each fall inside a different word.
  buffer->set_text("helo world wrld");
  text.checkSpelling();
  EXPECT_TRUE(text.isMisspelled(buffer->get_iter_at_offset(1)));
  EXPECT_FALSE(text.isMisspelled(buffer->get_iter_at_offset(7)));
  EXPECT_TRUE(text.isMisspelled(buffer->get_iter_at_offset(12)));
  // Marks never change the text that is sent.
  EXPECT_EQ(view.messageText(), "helo world wrld");

  text.prepareSpellingMenu(buffer->get_iter_at_offset(4));  // right after "helo"
  ASSERT_GT(text.suggestionsMenu()->get_n_items(), 0);
  // No position is passed: the word replaced is the one the menu was last prepared for, so
  // prepareSpellingMenu() has to come first.
  text.replaceMisspelledWord("hello");
  EXPECT_EQ(view.messageText(), "hello world wrld");

  text.toggleContinuousSpellChecking();  // off: no marks
  // The replacement made the first word one letter longer, so "wrld" now covers 12 to 15. Offset
  // 12 is still inside it, and the mark is gone because of the toggle, not because the text moved.
  EXPECT_FALSE(text.isMisspelled(buffer->get_iter_at_offset(12)));
  text.prepareSpellingMenu(buffer->get_iter_at_offset(12));
  EXPECT_EQ(text.suggestionsMenu()->get_n_items(), 0);
}


// A mention is a name, not a word to check, and a link chip is no text: the
// marks stop at both, while the words around them are still checked.
TEST(SpellCheckerTest, MentionsAndChipsAreNotMarked) {
  ORVANE_WIDGET_TEST();
  SpellChecker english("en_US");
  if (!english.available()) GTEST_SKIP() << "no American English dictionary (hunspell-en-us)";
  testkit::TempDir dir;
  images::ImageCache previewPictures{images::ImageCacheOptions{}};
  cells::LinkPreviewsOptions lo;
  lo.dataDirectory = dir.path();
  lo.images = &previewPictures;
  // lo.images is a plain pointer, so previewPictures is declared before previews and outlives it.
  cells::LinkPreviews previews(std::move(lo));
  platform::mainloop::LoopEnv env;
  images::NoPictures pictures;
  Drafts drafts;
  ComposeView::Options o;
  o.spellChecker = &english;
  o.linkPreviews = &previews;
  ComposeView view(env, drafts, pictures, o);
  auto& text = view.textView();
  auto buffer = text.get_buffer();
  //                0         1         2         3
  //                0123456789012345678901234567890123456
  const std::string s = "hi @Zorbq Xylqa wrld see\uFFFCwrld fine";
  // The mention starts at offset 3 and is 12 characters long, "@Zorbq Xylqa" with its inner space,
  // so it covers 3 to 14.
  ComposerText content{s, {{3, 12, std::string("u1")}}};
  // The link's position must be that of the U+FFFC character in s, which is offset 24.
  content.objects.push_back({ComposerObject::Kind::link, 24, {}, "https://x.test/page"});
  view.restore(content);
  // Without the chip the checks around offset 24 would test plain text, so the test stops here.
  ASSERT_EQ(view.linkChips().size(), 1u);
  text.checkSpelling();
  for (int i = 3; i < 15; ++i) EXPECT_FALSE(text.isMisspelled(buffer->get_iter_at_offset(i))) << "mention " << i;
  EXPECT_TRUE(text.isMisspelled(buffer->get_iter_at_offset(17)));   // "wrld" after it
  EXPECT_FALSE(text.isMisspelled(buffer->get_iter_at_offset(24)));  // the chip
  // No space separates the chip from the "wrld" at 25 to 28, so the chip itself has to end one
  // word and begin the next.
  EXPECT_TRUE(text.isMisspelled(buffer->get_iter_at_offset(26)));   // "wrld" after the chip
  EXPECT_FALSE(text.isMisspelled(buffer->get_iter_at_offset(31)));
}

}  // namespace
}  // namespace app::compose
