// The incoming-call announcement as a plain model: the dialog's buttons in
// order with their tones and symbols, the caller's picture choice, and the
// desktop notification that stands for the floating panel (GTK 4 cannot place
// a non-activating panel at the screen's corner, nor can a notification draw
// the tones' colours: those are the desktop's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/chat.h"
#include "app/model/json.h"
#include "platform/notify/notification_center.h"

namespace app::web {

// One button of the page's call dialog: its position there, its label (up to
// 40 characters) and its tone ("accept", "decline" or empty).
struct CallButton {
  int64_t index = 0;
  std::string label;
  std::string tone;
  bool operator==(const CallButton&) const = default;
  static auto ModelFields() {
    return std::tuple{model::Field("index", &CallButton::index), model::Field("label", &CallButton::label),
                      model::Field("tone", &CallButton::tone)};
  }
};

// The application action the incoming-call notification's buttons run; its
// target is [token, index].
inline constexpr char kAnswerCallAction[] = "app.answer-call";
inline constexpr char kIncomingCallNotification[] = "incoming-call";

class IncomingCallPanel {
 public:
  struct Look {
    std::string fill;    // "red", "green" or "neutral"
    std::string symbol;  // "phone.down.fill", "phone.fill", "video.fill" or "xmark"
    bool operator==(const Look&) const = default;
  };
  // The caller's picture: the page's picture URL when there is no chat, else the chat's avatar.
  struct Avatar {
    std::optional<model::Conversation> conversation;
    std::optional<std::string> imageURL;
  };

  IncomingCallPanel(std::string name, std::string detail, std::optional<model::Conversation> conversation,
                    std::optional<std::string> imageURL, std::vector<CallButton> buttons);

  const std::string& name() const { return name_; }
  const std::string& detail() const { return detail_; }
  const std::vector<CallButton>& buttons() const { return buttons_; }
  Avatar avatar() const;
  // The look of the n-th button: a decline is red with "phone.down.fill"; an
  // accept is green with "video.fill" when it is the last of two or more
  // accepts, else "phone.fill"; anything else is neutral with "xmark".
  Look look(size_t n) const;
  // The first button with `index`, or none.
  std::optional<CallButton> button(int64_t index) const;

  // The urgent notification "incoming-call": the name as title, the detail
  // as body, `iconPNG` as icon, one button per dialog button with its label
  // running kAnswerCallAction with [token, index].
  platform::notify::Notification notification(const std::string& token, std::string iconPNG) const;

 private:
  std::string name_;
  std::string detail_;
  std::optional<model::Conversation> conversation_;
  std::optional<std::string> imageURL_;
  std::vector<CallButton> buttons_;
};

}  // namespace app::web
