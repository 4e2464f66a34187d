// Clicks on messages, the reaction picker of a double click, and the
// pane's attachment opener.
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/popover.h>

#include "app/cells/message_cell.h"
#include "app/chat/chat_attachments.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/message_menus.h"
#include "app/chat/support_views.h"
#include "app/store/chat_store.h"
#include "platform/ui/dispose.h"
#include "platform/ui/tool_tips.h"

namespace app::chat {

// A plain click selects one message, the command modifier toggles it, and shift selects from the
// anchor to it. While search results are shown, modifiers are ignored and the selection is left
// alone.
void ChatViewController::messageClicked(const model::ChatMessage& message, cells::Modifiers modifiers) {
  if (searchResults) {
    // Any click on a result goes to the message in the whole chat.
    closeSearch();
    // The rows must be those of the whole chat again before reveal looks for the message, which
    // needs its own row there.
    reloadRows(true);
    if (composer_->textWidget().get_root()) composer_->textWidget().grab_focus();
    reveal(message.id, true);
    return;
  }
  focusTable();
  std::set<std::string> ids;
  std::optional<std::string> anchor = message.id;
  // Shift on the anchor itself, or without an anchor, falls through to the other cases.
  if (modifiers.shift && selectionAnchor && *selectionAnchor != message.id) {
    auto range = messageIDs(*selectionAnchor, message.id);
    // An empty range means no run of messages joins the two, so the clicked one is selected alone.
    ids = range.empty() ? std::set<std::string>{message.id} : std::set<std::string>(range.begin(), range.end());
    // The anchor stays put, so with A to D and anchor A, shift-clicking C and then B gives A to C
    // and then A to B.
    anchor = selectionAnchor;
  } else if (modifiers.command) {
    ids = selectedMessageIDs;
    // erase returns 0 when the message was not selected, and only then is it added: from {A, B},
    // clicking B leaves {A} and clicking C gives {A, B, C}.
    if (!ids.erase(message.id)) ids.insert(message.id);
  } else {
    ids = {message.id};
  }
  setSelection(ids, anchor, true);
}

void ChatViewController::showTapbackPicker(const model::ChatMessage& message, Gtk::Widget& bubble) {
  std::optional<std::string> account = store_.account ? std::optional(store_.account->id) : std::nullopt;
  auto* picker = Gtk::make_managed<TapbackPicker>(
      std::vector<std::string>(std::begin(kQuickReactions), std::end(kQuickReactions)), ownReaction(message, account));
  auto* popover = Gtk::make_managed<Gtk::Popover>();
  popover->set_child(*picker);
  popover->set_parent(bubble);
  popover->set_position(Gtk::PositionType::BOTTOM);
  popover->set_autohide(true);
  platform::ui::HideToolTipsWhileOpen(*popover);
  // The pick compares with the message as it was when the picker opened.
  picker->onPick = [popover, react = lifetime_.guard([this, message](const std::string& emoji) {
                      toggleQuickReaction(emoji, message);
                    })](const std::string& emoji) mutable {
    popover->popdown();
    react(emoji);
  };
  popover->signal_closed().connect(lifetime_.guard([this, picker] {
    // Another picker may have opened before this one reports its closing, so the pointer is
    // cleared only if it still names this one.
    if (tapbackPicker == picker) tapbackPicker = nullptr;
  }));
  // A popover attached with set_parent is not removed by its parent, so it has to be unparented
  // once closed.
  platform::ui::UnparentWhenClosed(*popover);
  tapbackPicker = picker;
  popover->popup();
}

// Works only for a message with a cell in view; for one scrolled away nothing opens.
void ChatViewController::tapback(const std::string& messageID) {
  for (auto& [row, cell] : visibleMessageCells()) {
    if (cell->message() && cell->message()->id == messageID) {
      showTapbackPicker(*cell->message(), *cell);
      return;
    }
  }
}

void ChatViewController::showReactions(const model::ChatMessage& message, Gtk::Widget& badge) {
  std::vector<ReactionEntry> entries = reactionEntries(
      message, store_.account, [&](const std::string& id) { return store_.participant(id, message.threadID); });
  if (entries.empty() || !options_.showReactionsList) return;
  options_.showReactionsList(entries, badge);
}

// ---- the attachment opener, reaching the cells in view ----

AttachmentOpener& ChatViewController::attachmentOpener() {
  // Made on first use and then kept, so the session count carries on between openings. The
  // callbacks may hold `this` because the controller owns the opener.
  if (attachmentOpener_) return *attachmentOpener_;
  AttachmentOpener::Options o;
  o.store = &store_;
  o.viewer = options_.mediaViewer;
  o.previewer = options_.filePreviewer;
  o.window = [this] { return window(); };
  // Searches the visible cells at every call and keeps none, since scrolling changes which cell
  // shows a message.
  auto cellOf = [this](const std::string& messageID) -> cells::MessageCellView* {
    for (auto& [row, cell] : visibleMessageCells())
      if (cell->message() && cell->message()->id == messageID) return cell;
    return nullptr;
  };
  o.shownPicture = [cellOf](const std::string& messageID, const std::string& attachmentID) {
    auto* cell = cellOf(messageID);
    return cell ? cell->mediaImage(attachmentID) : Glib::RefPtr<Gdk::Texture>();
  };
  o.thumbnail = [this, cellOf](const std::string& messageID,
                               const std::string& attachmentID) -> std::optional<MediaViewerSource> {
    auto* cell = cellOf(messageID);
    if (!cell) return std::nullopt;
    auto source = cell->mediaSourceFrame(attachmentID);
    if (!source.view || !source.image) return std::nullopt;
    auto* root = source.view->get_root();
    if (!root) return std::nullopt;
    // Out of the message list's sight: none.
    graphene_point_t in = GRAPHENE_POINT_INIT(float(source.rect.x), float(source.rect.y)), inList, inWindow;
    if (!gtk_widget_compute_point(source.view->gobj(), GTK_WIDGET(scrollView_.gobj()), &in, &inList)) return std::nullopt;
    // Being partly in sight is enough: a thumbnail 100 high at y = -80 ends at 20 and counts,
    // while one at y = -100 ends at 0 and does not.
    if (inList.x + source.rect.width <= 0 || inList.y + source.rect.height <= 0 || inList.x >= scrollView_.get_width() ||
        inList.y >= scrollView_.get_height())
      return std::nullopt;
    // The list's coordinates served only the check above; the viewer needs the corner in the
    // window's. Only the corner is converted, and the size is passed on as it is.
    if (!gtk_widget_compute_point(source.view->gobj(), GTK_WIDGET(root->gobj()), &in, &inWindow)) return std::nullopt;
    return MediaViewerSource{{inWindow.x, inWindow.y, source.rect.width, source.rect.height}, source.image};
  };
  attachmentOpener_ = std::make_unique<AttachmentOpener>(std::move(o));
  return *attachmentOpener_;
}

// The clicked cell is not used: the opener finds it again by message ID, as it may have changed by
// the time it is needed.
void ChatViewController::openAttachment(const model::Attachment& attachment, const model::ChatMessage& message,
                                        cells::MessageCellView&) {
  attachmentOpener().openAttachment(attachment, message);
}

}  // namespace app::chat
