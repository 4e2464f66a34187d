// Building the pane, switching threads, following the store, visibility
// and read marking, theming and the typing redirect.
#include "app/chat/chat_view_controller.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <limits>

#include "app/cells/poll_bubbles_view.h"
#include "app/chat/chat_search_bar.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/support_views.h"
#include "app/chat/window_state.h"
#include "app/sidebar/requests_views.h"
#include "app/store/chat_store.h"
#include "platform/ui/input_activity.h"
#include "platform/ui/style.h"

namespace app::chat {
namespace {

using store::ChatStore;

// The edge above the composer: a flat line while messages lie under it
// (GTK's undershoot), never the toolkit's rounded overshoot glow.
constexpr const char* kChatScrollStyle =
    "scrolledwindow.orvane-chat-scroll > undershoot.bottom { box-shadow: inset 0 -1px alpha(currentColor, 0.15); }"
    "scrolledwindow.orvane-chat-scroll > overshoot.top, scrolledwindow.orvane-chat-scroll > overshoot.bottom {"
    " background: none; }";

// The conversation fields whose change re-themes and reloads the pane.
bool ShownPartsDiffer(const std::optional<model::Conversation>& a, const std::optional<model::Conversation>& b) {
  // A chat that appears or goes counts as a change, while two absent ones are equal.
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  // unreadCount is not compared, so a new count alone does not rebuild the rows.
  return a->participants != b->participants || a->isGroup != b->isGroup || a->isEncrypted != b->isEncrypted ||
         a->bubbleColors != b->bubbleColors || a->quickEmoji != b->quickEmoji || a->requestList != b->requestList;
}

// The last theme colour of the chat, or none.
std::optional<cells::Rgba> TintOf(const std::optional<model::Conversation>& c) {
  if (!c) return std::nullopt;
  auto colors = cells::colorsFromHex(c->bubbleColors);
  // back() on an empty vector is undefined, so a chat without colours leaves here with none.
  if (colors.empty()) return std::nullopt;
  return colors.back();
}

}  // namespace

// Tells whether a key should land in the composer: keys that write a character, and Ctrl+V for
// pasting. In the names below, command stands for Ctrl, option for Alt and control for Super.
bool isTypingKey(unsigned keyval, unsigned modifierState) {
  const unsigned shift = GDK_SHIFT_MASK, command = GDK_CONTROL_MASK, option = GDK_ALT_MASK, control = GDK_SUPER_MASK;
  // The mask drops bits such as Caps Lock and the mouse buttons, which would otherwise break the
  // exact comparison with Ctrl.
  const unsigned held = modifierState & (shift | command | option | control);
  // Ctrl must be the only modifier held, so Ctrl+Shift+V fails here and is refused on the next
  // line. Lowering the key lets Ctrl+V work with Caps Lock on.
  if (held == command) return gdk_keyval_to_lower(keyval) == GDK_KEY_v;
  if (held & (command | control)) return false;
  gunichar c = gdk_keyval_to_unicode(keyval);
  // Arrows and other keys without a character give 0; control characters such as Escape (0x1b) and
  // Delete (0x7f) write nothing either.
  if (c == 0 || c < 0x20 || c == 0x7f) return false;
  return c < 0xF700 || c > 0xF8FF;
}

// The references are taken out of options_ once it holds the moved options, so it must be declared
// before them: members are initialised in the order of declaration. The store, web and notifier
// pointers must not be null, and build() uses the composer at once.
ChatViewController::ChatViewController(platform::mainloop::Env& env, Options options)
    : options_(std::move(options)),
      store_(*options_.store),
      composer_(std::move(options_.composer)),
      web_(*options_.web),
      notifier_(*options_.notifier),
      input_(options_.input),
      env_(env) {
  build();
}

ChatViewController::~ChatViewController() {
  // The store must not go on counting this chat as shown once the pane is gone.
  if (threadID_) store_.setShown(*threadID_, false);
  lifetime_.end();
  tasks_.CancelAll();
  searchTasks_.CancelAll();
  requestTasks_.CancelAll();
  // Timers and idle callbacks belong to env_, which can outlive the pane, and those set here
  // capture this. Each one still pending has to be cancelled, with 0 meaning that none is.
  if (typingStopTimer_) env_.cancel(typingStopTimer_);
  if (searchWait_) env_.cancel(searchWait_);
  changes_.Cancel();
  activity_.Cancel();
  webWindowClosed_.Cancel();
  if (idleTimer) env_.cancel(idleTimer);
  if (pagingPause_) env_.cancel(pagingPause_);
  if (typingLingerTimer) env_.cancel(typingLingerTimer);
  flights_.reset();
  clickWatch_.Cancel();
  if (widthIdle_) env_.cancel(widthIdle_);
  if (pagingIdle_) env_.cancel(pagingIdle_);
  if (countingIdle_) env_.cancel(countingIdle_);
  if (buildingIdle_) env_.cancel(buildingIdle_);
  if (freeingIdle_) env_.cancel(freeingIdle_);
  // The window may live on, and its key controllers and signal handler carry a bare pointer to
  // this pane.
  detachFromWindow();
  auto& live = registry();
  std::erase(live, this);
  // A pane built later may have put its own slot here, which has to stay.
  if (web_.invisibleHost == webHost_) web_.invisibleHost = nullptr;
  // The table reads its rows from this object, so the link is cut before the members behind those
  // rows are destroyed.
  tableView_->setSource(nullptr);
  // The poll cards go before the cells that may still hold them.
  for (auto& [id, view] : pollViews) {
    if (view->get_parent()) view->unparent();
  }
  if (sizingPoll_ && sizingPoll_->get_parent()) sizingPoll_->unparent();
}

Gtk::Widget& ChatViewController::widget() { return *root_; }
Gtk::Widget& ChatViewController::initialFocus() { return *tableView_; }

void ChatViewController::build() {
  // The root takes drops for the composer while a thread is shown.
  root_ = std::make_unique<DropTargetView>();
  root_->set_orientation(Gtk::Orientation::VERTICAL);
  // A drop is refused while no thread is shown, as there is no chat to insert it into.
  root_->onDrop = [this](const Glib::RefPtr<Gdk::Drop>& drop) {
    return threadID_ && drop && composer_->insertContents(drop->gobj());
  };
  root_->onEndLiveResize = [this] { updateBubbleWidth(); };

  // The hidden web view's slot: the most recently loaded pane hosts it.
  webHost_ = Gtk::make_managed<WebHostSlot>();
  web_.invisibleHost = webHost_;

  // The table.
  tableView_ = Gtk::make_managed<ChatTableView>();
  tableView_->setSource(this);
  tableView_->set_focusable(true);
  tableView_->closures.hitsMessage = [this](Point p) { return hitsMessage(p); };
  tableView_->closures.messageIDs = [this](const Rect& r) { return messageIDs(r); };
  tableView_->closures.currentSelection = [this] { return selectedMessageIDs; };
  tableView_->closures.applyMarqueeSelection = [this](const std::set<std::string>& ids,
                                                      const std::optional<std::string>& anchor) {
    setSelection(ids, anchor, true);
    focusTable();
  };
  tableView_->closures.replySwipeTarget = [this](Point p) { return replySwipe(p); };
  scrollView_.set_child(*tableView_);
  platform::ui::AddStyleSheetOnce(kChatScrollStyle);
  scrollView_.add_css_class("orvane-chat-scroll");
  // With no horizontal scrolling the table gets the width of the pane, and only the height can
  // exceed the visible area.
  scrollView_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scrollView_.set_vexpand(true);
  scrollView_.set_hexpand(true);
  // After each move or resize of the visible area: the bubble-width check
  // (the toolkit has no live-resize end), then the scroll handler.
  tableView_->boundsChanged().connect([this] {
    updateBubbleWidth();
    scrolled();
  });
  tableView_->onLayout = [this] { updateBubbleGradients(); };

  composer_->delegate = this;
  composer_->session().onSend = [this](const compose::ComposeSession::Outgoing& out) { composerSent(out); };
  composer_->session().onEditTarget = [this](const std::optional<model::ChatMessage>& t) { editTargetChanged(t); };
  requestBar_ = std::make_unique<sidebar::RequestActionsView>();
  wireRequestBar();
  searchBar_ = std::make_unique<ChatSearchBar>();
  searchBar_->onChange = [this](const std::string& text) { search(text); };
  searchBar_->onClose = [this] { endSearch(); };

  emptyLabel_.set_text(kEmptyText);
  emptyLabel_.add_css_class("orvane-chat-empty");
  emptyLabel_.set_halign(Gtk::Align::CENTER);
  emptyLabel_.set_valign(Gtk::Align::CENTER);
  emptyLabel_.set_can_target(false);
  auto attrs = Pango::AttrList();
  // Absolute sizes count in 1/1024 of a device unit, so this value of 15360 means 15 pixels
  // whatever the font resolution.
  auto size = Pango::Attribute::create_attr_size_absolute(15 * PANGO_SCALE);
  auto weight = Pango::Attribute::create_attr_weight(Pango::Weight::MEDIUM);
  attrs.insert(size);
  attrs.insert(weight);
  emptyLabel_.set_attributes(attrs);
  emptyLabel_.set_opacity(0.3);  // the tertiary label colour over the label's own

  progressLine_ = Gtk::make_managed<ChatProgressLine>();
  progressLine_->set_valign(Gtk::Align::START);
  animationOverlay_ = Gtk::make_managed<PassthroughView>();

  // The overlay: the scrolled table, the web slot, the animation layer, the
  // empty label and the progress line over it, in that order.
  overlay_.set_child(scrollView_);
  overlay_.add_overlay(*webHost_);
  overlay_.add_overlay(*animationOverlay_);
  overlay_.add_overlay(emptyLabel_);
  overlay_.add_overlay(*progressLine_);
  overlay_.set_vexpand(true);

  // The revealers stay open and have no transition, so their visible flag alone decides what
  // shows. updateRequestBar and showThread rely on this and only switch that flag.
  for (auto* revealer : {&searchRevealer_, &composeRevealer_, &requestRevealer_}) {
    revealer->set_transition_type(Gtk::RevealerTransitionType::NONE);
    revealer->set_reveal_child(true);
  }
  composeRevealer_.set_child(composer_->widget());
  requestRevealer_.set_child(*requestBar_);
  searchRevealer_.set_child(*searchBar_);
  searchRevealer_.set_visible(false);
  requestRevealer_.set_visible(false);

  root_->append(searchRevealer_);
  root_->append(overlay_);
  root_->append(composeRevealer_);
  root_->append(requestRevealer_);

  emptyLabel_.set_visible(!threadID_);
  scrollView_.set_visible(threadID_.has_value());
  updateRequestBar();

  // What the pane follows.
  changes_ = store_.changes.Subscribe([this](const ChatStore::Change& change) {
    onStoreChange(static_cast<int>(change.kind), change.id);
  });
  registry().push_back(this);
  // These hooks carry no pointer to a pane, so setting them again for each new pane changes
  // nothing, and none is left dangling when a pane goes.
  web_.onStateChange = &ChatViewController::reloadChats;
  notifier_.isThreadVisible = &ChatViewController::isThreadVisible;
  web_.isChatShown = &ChatViewController::isChatShown;
  activity_ = web_.activity.Subscribe([this] { updateProgressLine(); });
  webWindowClosed_ = web_.windowClosed.Subscribe([this] { restoreWindowClosed(); });
  // The pane has no window while it is being built. Realising the root is the first moment when
  // window() can find one, and it may happen again after a move to another window.
  root_->signal_realize().connect([this] { attachToWindow(); });
  installMenuActions();
}

// ---- the window ----

GtkWindow* ChatViewController::window() const {
  auto* root = gtk_widget_get_root(GTK_WIDGET(root_->gobj()));
  return root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

void ChatViewController::attachToWindow() {
  GtkWindow* w = window();
  // Realising again in the same window must not add the controllers a second time. In a new
  // window, the old one is let go first.
  if (!w || w == window_) return;
  detachFromWindow();
  window_ = w;
  // GLib sets window_ to null when the window is finalised, so detachFromWindow then returns early
  // instead of touching a dead object.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  // Typing while the table (or anything not editable) has the focus goes to the composer.
  keyController_ = gtk_event_controller_key_new();
  // In the capture phase the window sees the key before the focused widget does, so the redirect
  // can act first.
  gtk_event_controller_set_propagation_phase(keyController_, GTK_PHASE_CAPTURE);
  gtk_event_controller_set_name(keyController_, "chat-typing-redirect");
  g_signal_connect(keyController_, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                                  gpointer self) -> gboolean {
                     return static_cast<ChatViewController*>(self)->redirectTyping(
                         GTK_EVENT_CONTROLLER(controller), keyval, state);
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(window_), keyController_);
  // The selection's keys; a key it uses goes no further.
  selectionKeys_ = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(selectionKeys_, GTK_PHASE_CAPTURE);
  gtk_event_controller_set_name(selectionKeys_, "chat-selection-keys");
  g_signal_connect(selectionKeys_, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                                  gpointer self) -> gboolean {
                     return static_cast<ChatViewController*>(self)->handleSelectionKey(keyval, state);
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(window_), selectionKeys_);
  activeHandler_ = g_signal_connect(window_, "notify::is-active",
                                    G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer self) {
                                      // The property also changes when the window loses the focus;
                                      // only gaining it can make the chat visible.
                                      if (gtk_window_is_active(w)) {
                                        static_cast<ChatViewController*>(self)->maybeBecameVisible(w);
                                      }
                                    }),
                                    this);
}

