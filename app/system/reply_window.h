// The small window that answers a notification's Reply: desktop notifications
// take no text, so Reply opens this window, titled with the chat's name,
// showing the notified message's text, with a "Message" entry and Send.
// Send or Return hands the text over and closes the window. Main thread.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace app::system {

// What the reply window shows and what its Send runs.
struct ReplyRequest {
  std::string threadID;
  std::string title;   // the chat's name
  std::string quoted;  // the notified message's text when the store holds it
  std::function<void(const std::string& text)> send;
};

class ReplyWindow {
 public:
  explicit ReplyWindow(ReplyRequest request);
  // Closes the window when it is still open.
  ~ReplyWindow();
  ReplyWindow(const ReplyWindow&) = delete;
  ReplyWindow& operator=(const ReplyWindow&) = delete;

  void present();
  // Until it is closed.
  bool isOpen() const { return window_ != nullptr; }
  GtkWidget* window() const { return window_; }
  GtkWidget* entry() const { return entry_; }
  GtkWidget* sendButton() const { return send_; }
  GtkWidget* quoteLabel() const { return quote_; }

 private:
  void send();

  ReplyRequest request_;
  GtkWidget* window_ = nullptr;  // cleared by GTK when the window goes
  GtkWidget* entry_ = nullptr;
  GtkWidget* send_ = nullptr;
  GtkWidget* quote_ = nullptr;  // null when there is no text to show
};

}  // namespace app::system
