// RowTable: a scrollable table of rows of different heights, for lists that
// need exact geometry (the chat's transcript). Put it in a Gtk::ScrolledWindow;
// a RowTableSource gives the row count, the heights and a view per row.
//
// - reloadData() returns every row view to its identifier's reuse pool, takes
//   the heights again (estimates, exact where the source knows them), measures
//   exactly the rows in view and binds views for those. Once the frame that
//   shows them is drawn, a first idle turn binds views for one screen on each
//   side as well (the band), and the other rows are measured in idle slices
//   of at most 4 ms per main-loop turn, the band's first; a height that
//   changes above the visible top moves the origin by the same amount, so
//   what is on screen never jumps. A scroll measures the band at the new
//   place at once.
// - Views are made by the source and reused per identifier: the source asks
//   dequeueView<T>(identifier) for a pooled view of its class (a pooled view
//   of another class is never handed out) and makes a new one with
//   setIdentifier otherwise. Views leave the table only when their pool has
//   more than the most views the table ever had bound at once, plus a few; a
//   view without identifier is dropped when its row leaves the band.
// - The scroll origin (the visible top) is exact: originY/setOriginY,
//   constrainBounds, an animated scroll with a timing curve, content insets,
//   and boundsChanged whenever the visible rectangle moves or changes size.
// - slideRow draws a row at a vertical offset that animates back to 0.
//
// Main thread only. Geometry lives in RowTableLayout (row_table_layout.h).
#pragma once

#include <glibmm/property.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/scrollable.h>
#include <gtkmm/widget.h>
#include <sigc++/signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/after_paint.h"
#include "platform/ui/easing.h"
#include "platform/ui/row_table_layout.h"

namespace platform::ui {

class EasedAnimation;
class RowTable;

// Parts of a row that take a press themselves (an attachment, a reaction
// badge …) mark themselves; a table that starts its own gestures on a press
// (a marquee) leaves presses on them, or inside them, alone. A view reused
// for content that takes no press is marked again with false.
void MarkTakesPress(Gtk::Widget& view, bool takes = true);
bool TakesPress(const Gtk::Widget& view);

class RowTableSource : public RowHeightSource {
 public:
  // The filled view of a row: a pooled one (RowTable::dequeueView) or a new
  // one. The table makes it its child; nullptr leaves the row empty.
  virtual Gtk::Widget* viewForRow(RowTable& table, size_t row) = 0;
  // A view was just placed for the row.
  virtual void rowViewAdded(RowTable& /*table*/, Gtk::Widget& /*view*/, size_t /*row*/) {}
};

class RowTable : public Gtk::Scrollable, public Gtk::Widget {
 public:
  RowTable();
  ~RowTable() override;
  RowTable(const RowTable&) = delete;
  RowTable& operator=(const RowTable&) = delete;

  // Not owned; must outlive the table or be replaced with nullptr.
  void setSource(RowTableSource* source);

  void reloadData();
  // Reloads with the visible top at `originY` (as setOriginY puts it: at or
  // beyond the end stays at the end), so only the rows there are measured.
  void reloadData(double originY);
  // Reloads with the top of `row` `offset` below the visible top, so that
  // only the rows in view there are measured and get views.
  void reloadData(size_t row, double offset);
  // The same three reloads where only the rows of `changed` (in row order)
  // are new: the table keeps the heights it knows of the others instead of
  // taking every row's again.
  void reloadChangedRows(const std::vector<RowsChanged>& changed);
  void reloadChangedRows(const std::vector<RowsChanged>& changed, double originY);
  void reloadChangedRows(const std::vector<RowsChanged>& changed, size_t row, double offset);
  // The row's view goes back to its pool and the source is asked again.
  void reloadRow(size_t row);
  // Measures the row again at once and moves the rows below it, unanimated.
  void noteHeightOfRowsChanged(size_t row);

  size_t numberOfRows() const { return layout_.numberOfRows(); }
  Rect rectOfRow(size_t row) const { return layout_.rectOfRow(row); }
  RowRange rowsInRect(const Rect& rect) const { return layout_.rowsInRect(rect); }
  std::optional<size_t> rowAtPoint(double x, double y) const { return layout_.rowAtPoint(x, y); }
  double contentHeight() const { return layout_.contentHeight(); }
  // The row's view when it has one; with makeIfNecessary one is made (it goes
  // back to its pool once the row is out of the band).
  Gtk::Widget* viewAtRow(size_t row, bool makeIfNecessary);
  // The row a view is bound to.
  std::optional<size_t> rowOfView(const Gtk::Widget& view) const;

  static void setIdentifier(Gtk::Widget& view, const std::string& identifier);
  static std::string identifier(const Gtk::Widget& view);
  // A pooled view of class T under the identifier; nullptr when there is none.
  template <class T>
  T* dequeueView(const std::string& identifier) {
    return dynamic_cast<T*>(takePooled(identifier, [](Gtk::Widget& w) { return dynamic_cast<T*>(&w) != nullptr; }));
  }
  // The same, but a pooled view that `prefers` (e.g. one that showed the
  // row's content before) goes first.
  template <class T, class Prefers>
  T* dequeueView(const std::string& identifier, const Prefers& prefers) {
    auto* preferred = dynamic_cast<T*>(takePooled(identifier, [&](Gtk::Widget& w) {
      auto* t = dynamic_cast<T*>(&w);
      return t && prefers(*t);
    }));
    return preferred ? preferred : dequeueView<T>(identifier);
  }

