#include "platform/ui/row_table.h"

#include <glib.h>

#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/eased_animation.h"

namespace platform::ui {
namespace {

constexpr char kIdentifierKey[] = "orvane-row-identifier";
constexpr char kTakesPressKey[] = "orvane-takes-press";
constexpr auto kSliceBudget = std::chrono::milliseconds(4);
// Kept free at the end of a slice: a row may take longer than the slowest
// one seen before, and the slice still syncs the scroll range and tells of
// a moved origin after its last row.
constexpr auto kSliceReserve = std::chrono::milliseconds(1);
// Pooled views kept per identifier beyond what the bound rows need.
constexpr size_t kPoolSpare = 8;

}  // namespace

void MarkTakesPress(Gtk::Widget& view, bool takes) {
  g_object_set_data(G_OBJECT(view.gobj()), kTakesPressKey, takes ? GINT_TO_POINTER(1) : nullptr);
}

bool TakesPress(const Gtk::Widget& view) {
  return g_object_get_data(G_OBJECT(const_cast<GtkWidget*>(view.gobj())), kTakesPressKey) != nullptr;
}

RowTable::RowTable()
    : Glib::ObjectBase("OrvaneRowTable"),
      Gtk::Scrollable(),
      Gtk::Widget(),
      hadjustment_(*this, "hadjustment"),
      vadjustment_(*this, "vadjustment"),
      hscrollPolicy_(*this, "hscroll-policy", Gtk::Scrollable::Policy::MINIMUM),
      vscrollPolicy_(*this, "vscroll-policy", Gtk::Scrollable::Policy::MINIMUM) {
  set_overflow(Gtk::Overflow::HIDDEN);
  // A managed table is finalized before its C++ side goes: the children
  // leave when GTK disposes of it.
  disposing_ = signal_destroy().connect(sigc::mem_fun(*this, &RowTable::releaseChildren));
  // Out of its window, the table no longer waits for that window's frame.
  signal_unrealize().connect([this] {
    if (!frameWait_.waiting()) return;
    frameWait_.cancel();
    startIdleSlices();
  });
}

RowTable::~RowTable() {
  disposing_.disconnect();
  // A managed table was finalized already (its children left at dispose).
  if (Gtk::Widget::gobj()) releaseChildren();
}

void RowTable::releaseChildren() {
  frameWait_.cancel();
  if (idleSource_) g_source_remove(idleSource_);
  idleSource_ = 0;
  scrollAnimation_.reset();
  slides_.clear();
  watchedVConnection_.disconnect();
  watchedV_.reset();
  bound_.clear();
  rowOf_.clear();
  pools_.clear();
  shifts_.clear();
  taken_.clear();
  std::vector<Gtk::Widget*> children;
  for (auto* c = get_first_child(); c; c = c->get_next_sibling()) children.push_back(c);
  for (auto* c : children) c->unparent();
}

void RowTable::setSource(RowTableSource* source) {
  source_ = source;
  layout_.setSource(source);
}

void RowTable::reloadData() {
  reload([this] { layout_.reload(); });
}

void RowTable::reloadData(double originY) {
  scrollAnimation_.reset();
  reload([this, originY] { layout_.reload(originY); });
}

void RowTable::reloadData(size_t row, double offset) {
  scrollAnimation_.reset();
  reload([this, row, offset] { layout_.reloadKeeping(row, offset); });
}

void RowTable::reloadChangedRows(const std::vector<RowsChanged>& changed) {
  reload([this, &changed] { layout_.reload(std::nullopt, &changed); });
}

void RowTable::reloadChangedRows(const std::vector<RowsChanged>& changed, double originY) {
  scrollAnimation_.reset();
  reload([this, &changed, originY] { layout_.reload(originY, &changed); });
}

void RowTable::reloadChangedRows(const std::vector<RowsChanged>& changed, size_t row, double offset) {
  scrollAnimation_.reset();
  reload([this, &changed, row, offset] { layout_.reloadKeeping(row, offset, &changed); });
}

void RowTable::reload(const std::function<void()>& reloadLayout) {
  double oldOrigin = layout_.originY();
  slides_.clear();
  for (auto& [row, view] : bound_) recycle(view);
  bound_.clear();
  rowOf_.clear();
  reloadLayout();
  // The first frame needs only the rows in view; the rest of the band gets
  // its views in the first idle slice (a scroll before it binds them at once).
  layoutViews(layout_.viewRows());
  bandPending_ = true;
  afterLayoutChange(oldOrigin, layout_.viewportWidth(), layout_.viewportHeight());
  startIdleMeasuring();
}

void RowTable::reloadRow(size_t row) {
  auto it = bound_.find(row);
  if (it == bound_.end()) return;
  Gtk::Widget* view = it->second;
  bound_.erase(it);
  rowOf_.erase(view);
  recycle(view);
  bind(row);
  hidePooled();
  queue_allocate();
}

void RowTable::noteHeightOfRowsChanged(size_t row) {
  double oldOrigin = layout_.originY();
  layout_.noteHeightChanged(row);
  layoutViews();
  afterLayoutChange(oldOrigin, layout_.viewportWidth(), layout_.viewportHeight());
}

Gtk::Widget* RowTable::viewAtRow(size_t row, bool makeIfNecessary) {
  if (auto it = bound_.find(row); it != bound_.end()) return it->second;
  if (!makeIfNecessary || row >= numberOfRows()) return nullptr;
  bind(row);
  hidePooled();
  queue_allocate();
  auto it = bound_.find(row);
  return it == bound_.end() ? nullptr : it->second;
}

std::optional<size_t> RowTable::rowOfView(const Gtk::Widget& view) const {
  auto it = rowOf_.find(&view);
  if (it == rowOf_.end()) return std::nullopt;
  return it->second;
}

void RowTable::setIdentifier(Gtk::Widget& view, const std::string& identifier) {
  g_object_set_data_full(G_OBJECT(view.gobj()), kIdentifierKey, g_strdup(identifier.c_str()), g_free);
}

std::string RowTable::identifier(const Gtk::Widget& view) {
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(const_cast<GtkWidget*>(view.gobj())), kIdentifierKey));
  return id ? id : "";
}

