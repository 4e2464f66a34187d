// Chat export: the whole stored history of one chat as a Markdown document
// the user saves where they like. The document is built by plain functions
// (tested without a display); exportChat fetches the messages, builds the
// text, asks for a file in a save dialog and writes it atomically. Main
// thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/message.h"
#include "platform/mainloop/task.h"

#include <glibmm/refptr.h>

namespace Gtk {
class FileChooserNative;
class Window;
}
namespace app::store {
class ChatStore;
}
namespace app::text {
class DateTexts;
}

namespace app::sheets {

// Backslashes before \ ` * _ [ ].
std::string escapeInline(std::string_view text);
// escapeInline, and a backslash first when the line (after spaces) would
// start a heading, quote, list, rule or table ("#", ">", "-", "+", "*", "=",
// "|", or digits then ". ").
std::string escapeLine(std::string_view line);
// The chat name with "/", ":" and "\" replaced by "-"; "Chat" when empty.
std::string exportFileName(std::string_view chatName);
// One line for an attachment. Only http, https and file URLs become links,
// with "<", ">", spaces and control characters percent-encoded.
std::string attachmentLine(const model::Attachment& attachment);

// Who the people of a chat are, for the names in a document.
struct ExportPeople {
  std::optional<model::Account> account;
  // The chat's participant with that user ID, when there is one.
  std::function<std::optional<model::Participant>(const std::string& userID)> participant;
};

class ChatExport {
 public:
  static constexpr int64_t kMessageLimit = 1'000'000;

  // The dialog that asks where to save; it answers the chosen file, or none
  // when cancelled. The default is a native save dialog, modal on the window.
  using AskForFile = std::function<void(Gtk::Window* window, const std::string& suggestedName,
                                        std::function<void(std::optional<std::filesystem::path>)> answer)>;
  // An alert on the window (heading, body); the default is widgets::ShowFailureSheet.
  using ShowFailure = std::function<void(Gtk::Window* window, const std::string& heading, const std::string& body)>;

  struct Options {
    store::ChatStore* store = nullptr;  // required
    text::DateTexts* dates = nullptr;   // the shared ones when null
    AskForFile askForFile;
    ShowFailure showFailure;
    std::function<int64_t()> now;  // the clock (Unix ms) when null
  };

  explicit ChatExport(Options options);
  ~ChatExport();

  // Fetches the chat's stored messages (the newest million, oldest first),
  // builds the document and offers to save it. A failed fetch shows "The
  // chat couldn't be exported" with the error and offers nothing.
  platform::mainloop::Task<> exportChat(std::string threadID, model::Conversation conversation, Gtk::Window* window);

  // The Markdown text of the chat.
  std::string markdownDocument(const model::Conversation& conversation, const std::vector<model::ChatMessage>& messages,
                               const ExportPeople& people);

  // Writes `document` to `file` (when there is one) atomically; a write
  // error is shown on the window.
  void writeExport(const std::optional<std::filesystem::path>& file, const std::string& document, Gtk::Window* window);

 private:
  struct Texts;
  void askWithDialog(Gtk::Window* window, const std::string& suggestedName,
                     std::function<void(std::optional<std::filesystem::path>)> answer);
  void showFailure(Gtk::Window* window, const std::string& heading, const std::string& body);

  Options o_;
  std::unique_ptr<Texts> texts_;
  Glib::RefPtr<Gtk::FileChooserNative> panel_;
};

}  // namespace app::sheets