void ChatViewController::detachFromWindow() {
  if (!window_) return;
  // The controllers are removed while window_ is still set, because removeKeyMonitors needs it; it
  // becomes null last.
  removeKeyMonitors();
  if (activeHandler_) g_signal_handler_disconnect(window_, activeHandler_);
  activeHandler_ = 0;
  g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  window_ = nullptr;
}

void ChatViewController::removeKeyMonitors() {
  if (keyController_ && window_) gtk_widget_remove_controller(GTK_WIDGET(window_), keyController_);
  if (selectionKeys_ && window_) gtk_widget_remove_controller(GTK_WIDGET(window_), selectionKeys_);
  // Removing a controller drops the window's reference to it, so the pointers must not be used
  // afterwards.
  keyController_ = nullptr;
  selectionKeys_ = nullptr;
}

bool ChatViewController::redirectsKey(unsigned keyval, unsigned state) const {
  GtkWindow* w = window();
  // A hidden composer, as in a request chat, must not collect text that the user cannot see.
  if (!threadID_ || !composeRevealer_.get_visible() || !w) return false;
  // A dialog on the window, or a focused text field, keeps its own keys.
  if (hasAttachedDialog(w) || isEditableWidget(gtk_window_get_focus(w))) return false;
  return isTypingKey(keyval, state);
}