Gtk::Widget* RowTable::takePooled(const std::string& identifier, const std::function<bool(Gtk::Widget&)>& fits) {
  auto it = pools_.find(identifier);
  if (it == pools_.end()) return nullptr;
  auto& pool = it->second;
  // The oldest first: after a reload the rows get back the views they had.
  for (size_t i = 0; i < pool.size(); ++i) {
    Gtk::Widget* view = pool[i];
    if (!fits(*view)) continue;
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
    taken_.push_back(view);
    return view;
  }
  return nullptr;
}

void RowTable::bind(size_t row) {
  if (!source_) return;
  Gtk::Widget* view = source_->viewForRow(*this, row);
  // Views taken from a pool and not used go back.
  bool fromPool = false;
  for (auto* t : taken_) {
    if (t == view) {
      fromPool = true;
    } else {
      pools_[identifier(*t)].push_back(t);
    }
  }
  taken_.clear();
  if (!view) return;
  if (!fromPool) {
    // A pooled view handed back without dequeueing leaves its pool.
    for (auto& [id, pool] : pools_) std::erase(pool, view);
  }
  if (auto it = rowOf_.find(view); it != rowOf_.end()) {
    bound_.erase(it->second);
    rowOf_.erase(it);
  }
  if (view->get_parent() != this) view->set_parent(*this);
  view->set_child_visible(true);
  bound_[row] = view;
  rowOf_[view] = row;
  source_->rowViewAdded(*this, *view, row);
}

void RowTable::recycle(Gtk::Widget* view) {
  shifts_.erase(view);
  std::string id = identifier(*view);
  if (id.empty()) {
    view->unparent();
    return;
  }
  // Hidden only if no row takes it again (hidePooled): a view that goes
  // back to a row at once is never unmapped and mapped again.
  pools_[id].push_back(view);
}

void RowTable::hidePooled() {
  for (auto& [id, pool] : pools_) {
    for (auto* view : pool) view->set_child_visible(false);
  }
}

void RowTable::layoutViews() {
  bandPending_ = false;
  layoutViews(layout_.bandRows());
}

void RowTable::layoutViews(RowRange band) {
  for (auto it = bound_.begin(); it != bound_.end();) {
    if (band.contains(it->first) && it->first < numberOfRows()) {
      ++it;
      continue;
    }
    rowOf_.erase(it->second);
    recycle(it->second);
    it = bound_.erase(it);
  }
  for (size_t row = band.first; row < band.end(); ++row) {
    if (!bound_.contains(row)) bind(row);
  }
  trimPools();
  hidePooled();
  queue_allocate();
}

void RowTable::trimPools() {
  // A table that showed a band of views keeps as many: emptied (no chat
  // shown) and filled again, it gets them back instead of making new ones.
  mostBound_ = std::max(mostBound_, bound_.size());
  size_t keep = mostBound_ + kPoolSpare;
  for (auto& [id, pool] : pools_) {
    while (pool.size() > keep) {
      pool.front()->unparent();
      pool.erase(pool.begin());
    }
  }
}

