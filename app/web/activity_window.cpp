/*
 * Shows the activity rows in a GTK list inside a window that is hidden on closing and shown again
 * by toggle(). The list store holds only row identities, while the content lies in `rows` under
 * the same positions. reload() builds both anew, moves the store from the old identities to the
 * new ones in small steps, and then fills the rows on screen again in place. It is run by
 * toggle(), by the subscribed change subjects and by a timer that repeats while the window is
 * open, and it does nothing while the window is hidden. The controller's methods mostly pass on to
 * Impl, which owns the widgets and all state.
 */
#include "app/web/activity_window.h"

#include <gtkmm/box.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/listview.h>
#include <gtkmm/overlay.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/window.h>

#include <chrono>
#include <map>

#include "app/model/json.h"
#include "app/text/date_texts.h"
#include "app/widgets/avatar_view.h"
#include "app/widgets/row_host.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "platform/ui/adw_window.h"

namespace app::web {

namespace {

using Tone = ActivityState::Tone;

// The window size as stored in the defaults. The fields are 64 bits wide so that build() can clamp
// a huge stored number before narrowing it to int.
struct ActivityWindowSize {
  int64_t width = 0;
  int64_t height = 0;
  static auto ModelFields() {
    return std::tuple{model::Field("width", &ActivityWindowSize::width), model::Field("height", &ActivityWindowSize::height)};
  }
};

constexpr int kAvatarSize = 28;
// In microseconds, the unit of the frame clock: 100,000 is a tenth of a second, so the bar pulses
// at most ten times a second.
constexpr gint64 kPulseMicros = 100'000;

// configure() removes the class of each tone it lists before it adds the new one, so a tone added
// here has to be added to that list too.
const char* ToneClass(Tone tone) {
  switch (tone) {
    case Tone::accent:
      return "accent";
    case Tone::orange:
      return "warning";
    case Tone::red:
      return "error";
    case Tone::secondary:
      break;
  }
  return "dim-label";
}

// One item row: the avatar or the list symbol, the name and the state on the
// first line, the detail under them, the bar while running, then the status.
class ActivityCellView : public Gtk::Grid {
 public:
  explicit ActivityCellView(images::AvatarImages& images) : avatar(images) {
    set_margin_start(10);
    set_margin_end(10);
    set_margin_top(7);
    set_margin_bottom(8);
    set_column_spacing(8);
    avatar.set_size_request(kAvatarSize, kAvatarSize);
    avatar.set_valign(Gtk::Align::START);
    avatar.set_margin_top(1);
    symbol.set_from_icon_name("view-list-symbolic");
    symbol.set_pixel_size(15);
    symbol.set_size_request(kAvatarSize, kAvatarSize);
    symbol.set_valign(Gtk::Align::START);
    symbol.set_margin_top(1);
    symbol.add_css_class("dim-label");
    // Avatar and symbol share one box and have the same size. configure() shows exactly one of
    // them, so the texts start at the same place either way.
    leading.append(avatar);
    leading.append(symbol);
    leading.set_valign(Gtk::Align::START);
    // Spans the four lines of the grid: name and state, detail, bar, status.
    attach(leading, 0, 0, 1, 4);

    name.set_xalign(0);
    name.set_hexpand(true);
    name.set_ellipsize(Pango::EllipsizeMode::END);
    name.add_css_class("heading");
    attach(name, 1, 0);
    state.set_xalign(1);
    state.set_margin_start(6);
    state.add_css_class("caption-heading");
    attach(state, 2, 0);
    detail.set_xalign(0);
    detail.set_margin_top(1);
    detail.set_ellipsize(Pango::EllipsizeMode::END);
    detail.add_css_class("caption");
    detail.add_css_class("dim-label");
    attach(detail, 1, 1, 2, 1);
    bar.set_margin_top(4);
    bar.set_visible(false);
    attach(bar, 1, 2, 2, 1);
    status.set_xalign(0);
    status.set_wrap(true);
    status.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    status.set_margin_top(3);
    status.add_css_class("caption");
    status.add_css_class("dim-label");
    attach(status, 1, 3, 2, 1);
  }