bool ChatViewController::redirectTyping(GtkEventController* controller, unsigned keyval, unsigned state) {
  if (!redirectsKey(keyval, state)) return false;
  GtkWidget* text = GTK_WIDGET(composer_->textWidget().gobj());
  // The focus moves first, then the same key press is forwarded, so the first letter typed over
  // the table is not lost. Returning true for a key the composer used keeps it from going on to
  // the table as well.
  gtk_widget_grab_focus(text);
  return controller && gtk_event_controller_key_forward(GTK_EVENT_CONTROLLER_KEY(controller), text);
}

// ---- thread switching ----

void ChatViewController::showThread(const std::optional<std::string>& newThread) {
  // A copy is needed, since threadID_ is overwritten in step 4 while later steps still compare
  // with the old chat.
  const std::optional<std::string> old = threadID_;
  composeSession().leaveEditMode();  // 1
  if (old != newThread) {            // 2
    composer_->closePollPanel();
    // The poll cards belong to the old chat's rows. They are unparented before the map lets go of
    // them, and showing the same chat again keeps them.
    for (auto& [id, view] : pollViews) {
      if (view->get_parent()) view->unparent();
    }
    pollViews.clear();
  }
  // This runs while threadID_ still names the old chat.
  if (old) stopTyping();  // 3
  threadID_ = newThread;  // 4
  if (newThread) store_.setShown(*newThread, true);
  if (old) store_.setShown(*old, false);
  autoLoadedOlder.reset();
  if (old && old != newThread) web_.chatClosed(*old);
  closeSearch();  // 5
  endTypingLinger();
  setSelection({}, std::nullopt, true);
  pendingReveal.reset();
  // applyTheme and the encryption checks below read this copy, so it is fetched before them.
  // onStoreChange later compares it with newer versions.
  lastConversation = newThread ? store_.conversation(*newThread) : std::nullopt;  // 6
  applyTheme();
  // 7, 8: the old chat's draft is kept, the reply target goes and the new
  // chat's draft comes back.
  composeSession().showChat(newThread);
  emptyLabel_.set_visible(!newThread);  // 9
  scrollView_.set_visible(newThread.has_value());
  updateRequestBar();
  if (!newThread) searchRevealer_.set_visible(false);
  // The rows the store already has appear at once; openThread fills in the rest when its load
  // ends.
  reloadRows(true);  // 10
  if (!newThread) return;
  const std::string id = *newThread;  // 11
  // Opening a chat ends its manual unread mark. If the mark stayed, markReadIfVisible would clear
  // the reactions and return without marking the chat read.
  store_.markedUnread.erase(id);
  notifier_.reactionNotifications.erase(id);
  notifier_.removeDelivered(id);
  composer_->textWidget().grab_focus();
  store_.refreshThemeIfNeeded(id);
  if (lastConversation && lastConversation->isEncrypted) web_.chatOpened(id);  // 12
  // Set before the task starts, because openThread resets it once the load is over.
  openingThread = id;  // 13
  tasks_.Spawn(openThread(id));
}

