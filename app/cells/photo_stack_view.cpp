/*
 * Shows a message's photos and videos as a deck of overlapping cards with a title button above it.
 * The deck keeps cards only for the attachments near `current_`. Scrolls change `offset_` and
 * flips change `current_`. `syncCards` then brings the set of cards up to date, and `layoutCards`
 * gives each a new placement, at once or through `animate`. Pictures arrive from the memory cache
 * or from load tasks and reach a card through `setImage`, while `snapshot_vfunc` draws whatever
 * placement each card shows at that moment. The stack passes the deck's open and select callbacks
 * on to its owner.
 */
#include "app/cells/photo_stack_view.h"

#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>

#include "app/cells/attachment_drag.h"
#include "app/cells/bubble_view.h"
#include "app/images/image_cache.h"
#include "app/store/chat_store.h"
#include "platform/ui/eased_animation.h"
#include "platform/ui/row_table.h"

namespace app::cells {

using Kind = model::Attachment::Kind;
using platform::mainloop::Task;
using Texture = Glib::RefPtr<Gdk::Texture>;
using namespace std::chrono_literals;

namespace {

GdkRGBA DeckGdk(Rgba c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

// The preview URL of a video when it parses.
std::optional<std::string> ValidPreviewURL(const model::Attachment& a) {
  if (!a.previewURL) return std::nullopt;
  // Parsing serves only as a check: the `GUri` is released and the string is returned unchanged.
  // `g_uri_parse` accepts absolute URIs only, so a relative text such as "preview.jpg" gives
  // nullopt.
  GUri* uri = g_uri_parse(a.previewURL->c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  g_uri_unref(uri);
  return a.previewURL;
}

// `picture` scaled to cover `bounds`, centred.
graphene_rect_t CoverRect(const Texture& picture, const graphene_rect_t& bounds) {
  double pw = picture->get_width(), ph = picture->get_height();
  // The larger ratio covers both sides and the excess hangs over evenly. A 400×200 picture in
  // 100×100 bounds has ratios 0.25 and 0.5, so it is drawn 200×100 starting at x -50. The callers
  // clip what hangs over.
  double scale = std::max(bounds.size.width / pw, bounds.size.height / ph);
  float w = static_cast<float>(pw * scale), h = static_cast<float>(ph * scale);
  return GRAPHENE_RECT_INIT(bounds.origin.x + (bounds.size.width - w) / 2, bounds.origin.y + (bounds.size.height - h) / 2,
                            w, h);
}

}  // namespace

// ---------------------------------------------------------------- deck

PhotoDeckView::PhotoDeckView(std::vector<model::Attachment> attachments, model::ChatMessage message, double width,
                             store::ChatStore& store, images::ImageCache& cache, bool loadsPictures)
    : Glib::ObjectBase("OrvanePhotoDeckView"),
      attachments_(std::move(attachments)),
      message_(std::move(message)),
      store_(&store),
      cache_(&cache),
      loadsPictures_(loadsPictures) {
  // Comes before any placement, since `placeCard` works from `card_`. It reads the member because
  // the `attachments` parameter has been moved from.
  card_ = deckCardSize(deckAspect(attachments_), width);
  startDrag = [this](GdkContentProvider* content, Glib::RefPtr<Gdk::Paintable> icon) {
    beginPointerDrag(*this, content, icon);
  };
  styleHandler_ = watchAppearance(*this);
  platform::ui::MarkTakesPress(*this);

  addPressGesture(*this, {[this](double x, double y, Gdk::ModifierType state) { pointerPressed(x, y, state); },
                          [this](double x, double y) { pointerMoved(x, y); }, [this] { pointerReleased(); },
                          [this] {
                            press_.cancel();
                            setPressed(false);
                          }});

  // The deck is the scroll's target, so it sees scrolls before the chat
  // table's reply swipe and the scrolled window. GTK's kinetic scrolling is
  // worked out by the scrolled window from the events it receives up to the
  // stop event: keeping a deck gesture's events (its stop included) from it
  // is what keeps the momentum of a deck swipe out of the chat.
  GtkEventController* legacy = gtk_event_controller_legacy_new();
  // The unary plus turns the captureless lambda into a plain function pointer, which `G_CALLBACK`
  // can cast. The deck itself comes in as the user data. Returning TRUE ends the event's
  // propagation.
  auto onEvent = +[](GtkEventControllerLegacy*, GdkEvent* event, gpointer p) -> gboolean {
    if (gdk_event_get_event_type(event) != GDK_SCROLL) return FALSE;
    auto* self = static_cast<PhotoDeckView*>(p);
    DeckScrollStep step;
    GdkScrollDirection direction = gdk_scroll_event_get_direction(event);
    // Only smooth scrolling measured in surface units counts as precise and drags the card. Smooth
    // scrolling in wheel units is handled like the discrete directions, as a whole flip.
    step.precise = direction == GDK_SCROLL_SMOOTH && gdk_scroll_event_get_unit(event) == GDK_SCROLL_UNIT_SURFACE;
    if (direction == GDK_SCROLL_SMOOTH) {
      gdk_scroll_event_get_deltas(event, &step.dx, &step.dy);
    } else {
      step.dx = direction == GDK_SCROLL_LEFT ? -1 : direction == GDK_SCROLL_RIGHT ? 1 : 0;
      step.dy = direction == GDK_SCROLL_UP ? -1 : direction == GDK_SCROLL_DOWN ? 1 : 0;
    }
    if (step.precise) {
      if (gdk_scroll_event_is_stop(event)) {
        step.phase = DeckScrollStep::Phase::ended;
        // `inScroll_` marks the events between the first precise one and the stop, so the next
        // precise event after a stop is reported as `began` again.
        self->inScroll_ = false;
      } else if (!self->inScroll_) {
        step.phase = DeckScrollStep::Phase::began;
        self->inScroll_ = true;
      }
    }
    return self->handleScroll(step);
  };
  g_signal_connect(legacy, "event", G_CALLBACK(onEvent), this);
  gtk_widget_add_controller(GTK_WIDGET(gobj()), legacy);

  // Creates the first live cards and starts their pictures. The duration in the next call has no
  // effect, because nothing is animated there.
  syncCards();
  layoutCards(false, 300ms);
}

PhotoDeckView::~PhotoDeckView() {
  // The animation's steps, its finish callback and the load tasks all use this view, so they are
  // ended here while its members still exist. A follow-up waiting in `animationDone_` is not run.
  lifetime_.end();
  animation_.reset();
  tasks_.CancelAll();
  unwatchAppearance(styleHandler_);
}

images::ImageCache& PhotoDeckView::cache() const { return *cache_; }

std::vector<int> PhotoDeckView::liveCards() const {
  std::vector<int> out;
  for (const auto& [index, card] : cards_) out.push_back(index);
  return out;
}

// During an animation this is the interpolated placement, not the one the card is heading for. A
// card outside the live window gives nullopt.
std::optional<CardPlacement> PhotoDeckView::shownPlacement(int index) const {
  auto it = cards_.find(index);
  if (it == cards_.end()) return std::nullopt;
  return it->second.shown;
}

Rgba PhotoDeckView::cardBackground() const { return namedColor(NamedColor::quaternaryLabel, currentAppearance()); }
Rgba PhotoDeckView::cardBorder() const { return namedColor(NamedColor::separator, currentAppearance()); }

void PhotoDeckView::syncCards() {
  if (attachments_.empty()) return;
  const int count = static_cast<int>(attachments_.size());
  // The live window is cut off at both ends of the list. With a radius of 2 and ten attachments,
  // `current_` 0 keeps cards 0 to 2 and `current_` 5 keeps 3 to 7.
  const int lo = std::max(current_ - kDeckLiveRadius, 0);
  const int hi = std::min(current_ + kDeckLiveRadius, count - 1);
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (it->first < lo || it->first > hi) {
      // The deck gives up its own hold on the picture along with the card. When the card comes
      // back, `loadImage` asks the memory cache again before it starts a load.
      images_.erase(attachments_[static_cast<size_t>(it->first)].id);
      it = cards_.erase(it);
    } else {
      ++it;
    }
  }
  for (int i = lo; i <= hi; ++i) {
    if (cards_.count(i)) continue;
    Card card;
    // A new card has no earlier placement to move from, so all three start equal. Cards that were
    // already live keep their `shown`, which lets `layoutCards` animate them from where they are.
    card.shown = card.from = card.to = placeCard(i, current_, offset_, card_);
    // The card must be in `cards_` before `loadImage` runs: a memory hit calls `setImage` at once,
    // and that ignores an index without a card.
    cards_.emplace(i, std::move(card));
    loadImage(i);
  }
  queue_draw();
}

void PhotoDeckView::loadImage(int index) {
  const auto& a = attachments_[static_cast<size_t>(index)];
  if (a.kind == Kind::video) {
    auto url = ValidPreviewURL(a);
    if (!url) return;
    // The memory cache is asked before `loadsPictures_` is checked, so a deck that may not load
    // still shows pictures already in memory.
    if (auto hit = cache().memoryImage(cache().key(*url))) {
      setImage(hit, index);
      return;
    }
    if (!loadsPictures_) return;
    tasks_.Spawn(loadTask(index, a.id, *url, false));
    return;
  }
  std::string key = images::ImageCache::attachmentKey(a, message_);
  if (auto hit = cache().memoryImage(key)) {
    setImage(hit, index);
    return;
  }
  if (!loadsPictures_) return;
  std::optional<std::filesystem::path> local;
  if (a.localPath) local = *a.localPath;
  tasks_.Spawn(loadTask(index, a.id, key, true, std::move(local)));
}

// The texts and the path are taken by value because the coroutine suspends and outlives its
// caller's locals. `keyed` tells whether `url` is an attachment's cache key, loaded through
// `attachmentImage`, or a video preview's real URL.
Task<> PhotoDeckView::loadTask(int index, std::string attachmentID, std::string url, bool keyed,
                               std::optional<std::filesystem::path> local) {
  Texture picture;
  if (local) {
    // Checked against the data folders on the load threads too: one outside is not read.
    auto read = cache().readOffMain([file = *local, folders = store_->dataFolders()] {
      // Runs off the main thread, so it works on its own copies of the path and the folders. An
      // empty texture makes the task fall through to the cache below.
      return folders.contains(file) ? readLocalPicture(file) : Texture();
    });
    picture = co_await read;
  }
  if (!picture && keyed) {
    store::ChatStore* store = store_;
    const auto& a = attachments_[static_cast<size_t>(index)];
    // The loader holds copies of the attachment, the message and the store pointer, so it does not
    // reach through this view when it is called.
    auto load = cache().image(
        url, [&cache = cache(), store, a, m = message_] { return cache.attachmentImage(*store, a, m); });
    picture = co_await load;
  } else if (!picture) {
    auto load = cache().image(url);
    picture = co_await load;
  }
  // A card that left the live window meanwhile drops its picture.
  if (attachments_[static_cast<size_t>(index)].id == attachmentID) setImage(picture, index);
}

// A failed load arrives as an empty image and leaves the card as it was. The picture is kept
// twice: on the card for drawing, and by attachment id for `image`.
void PhotoDeckView::setImage(const Texture& image, int index) {
  auto it = cards_.find(index);
  if (!image || it == cards_.end()) return;
  images_[attachments_[static_cast<size_t>(index)].id] = image;
  it->second.picture = image;
  queue_draw();
}

// Looks only at what is already held, first the deck's own pictures and then the memory cache, and
// never starts a load. Callers must expect an empty result.
Texture PhotoDeckView::image(const std::string& attachmentID) const {
  if (auto it = images_.find(attachmentID); it != images_.end()) return it->second;
  auto a = std::find_if(attachments_.begin(), attachments_.end(), [&](const auto& x) { return x.id == attachmentID; });
  if (a == attachments_.end()) return {};
  if (a->kind == Kind::video) {
    auto url = ValidPreviewURL(*a);
    return url ? cache().memoryImage(cache().key(*url)) : Texture();
  }
  return cache().memoryImage(images::ImageCache::attachmentKey(*a, message_));
}

// Setting `from` and `to` along with `shown` also holds the card still under a running animation,
// whose next step then interpolates between two equal placements. An index without a card is
// ignored.
void PhotoDeckView::placeNow(int index) {
  auto it = cards_.find(index);
  if (it == cards_.end()) return;
  it->second.shown = it->second.from = it->second.to = placeCard(index, current_, offset_, card_);
  queue_draw();
}

void PhotoDeckView::layoutCards(bool animated, std::chrono::milliseconds duration, std::function<void()> done) {
  if (!animated) {
    // A running animation ends here; what was to follow it still happens.
    animation_.reset();
    auto pending = std::exchange(animationDone_, nullptr);
    for (auto& [index, card] : cards_) placeNow(index);
    if (pending) pending();
    if (done) done();
    return;
  }
  // Only the targets change here; `animate` takes each card's start from what it shows now.
  for (auto& [index, card] : cards_) card.to = placeCard(index, current_, offset_, card_);
  animate(liveCards(), duration, std::move(done));
}

// The caller must have set `to` for each index. Starting from `shown` avoids a jump when one
// animation replaces another: a card caught at x 50 on its way from 0 to 100 continues from 50.
void PhotoDeckView::animate(std::vector<int> indices, std::chrono::milliseconds duration, std::function<void()> done) {
  for (int i : indices) {
    auto it = cards_.find(i);
    if (it == cards_.end()) continue;
    it->second.from = it->second.shown;
    it->second.shown.z = it->second.to.z;  // stacking order never animates
  }
  auto step = [this, indices](double t) {
    for (int i : indices) {
      // The card is looked up anew at each step because `syncCards` may have erased it since the
      // animation began.
      auto it = cards_.find(i);
      if (it != cards_.end()) it->second.shown = interpolate(it->second.from, it->second.to, t);
    }
    queue_draw();
  };
  // A replaced animation's follow-up still runs, before this one's.
  if (auto earlier = std::exchange(animationDone_, nullptr)) {
    animationDone_ = [earlier = std::move(earlier), done = std::move(done)] {
      earlier();
      if (done) done();
    };
  } else {
    animationDone_ = std::move(done);
  }
  auto finished = lifetime_.guard([this] {
    // The member is emptied before the call, because the follow-up may start another animation and
    // store its own follow-up there, as `finishFlip` does.
    if (auto d = std::exchange(animationDone_, nullptr)) d();
  });
  animation_ = std::make_unique<platform::ui::EasedAnimation>(*this, duration, platform::ui::CubicBezier::easeOut(),
                                                              step, finished);
  animation_->play();
}

void PhotoDeckView::flip(bool forward) {
  // `animating_` stays set through both halves of a flip, the slide out and the settling in
  // `finishFlip`, so further flips are ignored until the second half ends.
  if (animating_) return;
  const int count = static_cast<int>(attachments_.size());
  int target = 0, moving = 0;
  // Going forward the front card slides away; going back it is the card before it. From `current_`
  // 3, forward moves card 3 with target 4, and back moves card 2, which is also the target. At
  // either end nothing happens.
  if (forward && current_ < count - 1) {
    target = current_ + 1;
    moving = current_;
  } else if (!forward && current_ > 0) {
    target = current_ - 1;
    moving = target;
  } else {
    return;
  }
  auto card = cards_.find(moving);
  if (card == cards_.end()) {
    current_ = target;
    offset_ = 0;
    syncCards();
    layoutCards(true, 300ms);
    return;
  }
  animating_ = true;
  const double W = card_.width, H = card_.height;
  // A card already dragged the full distance skips the slide. With a width of 200 that is an
  // offset of -216 or less going forward, or 216 or more going back.
  if (forward ? -offset_ >= W + 16 : offset_ >= W + 16) {
    finishFlip(forward, target);
    return;
  }
  // In both directions the card leaves to the left, its centre ending the card's width plus 16
  // left of `W / 2 + kDeckSideInset`. Going back it keeps its present stacking until `finishFlip`
  // lays the deck out anew.
  CardPlacement out{W / 2 + kDeckSideInset - (W + 16), H / 2 + kDeckTopInset, 8, 0.97, 1, card->second.shown.z};
  if (forward) out.z = 1;
  card->second.to = out;
  animate({moving}, 160ms, [this, forward, target] { finishFlip(forward, target); });
}

void PhotoDeckView::finishFlip(bool, int target) {
  // The new index and the zero offset must be in place before `syncCards` and `layoutCards`, which
  // compute every placement from them.
  current_ = target;
  offset_ = 0;
  syncCards();
  layoutCards(true, 280ms, [this] { animating_ = false; });
}

// Jumps without animating. An id that is not in the deck, or is already current, changes nothing.
void PhotoDeckView::show(const std::string& attachmentID) {
  auto it = std::find_if(attachments_.begin(), attachments_.end(), [&](const auto& a) { return a.id == attachmentID; });
  if (it == attachments_.end()) return;
  int index = static_cast<int>(it - attachments_.begin());
  if (index == current_) return;
  current_ = index;
  offset_ = 0;
  syncCards();
  layoutCards(false, 300ms);
}

// Returns whether the deck used the event; false lets it travel on to the chat. A sideways wheel
// step counts as used even when `flip` does nothing, at an end or during a flip.
bool PhotoDeckView::handleScroll(const DeckScrollStep& step) {
  using Phase = DeckScrollStep::Phase;
  if (!step.precise) {
    if (std::abs(step.dx) > std::abs(step.dy) && step.dx != 0) {
      flip(step.dx > 0);
      return true;
    }
    return false;
  }
  if (step.phase == Phase::began) gesture_ = Gesture::none;
  const bool finishing = step.phase == Phase::ended || step.phase == Phase::cancelled;
  if (gesture_ == Gesture::none) {
    if (step.dx == 0 && step.dy == 0) return false;
    // The first movement decides who owns the whole gesture. A step of 3 across and 1 down makes
    // it the deck's; equal amounts, or a flip still running, leave it to the chat until the
    // gesture ends.
    gesture_ = std::abs(step.dx) > std::abs(step.dy) && !animating_ ? Gesture::mine : Gesture::theirs;
  }
  if (gesture_ == Gesture::theirs) {
    if (finishing) gesture_ = Gesture::none;
    return false;
  }
  // The deck's own gesture: the front card follows the fingers.
  const int count = static_cast<int>(attachments_.size());
  // Offsets run against the scroll: a `dx` of 12 moves the offset by -12, towards the next card.
  double change = -step.dx;
  // Past the first or last card the movement is scaled by `kDeckEndResistance`. On card 0 with
  // offset 10, a `dx` of -5 would give 15, which is above zero with no earlier card, so the 5 is
  // scaled.
  if ((offset_ + change < 0 && current_ >= count - 1) || (offset_ + change > 0 && current_ <= 0)) {
    change *= kDeckEndResistance;
  }
  offset_ += change;
  if (finishing) {
    gesture_ = Gesture::none;
    // `offset_` is left as it is, so that `flip` can tell how far the card was already dragged;
    // `finishFlip` clears it.
    if (offset_ <= -kDeckFlipDistance && current_ < count - 1) {
      flip(true);
    } else if (offset_ >= kDeckFlipDistance && current_ > 0) {
      flip(false);
    } else {
      offset_ = 0;
      layoutCards(true, 200ms);
    }
  } else {
    // The front card and the one before it are the two that a flip can slide, and the only ones
    // placed again during the drag. On card 0 the index -1 has no card and is skipped.
    placeNow(current_ - 1);
    placeNow(current_);
  }
  return true;
}

// ---- mouse ----

void PhotoDeckView::setPressed(bool pressed) {
  if (!cards_.count(current_) || pressed_ == pressed) return;
  pressed_ = pressed;
  queue_draw();
}

void PhotoDeckView::pointerPressed(double x, double y, Gdk::ModifierType state) {
  // A press during a flip is not taken up, since `current_` is about to change and the press could
  // open the wrong card.
  if (animating_) return;
  press_.press(x, y, state);
  setPressed(true);
}

void PhotoDeckView::pointerMoved(double x, double y) {
  if (press_.move(x, y) != TilePress::Outcome::drag) return;
  setPressed(false);
  if (validCurrent()) dragOut();
}

void PhotoDeckView::pointerReleased() {
  setPressed(false);
  // Read before `release` ends the press, so `onSelect` gets the modifiers that belong to it.
  Gdk::ModifierType modifiers = press_.modifiers();
  switch (press_.release()) {
    case TilePress::Outcome::select:
      if (onSelect) onSelect(modifiers);
      break;
    case TilePress::Outcome::open:
      if (validCurrent() && onOpen) onOpen(attachments_[static_cast<size_t>(current_)]);
      break;
    default:
      break;
  }
}

// Needs a valid `current_`, which `pointerMoved` checks before dragging. Without a picture in
// memory, the card's background colour stands in for it.
Glib::RefPtr<Gdk::Paintable> PhotoDeckView::dragImage() const {
  GtkSnapshot* s = gtk_snapshot_new();
  const float W = static_cast<float>(card_.width), H = static_cast<float>(card_.height);
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, W, H);
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &bounds, 16);
  gtk_snapshot_push_rounded_clip(s, &round);
  if (auto picture = image(attachments_[static_cast<size_t>(current_)].id)) {
    graphene_rect_t cover = CoverRect(picture, bounds);
    gtk_snapshot_append_texture(s, picture->gobj(), &cover);
  } else {
    GdkRGBA fill = DeckGdk(cardBackground());
    gtk_snapshot_append_color(s, &fill, &bounds);
  }
  gtk_snapshot_pop(s);
  graphene_size_t size = GRAPHENE_SIZE_INIT(W, H);
  // `gtk_snapshot_free_to_paintable` consumes the snapshot, and the wrapper takes over the
  // returned reference, so neither is released here.
  return Glib::wrap(gtk_snapshot_free_to_paintable(s, &size));
}