  // Fills the row; true when its height may have changed.
  bool configure(const ActivityItem& item, const std::optional<model::Conversation>& chat, const std::string& detailText) {
    // The old status and bar visibility are taken before anything changes. These two decide the
    // row's height, as the status wraps and the bar comes and goes, while the name and the detail
    // are cut with an ellipsis.
    Glib::ustring oldStatus = status.get_text();
    bool barWasHidden = !bar.get_visible();
    if (item.threadID) {
      // A chat that was not found still gets a label, made of "Chat " and its ID, and no picture
      // address.
      std::string shown = chat ? chat->name : "Chat " + *item.threadID;
      name.set_text(shown);
      avatar.set(shown, chat ? chat->avatarURL : std::nullopt);
    } else {
      name.set_text(item.name.value_or(""));
    }
    avatar.set_visible(item.threadID.has_value());
    symbol.set_visible(!item.threadID.has_value());
    status.set_text(item.status);
    detail.set_text(detailText);

    ActivityState s = ActivityStateOf(item);
    state.set_text(s.text);
    // A cell is filled many times, also for different items, so the class of the tone shown before
    // has to go first.
    for (Tone t : {Tone::secondary, Tone::accent, Tone::orange, Tone::red}) state.remove_css_class(ToneClass(t));
    state.add_css_class(ToneClass(s.tone));
    tone = s.tone;

    bool running = item.kind == ActivityItem::Kind::running;
    bar.set_visible(running);
    if (running && !item.progress) {
      startPulsing();
    } else {
      stopPulsing();
      // A running item without a progress has gone to startPulsing(), so the value is present
      // here. Clamping keeps the fraction within the range the bar accepts.
      if (running) bar.set_fraction(std::clamp(*item.progress, 0.0, 1.0));
    }

    dimmed = item.section == ActivityItem::Section::done;
    avatar.set_opacity(dimmed ? 0.6 : 1.0);
    symbol.set_opacity(dimmed ? 0.6 : 1.0);
    if (dimmed) {
      name.add_css_class("dim-label");
    } else {
      name.remove_css_class("dim-label");
    }
    // Both sides of the second comparison are true when the bar was hidden and is now shown, and
    // both are false when it was shown and is now hidden; equality thus means that it changed.
    bool changed = status.get_text() != oldStatus || barWasHidden == bar.get_visible();
    if (changed) queue_resize();
    return changed;
  }

  void startPulsing() {
    // A refill of a row that already pulses keeps its callback. Otherwise each reload would add
    // another one and upset the rhythm.
    if (pulseTick_) return;
    lastPulse_ = 0;
    pulseTick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
      gint64 t = clock->get_frame_time();
      if (t - lastPulse_ >= kPulseMicros) {
        bar.pulse();
        lastPulse_ = t;
      }
      // True keeps the callback installed until stopPulsing() removes it; GTK also drops it
      // together with the widget, so `this` does not outlive its use.
      return true;
    });
  }
  void stopPulsing() {
    if (!pulseTick_) return;
    remove_tick_callback(pulseTick_);
    pulseTick_ = 0;
  }
  bool pulsing() const { return pulseTick_ != 0; }

  Gtk::Box leading{Gtk::Orientation::VERTICAL};
  widgets::AvatarView avatar;
  Gtk::Image symbol;
  Gtk::Label name, state, detail, status;
  Gtk::ProgressBar bar;
  // shownRows() reports these two values as configure() left them, instead of reading them back
  // from the style.
  Tone tone = Tone::secondary;
  bool dimmed = false;

 private:
  guint pulseTick_ = 0;
  gint64 lastPulse_ = 0;
};

enum ActivityRowKind { kActivityHeaderRow, kActivityItemRow };

// The content of one list item: a heading or a cell, by row kind. The casts rely on fill()
// creating a Label for the header kind and an ActivityCellView for the item kind.
struct ActivityRowHost : widgets::RowHost {
  GtkListItem* item = nullptr;
  Gtk::Label* header() const { return static_cast<Gtk::Label*>(child(kActivityHeaderRow)); }
  ActivityCellView* cell() const { return static_cast<ActivityCellView*>(child(kActivityItemRow)); }
};

}  // namespace

