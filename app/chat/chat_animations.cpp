// The chat's animations. The table is always reloaded as a whole, so what
// moves is found by comparing snapshots of the visible rows taken before a
// reload with the rows after it: new rows zoom in (each key once), the typing
// row lingers after typing stops and turns into the message that ends it,
// rows slide to their new place, send-status captions fade, read-receipt
// avatars fly to the message they now sit under and reaction badges pop.
// Everything touches the visible rows only; with animations turned off each
// animation is at its end at once. Main thread.
#include <glib-object.h>
#include <gtk/gtk.h>
#include <gtkmm/picture.h>

#include <cmath>

#include "app/cells/caption_cell.h"
#include "app/cells/message_cell.h"
#include "app/cells/reactions_badge.h"
#include "app/cells/readers_cell.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/support_views.h"
#include "app/store/chat_store.h"
#include "app/widgets/avatar_view.h"
#include "platform/ui/animation.h"
#include "platform/ui/eased_animation.h"

namespace app::chat {
namespace {

using cells::MessageCellView;
using platform::ui::CubicBezier;

constexpr auto kAppearDelayPriority = G_PRIORITY_DEFAULT_IDLE;
constexpr std::chrono::milliseconds kSlide{300};
constexpr std::chrono::milliseconds kStatusFade{350};
constexpr std::chrono::milliseconds kReaderFlight{400};
constexpr std::chrono::milliseconds kReaderFade{250};

// A weak reference to a widget: empty once GTK has finalized it.
std::shared_ptr<void> WeakWidget(Gtk::Widget& widget) {
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, widget.gobj());
  return std::shared_ptr<void>(ref, [](void* p) {
    g_weak_ref_clear(static_cast<GWeakRef*>(p));
    delete static_cast<GWeakRef*>(p);
  });
}

// The widget behind a weak reference, with a strong reference while it is
// used (null when gone).
struct Locked {
  explicit Locked(const std::shared_ptr<void>& weak)
      : object(weak ? g_weak_ref_get(static_cast<GWeakRef*>(weak.get())) : nullptr) {}
  ~Locked() {
    if (object) g_object_unref(object);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Gtk::Widget* widget() const { return object ? Glib::wrap(GTK_WIDGET(object)) : nullptr; }
  gpointer object;
};

// A widget's bounds in another widget's coordinates; none when they share no root.
std::optional<Rect> BoundsIn(const Gtk::Widget& view, const Gtk::Widget& target) {
  graphene_rect_t r;
  if (!gtk_widget_compute_bounds(const_cast<GtkWidget*>(view.gobj()), const_cast<GtkWidget*>(target.gobj()), &r)) {
    return std::nullopt;
  }
  return Rect{r.origin.x, r.origin.y, r.size.width, r.size.height};
}

// The appear key of a row: the message key, or "typing"; other rows have none.
std::optional<std::string> AppearKey(const Row& row) {
  if (const auto* m = row.as<Row::Message>()) return messageKey(m->message);
  if (row.kind() == Row::Kind::typing) return std::string(kTypingKey);
  return std::nullopt;
}

}  // namespace

// The avatars in flight, each a copy in the overlay moving to its new place.
struct ChatViewController::Flights {
  struct Flight {
    widgets::AvatarView* avatar = nullptr;  // owned by the overlay
    std::unique_ptr<platform::ui::EasedAnimation> animation;
  };
  uint64_t lastToken = 0;
  std::map<uint64_t, Flight> running;