size_t RowTable::liveViewCount() const {
  size_t n = bound_.size();
  for (const auto& [id, pool] : pools_) n += pool.size();
  return n;
}

void RowTable::setOriginY(double y) {
  scrollAnimation_.reset();
  applyOrigin(y);
}

void RowTable::applyOrigin(double y) {
  double oldOrigin = layout_.originY();
  layout_.setOriginY(y);
  layoutViews();
  afterLayoutChange(oldOrigin, layout_.viewportWidth(), layout_.viewportHeight());
}

void RowTable::scrollToY(double y, std::chrono::milliseconds duration, CubicBezier easing, std::function<void()> done) {
  scrollAnimation_.reset();
  double from = layout_.originY();
  double to = layout_.constrainBounds({0, y, layout_.viewportWidth(), layout_.viewportHeight()}).y;
  scrollAnimation_ = std::make_unique<EasedAnimation>(
      *this, duration, easing, [this, from, to](double p) { applyOrigin(from + (to - from) * p); },
      [this, to, done = std::move(done)] {
        applyOrigin(to);
        auto finished = std::move(scrollAnimation_);
        if (done) done();
      });
  scrollAnimation_->play();
}

void RowTable::setContentInsets(double top, double bottom) {
  double oldOrigin = layout_.originY();
  layout_.setContentInsets(top, bottom);
  layoutViews();
  afterLayoutChange(oldOrigin, layout_.viewportWidth(), layout_.viewportHeight());
}

void RowTable::slideRow(size_t row, double offset, std::chrono::milliseconds duration, CubicBezier easing) {
  auto& slide = slides_[row];
  slide.second.reset();
  slide.first = offset;
  slide.second = std::make_unique<EasedAnimation>(
      *this, duration, easing,
      [this, row, offset](double p) {
        if (auto it = slides_.find(row); it != slides_.end()) it->second.first = offset * (1 - p);
        queue_allocate();
      },
      [this, row] {
        auto it = slides_.find(row);
        if (it == slides_.end()) return;
        auto finished = std::move(it->second.second);
        slides_.erase(it);
        queue_allocate();
      });
  slide.second->play();
  queue_allocate();
}

void RowTable::setHorizontalShift(Gtk::Widget& view, double dx) {
  if (dx == 0) {
    shifts_.erase(&view);
  } else {
    shifts_[&view] = dx;
  }
  queue_allocate();
}

double RowTable::horizontalShift(const Gtk::Widget& view) const {
  auto it = shifts_.find(&view);
  return it == shifts_.end() ? 0 : it->second;
}

double RowTable::slideOffset(size_t row) const {
  auto it = slides_.find(row);
  return it == slides_.end() ? 0 : it->second.first;
}

void RowTable::afterLayoutChange(double oldOrigin, double oldWidth, double oldHeight) {
  syncAdjustments();
  queue_allocate();
  if (layout_.originY() != oldOrigin || layout_.viewportWidth() != oldWidth || layout_.viewportHeight() != oldHeight) {
    boundsChanged_.emit();
  }
}

void RowTable::watchAdjustments() {
  Glib::RefPtr<Gtk::Adjustment> v = get_vadjustment();
  if (v == watchedV_) return;
  watchedVConnection_.disconnect();
  watchedV_ = v;
  if (v) watchedVConnection_ = v->signal_value_changed().connect(sigc::mem_fun(*this, &RowTable::onAdjustmentValue));
}

void RowTable::syncAdjustments() {
  watchAdjustments();
  syncing_ = true;
  double w = layout_.viewportWidth();
  double h = layout_.viewportHeight();
  if (auto hadj = get_hadjustment()) hadj->configure(0, 0, w, w * 0.1, w * 0.9, w);
  if (watchedV_) {
    // A table shorter than its view still spans a whole page: otherwise the
    // scrolled window takes the origin for one beyond the end and draws its
    // overshoot at the bottom edge.
    const double lower = layout_.minOriginY();
    const double upper = std::max(layout_.contentHeight() + layout_.bottomInset(), lower + h);
    watchedV_->configure(layout_.originY(), lower, upper, 40, h * 0.9, h);
  }
  syncing_ = false;
}

void RowTable::onAdjustmentValue() {
  if (syncing_ || !watchedV_) return;
  double v = watchedV_->get_value();
  if (v == layout_.originY()) return;
  setOriginY(v);
}

void RowTable::startIdleMeasuring() {
  if (idleSource_ || frameWait_.waiting() || (layout_.unmeasuredRows() == 0 && !bandPending_)) return;
  GdkFrameClock* clock = get_mapped() ? gtk_widget_get_frame_clock(GTK_WIDGET(Gtk::Widget::gobj())) : nullptr;
  if (!clock) {
    startIdleSlices();
    return;
  }
  // The slices start once the frame that shows the reload is drawn, so that
  // none of them delays it.
  frameWait_.start(clock, [this] { startIdleSlices(); });
}

