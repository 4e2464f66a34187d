// What a chat pane uses of the composer under its table, and what the
// composer asks of the pane. The conversation's state (reply and edit
// targets, the shown chat's draft) is the composer's ComposeSession; the
// pane sets its targets there and hears its sends. Main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cells/palette.h"
#include "app/model/message.h"
#include "platform/mainloop/lifetime.h"

namespace Gtk {
class Widget;
}
typedef struct _GdkDrop GdkDrop;

namespace app::compose {

class ComposeSession;

// One entry of the composer's mention list.
struct MentionCandidate {
  std::string id;
  std::string name;
  std::optional<std::string> avatarURL;
  bool operator==(const MentionCandidate&) const = default;
};

// How the composer asks the chat pane about the chat.
class ComposeViewDelegate {
 public:
  virtual ~ComposeViewDelegate() = default;
  // After each change of the text, with the text as it would be sent
  // (attachments left out): typing follows it.
  virtual void composeTextDidChange(std::string_view messageText) = 0;
  // Whether the plus button offers polls: a plain group chat.
  virtual bool canCreatePoll() = 0;
  // Shows the file panel; the chosen files come back through the composer's insertFiles.
  virtual void presentAttachPanel() = 0;
  virtual void createPoll(const std::string& question, const std::vector<std::string>& options) = 0;
  virtual void addPollChoices(const std::vector<std::string>& choices, const model::Poll& poll,
                              const std::string& comment) = 0;

  // Ends when the delegate is destroyed.
  platform::mainloop::Lifetime::Token liveness() const { return lifetime_.token(); }

 private:
  platform::mainloop::Lifetime lifetime_;
};

// The composer's delegate, held weakly: once the delegate is gone it reads
// as none and no call reaches it.
class WeakComposeDelegate {
 public:
  WeakComposeDelegate& operator=(ComposeViewDelegate* delegate) {
    delegate_ = delegate;
    alive_ = delegate ? delegate->liveness() : platform::mainloop::Lifetime::Token();
    return *this;
  }
  ComposeViewDelegate* get() const { return alive_.alive() ? delegate_ : nullptr; }
  explicit operator bool() const { return get() != nullptr; }
  ComposeViewDelegate* operator->() const { return get(); }

 private:
  ComposeViewDelegate* delegate_ = nullptr;
  platform::mainloop::Lifetime::Token alive_;
};

// The composer the pane hosts under its table.
class ComposerPort {
 public:
  virtual ~ComposerPort() = default;

  virtual Gtk::Widget& widget() = 0;
  // The text view: it takes the keyboard focus and redirected keys.
  virtual Gtk::Widget& textWidget() = 0;
  // The pane sets itself; held weakly.
  WeakComposeDelegate delegate;
  // The reply and edit targets and the shown chat's draft.
  virtual ComposeSession& session() = 0;

  // The Like action: the chat's quick emoji, or the thumbs-up.
  virtual void sendLike() = 0;
  // Takes files and pictures dropped on the pane; whether anything was taken.
  virtual bool insertContents(GdkDrop* drop) = 0;
  // Inserts one attachment per file at the selection (the attach panel's choice).
  virtual void insertFiles(const std::vector<std::filesystem::path>& files) = 0;

  // The chat's quick emoji (empty counts as none) and tint (none: the accent colour).
  virtual void applyTheme(const std::optional<std::string>& quickEmoji, const std::optional<cells::Rgba>& tint) = 0;
  // The people a mention can name; the picker follows a change.
  virtual void setMentionCandidates(std::vector<MentionCandidate> candidates) = 0;

  // The poll panel: closed (text under the field, "Message" placeholder),
  // or open to add choices to `poll` ("Add comment or Send").
  virtual void closePollPanel() = 0;
  virtual void openAddChoices(const model::Poll& poll) = 0;
  // Opens the poll panel again as it was sent, when the composer holds no
  // text and no open panel: `text` in the field (the question, or the
  // comment), the choices in its fields, adding to `poll` or creating one
  // without.
  virtual void reopenPoll(const std::string& text, const std::vector<std::string>& choices,
                          const std::optional<model::Poll>& poll) = 0;
};

}  // namespace app::compose
