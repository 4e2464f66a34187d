// PlainComposer: a minimal composer for the chat pane until the real one
// comes: a banner label, the poll panel with its separator, a text view with
// a placeholder and a Send button (Like, with the chat's quick emoji, while
// the text is empty). Mentions are kept as given; attachments are not taken.
// Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/separator.h>
#include <gtkmm/textview.h>

#include "app/cells/compose_poll_panel.h"
#include "app/chat/chat_ports.h"

namespace app::chat {

class PlainComposer : public ComposerPort {
 public:
  PlainComposer();
  ~PlainComposer() override;

  Gtk::Widget& widget() override { return box_; }
  Gtk::Widget& textWidget() override { return textView_; }

  ComposerText content() const override;
  void restore(const ComposerText& content) override;
  void setText(const std::string& text) override;
  bool hasText() const override;
  std::string messageText() const override { return content().text; }
  void moveCaretToEnd() override;
  void sendLike() override;
  bool insertContents(GdkDrop*) override { return false; }
  void insertFiles(const std::vector<std::filesystem::path>&) override {}

  void applyTheme(const std::optional<std::string>& quickEmoji, const std::optional<cells::Rgba>& tint) override;
  void refreshAfterEdit() override;
  void updateActionButton() override;
  void updateMentionPicker() override {}

  bool isBannerVisible() const override { return banner_.get_visible(); }
  void showBanner(const std::string& text) override;
  void showReplyBanner(const std::string& name, const std::string& text) override;
  void animateBanner(bool expanded, std::function<void()> completion) override;
  void clearBanner() override;

  void closePollPanel() override;
  bool isPollPanelOpen() const override { return pollPanel_.get_visible(); }
  void openAddChoices(const model::Poll& poll) override;
  void reopenPoll(const std::string& text, const std::vector<std::string>& choices,
                  const std::optional<model::Poll>& poll) override;
  std::string placeholder() const override { return placeholder_.get_text(); }

  // ---- for tests ----
  Gtk::TextView& textView() { return textView_; }
  Gtk::Button& actionButton() { return action_; }
  Gtk::Label& bannerLabel() { return banner_; }
  cells::ComposePollPanel& pollPanel() { return pollPanel_; }
  const std::optional<std::string>& quickEmoji() const { return quickEmoji_; }
  const std::optional<cells::Rgba>& tint() const { return tint_; }

 private:
  void actionClicked();

  Gtk::Box box_{Gtk::Orientation::VERTICAL};
  Gtk::Label banner_;
  cells::ComposePollPanel pollPanel_;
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
};

}  // namespace app::chat