void PhotoDeckView::dragOut() {
  GdkContentProvider* content =
      attachmentDragContent(*store_, attachments_[static_cast<size_t>(current_)], message_);
  if (!content) return;
  if (!startDrag) {
    // The content comes as an owned reference. Without a drag handler nobody else would take it,
    // so it is released here.
    g_object_unref(content);
    return;
  }
  startDrag(content, dragImage());
}

// ---- drawing ----

void PhotoDeckView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                  int& minimum_baseline, int& natural_baseline) const {
  TileSize size = deckSize(card_);
  // Minimum and natural are equal, so the deck asks for one fixed size whatever space is offered.
  // A baseline of -1 means it has none.
  minimum = natural = static_cast<int>(orientation == Gtk::Orientation::HORIZONTAL ? size.width : size.height);
  minimum_baseline = natural_baseline = -1;
}

void PhotoDeckView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  std::vector<std::pair<double, int>> order;
  for (const auto& [index, card] : cards_) order.emplace_back(card.shown.z, index);
  // Lower `z` is drawn first and so lies underneath. The stable sort keeps cards of equal `z` in
  // the order of `cards_`, so they do not swap between frames.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const float W = static_cast<float>(card_.width), H = static_cast<float>(card_.height);
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, W, H);
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &bounds, 16);
  GdkRGBA background = DeckGdk(cardBackground());
  GdkRGBA border = DeckGdk(cardBorder());
  const float widths[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  const GdkRGBA colors[4] = {border, border, border, border};
  for (const auto& [z, index] : order) {
    const Card& card = cards_.at(index);
    const CardPlacement& p = card.shown;
    if (p.opacity <= 0) continue;
    gtk_snapshot_save(s);
    graphene_point_t centre = GRAPHENE_POINT_INIT(static_cast<float>(p.x), static_cast<float>(p.y));
    // The origin moves to the card's centre before turning and scaling, and back by half a card
    // afterwards, so both happen around the centre. For a 200×300 card the last shift is (-100,
    // -150).
    gtk_snapshot_translate(s, &centre);
    gtk_snapshot_rotate(s, static_cast<float>(-p.angle));  // y grows downwards here
    gtk_snapshot_scale(s, static_cast<float>(p.scale), static_cast<float>(p.scale));
    graphene_point_t corner = GRAPHENE_POINT_INIT(-W / 2, -H / 2);
    gtk_snapshot_translate(s, &corner);
    if (p.opacity < 1) gtk_snapshot_push_opacity(s, p.opacity);
    gtk_snapshot_push_rounded_clip(s, &round);
    gtk_snapshot_append_color(s, &background, &bounds);
    if (card.picture) {
      graphene_rect_t cover = CoverRect(card.picture, bounds);
      gtk_snapshot_append_texture(s, card.picture->gobj(), &cover);
    }
    if (attachments_[static_cast<size_t>(index)].kind == Kind::video) appendPlayBadge(s, W / 2, H / 2);
    if (pressed_ && index == current_) {
      GdkRGBA shade{0, 0, 0, 0.05f};
      gtk_snapshot_append_color(s, &shade, &bounds);
    }
    // Ends the rounded clip before the border is drawn. The border still lies inside the opacity
    // layer, so it fades with the card; that layer is popped under the same condition that pushed
    // it.
    gtk_snapshot_pop(s);
    gtk_snapshot_append_border(s, &round, widths, colors);
    if (p.opacity < 1) gtk_snapshot_pop(s);
    gtk_snapshot_restore(s);
  }
}

