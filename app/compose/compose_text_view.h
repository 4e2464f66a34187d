// ComposeTextView: the composer's text view. A paste (Ctrl-V, Shift-Insert,
// the menu) and a drop of files or pictures go first to `attachmentHandler`;
// a paste it does not take is read as plain text only and offered to
// `linkHandler`, and inserted as plain text when that declines. No rich text
// format is ever read. It marks misspelt words (Enchant) while continuous
// spell checking is on, except words the owner exempts and words holding a
// picture (a file or link chip), and offers suggestions and the toggle in its
// extra menu; the nine spelling settings are kept in the user defaults.
// Main thread.
#pragma once

#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/textview.h>

#include <functional>
#include <memory>
#include <string>

#include "app/compose/paste_source.h"
#include "app/compose/spelling.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"

namespace app::compose {

class ComposeTextView : public Gtk::TextView {
 public:
  // Answers whether it takes the offer; `otherwise` is for an offer it took
  // but then found nothing in (see insertContents).
  using AttachmentHandler =
      std::function<bool(const std::shared_ptr<PasteSource>& source, std::function<void()> otherwise)>;
  // Answers whether it inserted the pasted text itself.
  using LinkHandler = std::function<bool(const std::string& text)>;

  // `env`: the idle turn the spelling check waits for.
  explicit ComposeTextView(platform::mainloop::Env& env);
  ~ComposeTextView() override;

  AttachmentHandler attachmentHandler;
  LinkHandler linkHandler;

  // The paste command over an offer (the clipboard's for the real command).
  void paste(const std::shared_ptr<PasteSource>& source);
  // The plain-text step of a paste: the link handler, else the text inserted
  // over the selection. Empty text does nothing.
  void pasteText(const std::string& text);
  // A drop on the text view; whether it was taken.
  bool drop(const std::shared_ptr<PasteSource>& source);

  // ---- spelling ----
  static constexpr const char* kMisspelledTag = "orvane-misspelled";
  // Whether the word [start, end) is left unchecked (a mention's name).
  std::function<bool(const Gtk::TextIter& start, const Gtk::TextIter& end)> spellingExempt;
  static constexpr const char* kCheckSpellingItem = "Check Spelling While Typing";
  // Reads the nine settings from `defaults` (null: kept in memory only) and
  // checks with `checker` from now on.
  void loadSpellSettings(platform::defaults::Defaults* defaults, SpellChecker& checker);
  const SpellSettings& spellSettings() const { return spell_; }
  // The menu's toggle: flips continuous checking, applies it and saves all nine.
  void toggleContinuousSpellChecking();
  // Marks the misspelt words now (after changes this runs when idle). The
  // word being typed at the caret is left alone while the view has the focus.
  void checkSpelling();
  bool isMisspelled(const Gtk::TextIter& at) const;
  // Fills the extra menu's suggestions for the misspelt word at `at` (none: empty).
  void prepareSpellingMenu(const Gtk::TextIter& at);
  const Glib::RefPtr<Gio::Menu>& suggestionsMenu() const { return suggestions_; }
  // Replaces the word the menu was prepared for.
  void replaceMisspelledWord(const std::string& with);

 private:
  void pasteClipboardText();
  void buildSpelling();
  void scheduleSpelling();

  SpellSettings spell_;
  platform::defaults::Defaults* defaults_ = nullptr;
  SpellChecker* checker_ = nullptr;  // set by loadSpellSettings
  Glib::RefPtr<Gtk::TextTag> misspelled_;
  Glib::RefPtr<Gio::Menu> suggestions_;
  Glib::RefPtr<Gio::SimpleActionGroup> spellActions_;
  Glib::RefPtr<Gio::SimpleAction> continuousAction_;
  Glib::RefPtr<Gtk::TextMark> wordStart_, wordEnd_;  // the word of the last prepared menu
  platform::mainloop::Env& env_;
  platform::mainloop::Env::Id spellIdle_ = 0;
  platform::mainloop::Lifetime lifetime_;  // clipboard reads that end after the view went do nothing
};

}  // namespace app::compose
