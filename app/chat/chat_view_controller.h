// ChatViewController: the chat pane of the main window and of every chat
// window. It shows the messages of one thread (or "No Conversation
// Selected"), keeps its rows in step with the store, tells the composer's
// session which chat is shown and what to reply to or edit and sends what it
// hands on, hosts the composer or the request bar under the table, themes
// itself from the chat's colours, marks the chat read while the user is
// present and looking, and lends a slot to the hidden web view. GTK has no
// split-view accessories, so the pane owns its bars.
//
// Its work is split by feature: chat_view_controller.cpp (building, thread
// switching, store changes, visibility and read marking, theming, typing
// redirect), chat_reload.cpp (reloadRows), chat_table.cpp (the table's data
// source and row heights) and chat_registry.cpp (the live panes and the
// hooks answered from them). Main thread only.
#pragma once

#include <gdkmm/paintable.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>
#include <gtkmm/scrolledwindow.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cells/message_cell_delegate.h"
#include "app/chat/chat_attachments.h"
#include "app/chat/chat_ports.h"
#include "app/chat/chat_rows.h"
#include "app/chat/compose_state.h"
#include "app/chat/height_cache.h"
#include "app/chat/message_menus.h"
#include "app/chat/sender_menu.h"
#include "app/chat/read_receipts.h"
#include "app/chat/row_keys.h"
#include "app/chat/scroll_rules.h"
#include "app/chat/selection_model.h"
#include "app/chat/table_gestures.h"
#include "app/compose/compose_session.h"
#include "app/compose/composer_port.h"
#include "app/mainwindow/chat_pane.h"
#include "app/model/chat.h"
#include "app/widgets/alert.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"
#include "platform/ui/input_activity.h"
#include "platform/ui/row_table.h"

typedef struct _GtkEventController GtkEventController;
typedef struct _GtkWindow GtkWindow;
typedef struct _GListModel GListModel;

namespace app::cells {
class CallManager;
class LinkPreviews;
class MapSnapshots;
class PollBubblesView;
}
namespace app::images {
class AvatarImages;
class ImageCache;
}
namespace Gio {
class Menu;
}
namespace Gtk {
class FileChooserNative;
class PopoverMenu;
}
namespace app::cells {
class MessageCellView;
class ReadersCellView;
}
namespace app::sidebar {
class RequestActionsView;
}
namespace app::store {
class ChatStore;
}
namespace app::text {
class DateTexts;
}
namespace platform::ui {
class InputActivity;
}