// The id is taken by value, so the coroutine owns it across its waits; a reference could dangle by
// the time it resumes.
platform::mainloop::Task<> ChatViewController::openThread(std::string id) {
  // Read before the first wait, since lastConversation may describe another chat afterwards.
  bool encrypted = lastConversation && lastConversation->isEncrypted;
  // A chat whose messages the store has already is not fetched again; its
  // rows are the ones showThread has just shown.
  const bool loadedBefore = store_.messagesByThread.contains(id);
  auto load = store_.loadMessages(id);
  co_await load;
  // The user may have switched chats during the load. The rows and openingThread then belong to
  // the other chat and are left alone.
  if (threadID_ == id) {
    openingThread.reset();
    // A chat loaded before is already on screen, so it is built again only when a message waits to
    // be revealed.
    if (!loadedBefore || pendingReveal) reloadRows(!pendingReveal);
    markReadIfVisible();
  }
  // This stands outside the check above, so the theme is read for id even if another chat is shown
  // by now.
  if (encrypted) {
    auto theme = web_.readTheme(id);
    co_await theme;
  }
}


// ---- store changes ----

void ChatViewController::onStoreChange(int kind, const std::string& id) {
  using K = ChatStore::Change::Kind;
  if (!threadID_) return;
  switch (static_cast<K>(kind)) {
    case K::messages:
      if (id != *threadID_) return;
      reloadRows(false);
      markReadIfVisible();
      return;
    case K::typing:
      if (id != *threadID_) return;
      typingChanged();
      reloadRows(false);
      return;
    // This kind is handled without looking at the id: the stored copy is compared with the store's
    // present one, and only a difference in the shown parts costs a new theme and a reload.
    case K::conversations: {
      if (store_.unseenReactions.contains(*threadID_)) markReadIfVisible();
      // The old value is moved out for the comparison, and the next line fills lastConversation
      // again before anything reads it.
      auto previous = std::move(lastConversation);
      lastConversation = store_.conversation(*threadID_);
      if (ShownPartsDiffer(previous, lastConversation)) {
        applyTheme();
        reloadRows(false);
      }
      return;
    }
    // Both are listed instead of left to a default, so a compiler that checks enum switches can
    // report a kind added later.
    case K::connection:
    case K::presence:
      return;
  }
}

