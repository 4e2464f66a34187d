// ComposeView: the message composer under a chat. A rounded field that grows
// with the text (34 to 220 px, then it scrolls) between a round plus button
// (attach a file, or a menu with "Create Poll…" in plain group chats) and a
// round action button (Send, Like, the chat's quick emoji or Send Poll); a
// reply or edit banner that slides in above; the poll panel inside the
// field; attached files shown as pictures inside the text. It hands what the
// user sends to its session, which hands it to the chat pane; it asks the
// pane (its delegate, held weakly) about the chat. The rules it follows are
// compose_rules.h. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventcontrollerfocus.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/compose/compose_poll_panel.h"
#include "app/compose/compose_session.h"
#include "app/compose/composer_port.h"
#include "app/compose/compose_link_attachment.h"
#include "app/compose/compose_rules.h"
#include "app/compose/compose_text_view.h"
#include "app/compose/mention_picker.h"
#include "app/compose/mention_rules.h"
#include "app/compose/paste_source.h"

namespace Gio {
class Menu;
class SimpleActionGroup;
}

namespace app::compose {

class OutgoingFiles;

class ComposeView : public ComposerPort, public ComposeSurface {
 public:
  // A running animation of 0…1; destroying it stops it without `done`.
  struct Animation {
    virtual ~Animation() = default;
  };
  // Starts an animation on `widget`: `step` gets each value, `done` runs at
  // the end. The default runs an ease-out animation on the frame clock.
  using Animator = std::function<std::unique_ptr<Animation>(
      Gtk::Widget& widget, std::chrono::milliseconds duration, std::function<void(double)> step,
      std::function<void()> done)>;
  // Replaces the text and mentions a send hands on, built from the plain
  // text (tests); by default they are built from the content.
  using TextBuilder = std::function<ComposerText(const std::string& plainText)>;

  struct Options {
    Animator animator;
    TextBuilder buildText;
    // Where dropped picture data is written; without it only files are taken.
    OutgoingFiles* outgoing = nullptr;
    // Where the spelling settings are kept; null: in memory only.
    platform::defaults::Defaults* defaults = nullptr;
    // Required: the spell checker (the shared one for the user's languages in the program).
    SpellChecker* spellChecker = nullptr;
    // Required: the link previews of the chips.
    cells::LinkPreviews* linkPreviews = nullptr;
    // Replaces the awaited full preview of a chip (tests).
    std::function<platform::mainloop::Task<std::optional<cells::LinkPreview>>(cells::LinkSource)> fullPreview;
  };

  static constexpr std::chrono::milliseconds kBannerDuration{200};
  static constexpr int kBannerHeight = 26;

  // `env`: idle work of the text and the poll panel. `drafts`: the
  // account's registry, shared by every composer. `images`: the mention
  // picker's pictures.
  ComposeView(platform::mainloop::Env& env, Drafts& drafts, images::AvatarImages& images, Options options);
  ~ComposeView() override;
  ComposeView(const ComposeView&) = delete;
  ComposeView& operator=(const ComposeView&) = delete;

  // ---- ComposerPort ----
  Gtk::Widget& widget() override { return root_; }
  Gtk::Widget& textWidget() override { return textView_; }
  ComposeSession& session() override { return session_; }
  void sendLike() override;
  bool insertContents(GdkDrop* drop) override;
  void insertFiles(const std::vector<std::filesystem::path>& files) override;
  void applyTheme(const std::optional<std::string>& quickEmoji, const std::optional<cells::Rgba>& tint) override;
  void setMentionCandidates(std::vector<MentionCandidate> candidates) override;
  void closePollPanel() override;
  void openAddChoices(const model::Poll& poll) override;
  void reopenPoll(const std::string& text, const std::vector<std::string>& choices,
                  const std::optional<model::Poll>& poll) override;