namespace app::chat {

class ChatProgressLine;
class ChatSearchBar;
class TapbackPicker;
class ChatTableView;
class DropTargetView;
class PassthroughView;
class WebHostSlot;

// Whether a key press is typing that belongs in the composer (the modifier
// state as GDK gives it; Ctrl stands for Command, Super for Control): Ctrl+V
// alone, or a key that types a character without Ctrl or Super.
bool isTypingKey(unsigned keyval, unsigned modifierState);

class ChatViewController : public mainwindow::ChatPane,
                           public cells::MessageCellDelegate,
                           public compose::ComposeViewDelegate,
                           public platform::ui::RowTableSource {
 public:
  struct Options {
    store::ChatStore* store = nullptr;          // required
    std::unique_ptr<compose::ComposerPort> composer;  // required
    ChatWebServices* web = nullptr;             // required
    NotifierPort* notifier = nullptr;           // required
    platform::ui::InputActivity* input = nullptr;  // required
    images::AvatarImages* images = nullptr;     // required: the readers' and voters' pictures
    images::ImageCache* imageCache = nullptr;   // required: the attachments' pictures
    cells::LinkPreviews* linkPreviews = nullptr;  // required: the link cards' previews
    cells::MapSnapshots* mapSnapshots = nullptr;  // required: the location cards' maps
    // Where call cards start calls; null: their "Call Back" starts nothing.
    cells::CallManager* callManager = nullptr;
    text::DateTexts* dateTexts = nullptr;       // required: the texts of dates and times
    MediaViewerPort* mediaViewer = nullptr;     // required: where pictures and videos open
    FilePreviewer* filePreviewer = nullptr;     // required: where other files open
    // Whether a window has the focus; gtk_window_is_active when null (a test
    // display without a window manager may never give one).
    std::function<bool(GtkWindow*)> windowIsActive;
    // The error bell (Edit Message with nothing to edit); gtk_widget_error_bell when null.
    std::function<void()> errorBell;
    // The service's web domains whose redirector links are unwrapped when copied.
    std::vector<std::string> webDomains = {"duduvuzi.com", "zedadorad.com"};
    // Where Save to Downloads writes (made when missing); the user's Downloads
    // folder when empty (defaultDownloadsFolder).
    std::filesystem::path downloadsFolder;
    // Told of each file saved there; the desktop's recent files when empty.
    std::function<void(const std::filesystem::path&)> downloadFinished;
    // Shows a toast in the pane's window (a saved file's); platform::ui::ShowToast when empty.
    std::function<void(const std::string& title)> showToast;
    // The time zone (an Olson ID) of the dated names of saved files; the local one when empty.
    std::string timeZone;
    // Opens a chat in the front window (the application's openChat); nothing when empty.
    std::function<void(const std::string& threadID)> openChat;
    // Opens a web page in the person's browser; the desktop's default handler when empty.
    std::function<void(const std::string& url)> openURL;
    // The service's web site (scheme and host) that profiles live on.
    std::string webSiteOrigin = "https://www.duduvuzi.com";
    // The address book of the sender menu; the store's contacts (no card to show) when null.
    AddressBookPort* addressBook = nullptr;
    // Shows who reacted beside the badge (the sheets' reactions list); nothing when empty.
    std::function<void(const std::vector<ReactionEntry>& entries, Gtk::Widget& badge)> showReactionsList;
    // Makes the strip of a message menu's first item (the sheets' reaction
    // menu): `selected` is the user's own reaction; the strip closes the menu
    // and then calls `onPick` with an emoji or `onMore`. The menu has no
    // strip when empty.
    std::function<std::unique_ptr<Gtk::Widget>(const std::optional<std::string>& selected,
                                               std::function<void(const std::string&)> onPick,
                                               std::function<void()> onMore)>
        makeReactionMenu;
    // Shows the emoji input (the sheets' one) in a popover at `anchor`, which
    // closes and then calls `onPick` with the emoji entered; nothing when empty.
    std::function<void(Gtk::Widget& anchor, std::function<void(const std::string&)> onPick)> showEmojiInput;
  };

  static constexpr const char* kEmptyText = "No Conversation Selected";
  static constexpr std::chrono::seconds kIdleLimit{300};
  static constexpr std::chrono::seconds kIdlePoll{2};
  static constexpr size_t kHeightCacheLimit = 20'001;

  // Builds the pane (its views, the store subscription, the registry entry
  // and the hooks) without a thread.
  ChatViewController(platform::mainloop::Env& env, Options options);
  ~ChatViewController() override;
  ChatViewController(const ChatViewController&) = delete;
  ChatViewController& operator=(const ChatViewController&) = delete;

  // The pane's root, for the window to place.
  Gtk::Widget& widget() override;
  // The widget that takes the window's first focus (the table).
  Gtk::Widget& initialFocus() override;

  // ---- thread, visibility, read marking ----
  void showThread(const std::optional<std::string>& threadID) override;
  // Keeps the composer's content as the thread's draft (see showThread).
  const std::optional<std::string>& threadID() const { return threadID_; }
  // A thread is shown, the pane is in a window, and that window is active,
  // mapped and not minimised (GTK has no occlusion state).
  bool isVisible() const;
  void markReadIfVisible() override;
  // The pane's window (or, for other notices, any window) became active.
  void maybeBecameVisible(GtkWindow* window);
  void applyTheme();
  void updateMentionCandidates();
  void updateProgressLine();
  void updateRequestBar();
  void restoreWindowClosed();
  // The chat window closes: its key controller leaves the window.
  void removeKeyMonitors() override;
  // Whether a key pressed in the pane's window goes to the composer: a
  // thread is shown with the composer, no dialog is attached to the window,
  // nothing editable has the focus, and the key is typing (isTypingKey).
  bool redirectsKey(unsigned keyval, unsigned modifierState) const;
  // Redirects the key when it should: the composer's text takes the focus
  // and the key is handed on to it. Whether the key was taken.
  bool redirectTyping(GtkEventController* controller, unsigned keyval, unsigned modifierState);

  // ---- rows ----
  void reloadRows(bool scrollToBottom);
  std::vector<Row> buildRows() const;
  // The row of a message: a build in slices finishes first when the message
  // has no row yet.
  std::optional<size_t> rowIndex(std::string_view messageID);
  const std::vector<Row>& rows() const { return rows_; }
  // Whether the rows of a long chat are still being built in slices.
  bool buildsRows() const { return rowsMemo_.valid && (rowsMemo_.from > 0 || rowsMemo_.unbuiltBack > 0); }
  // The rest of a build in slices, at once (for what needs every row).
  void finishRows();
  // The bubble width of the scroll view's content width now.
  double bubbleWidth() const;
  double contentWidth() const;
  // The check after each allocation: a bubble width more than 1 px away
  // from the last one schedules a reload on an idle callback.
  void updateBubbleWidth();
  void toggleEditHistory(const std::string& messageID) override;

  // ---- scrolling (chat_scroll.cpp) ----
  ScrollGeometry scrollGeometry() const;
  // The first visible message row (after `after` when given) and its
  // distance from the visible top.
  std::optional<ScrollAnchor> scrollAnchor(std::optional<size_t> after = std::nullopt) const;
  void restoreScrollAnchor(const ScrollAnchor& anchor);
  double bottomOffset() const;
  void trackBottom();
  // After every move or resize of the visible area: bottom tracking, the
  // bubbles' gradient, and paging near the top.
  void scrolled();
  // The reload's last step: the loading row near the top starts paging once per thread.
  void startLoadingOlder();
  void reveal(const std::string& messageID, bool deep) override;
  void showQuotedMessage(const std::string& messageID);
  void revealPendingMessage();
  void updateBubbleGradients();
  void scrollByKey(ScrollCommand command);
  void scrollChat(std::string_view command) override;

  // ---- selection (chat_selection.cpp) ----
  std::vector<std::pair<size_t, Gtk::Widget*>> visibleRowViews() const;
  std::vector<std::pair<size_t, cells::MessageCellView*>> visibleMessageCells() const;
  std::vector<std::pair<size_t, cells::ReadersCellView*>> visibleReadersCells() const;
  // Whether a point (table coordinates) lies on the content of a visible message.
  bool hitsMessage(Point point) const;
  // The message rows whose content touches the rectangle (table coordinates), in row order.
  std::vector<std::string> messageIDs(const Rect& rect) const;
  std::vector<model::ChatMessage> selectedMessages() const;
  std::vector<std::string> messageRowIDs() const;
  std::vector<std::string> messageIDs(const std::string& anchor, const std::string& target) const;
  void moveSelection(bool up, bool extend);
  void focusTable();
  // A selection made by the user and watched for clicks elsewhere.
  bool isSelectionActive() const { return !selectedMessageIDs.empty() && watchingClicks_; }
  // A key pressed in the pane's window; whether the selection used it.
  bool handleSelectionKey(unsigned keyval, unsigned modifierState);
  void clearSelectionOnClick(const platform::ui::InputActivity::Press& press);

  // ---- message actions (chat_actions.cpp) ----
  // A "chat." menu action with the IDs of its messages (missing ones are left out).
  void runMenuAction(const std::string& name, const std::vector<std::string>& messageIDs);
  // The texts, empty ones left out, one a line, on the clipboard.
  void copyText(const std::vector<model::ChatMessage>& messages);
  // Ctrl+C on a selection: the texts, else the pictures, else the bell.
  void copyMessages(const std::vector<model::ChatMessage>& messages);
  void copyImages(const std::vector<model::ChatMessage>& messages);
  void copyLinks(const model::ChatMessage& message);
  // Pins all (or unpins all when all are pinned) / unsends the user's own;
  // pending and unsent messages are skipped. One alert when any fails.
  void togglePin(const std::vector<model::ChatMessage>& messages);
  void unsend(const std::vector<model::ChatMessage>& messages);
  // Delete on a selection: asks, then unsends; the bell for messages that can't be unsent.
  void confirmUnsend(const std::vector<model::ChatMessage>& messages);
  // Saves the attachments that are not links into the Downloads folder,
  // never over an existing file; a failure ends the run (saved files stay).
  void saveToDownloads(const std::vector<model::ChatMessage>& messages);
  // The alert the message actions showed last, while it is up.
  GtkWidget* messageAlert() const { return messageAlert_.dialog(); }
  // Tells of a failed action (widgets::ShowFailure) in the pane's window;
  // "Try Again" runs `retry` while the pane exists.
  void showFailure(std::string heading, const platform::Error& error, std::function<void()> retry = {});

  // ---- context menus (chat_menus.cpp) ----
  std::shared_ptr<Gio::Menu> selectionMenu(const std::vector<model::ChatMessage>& messages);
  // None for a pending or unsent message.
  std::shared_ptr<Gio::Menu> messageMenu(const model::ChatMessage& message, cells::MessageCellView& cell);
  void toggleQuickReaction(const std::string& emoji, const model::ChatMessage& message);
  void showEmojiInput(const model::ChatMessage& message, Gtk::Widget& anchor);
  // The "chat." actions the menus' items name.
  static const std::vector<std::string>& menuActionNames();

  // ---- table data source ----
  Gtk::Widget* cell(const Row& row, bool sizing);
  // Who the typing row shows: in a group, the typing participants in
  // ascending ID order with nicknames applied; nobody elsewhere.
  std::vector<model::Participant> typers() const;
  size_t numberOfRows() override { return rows_.size(); }
  double heightOfRow(size_t row) override;
  platform::ui::RowEstimate estimatedHeightOfRow(size_t row) override;
  Gtk::Widget* viewForRow(platform::ui::RowTable& table, size_t row) override;
  // The height of a row: from the cache, else measured through its sizing cell.
  double height(const Row& row);
  // What buildRows reads; `conversation` holds the shown chat's for the call.
  RowInputs rowInputs(std::optional<model::Conversation>& conversation) const;
  // The shown chat's rows built, remembered for later merges: those of a
  // long chat's last messages (or those around the anchored one) first, the
  // rest in front and behind them in low-priority idle slices (buildMoreRows).
  std::vector<Row> buildShownRows(const std::optional<ScrollAnchor>& anchor = std::nullopt);
  // The store's changes of the shown chat's messages since the rows were
  // built, merged into `rows_`; none (rows untouched) when they must be built whole.
  std::optional<RowsMerge> mergeShownRows();
  // The measured height rounded up to a whole pixel, at least 1.
  static double RoundedHeight(double fitting);

  // ---- message cell delegate (filled by the issues that own each action) ----
  // chat_clicks.cpp: a click selects (Shift extends, Ctrl toggles), or leaves search results for the message.
  void messageClicked(const model::ChatMessage& message, cells::Modifiers modifiers) override;
  // The six quick reactions in a popover at the bubble; a pick compares with this copy of the message.
  void showTapbackPicker(const model::ChatMessage& message, Gtk::Widget& bubble) override;
  // The picker for a message whose cell is in view (the demo director's "tapback").
  void tapback(const std::string& messageID);
  // The picker shown last, while its popover is up.
  TapbackPicker* tapbackPicker = nullptr;
  // Who reacted, in a list beside the badge; nothing without reactions.
  void showReactions(const model::ChatMessage& message, Gtk::Widget& badge) override;
  std::shared_ptr<Gio::MenuModel> contextMenu(const model::ChatMessage& message, cells::MessageCellView& cell) override;
  void willShowMenu(Gtk::PopoverMenu& menu, cells::MessageCellView& cell) override;
  // chat_sender.cpp: the menu of an incoming message's sender; none for the user's own.
  std::shared_ptr<Gio::MenuModel> senderMenu(const model::ChatMessage& message) override;
  void showNotDeliveredAlert(const model::ChatMessage& message) override;  // chat_actions.cpp
  // chat_clicks.cpp
  void openAttachment(const model::Attachment& attachment, const model::ChatMessage& message,
                      cells::MessageCellView& cell) override;
  void messageHeightChanged(const std::string& messageID) override;  // chat_actions.cpp
  void showRepliedMessage(const std::string& messageID) override;

  // ---- the sender's actions (chat_sender.cpp) ----
  // None for the user's own message.
  std::optional<Sender> sender(const model::ChatMessage& message) const;
  // Opens the one-to-one chat with the sender (made on the service when needed).
  void messageSender(const Sender& sender);
  void viewSenderProfile(const Sender& sender);
  // Waits for the contacts, then the card at the message's avatar; the bell without a card.
  void showSenderContactCard(const Sender& sender);
  void addSenderToContacts(const Sender& sender);
  // Asks, then blocks; a failure shows "Block failed".
  void blockSender(const Sender& sender);
  AddressBookPort& addressBook();

  // ---- composer delegate and the composer's modes (chat_compose.cpp) ----
  void composeTextDidChange(std::string_view messageText) override;
  bool canCreatePoll() override;
  void presentAttachPanel() override { attachFiles(); }
  void createPoll(const std::string& question, const std::vector<std::string>& options) override;
  void addPollChoices(const std::vector<std::string>& choices, const model::Poll& poll,
                      const std::string& comment) override;
  // Sets the composer's reply target, with the sender's name in its banner.
  void startReply(const model::ChatMessage& message);
  void startEditing(const model::ChatMessage& message);
  void editLastMessage();
  // The Attach Files panel, modal on the pane's window; its answer goes to openPanelDidEnd.
  void attachFiles() override;
  // The panel's answer (a GtkResponseType) with the chooser's list of GFile.
  void attachPanelAnswered(int response, GListModel* files);
  // The panel's answer (a GtkResponseType) and its files: accepted ones go into the composer.
  void openPanelDidEnd(int response, const std::vector<std::filesystem::path>& files);
  // The swipe target at a point of the table's content.
  std::optional<ReplySwipe> replySwipe(Point point);
  void editMessage() override { editLastMessage(); }
  void sendLike() override { if (threadID_) composer_->sendLike(); }
  bool isTypingStopScheduled() const { return typingStopTimer_ != 0; }

  // ---- the request bar (chat_requests.cpp) ----
  void wireRequestBar();
  void acceptRequest();
  void deleteRequest();
  void blockRequester();
  // The person who wrote the shown request: the first participant who is not the account.
  std::optional<model::Participant> requester() const;
  // The confirmation or failure alert the bar showed last, while it is up.
  GtkWidget* requestAlert() const { return requestAlert_.dialog(); }

  // ---- in-chat search (chat_search.cpp) ----
  void showSearch();
  void findInChat() override { showSearch(); }
  void search(const std::string& text);
  void showSearchResults(std::vector<model::ChatMessage> messages, bool searchingOlder);
  // The bar's Done and Escape: closes the search and shows the whole chat again.
  void endSearch();
  ChatSearchBar& searchBar() { return *searchBar_; }

  // ---- steps of a thread switch owned by later features; each does what
  // the state it has allows ----
  void stopTyping();
  void closeSearch();
  void endTypingLinger();
  void setSelection(const std::set<std::string>& ids, const std::optional<std::string>& anchor, bool watchClicks);

  // ---- animations (chat_animations.cpp): snapshots before a reload, and
  // what plays after it; visible rows only ----
  struct StatusSnapshot {
    Rect frame;                       // in the animation overlay
    Glib::RefPtr<Gdk::Paintable> image;  // a still of the caption; null without area
  };
  // Row key -> distance from the visible top to the row's bottom edge.
  std::map<std::string, double> rowOffsets() const;
  // Reader ID -> their avatar's frame in the animation overlay.
  std::map<std::string, Rect> readerAvatarFrames() const;
  std::map<std::string, StatusSnapshot> statusSnapshots() const;
  // Reaction sets of the messages on screen (message ID -> reactions).
  std::unordered_map<std::string, ReactionSet> visibleReactions() const;
  void rowViewAdded(platform::ui::RowTable& table, Gtk::Widget& view, size_t row) override;
  void animateAppearingRow(Gtk::Widget& view, size_t row);
  // A store change of the shown chat's typing people.
  void typingChanged();
  cells::MessageCellView* visibleTypingCell() const;
  void morphTypingRow(size_t index, const Row& message);
  // The morphing cell the row keeps while its morph runs.
  cells::MessageCellView* transitioningCell(const Row& row);
  void slideRows(const std::map<std::string, double>& offsets);
  void fadeStatuses(const std::set<std::string>& appeared, const std::vector<StatusSnapshot>& vanished);
  void flyReaders(const std::set<std::string>& readers, const std::map<std::string, Rect>& from);
  void readerLanded(const std::string& reader, uint64_t token);
  void animateReactionBadges(const std::unordered_map<std::string, ReactionSet>& previous);
  static constexpr std::chrono::seconds kTypingLinger{2};
  static constexpr std::chrono::milliseconds kMorphDuration{350};
  static constexpr std::chrono::milliseconds kTransitionTime{450};

  // ---- the registry of live panes ----
  static std::vector<ChatViewController*> all();
  static void reloadChats(const std::string& threadID);
  static bool isThreadVisible(const std::string& threadID);
  static bool isChatShown(const std::string& threadID);

  // ---- parts, for the windows and for tests ----
  compose::ComposerPort& composer() { return *composer_; }
  compose::ComposeSession& composeSession() { return composer_->session(); }
  sidebar::RequestActionsView& requestBar() { return *requestBar_; }
  Gtk::Revealer& composeAccessory() { return composeRevealer_; }
  Gtk::Revealer& requestAccessory() { return requestRevealer_; }
  Gtk::Revealer& searchAccessory() { return searchRevealer_; }
  Gtk::ScrolledWindow& scrollView() { return scrollView_; }
  ChatTableView& tableView() { return *tableView_; }
  Gtk::Label& emptyLabel() { return emptyLabel_; }
  ChatProgressLine& progressLine() { return *progressLine_; }
  PassthroughView& animationOverlay() { return *animationOverlay_; }
  WebHostSlot& webHost() { return *webHost_; }
  ChatWebServices& web() { return web_; }
  NotifierPort& notifier() { return notifier_; }
  platform::ui::InputActivity& input() { return *input_; }
  store::ChatStore& store() { return store_; }
  AttachmentOpener& attachmentOpener();

  // ---- state (written here and by the features that share the pane) ----
  std::optional<model::Conversation> lastConversation;
  double lastBubbleMaxWidth = 0;
  HeightCache rowHeights{kHeightCacheLimit};
  double rowHeightsWidth = 0;
  // Heights carried over from the rows shown, read by the table while a
  // reload takes its estimates (carryHeights); empty otherwise.
  std::vector<double> carriedHeights_;
  std::map<std::string, std::unique_ptr<Gtk::Widget>> sizingCells;
  std::optional<std::vector<model::ChatMessage>> searchResults;
  std::optional<std::string> shownThreadID;
  std::set<std::string> appearing;
  std::set<std::string> statusesShown;
  std::map<std::string, std::string> readerPositionsShown;
  MarkedRows markedRows_;  // of rows_ as the last reload left them
  std::map<std::string, uint64_t> flyingReaders;
  std::optional<int64_t> typingLingerUntil;  // ms
  platform::mainloop::Env::Id typingLingerTimer = 0;
  // The former typing cell turning into the message of `key`, until (ms).
  struct Transitioning {
    std::string key;
    std::shared_ptr<void> cell;  // a weak reference to the MessageCellView
    int64_t until = 0;
  };
  std::optional<Transitioning> transitioning;
  // The row keys of the rows in view (the row offsets' keys before a
  // reload). Only animations read them: they are made for the rows in view
  // when first asked for after a reload or a scroll, not at every reload.
  const RowKeys& shownRowKeys() const;
  // Whether the rows shown hold the typing row.
  bool showsTypingRow() const;
  mutable std::optional<RowKeys> shownRowKeys_;  // made on demand; reset when the rows change
  // The keys of rows_ counted (KeyCounts), kept with each merge once made.
  // They are counted anew after the rows are built, keyCountSlice rows per
  // low-priority idle turn: `counting_` has the rows before `counted_`, and
  // a merge whose changes all lie past those leaves it going on.
  std::optional<KeyCounts> keyCounts_;
  KeyCounts counting_;
  size_t counted_ = 0;
  size_t keyCountSlice = 4096;
  size_t keyCountSlices = 0;  // slices run, for tests
  platform::mainloop::Env::Id countingIdle_ = 0;
  void countKeysAnew();
  void keepCounting();
  void countKeys();
  // A long chat's rows are built rowBuildSlice messages at a time: the rows
  // of the last ones (or those around the message being read) at the
  // reload, the rest one slice per low-priority idle turn, put in front and
  // then behind with the view kept where it is. A newer change merges into
  // what is built (or starts anew), a chat switch or a width change starts
  // anew, and the slices end with the pane.
  size_t rowBuildSlice = 2000;
  size_t rowBuildSlices = 0;  // slices run, for tests
  platform::mainloop::Env::Id buildingIdle_ = 0;
  bool finishesRows_ = false;  // buildingIdle_ builds the rest at once
  // The rows shown before a rebuild and their measured heights (-1: none),
  // carried over to the equal rows it builds, and to those its slices build
  // later: `carryAt_` is the old row that the first row built lines up with,
  // `carryBack_` the one the row after the last lines up with (merges
  // between keep both). Dropped once the rows are all built.
  struct RowPointerHash {
    size_t operator()(const Row* row) const { return std::hash<Row>{}(*row); }
  };
  struct RowPointerEqual {
    bool operator()(const Row* a, const Row* b) const { return *a == *b; }
  };
  struct CarriedRows {
    std::vector<Row> rows;
    std::vector<double> heights;
    // The measured rows [low, high), by value.
    std::unordered_map<const Row*, double, RowPointerHash, RowPointerEqual> measured;
    size_t low = 0, high = 0;
  };
  std::unique_ptr<CarriedRows> carried_;
  std::ptrdiff_t carryAt_ = 0, carryBack_ = 0;
  // carriedHeights_ for rows_[begin, end) from the carried rows: the old row
  // `at` lining up with rows_[begin], else an equal one a slice around.
  void carryHeights(size_t begin, size_t end, std::ptrdiff_t at);
  void keepBuilding();
  void buildMoreRows(size_t count);
  void dropCarriedRows();
  // Rows no longer shown are freed from the back, rowBuildSlice rows per
  // low-priority idle turn: the 50,000 rows of a long chat take longer than
  // a frame to free.
  std::vector<std::vector<Row>> rowsToFree_;
  platform::mainloop::Env::Id freeingIdle_ = 0;
  size_t rowFreeSlices = 0;  // slices run, for tests
  void freeRowsLater(std::vector<Row> rows);
  void freeRowsSlice();
  std::map<std::string, std::unique_ptr<cells::PollBubblesView>> pollViews;
  bool isLoadingOlder = false;
  std::optional<std::string> autoLoadedOlder;
  std::optional<std::string> pendingReveal;
  std::optional<std::string> openingThread;
  bool followsBottom = true;
  double lastClipWidth = 0, lastClipHeight = 0;
  int olderLoadsWithoutNews = 0;
  int revealPagesLoaded = 0;
  int revealPageLimit = 40;
  std::set<std::string> selectedMessageIDs;
  std::optional<std::string> selectionAnchor;
  std::set<std::string> expandedEdits;
  bool isTypingSent = false;
  platform::mainloop::Env::Id idleTimer = 0;
  // The reader positions computed by the last reload and the readers that moved.
  std::set<std::string> movedReaders;
  // How often the table was reloaded (a test probe for "no reload").
  size_t reloadCount = 0;
  size_t mergedReloadCount = 0;  // of them, those that merged a change into the rows shown
  // How many appear animations were started (a test probe for "once").
  size_t appearCount = 0;
  // Whether reloads take their snapshots and animate (off only for the
  // benchmark that measures what they cost).
  bool animatesReloads = true;

 private:
  static std::vector<ChatViewController*>& registry();
  void build();
  void onStoreChange(int kind, const std::string& id);
  void attachToWindow();
  void detachFromWindow();
  void startIdleTimer();
  void becameVisible();
  GtkWindow* window() const;
  std::optional<model::Participant> me(const model::ChatMessage& message) const;
  void fillPollCard(Gtk::Widget& cell, const Row::PollCard& card, bool sizing);
  platform::mainloop::Task<> openThread(std::string threadID);
  void installMenuActions();
  std::unique_ptr<Gtk::Widget> makeReactionStrip(const model::ChatMessage& message, cells::MessageCellView& cell);
  // Where the emoji input points: the bubble when shown, else the attachments, else the cell.
  static Gtk::Widget& emojiInputAnchor(cells::MessageCellView& cell);
  platform::mainloop::Task<> loadOlder(std::string threadID, size_t noted);
  void finishPaging(const std::string& threadID, size_t noted, bool requested);
  void refillPoll(const std::string& threadID, const std::string& text, const std::vector<std::string>& choices,
                  const std::optional<model::Poll>& poll);
  void runSearch(const std::string& threadID, const std::string& text);
  void bell();
  std::filesystem::path downloadsFolder() const;
  void downloadFinished(const std::filesystem::path& file);
  void runSenderAction(const std::string& name, const model::ChatMessage& message);
  // What the composer's session sends: a message or an edit of the shown chat.
  void composerSent(const compose::ComposeSession::Outgoing& out);
  // Follows the session's edit target: the edited message alone is selected.
  void editTargetChanged(const std::optional<model::ChatMessage>& target);

  Options options_;
  store::ChatStore& store_;
  std::unique_ptr<compose::ComposerPort> composer_;
  ChatWebServices& web_;
  NotifierPort& notifier_;
  platform::ui::InputActivity* input_;
  platform::mainloop::Env& env_;

  std::optional<std::string> threadID_;
  std::vector<Row> rows_;
  // What the last build of `rows_` keeps for merging, and the version of the
  // chat's messages it was built from.
  RowsMemo rowsMemo_;
  uint64_t rowsVersion_ = 0;

  // The views: the root owns the rest as children.
  std::unique_ptr<DropTargetView> root_;
  Gtk::Revealer searchRevealer_;
  Gtk::Overlay overlay_;
  Gtk::ScrolledWindow scrollView_;
  ChatTableView* tableView_ = nullptr;        // owned by the scroll view
  PassthroughView* animationOverlay_ = nullptr;  // owned by the overlay
  WebHostSlot* webHost_ = nullptr;            // owned by the overlay
  ChatProgressLine* progressLine_ = nullptr;  // owned by the overlay
  Gtk::Label emptyLabel_;
  Gtk::Revealer composeRevealer_;
  Gtk::Revealer requestRevealer_;
  std::unique_ptr<sidebar::RequestActionsView> requestBar_;
  std::unique_ptr<ChatSearchBar> searchBar_;

  platform::mainloop::Subscription changes_;
  platform::mainloop::Subscription activity_;
  platform::mainloop::Subscription webWindowClosed_;
  GtkWindow* window_ = nullptr;  // the window the controllers were added to (weak)
  GtkEventController* keyController_ = nullptr;
  GtkEventController* selectionKeys_ = nullptr;
  platform::mainloop::Subscription clickWatch_;
  bool watchingClicks_ = false;
  platform::mainloop::Env::Id pagingPause_ = 0;
  platform::mainloop::Env::Id pagingIdle_ = 0;
  std::unique_ptr<Gtk::Widget> menuStrip_;  // the reaction strip of the menu being made
  unsigned long activeHandler_ = 0;
  unsigned long stateHandler_ = 0;
  platform::mainloop::Env::Id widthIdle_ = 0;
  std::unique_ptr<cells::PollBubblesView> sizingPoll_;  // the card in the poll sizing cell
  platform::mainloop::Env::Id typingStopTimer_ = 0;
  platform::mainloop::Env::Id searchWait_ = 0;
  std::shared_ptr<Gtk::FileChooserNative> attachPanel_;
  widgets::AlertHandle requestAlert_;
  widgets::AlertHandle messageAlert_;
  widgets::AlertHandle failureAlert_;  // the failure told last (showFailure)
  struct Flights;
  std::shared_ptr<Flights> flights_;  // flying reader avatars (made on first use)
  std::unique_ptr<AttachmentOpener> attachmentOpener_;  // made on first use
  std::unique_ptr<AddressBookPort> ownAddressBook_;     // made on first use without options_.addressBook
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once the pane went
  // Last, so that their tasks end before the members they use go.
  platform::mainloop::TaskScope requestTasks_;  // the confirmed request actions
  platform::mainloop::TaskScope searchTasks_;   // the running search, at most one
  platform::mainloop::TaskScope tasks_;
};

}  // namespace app::chat