// ---- visibility and read marking ----

bool ChatViewController::isVisible() const {
  if (!threadID_) return false;
  GtkWindow* w = window();
  if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
  // A windowIsActive given in the options replaces the toolkit's own answer.
  if (!(options_.windowIsActive ? options_.windowIsActive(w) : gtk_window_is_active(w))) return false;
  // Mapped and active are not enough: a toplevel whose state says minimised counts as not visible.
  if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w)); surface && GDK_IS_TOPLEVEL(surface)) {
    if (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) return false;
  }
  return true;
}

void ChatViewController::markReadIfVisible() {
  if (!threadID_ || !isVisible()) return;
  // An active window with nobody at the input does not mean that the messages were read. The chat
  // stays unread, and the timer looks again later.
  if (input_->idleTime() > kIdleLimit) {
    startIdleTimer();
    return;
  }
  const std::string& id = *threadID_;
  // A chat the user marked unread keeps that mark. Only its unseen reactions are cleared, with the
  // highest time there is so that none is too new.
  if (store_.markedUnread.contains(id)) {
    store_.clearUnseenReactions(id, std::numeric_limits<int64_t>::max());
    return;
  }
  auto c = store_.conversation(id);
  // markRead is called only when there is something to mark, as this method runs after every
  // message change.
  if ((c && c->unreadCount > 0) || store_.unseenReactions.contains(id)) store_.markRead(id);
}