struct ActivityWindowController::Impl {
  platform::mainloop::Env& env;
  Options options;
  platform::ui::HeaderBarWindow window;
  Gtk::Overlay overlay;
  Gtk::ScrolledWindow scroll;
  Gtk::ListView view;
  Gtk::Label emptyLabel;
  // One string object per row, holding its identity. This is a plain GObject reference, which the
  // destructor gives back.
  GListStore* model = g_list_store_new(GTK_TYPE_STRING_OBJECT);
  Glib::RefPtr<Gtk::SingleSelection> selection;
  Glib::RefPtr<Gtk::SignalListItemFactory> factory = Gtk::SignalListItemFactory::create();
  // The list items in use at the moment, each from its bind to its unbind. The map owns neither
  // the items nor the hosts.
  std::map<GtkListItem*, ActivityRowHost*> bound;
  // `rows` and `rowIDs` run in parallel, and after each reload() that goes through, the store has
  // the same length and order.
  std::vector<ActivityRow> rows;
  std::vector<std::string> rowIDs;
  // The steps of the latest change of identities. A reload that only alters texts leaves it as it
  // was.
  std::vector<platform::ui::RowOp> lastChange;
  platform::mainloop::Env::Id timer = 0;
  std::vector<platform::mainloop::Subscription> subscriptions;

  Impl(platform::mainloop::Env& e, Options o) : env(e), options(std::move(o)) {}

  // The timer and the subscriptions go first, since both call reload() on this object. The body is
  // a member and not the window's own, so it is detached before the window is destroyed.
  ~Impl() {
    cancelTimer();
    subscriptions.clear();
    window.setBody(nullptr);
    window.destroy();
    selection.reset();
    g_object_unref(model);
  }

