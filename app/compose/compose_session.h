// ComposeSession: the conversation state of one composer, plain code. It
// holds the shown chat, the message the next send replies to, the message
// being edited with the draft that was in the composer when the edit began,
// and the shown chat's entry in the shared drafts registry, and it moves
// text between them: a chat switch keeps the old chat's draft and brings
// the new one's back; an edit puts the message's text in and, when it ends,
// the saved draft back; a send hands the pane a plain message (replying to
// the target) or an edit, and a plain send drops the draft. The pane sets
// the targets and hears the sends; the view shows what the session decides
// through a small surface. Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/compose/drafts.h"
#include "app/model/message.h"

namespace app::compose {

inline constexpr const char* kEditingBanner = "Editing message";
inline constexpr const char* kAttachmentReply = "Attachment";

// The reply banner's text part: the message's text, "Attachment" without one.
std::string replyBannerText(const model::ChatMessage& message);

// Whether sending `text` in edit mode changes the message.
bool changesEditedText(const model::ChatMessage& edited, std::string_view text);

// What the session shows through the composer's view.
class ComposeSurface {
 public:
  virtual ~ComposeSurface() = default;
  // The content with its mentions, files and chips (what a draft keeps).
  virtual ComposerText content() const = 0;
  // The text trimmed of white space is not empty.
  virtual bool hasText() const = 0;
  // Replaces the content in the standard typing attributes, then refreshes
  // as after an edit.
  virtual void restore(const ComposerText& content) = 0;
  // Replaces the content with plain text.
  virtual void setText(const std::string& text) = 0;
  virtual void moveCaretToEnd() = 0;
  virtual void showBanner(const std::string& text) = 0;
  // The banner of a reply: the sender's name and the message's text.
  virtual void showReplyBanner(const std::string& name, const std::string& text) = 0;
  // Collapses a visible banner and empties it once collapsed.
  virtual void closeBanner() = 0;
};

class ComposeSession {
 public:
  // What a send hands the pane.
  struct Outgoing {
    enum class Kind {
      message,      // a plain message, replying to `replyTo` when set
      edit,         // the new text of `edited`
      droppedEdit,  // an edit that changed nothing (or emptied the text): nothing goes out
    };
    Kind kind = Kind::message;
    std::string threadID;
    std::string text;
    std::vector<model::Mention> mentions = {};
    std::vector<std::filesystem::path> files = {};
    std::optional<std::string> replyTo = {};
    std::optional<model::ChatMessage> edited = {};
  };

  ComposeSession(Drafts& drafts, ComposeSurface& surface) : drafts_(drafts), surface_(surface) {}
  ComposeSession(const ComposeSession&) = delete;
  ComposeSession& operator=(const ComposeSession&) = delete;

  // Set by the pane: a send, after the session has left edit mode (an edit)
  // or before it drops the reply target and the draft (a message).
  std::function<void(const Outgoing&)> onSend;
  // Set by the pane: the edit target changed (none: edit mode ended).
  std::function<void(const std::optional<model::ChatMessage>&)> onEditTarget;

  // Shows a chat (none: no chat): an edit ends, the shown chat's content
  // becomes its draft when this composer changed it, the reply target goes,
  // and the new chat's draft (or nothing) fills the composer.
  void showChat(const std::optional<std::string>& threadID);
  const std::optional<std::string>& shownChat() const { return threadID_; }

  // After each change the user made to the text.
  void textDidChange();
  // Send or Like: the content goes to the pane as an edit or a message.
  void send(std::string text, std::vector<model::Mention> mentions, std::vector<std::filesystem::path> files);

  // Replies to `message` from the sender named `senderName`; an edit goes on.
  void startReply(const model::ChatMessage& message, const std::string& senderName);
  // The banner's cancel and Escape: ends an edit, else drops the reply target.
  void cancelReplyOrEdit();
  // Edits `message`, with `text` in the composer (the message's text when
  // none); the draft is kept when no edit was under way.
  void startEditing(const model::ChatMessage& message, const std::optional<std::string>& text = std::nullopt);
  // Ends edit mode: the kept draft comes back, and a reply's banner again.
  void leaveEditMode();

  const std::optional<model::ChatMessage>& replyTarget() const { return replyTarget_; }
  const std::optional<model::ChatMessage>& editTarget() const { return editTarget_; }
  const std::optional<ComposerText>& draftBeforeEditing() const { return draftBeforeEditing_; }

 private:
  void saveDraft(const std::string& threadID);
  ComposerText shownContent() const;

  Drafts& drafts_;
  ComposeSurface& surface_;
  std::optional<std::string> threadID_;
  std::optional<model::ChatMessage> replyTarget_;
  std::string replyName_;  // the reply target's sender, for its banner
  std::optional<model::ChatMessage> editTarget_;
  std::optional<ComposerText> draftBeforeEditing_;  // only while editTarget_
  // The shown chat's draft as this composer took it (or last saved it), and
  // the stamp of this composer's last edit of it (0: none since).
  ComposerText draftShown_;
  uint64_t lastEdit_ = 0;
};

}  // namespace app::compose
