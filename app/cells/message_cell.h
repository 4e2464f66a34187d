// MessageCellView: the table cell of one message row. It builds its whole
// view tree once and afterwards only shows, hides, fills and places the parts
// for the message at hand (configure). GTK has no constraint system: the cell
// is a container whose allocation places its parts — the column of the
// message's parts on the sender's side, the reply quote above it with its
// connector, the avatar at the column's bottom, the failed icon left of it,
// the reactions badge on the anchor's corner and the tail beside the bubble.
// Clicks, double clicks and menus reach the chat view through its
// MessageCellDelegate; the typing row is the same cell showing pulsing dots.
// The attachments stack holds one view per attachment or group (tiles, a
// photo stack, place and call cards; rebuilt only when the attachments key
// changes), and the link card under the bubble shows the message's link
// preview: the immediate one at once, the full one when it arrives (the chat
// view is then asked to measure that message again). Main thread.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cells/bubble_view.h"
#include "app/cells/message_cell_delegate.h"
#include "app/cells/message_layout.h"
#include "app/cells/typing_morph.h"
#include "app/model/chat.h"
#include "app/model/message.h"
#include "app/cells/link_preview_rules.h"
#include "platform/mainloop/task.h"

typedef struct _AdwAnimation AdwAnimation;

namespace Gtk {
class Box;
class Button;
class Label;
class PopoverMenu;
}  // namespace Gtk

namespace app::store {
class ChatStore;
}
namespace app::images {
class AvatarImages;
class ImageCache;
}
namespace app::text {
class DateTexts;
}
namespace app::widgets {
class AvatarView;
}
namespace platform::ui {
class EasedAnimation;
}

namespace app::cells {

class CallManager;
class LinkCardView;
class LinkPreviews;
class MapSnapshots;
class MessageTextView;
class ReactionsBadge;
struct CellPreview;
class ReplyConnectorView;
class ReplyQuoteView;

// An earlier version of an edited message: a half-transparent bubble of
// `color` with the text in the message font, wrapped at `maxWidth` − 24.
Gtk::Widget* makeHistoryBubble(const std::string& text, StyleColor color, StyleColor textColor, double maxWidth);

class MessageCellView : public Gtk::Widget {
 public:
  using Layout = cells::Layout;
  using AttachmentsKey = cells::AttachmentsKey;

  // `avatarImages`: the sender's picture beside a group's messages;
  // `imageCache`: the attachment tiles' and photo stacks' pictures; `dates`:
  // the texts of call cards' times; `linkPreviews`: the link card's;
  // `mapSnapshots`: the location cards' maps.
  MessageCellView(images::AvatarImages& avatarImages, images::ImageCache& imageCache, text::DateTexts& dates,
                  LinkPreviews& linkPreviews, MapSnapshots& mapSnapshots);
  ~MessageCellView() override;
  MessageCellView(const MessageCellView&) = delete;
  MessageCellView& operator=(const MessageCellView&) = delete;

  WeakCellDelegate delegate;

  // The store gives the signed-in account's ID and the attachment tiles'
  // pictures; without it (the second form) tiles and photo stacks are left out.
  void configure(const model::ChatMessage& message, const Layout& layout, store::ChatStore& store);
  void configure(const model::ChatMessage& message, const Layout& layout, const std::optional<std::string>& myID);

  // Where call cards start calls; null: their "Call Back" starts nothing.
  CallManager* callManager = nullptr;
  // False for a cell that only measures heights: its avatar and attachments
  // show pictures already in memory but load none (a picture never changes a
  // row's height).
  bool loadsPictures = true;

  // ---- the media viewer's questions ----
  // The picture of the first tile of that attachment, else of the photo stack holding it.
  Glib::RefPtr<Gdk::Texture> mediaImage(const std::string& attachmentID) const;
  struct MediaSource {
    Gtk::Widget* view = nullptr;
    Rect rect;  // in the view's coordinates
    Glib::RefPtr<Gdk::Texture> image;
  };
  // Where the picture is shown now; a photo stack first brings it to the front.
  MediaSource mediaSourceFrame(const std::string& attachmentID);
  const std::optional<AttachmentsKey>& shownAttachments() const { return shownAttachments_; }
  const std::optional<model::ChatMessage>& message() const { return message_; }