// ---------------------------------------------------------------- stack

PhotoStackView::PhotoStackView(std::vector<model::Attachment> attachments, model::ChatMessage message, bool isFromMe,
                               double width, store::ChatStore& store, images::ImageCache& cache,
                               bool loadsPictures)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 2), attachments_(std::move(attachments)) {
  label_ = Gtk::make_managed<Gtk::Button>();
  label_->add_css_class("flat");
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("view-grid-symbolic");
  icon->set_pixel_size(10);
  icon->add_css_class("accent");
  text_ = Gtk::make_managed<Gtk::Label>(stackTitle(attachments_));
  text_->add_css_class("accent");
  PangoAttrList* attrs = pango_attr_list_new();
  // An absolute size is in device units times `PANGO_SCALE`, not in points, so the text does not
  // follow the font resolution. The list owns the inserted attributes, and the label keeps its own
  // reference to the list.
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(12 * PANGO_SCALE));
  pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  gtk_label_set_attributes(text_->gobj(), attrs);
  pango_attr_list_unref(attrs);
  content->append(*icon);
  content->append(*text_);
  label_->set_child(*content);
  if (isFromMe) {
    label_->set_halign(Gtk::Align::END);
    label_->set_margin_end(2);
  } else {
    label_->set_halign(Gtk::Align::START);
    label_->set_margin_start(2);
  }
  // The index is read at the click, so the button opens whichever card is in front then. The range
  // check covers an empty deck. `deck_` is assigned further down, before any click can arrive.
  label_->signal_clicked().connect([this] {
    int i = deck_->current();
    if (i >= 0 && i < static_cast<int>(deck_->attachments().size()) && onOpen) {
      onOpen(deck_->attachments()[static_cast<size_t>(i)]);
    }
  });
  append(*label_);

  // The deck gets its own copy of the attachments, while the message is moved on because the stack
  // does not keep it.
  deck_ = Gtk::make_managed<PhotoDeckView>(attachments_, std::move(message), width, store, cache, loadsPictures);
  deck_->set_halign(Gtk::Align::START);
  // `onOpen` is looked up when the card is opened, so the owner may set or replace it after
  // construction.
  deck_->onOpen = [this](const model::Attachment& a) {
    if (onOpen) onOpen(a);
  };
  deck_->onSelect = [this](Gdk::ModifierType m) {
    if (onSelect) onSelect(m);
  };
  append(*deck_);
}

PhotoStackView::~PhotoStackView() = default;

std::string PhotoStackView::title() const { return text_->get_text(); }

}  // namespace app::cells
