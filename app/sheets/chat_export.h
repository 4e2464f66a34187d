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
#include "platform/mainloop/env.h"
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

// Where the save dialog starts: the user's Documents folder (the XDG one,
// `documents`) when it is a folder, else the home folder.
std::filesystem::path exportFolder(const std::optional<std::filesystem::path>& documents,
                                   const std::filesystem::path& home);
// The same for this user.
std::filesystem::path exportFolder();

inline constexpr const char* kChatExported = "Chat exported";
inline constexpr const char* kChatExportedInPart = "Chat exported without its older messages";
inline constexpr const char* kOpenExport = "Open";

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
  // A toast in the window with a button; the default is platform::ui::ShowToast (none without a window).
  using ShowToast = std::function<void(Gtk::Window* window, const std::string& title, const std::string& button,
                                       std::function<void()> onButton)>;
  // Opens the written file in the desktop's application for it; the default shows its URI.
  using OpenFile = std::function<void(const std::filesystem::path& file, Gtk::Window* window)>;

  struct Options {
    store::ChatStore* store = nullptr;  // required
    text::DateTexts* dates = nullptr;   // required: the texts of dates and times
    AskForFile askForFile;
    ShowFailure showFailure;
    ShowToast showToast;
    OpenFile openFile;
  };

  // `env`: the time the document says it was exported at.
  ChatExport(platform::mainloop::Env& env, Options options);
  ~ChatExport();

  // Fetches the chat's stored messages (the newest million, oldest first),
  // builds the document and offers to save it; once written, a toast says
  // so, with a button that opens the file. When the fetch fails, the
  // messages the app has loaded for the chat are offered instead, the
  // document and the toast saying that older ones are missing; with none
  // loaded, an alert says what failed and nothing is offered.
  platform::mainloop::Task<> exportChat(std::string threadID, model::Conversation conversation, Gtk::Window* window);

  // The Markdown text of the chat; a `note` stands in italics under the header.
  std::string markdownDocument(const model::Conversation& conversation, const std::vector<model::ChatMessage>& messages,
                               const ExportPeople& people, std::string_view note = {});

  // Writes `document` to `file` (when there is one) atomically, then shows
  // the toast `exported` on the window; a write error is shown on the window.
  void writeExport(const std::optional<std::filesystem::path>& file, const std::string& document, Gtk::Window* window,
                   const std::string& exported = kChatExported);

  // The save dialog while it is open (null otherwise).
  Gtk::FileChooserNative* saveDialog() const { return panel_.get(); }

 private:
  struct Texts;
  void askWithDialog(Gtk::Window* window, const std::string& suggestedName,
                     std::function<void(std::optional<std::filesystem::path>)> answer);
  void showFailure(Gtk::Window* window, const std::string& heading, const std::string& body);

  platform::mainloop::Env& env_;
  Options o_;
  std::unique_ptr<Texts> texts_;
  Glib::RefPtr<Gtk::FileChooserNative> panel_;
};

}  // namespace app::sheets