  ~Flights() {
    for (auto& [token, flight] : running) {
      flight.animation.reset();
      if (auto* parent = flight.avatar->get_parent()) static_cast<Gtk::Fixed*>(parent)->remove(*flight.avatar);
    }
  }
};

// ---- snapshots ----

std::map<std::string, double> ChatViewController::rowOffsets() const {
  std::map<std::string, double> out;
  const Rect visible = tableView_->visibleRect();
  auto range = tableView_->rowsInRect(visible);
  const RowKeys& keys = shownRowKeys();
  for (size_t row = range.first; row < range.end() && keys.covers(row); ++row) {
    out.emplace(std::string(keys[row]), tableView_->rectOfRow(row).maxY() - visible.y);
  }
  return out;
}

std::map<std::string, Rect> ChatViewController::readerAvatarFrames() const {
  std::map<std::string, Rect> out;
  for (auto& [row, cell] : visibleReadersCells()) {
    for (const auto& [reader, avatar] : cell->avatars()) {
      if (auto frame = BoundsIn(*avatar, *animationOverlay_)) out[reader.id] = *frame;
    }
  }
  return out;
}

std::map<std::string, ChatViewController::StatusSnapshot> ChatViewController::statusSnapshots() const {
  std::map<std::string, StatusSnapshot> out;
  const RowKeys& keys = shownRowKeys();
  for (auto& [row, view] : visibleRowViews()) {
    if (view->get_width() <= 0 || !keys.covers(row)) continue;
    const Row::Kind kind = rows_[row].kind();
    if (kind != Row::Kind::caption && kind != Row::Kind::notDelivered) continue;
    std::string_view key = keys[row];
    if (!key.starts_with("status:")) continue;
    StatusSnapshot snapshot;
    snapshot.frame = BoundsIn(*view, *animationOverlay_).value_or(Rect{});
    if (view->get_height() > 0) {
      // A still of the caption as it is drawn now.
      GdkPaintable* live = gtk_widget_paintable_new(view->gobj());
      GdkPaintable* still = gdk_paintable_get_current_image(live);
      snapshot.image = Glib::wrap(still);  // takes the reference
      g_object_unref(live);
    }
    out.emplace(std::string(key), std::move(snapshot));
  }
  return out;
}

std::unordered_map<std::string, ReactionSet> ChatViewController::visibleReactions() const {
  std::unordered_map<std::string, ReactionSet> out;
  auto range = tableView_->rowsInRect(tableView_->visibleRect());
  for (size_t row = range.first; row < range.end() && row < rows_.size(); ++row) {
    if (const auto* m = rows_[row].as<Row::Message>()) {
      out[m->message.id] = ReactionSet(m->message.reactions.begin(), m->message.reactions.end());
    }
  }
  return out;
}

// ---- rows appearing ----

void ChatViewController::rowViewAdded(platform::ui::RowTable&, Gtk::Widget& view, size_t row) {
  animateAppearingRow(view, row);
}

void ChatViewController::animateAppearingRow(Gtk::Widget& view, size_t row) {
  if (appearing.empty() || row >= rows_.size()) return;
  auto key = AppearKey(rows_[row]);
  // Each key plays once, when its row first gets a view.
  if (!key || !appearing.erase(*key)) return;
  auto* cell = dynamic_cast<MessageCellView*>(&view);
  if (!cell) return;
  ++appearCount;
  // On the next turn, once the table has placed the new view.
  env_.idle(kAppearDelayPriority, [weak = WeakWidget(cell->column())] {
    Locked column(weak);
    if (auto* w = column.widget()) platform::ui::AnimateAppear(*w);
  });
}

// ---- the typing row ----

void ChatViewController::typingChanged() {
  if (!threadID_) return;
  if (auto it = store_.typing.find(*threadID_); it != store_.typing.end() && !it->second.empty()) {
    endTypingLinger();
    return;
  }
  // The row stays a while after the last typist stopped; never extended.
  if (!showsTypingRow() || typingLingerUntil) return;
  typingLingerUntil = env_.nowMillis() + std::chrono::milliseconds(kTypingLinger).count();
  typingLingerTimer = env_.after(kTypingLinger, lifetime_.guard([this] {
    typingLingerTimer = 0;
    endTypingLinger();
    reloadRows(false);
  }));
}

void ChatViewController::endTypingLinger() {
  if (typingLingerTimer) env_.cancel(typingLingerTimer);
  typingLingerTimer = 0;
  typingLingerUntil.reset();
}

MessageCellView* ChatViewController::visibleTypingCell() const {
  for (size_t row = 0; row < rows_.size(); ++row) {
    if (rows_[row].kind() != Row::Kind::typing) continue;
    auto* cell = dynamic_cast<MessageCellView*>(tableView_->viewAtRow(row, false));
    return cell && cell->isTyping() ? cell : nullptr;
  }
  return nullptr;
}

void ChatViewController::morphTypingRow(size_t index, const Row& message) {
  if (index >= rows_.size()) return;
  const auto* m = message.as<Row::Message>();
  auto* cell = dynamic_cast<MessageCellView*>(tableView_->viewAtRow(index, false));
  std::optional<cells::TypingBubbleFrame> frame = cell ? cell->typingBubbleFrame() : std::nullopt;
  rows_[index] = message;
  shownRowKeys_.reset();
  countKeysAnew();
  if (!m || !frame) {
    tableView_->reloadRow(index);
    tableView_->noteHeightOfRowsChanged(index);
    return;
  }
  // The row takes the message's height at once; the cell morphs in place.
  tableView_->noteHeightOfRowsChanged(index);
  cell->delegate = this;
  cell->morphTypingBubble(m->message, m->layout, store_, *frame, kMorphDuration);
  const std::string& key = messageKey(m->message);
  appearing.erase(key);
  transitioning = Transitioning{key, WeakWidget(*cell), env_.nowMillis() + kTransitionTime.count()};
}

MessageCellView* ChatViewController::transitioningCell(const Row& row) {
  if (!transitioning) return nullptr;
  if (env_.nowMillis() >= transitioning->until) {
    transitioning.reset();
    return nullptr;
  }
  auto key = AppearKey(row);
  if (!key || *key != transitioning->key) return nullptr;
  Locked cell(transitioning->cell);
  return dynamic_cast<MessageCellView*>(cell.widget());
}

// ---- rows moving, statuses, readers, reactions ----

void ChatViewController::slideRows(const std::map<std::string, double>& offsets) {
  if (offsets.empty()) return;
  const Rect visible = tableView_->visibleRect();
  auto range = tableView_->rowsInRect(visible);
  const RowKeys& keys = shownRowKeys();
  for (size_t row = range.first; row < range.end() && keys.covers(row); ++row) {
    std::string key(keys[row]);
    if (appearing.contains(key)) continue;
    auto it = offsets.find(key);
    if (it == offsets.end() || !tableView_->viewAtRow(row, false)) continue;
    const double shift = it->second - (tableView_->rectOfRow(row).maxY() - visible.y);
    if (std::abs(shift) > 0.5) tableView_->slideRow(row, shift, kSlide, CubicBezier::easeOut());
  }
}

void ChatViewController::fadeStatuses(const std::set<std::string>& appeared, const std::vector<StatusSnapshot>& vanished) {
  if (!appeared.empty()) {
    const RowKeys& keys = shownRowKeys();
    for (auto& [row, view] : visibleRowViews()) {
      if (keys.covers(row) && appeared.contains(std::string(keys[row]))) {
        platform::ui::Fade(*view, "status.fade", 0, 1, kStatusFade, CubicBezier::easeOut());
      }
    }
  }
  for (const auto& snapshot : vanished) {
    if (!snapshot.image) continue;
    // The old caption as a still where it was, fading out.
    auto* still = Gtk::make_managed<Gtk::Picture>(snapshot.image);
    still->set_can_target(false);
    still->set_can_shrink(true);
    still->set_size_request(static_cast<int>(std::lround(snapshot.frame.width)),
                            static_cast<int>(std::lround(snapshot.frame.height)));
    animationOverlay_->put(*still, snapshot.frame.x, snapshot.frame.y);
    platform::ui::Fade(*still, "status.vanish", 1, 0, kStatusFade, CubicBezier::easeIn(), [overlay = animationOverlay_, still] {
      overlay->remove(*still);
    });
  }
}

void ChatViewController::flyReaders(const std::set<std::string>& readers, const std::map<std::string, Rect>& from) {
  if (!flights_) flights_ = std::make_shared<Flights>();
  for (auto& [row, cell] : visibleReadersCells()) {
    for (const auto& [reader, avatar] : cell->avatars()) {
      if (!readers.contains(reader.id)) continue;
      auto start = from.find(reader.id);
      if (start == from.end()) {
        // New on screen: it fades in where it is.
        platform::ui::Fade(*avatar, "readers.fade", 0, 1, kReaderFade, CubicBezier::linear());
        continue;
      }
      std::optional<Rect> end = BoundsIn(*avatar, *animationOverlay_);
      if (!end || *end == start->second) continue;
      auto* flying = Gtk::make_managed<widgets::AvatarView>(*options_.images);
      flying->set_can_target(false);
      flying->set(reader.name, reader.avatarURL);
      const Rect a = start->second, b = *end;
      flying->set_size_request(static_cast<int>(std::lround(a.width)), static_cast<int>(std::lround(a.height)));
      animationOverlay_->put(*flying, a.x, a.y);
      const uint64_t token = ++flights_->lastToken;
      flyingReaders[reader.id] = token;
      avatar->set_opacity(0);
      auto& flight = flights_->running[token];
      flight.avatar = flying;
      std::weak_ptr<Flights> flights = flights_;
      PassthroughView* overlay = animationOverlay_;
      flight.animation = std::make_unique<platform::ui::EasedAnimation>(
          *flying, kReaderFlight, CubicBezier::easeInEaseOut(),
          [overlay, flying, a, b](double p) {
            auto mix = [p](double x, double y) { return x + (y - x) * p; };
            overlay->move(*flying, mix(a.x, b.x), mix(a.y, b.y));
            flying->set_size_request(static_cast<int>(std::lround(mix(a.width, b.width))),
                                     static_cast<int>(std::lround(mix(a.height, b.height))));
          },
          [flights, overlay, flying, token, landed = lifetime_.guard([this, token, id = reader.id] {
             readerLanded(id, token);
           })]() mutable {
            auto all = flights.lock();
            if (!all) return;
            auto it = all->running.find(token);
            if (it == all->running.end()) return;
            auto finished = std::move(it->second.animation);
            all->running.erase(it);
            overlay->remove(*flying);
            landed();
          });
      flight.animation->play();
    }
  }
}

void ChatViewController::readerLanded(const std::string& reader, uint64_t token) {
  auto it = flyingReaders.find(reader);
  // A later flight of the same reader shows the avatar when it ends.
  if (it == flyingReaders.end() || it->second != token) return;
  flyingReaders.erase(it);
  for (auto& [row, cell] : visibleReadersCells()) {
    for (const auto& [r, avatar] : cell->avatars()) {
      if (r.id == reader) avatar->set_opacity(1);
    }
  }
}

void ChatViewController::animateReactionBadges(const std::unordered_map<std::string, ReactionSet>& previous) {
  if (previous.empty()) return;
  for (auto& [row, cell] : visibleMessageCells()) {
    const auto* m = rows_[row].as<Row::Message>();
    if (!m) continue;
    auto before = previous.find(m->message.id);
    if (before == previous.end()) continue;
    bool added = false;
    for (const auto& r : m->message.reactions) added = added || !before->second.contains(r);
    if (!added) continue;
    auto& badge = cell->reactionsBadge();
    if (!badge.get_visible()) continue;
    if (before->second.empty()) {
      platform::ui::AnimateAppear(badge);  // zoom from 0.5 with a 0.18 s fade
    } else {
      platform::ui::SpringScale(badge, "bounce", 1.3, 10);
    }
  }
}

}  // namespace app::chat