  // ---- selection, written by the chat view ----
  bool isMessageSelected = false;
  double selectedAt = 0;  // monotonic seconds when it last became selected
  // The column drawn through a colour matrix that darkens it to 72 %.
  void setDimmed(bool dimmed);
  bool isDimmed() const { return dimmed_; }

  // ---- geometry ----
  // Whether a point in the cell's coordinates lies on the bubble, the
  // attachments or the link card.
  bool contentContains(double x, double y) const;
  // The union of the shown bubble, attachments and link card, or the bounds.
  Rect contentFrame() const;
  // The visible area: the gradient of own bubbles spans it and the tail takes
  // the gradient's colour at its height. The widget's bounds, or the area in
  // the cell's coordinates.
  void updateGradient(Gtk::Widget& viewport);
  void updateGradient(Rect visibleInCell);
  // A part's frame in the cell's coordinates.
  Rect frameOf(const Gtk::Widget& part) const;

  // ---- input (the gestures call these; widget tests too) ----
  // A plain click on the bubble or its text.
  void clicked(Modifiers modifiers);
  void doubleClicked();
  // A secondary click or long press at a point in the cell's coordinates.
  void contextMenuAt(double x, double y);
  void avatarClicked();
  // The menu open now (for tests), and whether it is the sender's menu.
  Gtk::PopoverMenu* openMenu() const { return menu_.get(); }
  // Monotonic seconds (tests set their own) and the double-click interval.
  std::function<double()> now;
  std::function<double()> doubleClickInterval;

  // ---- typing row ----
  void configureTyping(const Layout& layout, const std::vector<model::Participant>& typers);
  void setTyping(bool typing);
  bool isTyping() const { return isTyping_; }
  void startTypingPulse();
  bool isPulsing() const;
  // Where the typing bubble is, while the cell shows one with a width.
  std::optional<TypingBubbleFrame> typingBubbleFrame() const;
  // Shows the message in this former typing cell and turns the typing
  // bubble (`from`) into the message's bubble over `duration`, starting at
  // the cell's next allocation; a message without a text bubble makes the
  // column appear instead.
  void morphTypingBubble(const model::ChatMessage& message, const Layout& layout, store::ChatStore& store,
                         TypingBubbleFrame from, std::chrono::milliseconds duration);
  // The morph under way (for tests): pending until the allocation, then running.
  bool isMorphing() const { return pendingMorph_.has_value() || morph_.has_value(); }
  const std::optional<TypingMorph>& typingMorph() const { return morph_; }
  std::chrono::milliseconds morphDuration() const { return morphDuration_; }

  // ---- the parts (for the chat view's geometry and for tests) ----
  Gtk::Box& column() const { return *column_; }
  Gtk::Label& senderLabel() const { return *senderLabel_; }
  Gtk::Box& pinnedRow() const { return *pinnedRow_; }
  ReplyQuoteView& replyView() const { return *replyView_; }
  ReplyConnectorView& replyConnector() const { return *replyConnector_; }
  Gtk::Box& attachmentsStack() const { return *attachmentsStack_; }
  Gtk::Box& historyStack() const { return *historyStack_; }
  BubbleView& bubble() const { return *bubble_; }
  BubbleTailView& tail() const { return *tail_; }
  MessageTextView& textView() const { return *textView_; }
  Gtk::Label& typingDots() const { return *typingDots_; }
  ReactionsBadge& reactionsBadge() const { return *reactionsBadge_; }
  widgets::AvatarView& avatar() const { return *avatar_; }
  Gtk::Button& failedIcon() const { return *failedIcon_; }
  Gtk::Button& editedButton() const { return *editedButton_; }
  Gtk::Box& editedRow() const { return *editedRow_; }
  LinkCardView& linkCard() const { return *linkCard_; }
  bool replyOnLeft() const { return replyOnLeft_; }
  // The column's width limit (the layout's maxWidth less the indent).
  double columnWidthLimit() const { return widthLimit_; }
  // The text's font size in pixels (44 for emoji-only text).
  double textFontSize() const { return fontSize_; }
  // The tool tip a part shows (those the configuration sets; empty: none).
  std::string toolTip(const Gtk::Widget& part) const;

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  struct Placement;
  Placement place(int width) const;
  void configureAll(const model::ChatMessage& message, const Layout& layout, const std::optional<std::string>& myID,
                    store::ChatStore* store);
  void configureReply(const model::ChatMessage& message, const Layout& layout, const std::optional<std::string>& myID,
                      bool own, double d);
  void configureAttachments(const model::ChatMessage& message, const Layout& layout, const CellPreview& preview,
                            store::ChatStore* store);
  void configureLinkCard(const model::ChatMessage& message, const Layout& layout, const CellPreview& preview);
  platform::mainloop::Task<> awaitFullPreview(std::string messageID, LinkSource source, double width);
  // A select from a card, tile or photo stack: a click with those modifiers.
  void reportSelect(Gdk::ModifierType modifiers);
  void reportOpen(const model::Attachment& attachment);
  LinkPreviews& previews() const;
  StyleColor configureTextAndBubble(const model::ChatMessage& message, const Layout& layout, bool own);
  void configureBadge(const model::ChatMessage& message, const Layout& layout, const std::optional<std::string>& myID,
                      bool own);
  void configureEdits(const model::ChatMessage& message, const Layout& layout, bool own, StyleColor textColor);
  Gtk::Widget* badgeAnchor() const;
  void showMenu(const Glib::RefPtr<Gio::MenuModel>& model, double x, double y, bool dims);
  void stopPulse();
  void startMorph();
  void applyMorph(const TypingMorphFrame& frame);
  void endMorph();
  // The constructor's parts.
  void buildColumn();
  void buildAroundColumn();
  void stackParts();
  void watchPresses();
  void writeToolTipsWhenShown();
  void unparentParts();
  void setToolTip(Gtk::Widget& part, std::string text);