  // The visible rectangle in the table's coordinates (y-down, row 0 at 0).
  Rect visibleRect() const { return layout_.visibleRect(); }
  double originY() const { return layout_.originY(); }
  // Jumps (a running scroll animation stops).
  void setOriginY(double y);
  Rect constrainBounds(Rect bounds) const { return layout_.constrainBounds(bounds); }
  // Scrolls to y over `duration` along `easing`; `done` runs when it
  // arrives (not when it is stopped by another scroll). Without animations
  // (turned off, or the table not mapped) it jumps at once.
  void scrollToY(double y, std::chrono::milliseconds duration, CubicBezier easing, std::function<void()> done = {});
  bool isScrollAnimating() const { return scrollAnimation_ != nullptr; }
  void setContentInsets(double top, double bottom);
  double topInset() const { return layout_.topInset(); }
  double bottomInset() const { return layout_.bottomInset(); }
  sigc::signal<void()>& boundsChanged() { return boundsChanged_; }

  // Draws the row `offset` lower than its place, animating back to 0. A
  // reload ends every slide.
  void slideRow(size_t row, double offset, std::chrono::milliseconds duration, CubicBezier easing);
  double slideOffset(size_t row) const;
  // Draws a view `dx` to the right of its place (a row following a swipe);
  // the shift ends when the view leaves its row.
  void setHorizontalShift(Gtk::Widget& view, double dx);
  double horizontalShift(const Gtk::Widget& view) const;

  // Views the table holds: bound to rows, and pooled.
  size_t boundViewCount() const { return bound_.size(); }
  size_t liveViewCount() const;
  size_t unmeasuredRows() const { return layout_.unmeasuredRows(); }
  // How many idle slices of measuring have run so far.
  size_t idleSlicesRun() const { return idleSlicesRun_; }
  // The row's exact height, once it is measured; none while it is estimated.
  std::optional<double> measuredHeightOfRow(size_t row) const { return layout_.measuredHeight(row); }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:

  // Reloads the layout through `reloadLayout`, then the views.
  void reload(const std::function<void()>& reloadLayout);
  // Stops the idle work and animations and lets every child go.
  void releaseChildren();
  Gtk::Widget* takePooled(const std::string& identifier, const std::function<bool(Gtk::Widget&)>& fits);
  void bind(size_t row);
  void recycle(Gtk::Widget* view);
  void hidePooled();
  // Binds the views of the band (the rows in view and a screen on each
  // side), or of `rows` only, and lets the other views go.
  void layoutViews();
  void layoutViews(RowRange rows);
  void trimPools();
  // Sets the origin without stopping a scroll animation.
  void applyOrigin(double y);
  void afterLayoutChange(double oldOrigin, double oldWidth, double oldHeight);
  void watchAdjustments();
  void syncAdjustments();
  void onAdjustmentValue();
  // Starts the idle slices after the next frame (at once when the table is
  // not on screen).
  void startIdleMeasuring();
  void startIdleSlices();
  // The row's top and bottom in the viewport, as its view is placed.
  std::pair<long, long> placement(size_t row) const;
  static int IdleSlice(void* self);

  RowTableSource* source_ = nullptr;
  RowTableLayout layout_;
  Glib::Property<Glib::RefPtr<Gtk::Adjustment>> hadjustment_;
  Glib::Property<Glib::RefPtr<Gtk::Adjustment>> vadjustment_;
  Glib::Property<Gtk::Scrollable::Policy> hscrollPolicy_;
  Glib::Property<Gtk::Scrollable::Policy> vscrollPolicy_;
  Glib::RefPtr<Gtk::Adjustment> watchedV_;
  sigc::connection watchedVConnection_;
  bool syncing_ = false;

  std::map<size_t, Gtk::Widget*> bound_;
  std::map<const Gtk::Widget*, size_t> rowOf_;
  std::map<std::string, std::vector<Gtk::Widget*>> pools_;
  std::vector<Gtk::Widget*> taken_;  // dequeued while the source fills a row
  std::map<const Gtk::Widget*, double> shifts_;

  std::unique_ptr<EasedAnimation> scrollAnimation_;
  std::map<size_t, std::pair<double, std::unique_ptr<EasedAnimation>>> slides_;  // row → offset, animation
  size_t mostBound_ = 0;  // the most views bound to rows at once
  unsigned idleSource_ = 0;
  AfterPaint frameWait_;  // the slices wait for the frame that shows a reload
  size_t idleSlicesRun_ = 0;
  bool bandPending_ = false;  // since a reload, only the rows in view have views
  std::chrono::steady_clock::duration slowestRow_{};  // the slowest row the last idle slice measured
  sigc::signal<void()> boundsChanged_;
  sigc::connection disposing_;
};

}  // namespace platform::ui