  // ---- the session's surface ----
  // The text with its mentions, files and chips in place (a draft).
  ComposerText content() const override;
  bool hasText() const override;
  void restore(const ComposerText& content) override;
  void setText(const std::string& text) override;
  void moveCaretToEnd() override;
  void showBanner(const std::string& text) override;
  void showReplyBanner(const std::string& name, const std::string& text) override;
  void closeBanner() override;

  // Takes files and pictures from a paste or drop (see paste_source.h).
  bool insertContents(const std::shared_ptr<PasteSource>& source, std::function<void()> otherwise = {});
  // The text as it would be sent, attachments left out (typing follows it).
  std::string messageText() const;
  void refreshAfterEdit();
  void updateActionButton();
  void updateMentionPicker();
  std::vector<MentionCandidate> mentionCandidates;
  bool isBannerVisible() const { return banner_.get_visible(); }
  void animateBanner(bool expanded, std::function<void()> completion);
  void clearBanner();
  bool isPollPanelOpen() const { return pollPanel_.get_visible(); }
  std::string placeholder() const { return placeholder_.get_text(); }

  // ---- the composer's own operations ----
  void openPollPanel(ComposePollPanel::Mode mode);
  bool canSendPoll() const;
  void sendPoll();
  void sendMessage();
  void actionButtonClicked();
  void plusClicked();
  void attachClicked();
  void createPollClicked();
  void cancelReply();
  // Handles a key of the text view's table; whether it was taken.
  bool handleKey(unsigned keyval, Gdk::ModifierType state);

  // The files of the attachments in the text, in text order.
  std::vector<std::filesystem::path> attachedFiles() const;

  // ---- mentions and the text that is sent ----
  // The tag of a mention run of `userID` (bold), made on first use.
  static constexpr const char* kMentionTagPrefix = "OrvaneMention:";
  Glib::RefPtr<Gtk::TextTag> mentionTag(const std::string& userID);
  // The user ID of the mention run at `at`, if any.
  static std::optional<std::string> mentionIDAt(const Gtk::TextIter& at);
  // The query before the caret, in UTF-16 units of textString().
  std::optional<MentionQuery> mentionQuery() const;
  std::vector<MentionCandidate> matchingCandidates(std::string_view query) const;
  // The picker's pick: replaces the query with "@" + name as a mention run and a space.
  void insertMention(const MentionCandidate& candidate);
  // Dissolves the mention runs an edit of [start, end) touches (an insertion
  // point strictly inside a run, or a range overlapping one).
  void endMentions(int startOffset, int endOffset);
  // The content as runs, and as the text and mentions that are sent.
  std::vector<ContentRun> contentRuns() const;
  ComposerText buildMessageText() const;
  // The text view's string in UTF-16 units (attachments as U+FFFC), and the
  // character offset of a unit index.
  std::u16string textString() const;
  int offsetOfUnit(size_t unit) const;
  size_t unitOfOffset(int offset) const;
  const std::optional<UnitRange>& mentionQueryRange() const { return mentionQueryRange_; }
  MentionPicker& mentionPicker() { return mentionPicker_; }

  // ---- link chips ----
  // A pasted text that is one web link (white space around it allowed)
  // becomes a chip showing the link's immediate preview, refreshed when the
  // full preview arrives. Whether the text was such a link.
  bool insertLinkChip(const std::string& text);
  // The chips in the text, in order.
  std::vector<Glib::RefPtr<ComposeLinkAttachment>> linkChips() const;

  // ---- emoticons ----
  // The word ending at unit `n` of textString().
  std::optional<UnitRange> wordRange(size_t n) const;
  // Turns an emoticon that ends the text into its emoji (send does this).
  void replaceTrailingEmoticon();

