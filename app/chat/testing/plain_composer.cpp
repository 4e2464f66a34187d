/*
 * Builds a simple message composer from GTK widgets: a banner, a poll panel and a text row with
 * one action button. An edit refreshes the placeholder and button, then reaches the draft session
 * and the delegate; restored text skips those two. The button's meaning follows the state: an open
 * poll panel comes first, then text, then the quick emoji. Methods that change the panel, text or
 * theme refresh the label so that it matches what actionClicked() will do.
 */
#include "app/chat/testing/plain_composer.h"

#include <glibmm/ustring.h>

#include <algorithm>
#include <cctype>

namespace app::chat::testing {
namespace {

constexpr const char* kMessagePlaceholder = "Message";
constexpr const char* kAddChoicePlaceholder = "Add comment or Send";
constexpr const char* kLikeEmoji = "\U0001F44D";

bool IsBlank(const std::string& text) {
  // Empty text counts as blank. The unsigned parameter matters because isspace() is undefined for
  // negative values, which UTF-8 bytes can be in a signed char.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

PlainComposer::PlainComposer(compose::Drafts& drafts) : session_(drafts, *this) {
  box_.add_css_class("orvane-composer");
  banner_.set_visible(false);
  banner_.set_xalign(0);
  banner_.set_margin_start(12);
  banner_.set_margin_end(12);
  banner_.set_ellipsize(Pango::EllipsizeMode::END);
  box_.append(banner_);
  pollPanel_.set_visible(false);
  pollSeparator_.set_visible(false);
  pollPanel_.onClose = [this] { closePollPanel(); };
  box_.append(pollPanel_);
  box_.append(pollSeparator_);

  textView_.set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
  textView_.set_accepts_tab(false);
  textView_.set_hexpand(true);
  textView_.set_top_margin(6);
  textView_.set_bottom_margin(6);
  textView_.set_left_margin(8);
  textView_.set_right_margin(8);
  field_.set_child(textView_);
  placeholder_.set_text(kMessagePlaceholder);
  placeholder_.add_css_class("dim-label");
  placeholder_.set_halign(Gtk::Align::START);
  placeholder_.set_valign(Gtk::Align::CENTER);
  placeholder_.set_margin_start(10);
  // The label lies over the text view, so it must let clicks through for the field to take focus.
  placeholder_.set_can_target(false);
  field_.add_overlay(placeholder_);
  field_.set_hexpand(true);
  row_.set_spacing(6);
  row_.set_margin_start(8);
  row_.set_margin_end(8);
  row_.set_margin_top(6);
  row_.set_margin_bottom(6);
  row_.append(field_);
  action_.set_valign(Gtk::Align::END);
  action_.signal_clicked().connect([this] { actionClicked(); });
  row_.append(action_);
  box_.append(row_);

  textView_.get_buffer()->signal_changed().connect([this] {
    // Text set by restore() is not a user edit, so neither the session nor the delegate hears of
    // it.
    if (restoring_) return;
    refreshAfterEdit();
    session_.textDidChange();
    if (delegate) delegate->composeTextDidChange(content().text);
  });
  refreshAfterEdit();
}

PlainComposer::~PlainComposer() = default;

compose::ComposerText PlainComposer::content() const {
  return {textView_.get_buffer()->get_text(), mentions_};
}

void PlainComposer::restore(const compose::ComposerText& content) {
  restoring_ = true;
  textView_.get_buffer()->set_text(content.text);
  restoring_ = false;
  // Set after the text but before the refresh, which drops the mentions again if the restored text
  // is empty.
  mentions_ = content.mentions;
  refreshAfterEdit();
}

void PlainComposer::setText(const std::string& text) { restore({text, {}}); }

bool PlainComposer::hasText() const { return !IsBlank(textView_.get_buffer()->get_text()); }

void PlainComposer::moveCaretToEnd() {
  auto buffer = textView_.get_buffer();
  buffer->place_cursor(buffer->end());
}

// The theme's emoji wins over the built-in thumbs-up. It goes out as ordinary message text with no
// mentions.
void PlainComposer::sendLike() { session_.send(quickEmoji_ ? *quickEmoji_ : kLikeEmoji, {}, {}); }

void PlainComposer::applyTheme(const std::optional<std::string>& quickEmoji, const std::optional<cells::Rgba>& tint) {
  // An empty emoji counts as none; otherwise the button would have no label and a like would send
  // empty text.
  quickEmoji_ = quickEmoji && !quickEmoji->empty() ? quickEmoji : std::nullopt;
  tint_ = tint;
  updateActionButton();
}

void PlainComposer::refreshAfterEdit() {
  // Goes by the character count, not hasText(): a single space hides the placeholder while the
  // button still offers the like.
  placeholder_.set_visible(textView_.get_buffer()->get_char_count() == 0);
  if (!textView_.get_buffer()->get_char_count()) mentions_.clear();
  updateActionButton();
}

void PlainComposer::updateActionButton() {
  if (isPollPanelOpen()) {
    action_.set_label("Send Poll");
  } else if (hasText()) {
    action_.set_label("Send");
  } else {
    action_.set_label(quickEmoji_ ? *quickEmoji_ : "Like");
  }
}

void PlainComposer::showBanner(const std::string& text) {
  banner_.set_text(text);
  banner_.set_visible(true);
}

void PlainComposer::showReplyBanner(const std::string& name, const std::string& text) {
  showBanner(name + ": " + text);
}

void PlainComposer::closeBanner() {
  banner_.set_visible(false);
  banner_.set_text("");
}

void PlainComposer::closePollPanel() {
  pollPanel_.set_visible(false);
  pollSeparator_.set_visible(false);
  placeholder_.set_text(kMessagePlaceholder);
  // The label depends on isPollPanelOpen(), so it is refreshed after the panel is hidden. Text
  // left in the field then brings back Send.
  updateActionButton();
  textView_.grab_focus();
}

void PlainComposer::openAddChoices(const model::Poll& poll) {
  // The mode is set before the fields are read for focus below.
  pollPanel_.setMode(compose::ComposePollPanel::Mode::addChoices(poll));
  pollPanel_.set_visible(true);
  pollSeparator_.set_visible(true);
  placeholder_.set_text(kAddChoicePlaceholder);
  updateActionButton();
  if (!pollPanel_.fields().empty()) pollPanel_.fields().front()->grab_focus();
}

void PlainComposer::reopenPoll(const std::string& text, const std::vector<std::string>& choices,
                               const std::optional<model::Poll>& poll) {
  // Text being written or an open panel wins, and the call then changes nothing. Otherwise the
  // choices are filled in order, and any beyond the fields the panel offers are dropped.
  if (hasText() || isPollPanelOpen()) return;
  setText(text);
  if (poll) {
    openAddChoices(*poll);
  } else {
    pollPanel_.setMode(compose::ComposePollPanel::Mode::create());
    pollPanel_.set_visible(true);
    pollSeparator_.set_visible(true);
    placeholder_.set_text("Ask a question");
    updateActionButton();
  }
  // Each filled last field brings the next one.
  for (size_t i = 0; i < choices.size() && i < pollPanel_.fields().size(); ++i) pollPanel_.fields()[i]->set_text(choices[i]);
}

void PlainComposer::actionClicked() {
  if (isPollPanelOpen()) {
    // Poll actions go through the delegate alone, so without one the click does nothing. Messages
    // and likes go through the session and don't need it.
    if (!delegate) return;
    if (const auto* poll = pollPanel_.mode().poll()) delegate->addPollChoices(pollPanel_.fieldTexts(), *poll, "");
    else delegate->createPoll(textView_.get_buffer()->get_text(), pollPanel_.fieldTexts());
    return;
  }
  if (hasText()) {
    // Text and mentions are copied before sending, so the arguments stay intact if the send
    // changes the field.
    auto c = content();
    session_.send(c.text, c.mentions, {});
  } else {
    sendLike();
  }
}

}  // namespace app::chat::testing