  void build() {
    window.set_title("Activity");
    window.set_size_request(kMinWidth, kMinHeight);
    int width = kWidth, height = kHeight;
    // Without a stored size, or with one that cannot be decoded, the default size stays.
    if (auto stored = options.defaults->Json(kActivityWindowFrameKey)) {
      if (auto size = model::Decode<ActivityWindowSize>(*stored)) {
        width = static_cast<int>(std::clamp<int64_t>(size->width, kMinWidth, 10000));
        height = static_cast<int>(std::clamp<int64_t>(size->height, kMinHeight, 10000));
      }
    }
    window.set_default_size(width, height);
    window.set_hide_on_close(true);
    // Connected to run before GTK's own handler, so closing() is called before the window is
    // hidden.
    window.signal_close_request().connect(
        [this] {
          closing();
          return false;  // hidden, kept for the next toggle
        },
        false);

    // Setup makes only an empty host. Whether it shows a heading or a cell is decided in fill(),
    // when the position is known.
    factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
      item->set_child(*Gtk::make_managed<ActivityRowHost>());
    });
    factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
      auto* host = dynamic_cast<ActivityRowHost*>(item->get_child());
      if (!host) return;
      host->item = item->gobj();
      bound[item->gobj()] = host;
      fill(host, item->get_position());
    });
    factory->signal_unbind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) { bound.erase(item->gobj()); });
    // The selection takes over the reference it is given, so an extra one is added and `model`
    // keeps its own.
    selection = Glib::wrap(gtk_single_selection_new(G_LIST_MODEL(g_object_ref(model))));
    selection->set_autoselect(false);
    selection->set_can_unselect(true);
    view.set_model(selection);
    view.set_factory(factory);
    view.set_single_click_activate(false);
    view.signal_activate().connect([this](guint position) { openChat(position); });
    scroll.set_child(view);
    scroll.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll.set_has_frame(false);
    scroll.set_vexpand(true);
    scroll.set_hexpand(true);
    emptyLabel.set_text("No Activity");
    emptyLabel.add_css_class("dim-label");
    emptyLabel.set_justify(Gtk::Justification::CENTER);
    emptyLabel.set_halign(Gtk::Align::CENTER);
    emptyLabel.set_valign(Gtk::Align::CENTER);
    // The label lies over the list, so it lets pointer events through.
    emptyLabel.set_can_target(false);
    overlay.set_child(scroll);
    overlay.add_overlay(emptyLabel);
    window.setBody(&overlay);

    for (auto* subject : options.changes) {
      if (subject) subscriptions.push_back(subject->Subscribe([this] { reload(); }));
    }
  }


  void fill(ActivityRowHost* host, guint position) {
    // While animateRows() works through its steps, the store can be longer than the new `rows`,
    // and a row may be bound at a position that has no content. Such a row is left alone here; the
    // loop at the end of reload() fills the final ones.
    if (position == GTK_INVALID_LIST_POSITION || position >= rows.size()) return;
    const ActivityRow& row = rows[position];
    if (row.header) {
      auto& label = static_cast<Gtk::Label&>(host->show(kActivityHeaderRow, [] {
        auto* l = Gtk::make_managed<Gtk::Label>();
        l->set_xalign(0);
        l->set_margin_start(10);
        l->set_margin_top(6);
        l->set_margin_bottom(4);
        l->add_css_class("caption-heading");
        l->add_css_class("dim-label");
        return l;
      }));
      label.set_text(*row.header);
      // Set in both branches, because a list item can serve a heading at one time and an item at
      // another.
      gtk_list_item_set_selectable(host->item, FALSE);
      gtk_list_item_set_activatable(host->item, FALSE);
      return;
    }
    auto& cell = static_cast<ActivityCellView&>(
        host->show(kActivityItemRow, [this] { return Gtk::make_managed<ActivityCellView>(*options.images); }));
    // The chat and the current time are looked up at each fill, so a new chat name appears with
    // the next reload, and a time shown alone gains its date once the day has changed.
    std::optional<model::Conversation> chat;
    if (row.item.threadID && options.conversation) chat = options.conversation(*row.item.threadID);
    cell.configure(row.item, chat, ActivityDetailText(row.item, *options.dates, env.nowMillis()));
    gtk_list_item_set_selectable(host->item, TRUE);
    gtk_list_item_set_activatable(host->item, TRUE);
  }

  void reload() {
    if (!window.get_visible()) return;
    std::vector<ActivityItem> items = options.items ? options.items() : std::vector<ActivityItem>{};
    auto newRows = BuildActivityRows(items);
    auto newIDs = ActivityRowIDs(newRows);
    std::vector<std::string> oldIDs = std::move(rowIDs);
    // The new rows have to be in place before animateRows(), because rows bound during its steps
    // read their content from here.
    rows = std::move(newRows);
    rowIDs = std::move(newIDs);
    emptyLabel.set_visible(rows.empty());
    // Equal identities leave the store untouched. A progress that goes from 0.4 to 0.5, for
    // example, changes no identity and only needs the refill below.
    if (oldIDs != rowIDs) animateRows(oldIDs, rowIDs);
    // The rows on screen are filled again in place; the list is never reloaded whole.
    for (auto& [item, host] : bound) fill(host, gtk_list_item_get_position(item));
  }

  void animateRows(const std::vector<std::string>& from, const std::vector<std::string>& to) {
    // AnimationStart() replaces entries without adding or removing any, so `start` still matches
    // the store position by position.
    auto start = AnimationStart(from, to);
    lastChange = platform::ui::PlanRowChanges(start, to);
    platform::ui::ApplyRowSteps(model, lastChange,
                                [](const std::string& id) -> gpointer { return gtk_string_object_new(id.c_str()); });
  }

  void openChat(guint position) {
    if (position >= rows.size()) return;
    const ActivityRow& row = rows[position];
    // Also needed although headings cannot be activated in the list, as the controller's
    // openChat() passes in positions of its own.
    if (row.header || !row.item.threadID) return;
    if (options.openChat) options.openChat(*row.item.threadID);
  }

  void toggle() {
    if (window.get_visible()) {
      // Closing goes through the close request, so closing() stops the timer and stores the size
      // on this way too.
      window.close();
      return;
    }
    // The window is presented first, because reload() returns at once while it is hidden. The old
    // timer is then cancelled before a new one is set, so that two never run side by side.
    window.present();
    reload();
    cancelTimer();
    armTimer();
  }

  void armTimer() {
    // The window's destructor cancels the timer, so it never runs after the window went.
    timer = env.after(std::chrono::duration_cast<platform::mainloop::Env::Duration>(kRefresh), [this] {
      // The timer that called this is spent, so its ID is cleared before anything could cancel it.
      // Each run sets the next one after its reload, which makes the repetition a chain of single
      // timers.
      timer = 0;
      reload();
      armTimer();
    });
  }
  void cancelTimer() {
    if (!timer) return;
    env.cancel(timer);
    timer = 0;
  }

  void closing() {
    cancelTimer();
    // The size the window opens with again (its drawn width may leave out a frame).
    int width = 0, height = 0;
    window.get_default_size(width, height);
    // A size that was never set comes back as 0 or less and must not replace a stored one.
    if (width <= 0 || height <= 0) return;
    if (auto json = model::Encode(ActivityWindowSize{width, height})) {
      platform::IgnoreError(options.defaults->SetJson(kActivityWindowFrameKey, *json), "the size is only a convenience");
    }
  }
};