  // ---- parts, for tests ----
  ComposeTextView& textView() { return textView_; }
  Gtk::ScrolledWindow& scrollView() { return scrollView_; }
  Gtk::Button& actionButton() { return actionButton_; }
  Gtk::Button& plusButton() { return plusButton_; }
  Gtk::Box& banner() { return banner_; }
  Gtk::Label& bannerLabel() { return bannerLabel_; }
  Gtk::Button& cancelButton() { return cancelButton_; }
  Gtk::Label& placeholderLabel() { return placeholder_; }
  Gtk::Separator& pollSeparator() { return pollSeparator_; }
  ComposePollPanel& pollPanel() { return pollPanel_; }
  const ActionButtonLook& actionLook() const { return look_; }
  const std::optional<std::string>& quickEmoji() const { return quickEmoji_; }
  const cells::Rgba& tint() const { return tint_; }
  // The CSS of the composer's own colours (caret, selection, tints).
  const std::string& themeCSS() const { return themeCSS_; }
  // The plus button's menu while it is shown (null otherwise).
  Glib::RefPtr<Gio::Menu> plusMenu() const { return plusMenu_; }

 private:
  void build();
  void buildBanner();
  void buildButtons();
  void buildField();
  void wireTextView();
  void buildMenuActions();
  void followTheme();
  bool isPollReady() const;
  ComposerText builtText() const;
  void replaceContent(const ComposerText& content);
  void textChanged();
  void connectBufferEdits();
  // Before an insertion: ends touched mentions; turns an emoticon before a
  // typed white-space character into its emoji (then true: the insertion is
  // replaced).
  bool willInsert(GtkTextIter* location, const char* text, int length);
  void willDelete(GtkTextIter* start, GtkTextIter* end);
  void replaceUnits(const UnitRange& range, const std::string& with);
  cells::LinkPreviews& linkPreviews() const;
  // A chip of `link` with its immediate preview, and the source its refresh awaits.
  std::optional<std::pair<Glib::RefPtr<ComposeLinkAttachment>, cells::LinkSource>> makeLinkChip(
      const std::string& link);
  platform::mainloop::Task<> refreshChip(Glib::RefPtr<ComposeLinkAttachment> chip, cells::LinkSource source);

  platform::mainloop::Env& env_;
  images::AvatarImages& images_;
  Options options_;
  Gtk::Box root_{Gtk::Orientation::VERTICAL};
  Gtk::Box banner_{Gtk::Orientation::HORIZONTAL};
  Gtk::Label bannerLabel_;
  Gtk::Button cancelButton_;
  Gtk::Box row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Box plusGlass_, fieldGlass_{Gtk::Orientation::VERTICAL}, buttonGlass_;
  Gtk::Button plusButton_, actionButton_;
  ComposePollPanel pollPanel_{env_};
  Gtk::Separator pollSeparator_{Gtk::Orientation::HORIZONTAL};
  Gtk::Overlay textOverlay_;
  Gtk::ScrolledWindow scrollView_;
  ComposeTextView textView_{env_};
  Gtk::Label placeholder_;
  std::unique_ptr<Gtk::PopoverMenu> plusPopover_;
  Glib::RefPtr<Gio::Menu> plusMenu_;
  Glib::RefPtr<Gio::SimpleActionGroup> actions_;
  Glib::RefPtr<Gtk::CssProvider> theme_;
  Glib::RefPtr<Gtk::EventControllerFocus> focus_;
  std::string themeCSS_;
  std::unique_ptr<Animation> bannerAnimation_;

  std::optional<std::string> quickEmoji_;
  std::optional<cells::Rgba> themeTint_;  // the chat's, as given
  cells::Rgba tint_;
  gulong styleHandler_ = 0;
  ActionButtonLook look_;
  MentionPicker mentionPicker_{images_};
  std::optional<UnitRange> mentionQueryRange_;
  bool editing_ = false;  // the composer's own edit of the text (no emoticons)
  gulong editSignals_[3] = {0, 0, 0};
  bool programmatic_ = false;              // a change made by the composer itself
  ComposeSession session_;
  // Ends with the composer (drops read after it has gone insert nothing).
  platform::mainloop::Lifetime lifetime_;
  platform::mainloop::TaskScope tasks_;  // the chips' refreshes; last, so they end first
};

}  // namespace app::compose