void RowTable::startIdleSlices() {
  if (idleSource_) return;
  idleSource_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &RowTable::IdleSlice, this, nullptr);
}

int RowTable::IdleSlice(void* p) {
  auto* self = static_cast<RowTable*>(p);
  if (self->bandPending_) {
    // The band's views come first, in a turn of their own.
    self->layoutViews();
    if (self->layout_.unmeasuredRows() > 0) return G_SOURCE_CONTINUE;
    self->idleSource_ = 0;
    return G_SOURCE_REMOVE;
  }
  ++self->idleSlicesRun_;
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  const auto end = last + kSliceBudget - kSliceReserve;
  // The whole turn stays within the budget: a row starts only when the
  // slowest row seen (in this slice or the last) would still end in time.
  // The first row always goes, so that measuring moves on.
  const Clock::duration expected = self->slowestRow_;
  Clock::duration seen{};
  size_t started = 0;
  double oldOrigin = self->layout_.originY();
  std::vector<std::pair<size_t, std::pair<long, long>>> placed;
  placed.reserve(self->bound_.size());
  for (const auto& [row, view] : self->bound_) placed.emplace_back(row, self->placement(row));
  bool more = self->layout_.measureSlice([&] {
    auto now = Clock::now();
    if (started > 0) seen = std::max(seen, now - last);
    last = now;
    const bool go = started == 0 || now + std::max(expected, seen) < end;
    if (go) ++started;
    return go;
  });
  self->slowestRow_ = seen;
  // Rows measured away from the views keep every view where it was on screen
  // (a height above the visible top moves the origin by as much): only the
  // scroll range changes, and the views are not laid out again.
  bool viewsMoved = false;
  for (size_t i = 0; i < placed.size() && !viewsMoved; ++i) viewsMoved = self->placement(placed[i].first) != placed[i].second;
  self->syncAdjustments();
  if (viewsMoved) self->queue_allocate();
  if (self->layout_.originY() != oldOrigin) self->boundsChanged_.emit();
  if (more) return G_SOURCE_CONTINUE;
  self->idleSource_ = 0;
  return G_SOURCE_REMOVE;
}

std::pair<long, long> RowTable::placement(size_t row) const {
  Rect r = layout_.rectOfRow(row);
  const double origin = layout_.originY();
  return {std::lround(r.y - origin), std::lround(r.maxY() - origin)};
}

Gtk::SizeRequestMode RowTable::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

void RowTable::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minimum_baseline,
                             int& natural_baseline) const {
  // The scrolled window gives the table its size; the rows scroll inside it.
  minimum = natural = 0;
  minimum_baseline = natural_baseline = -1;
}

void RowTable::size_allocate_vfunc(int width, int height, int) {
  watchAdjustments();
  double oldOrigin = layout_.originY();
  double oldWidth = layout_.viewportWidth();
  double oldHeight = layout_.viewportHeight();
  if (width != oldWidth || height != oldHeight) {
    layout_.setViewportSize(width, height);
    RowRange band = layout_.bandRows();
    bool missing = false;
    for (size_t row = band.first; row < band.end() && !missing; ++row) missing = !bound_.contains(row);
    if (missing) layoutViews();
    syncAdjustments();
    if (layout_.originY() != oldOrigin || width != oldWidth || height != oldHeight) boundsChanged_.emit();
  }
  double origin = layout_.originY();
  for (auto& [row, view] : bound_) {
    Rect r = layout_.rectOfRow(row);
    double slide = slideOffset(row);
    int top = static_cast<int>(std::lround(r.y - origin + slide));
    int bottom = static_cast<int>(std::lround(r.maxY() - origin + slide));
    int min = 0, nat = 0, minB = 0, natB = 0;
    view->measure(Gtk::Orientation::VERTICAL, width, min, nat, minB, natB);
    int x = static_cast<int>(std::lround(horizontalShift(*view)));
    view->size_allocate(Gtk::Allocation(x, top, width, std::max(bottom - top, 0)), -1);
  }
}

void RowTable::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  int height = get_height();
  for (auto& [row, view] : bound_) {
    if (!view->get_child_visible()) continue;
    Gtk::Allocation a = view->get_allocation();
    if (a.get_y() + a.get_height() <= 0 || a.get_y() >= height) continue;
    snapshot_child(*view, snapshot);
  }
}

}  // namespace platform::ui