ActivityWindowController::ActivityWindowController(platform::mainloop::Env& env, Options options)
    : impl_(std::make_unique<Impl>(env, std::move(options))) {
  impl_->build();
}

ActivityWindowController::~ActivityWindowController() = default;

void ActivityWindowController::toggle() { impl_->toggle(); }
void ActivityWindowController::reload() { impl_->reload(); }
void ActivityWindowController::openChat(size_t position) {
  // The check is made on the full size_t, before narrowing: with 32 bits, a position of 4294967296
  // would turn into 0 and open the first row.
  if (position < impl_->rows.size()) impl_->openChat(static_cast<guint>(position));
}
Gtk::Window& ActivityWindowController::window() { return impl_->window; }
bool ActivityWindowController::isShown() const { return impl_->window.get_visible(); }
bool ActivityWindowController::hasTimer() const { return impl_->timer != 0; }
const std::vector<ActivityRow>& ActivityWindowController::rows() const { return impl_->rows; }
const std::vector<std::string>& ActivityWindowController::rowIDs() const { return impl_->rowIDs; }
bool ActivityWindowController::showsEmptyLabel() const { return impl_->emptyLabel.get_visible(); }
const std::vector<platform::ui::RowOp>& ActivityWindowController::lastChange() const { return impl_->lastChange; }

// Returns the addresses of the store's objects in row order, for telling whether a row is still
// the same object. They carry no reference, so each is good only while its item stays in the
// store.
std::vector<const void*> ActivityWindowController::modelItems() const {
  std::vector<const void*> out;
  guint n = g_list_model_get_n_items(G_LIST_MODEL(impl_->model));
  for (guint i = 0; i < n; ++i) {
    gpointer item = g_list_model_get_item(G_LIST_MODEL(impl_->model), i);
    out.push_back(item);
    g_object_unref(item);  // the store keeps it
  }
  return out;
}

std::vector<ActivityWindowController::ShownRow> ActivityWindowController::shownRows() const {
  std::vector<ShownRow> out;
  for (const auto& [item, host] : impl_->bound) {
    guint position = gtk_list_item_get_position(item);
    // Leaves out list items that have no position at the moment or whose host has not been given
    // any content yet.
    if (position == GTK_INVALID_LIST_POSITION || !host->shownKind()) continue;
    ShownRow r;
    r.position = position;
    if (*host->shownKind() == kActivityHeaderRow) {
      r.header = true;
      r.name = host->header()->get_text();
    } else {
      auto* c = host->cell();
      r.name = c->name.get_text();
      r.state = c->state.get_text();
      r.detail = c->detail.get_text();
      r.status = c->status.get_text();
      r.tone = c->tone;
      r.avatarShown = c->avatar.get_visible();
      r.symbolShown = c->symbol.get_visible();
      r.dimmed = c->dimmed;
      r.barShown = c->bar.get_visible();
      r.barPulsing = c->pulsing();
      r.barFraction = c->bar.get_fraction();
      r.avatarInitials = c->avatar.initialsText();
    }
    out.push_back(std::move(r));
  }
  // The map is ordered by pointer, which says nothing about the order on screen, so the rows are
  // sorted by position.
  std::ranges::sort(out, {}, &ShownRow::position);
  return out;
}

}  // namespace app::web