  std::optional<model::ChatMessage> message_;
  // Built once; owned as children (the column's parts by the column).
  ReplyConnectorView* replyConnector_ = nullptr;
  ReplyQuoteView* replyView_ = nullptr;
  BubbleTailView* tail_ = nullptr;
  Gtk::Box* column_ = nullptr;
  ReactionsBadge* reactionsBadge_ = nullptr;
  images::AvatarImages& avatarImages_;
  images::ImageCache& imageCache_;
  text::DateTexts& dates_;
  LinkPreviews& linkPreviews_;
  MapSnapshots& mapSnapshots_;
  widgets::AvatarView* avatar_ = nullptr;
  Gtk::Button* failedIcon_ = nullptr;
  Gtk::Box* pinnedRow_ = nullptr;
  Gtk::Label* senderLabel_ = nullptr;
  Gtk::Box* attachmentsStack_ = nullptr;
  Gtk::Box* historyStack_ = nullptr;
  BubbleView* bubble_ = nullptr;
  MessageTextView* textView_ = nullptr;
  Gtk::Label* typingDots_ = nullptr;
  LinkCardView* linkCard_ = nullptr;
  Gtk::Box* editedRow_ = nullptr;
  Gtk::Button* editedButton_ = nullptr;
  bool partsGone_ = false;

  // What the allocation places, set by the configuration.
  bool own_ = false;
  bool replyOnLeft_ = true;
  double leading_ = 14;    // the column's leading inset (incoming)
  double trailing_ = 14;   // the column's trailing inset (own)
  double quoteInset_ = 14;  // the quote's inset on its side
  double widthLimit_ = 400;
  double top_ = 2;          // the column's top without a quote
  double replyTop_ = 8;
  double belowReply_ = 4;
  double fontSize_ = 14;
  std::vector<Rgba> gradientColors_;

  bool dimmed_ = false;
  bool isTyping_ = false;
  AdwAnimation* pulse_ = nullptr;
  std::optional<TypingBubbleFrame> pendingMorph_;
  std::optional<TypingMorph> morph_;
  std::chrono::milliseconds morphDuration_{0};
  std::vector<Gtk::Widget*> morphFaded_;  // parts whose content fades in
  std::unique_ptr<platform::ui::EasedAnimation> morphAnimation_;
  std::unique_ptr<Gtk::PopoverMenu> menu_;
  std::map<const Gtk::Widget*, std::string> toolTips_;
  std::optional<AttachmentsKey> shownAttachments_;
  platform::mainloop::TaskScope previewTasks_;  // last: its tasks end before the parts they touch
};

}  // namespace app::cells