void ChatViewController::startIdleTimer() {
  // One timer at a time is enough; 0 means that none is running.
  if (idleTimer) return;
  idleTimer = env_.after(kIdlePoll, [this] {
    // The id is cleared first. Otherwise startIdleTimer below would take this finished timer for a
    // running one, and the polling would stop.
    idleTimer = 0;
    if (input_->idleTime() > kIdleLimit) {
      startIdleTimer();
      return;
    }
    becameVisible();
  });
}

void ChatViewController::maybeBecameVisible(GtkWindow* w) {
  // Another window is ignored, while a null window skips the comparison and checks this pane in
  // any case.
  if (w && w != window()) return;
  becameVisible();
}

void ChatViewController::becameVisible() {
  // The idle limit is checked here as well, so that a window that becomes active without recent
  // input does not clear its notifications.
  if (!threadID_ || !isVisible() || input_->idleTime() > kIdleLimit) return;
  markReadIfVisible();
  notifier_.reactionNotifications.erase(*threadID_);
  notifier_.removeDelivered(*threadID_);
}

// ---- theme, mentions, progress, request bar ----

// Polls go to plain group chats only: not one-to-one, encrypted or request chats.
bool ChatViewController::canCreatePoll() {
  if (!threadID_) return false;
  auto c = store_.conversation(*threadID_);
  return c && c->isGroup && !c->isEncrypted && !c->requestList;
}

// Reads lastConversation, not the store, so callers refresh that copy first. Without a chat the
// composer gets neither emoji nor tint.
void ChatViewController::applyTheme() {
  std::optional<std::string> quick = lastConversation ? lastConversation->quickEmoji : std::nullopt;
  composer_->applyTheme(quick, TintOf(lastConversation));
  updateMentionCandidates();
  updateRequestBar();
  updateProgressLine();
}

void ChatViewController::updateMentionCandidates() {
  std::vector<compose::MentionCandidate> list;
  const auto& c = lastConversation;
  if (c && c->isGroup && !c->isEncrypted) {
    std::optional<std::string> me = store_.account ? std::optional(store_.account->id) : std::nullopt;
    for (const auto& p : c->participants) {
      // The user cannot mention themselves, and a person without a name has nothing to show or
      // insert. With no account, me is empty and equals no id, so nobody is left out on that
      // ground.
      if (p.id == me || p.name.empty()) continue;
      list.push_back({p.id, p.name, p.avatarURL});
    }
    // Names are ordered by the rules of the user's locale, and the stable sort keeps people with
    // equal names in the order of the participant list.
    std::stable_sort(list.begin(), list.end(), [](const compose::MentionCandidate& a, const compose::MentionCandidate& b) {
      return g_utf8_collate(a.name.c_str(), b.name.c_str()) < 0;
    });
  }
  // Set for every chat, even when empty; otherwise the names of the last group would still be
  // offered in a one-to-one chat.
  composer_->setMentionCandidates(std::move(list));
}

void ChatViewController::updateProgressLine() {
  progressLine_->setColor(TintOf(lastConversation));
  // With no thread shown there is no fraction.
  std::optional<double> fraction = threadID_ ? web_.firstReadProgress(*threadID_) : std::nullopt;
  progressLine_->update(fraction, threadID_);
}

void ChatViewController::updateRequestBar() {
  std::optional<model::Conversation> c = threadID_ ? store_.conversation(*threadID_) : std::nullopt;
  bool request = c && c->requestList.has_value();
  // The composer and the request bar never show together: a request chat has only the bar, another
  // chat only the composer, and no chat has neither.
  composeRevealer_.set_visible(threadID_.has_value() && !request);
  requestRevealer_.set_visible(request);
  // Blocking is offered for a single person, not for a group.
  if (request) requestBar_->blockButton.set_visible(!c->isGroup);
}

void ChatViewController::restoreWindowClosed() {
  // The pane is passed as a parameter because the coroutine's frame keeps its parameters. A
  // capture would live in the lambda object, which is gone once this statement ends.
  tasks_.Spawn([](ChatViewController* self) -> platform::mainloop::Task<> {
    auto run = self->web_.runNow(0);
    co_await run;
    // threadID_ is read after the wait, so the chat shown now is restored, not the one shown when
    // the window closed.
    if (self->threadID_ && self->web_.needsRestore(*self->threadID_)) self->web_.chatOpened(*self->threadID_);
  }(this));
}


}  // namespace app::chat
