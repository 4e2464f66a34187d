#include "app/compose/compose_session.h"

#include <utility>

namespace app::compose {

std::string replyBannerText(const model::ChatMessage& m) { return m.text.empty() ? kAttachmentReply : m.text; }

bool changesEditedText(const model::ChatMessage& edited, std::string_view text) {
  return !text.empty() && text != edited.text;
}

void ComposeSession::showChat(const std::optional<std::string>& threadID) {
  leaveEditMode();
  if (threadID_) saveDraft(*threadID_);
  threadID_ = threadID;
  replyTarget_.reset();
  surface_.closeBanner();
  std::optional<ComposerText> draft = threadID ? drafts_.find(*threadID) : std::nullopt;
  if (draft) {
    surface_.restore(*draft);
  } else {
    surface_.setText("");
  }
  draftShown_ = shownContent();
  lastEdit_ = 0;
}

void ComposeSession::textDidChange() {
  if (threadID_ && !editTarget_) lastEdit_ = drafts_.stamp();  // the text of an edit is no draft
}

void ComposeSession::send(std::string text, std::vector<model::Mention> mentions,
                          std::vector<std::filesystem::path> files) {
  if (!threadID_) return;
  const std::string thread = *threadID_;
  if (editTarget_) {
    Outgoing out{.threadID = thread, .text = std::move(text), .edited = *editTarget_};
    out.kind = changesEditedText(*out.edited, out.text) ? Outgoing::Kind::edit : Outgoing::Kind::droppedEdit;
    leaveEditMode();
    if (onSend) onSend(out);
    return;
  }
  Outgoing out{.threadID = thread,
               .text = std::move(text),
               .mentions = std::move(mentions),
               .files = std::move(files),
               .replyTo = replyTarget_ ? std::optional(replyTarget_->id) : std::nullopt};
  if (onSend) onSend(out);
  replyTarget_.reset();
  surface_.closeBanner();
  drafts_.remove(thread);
  draftShown_ = {};
  lastEdit_ = 0;
}

void ComposeSession::startReply(const model::ChatMessage& message, const std::string& senderName) {
  replyTarget_ = message;
  replyName_ = senderName;
  surface_.showReplyBanner(senderName, replyBannerText(message));
}

void ComposeSession::cancelReplyOrEdit() {
  if (editTarget_) {
    leaveEditMode();
    return;
  }
  replyTarget_.reset();
  surface_.closeBanner();
}

void ComposeSession::startEditing(const model::ChatMessage& message, const std::optional<std::string>& text) {
  if (!editTarget_) draftBeforeEditing_ = surface_.content();
  editTarget_ = message;
  replyTarget_.reset();
  if (onEditTarget) onEditTarget(editTarget_);
  surface_.setText(text.value_or(message.text));
  surface_.showBanner(kEditingBanner);
  surface_.moveCaretToEnd();
}

void ComposeSession::leaveEditMode() {
  if (!editTarget_) return;
  editTarget_.reset();
  if (onEditTarget) onEditTarget(std::nullopt);
  surface_.closeBanner();
  surface_.restore(draftBeforeEditing_.value_or(ComposerText{}));
  draftBeforeEditing_.reset();
  // A reply started during the edit is still the next send's target: its
  // banner shows again, so that it can be seen (or cancelled).
  if (replyTarget_) startReply(*replyTarget_, replyName_);
}

// The composer's content becomes the chat's draft when this composer changed
// it since it took the draft; content it did not change leaves the draft
// alone, which another composer showing the chat may have written meanwhile.
void ComposeSession::saveDraft(const std::string& threadID) {
  ComposerText content = shownContent();
  if (content == draftShown_) return;
  drafts_.save(threadID, content, lastEdit_ ? std::optional(lastEdit_) : std::nullopt);
  draftShown_ = std::move(content);
}

ComposerText ComposeSession::shownContent() const { return surface_.hasText() ? surface_.content() : ComposerText{}; }

}  // namespace app::compose
