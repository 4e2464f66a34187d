// PlainComposer: a minimal composer for the chat pane's tests: a banner
// label, the poll panel with its separator, a text view with a placeholder
// and a Send button (Like, with the chat's quick emoji, while the text is
// empty), over the composer's session. Mentions are kept as given;
// attachments are not taken. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/separator.h>
#include <gtkmm/textview.h>

#include "app/compose/compose_poll_panel.h"
#include "app/compose/compose_session.h"
#include "app/compose/composer_port.h"

namespace app::chat::testing {

class PlainComposer : public compose::ComposerPort, public compose::ComposeSurface {
 public:
  explicit PlainComposer(compose::Drafts& drafts);
  ~PlainComposer() override;

  Gtk::Widget& widget() override { return box_; }
  Gtk::Widget& textWidget() override { return textView_; }

  compose::ComposeSession& session() override { return session_; }
  void sendLike() override;
  bool insertContents(GdkDrop*) override { return false; }
  void insertFiles(const std::vector<std::filesystem::path>&) override {}

  void applyTheme(const std::optional<std::string>& quickEmoji, const std::optional<cells::Rgba>& tint) override;
  void setMentionCandidates(std::vector<compose::MentionCandidate> candidates) override {
    mentionCandidates = std::move(candidates);
  }

  void closePollPanel() override;
  void openAddChoices(const model::Poll& poll) override;
  void reopenPoll(const std::string& text, const std::vector<std::string>& choices,
                  const std::optional<model::Poll>& poll) override;

  // ---- the session's surface ----
  compose::ComposerText content() const override;
  bool hasText() const override;
  void restore(const compose::ComposerText& content) override;
  void setText(const std::string& text) override;
  void moveCaretToEnd() override;
  void showBanner(const std::string& text) override;
  void showReplyBanner(const std::string& name, const std::string& text) override;
  void closeBanner() override;

  // ---- for tests ----
  bool isBannerVisible() const { return banner_.get_visible(); }
  bool isPollPanelOpen() const { return pollPanel_.get_visible(); }
  std::string placeholder() const { return placeholder_.get_text(); }
  std::vector<compose::MentionCandidate> mentionCandidates;
  Gtk::TextView& textView() { return textView_; }
  Gtk::Button& actionButton() { return action_; }
  Gtk::Label& bannerLabel() { return banner_; }
  compose::ComposePollPanel& pollPanel() { return pollPanel_; }
  const std::optional<std::string>& quickEmoji() const { return quickEmoji_; }
  const std::optional<cells::Rgba>& tint() const { return tint_; }

 private:
  void actionClicked();
  void refreshAfterEdit();
  void updateActionButton();

  platform::mainloop::LoopEnv env_;  // the poll panel's idle turns, on the default main context
  Gtk::Box box_{Gtk::Orientation::VERTICAL};
  Gtk::Label banner_;
  compose::ComposePollPanel pollPanel_{env_};
  Gtk::Separator pollSeparator_{Gtk::Orientation::HORIZONTAL};
  Gtk::Box row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Overlay field_;
  Gtk::TextView textView_;
  Gtk::Label placeholder_;
  Gtk::Button action_;
  std::vector<model::Mention> mentions_;
  std::optional<std::string> quickEmoji_;
  std::optional<cells::Rgba> tint_;
  bool restoring_ = false;
  compose::ComposeSession session_;
};

}  // namespace app::chat::testing
