/*
 * Keeps the caller and the buttons of a call dialog and works out from them what a panel or a
 * notification shows. Buttons are addressed in two ways: look takes a position in the list, while
 * button and the notification's targets use the index carried by each button, and the two need not
 * agree.
 */
#include "app/web/incoming_call.h"

#include <utility>

namespace app::web {

IncomingCallPanel::IncomingCallPanel(std::string name, std::string detail,
                                     std::optional<model::Conversation> conversation,
                                     std::optional<std::string> imageURL, std::vector<CallButton> buttons)
    : name_(std::move(name)),
      detail_(std::move(detail)),
      conversation_(std::move(conversation)),
      imageURL_(std::move(imageURL)),
      buttons_(std::move(buttons)) {}

IncomingCallPanel::Avatar IncomingCallPanel::avatar() const {
  // A conversation wins even when a picture URL was given too, so at most one of the two is set.
  if (conversation_) return {conversation_, std::nullopt};
  return {std::nullopt, imageURL_};
}

IncomingCallPanel::Look IncomingCallPanel::look(size_t n) const {
  // A position past the last button makes at() throw std::out_of_range.
  const auto& tone = buttons_.at(n).tone;
  if (tone == "decline") return {"red", "phone.down.fill"};
  if (tone == "accept") {
    size_t accepts = 0;
    size_t last = 0;
    for (size_t i = 0; i < buttons_.size(); ++i) {
      if (buttons_[i].tone == "accept") {
        ++accepts;
        last = i;
      }
    }
    // With the tones accept, accept, decline, position 0 gets "phone.fill" and position 1
    // "video.fill".
    return {"green", accepts >= 2 && last == n ? "video.fill" : "phone.fill"};
  }
  return {"neutral", "xmark"};
}

std::optional<CallButton> IncomingCallPanel::button(int64_t index) const {
  for (const auto& b : buttons_) {
    if (b.index == index) return b;
  }
  return std::nullopt;
}

platform::notify::Notification IncomingCallPanel::notification(const std::string& token, std::string iconPNG) const {
  platform::notify::Notification n;
  n.id = kIncomingCallNotification;
  n.title = name_;
  n.body = detail_;
  n.iconPNG = std::move(iconPNG);
  n.priority = platform::notify::Priority::urgent;
  for (const auto& b : buttons_) {
    // The index travels as text, so it has to be turned back into a number before button() can
    // look it up.
    n.buttons.push_back({b.label, kAnswerCallAction, {token, std::to_string(b.index)}});
  }
  return n;
}

}  // namespace app::web
