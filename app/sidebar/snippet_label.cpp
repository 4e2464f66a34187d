#include "app/sidebar/snippet_label.h"

#include <gtk/gtk.h>

#include <cmath>
#include <utility>

namespace app::sidebar {

SnippetLabelClass::SnippetLabelClass()
    : Glib::ExtraClassInit(+[](void* klass, void*) {
        // The style sheets' rules of labels are the snippet's too.
        gtk_widget_class_set_css_name(GTK_WIDGET_CLASS(klass), "label");
        gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), GTK_ACCESSIBLE_ROLE_LABEL);
      }) {}

SnippetLabel::SnippetLabel() : Glib::ObjectBase("OrvaneSnippetLabel"), SnippetLabelClass(), Gtk::Widget() {
  shown_.layout = gtk_widget_create_pango_layout(GTK_WIDGET(gobj()), "");
  pango_layout_set_wrap(shown_.layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_ellipsize(shown_.layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_height(shown_.layout, -2);  // two lines at most
}

SnippetLabel::~SnippetLabel() {
  dropOther();
  g_object_unref(shown_.layout);
}

void SnippetLabel::dropOther() {
  if (other_.layout) g_object_unref(other_.layout);
  other_ = {};
}

void SnippetLabel::set_text(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  dropOther();
  pango_layout_set_text(shown_.layout, text_.c_str(), static_cast<int>(text_.size()));
  gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, text_.c_str(), -1);
  queue_resize();
}

PangoLayout* SnippetLabel::layoutAt(int width) const {
  const int pangoWidth = width < 0 ? -1 : width * PANGO_SCALE;
  Kept* kept = &shown_;
  if (allocated_ && pango_layout_get_width(shown_.layout) != pangoWidth) {
    if (!other_.layout) other_.layout = pango_layout_copy(shown_.layout);
    kept = &other_;
  }
  PangoLayout* layout = kept->layout;
  // Left aligned, which is right aligned in a right-to-left widget.
  const bool rtl = get_direction() == Gtk::TextDirection::RTL;
  pango_layout_set_alignment(layout, rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
  pango_layout_set_width(layout, pangoWidth);
  if (const unsigned serial = pango_layout_get_serial(layout); serial != kept->serial) {
    kept->serial = serial;
    ++layouts_;
  }
  return layout;
}

Gtk::SizeRequestMode SnippetLabel::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void SnippetLabel::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                 int& minimumBaseline, int& naturalBaseline) const {
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    // It takes the width its cell gives it and asks for none: GTK measures
    // the width before each height, and the unwrapped text's would shape
    // the whole text once more.
    minimum = natural = 0;
    minimumBaseline = naturalBaseline = -1;
    return;
  }
  PangoLayout* layout = layoutAt(forSize);
  int height = 0;
  pango_layout_get_pixel_size(layout, nullptr, &height);
  minimum = natural = height;
  minimumBaseline = naturalBaseline = pango_layout_get_baseline(layout) / PANGO_SCALE;
}

void SnippetLabel::size_allocate_vfunc(int width, int, int) {
  if (other_.layout && pango_layout_get_width(other_.layout) == width * PANGO_SCALE) {
    std::swap(shown_, other_);
    dropOther();
  }
  allocated_ = true;
  layoutAt(width);
}

void SnippetLabel::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (text_.empty()) return;
  PangoLayout* layout = layoutAt(get_width());
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  // At the start of the first line, as a label aligned to its start and top draws it.
  const bool rtl = get_direction() == Gtk::TextDirection::RTL;
  const int x = static_cast<int>(std::floor((rtl ? get_width() - logical.width : 0) - logical.x));
  const int baseline = get_allocated_baseline();
  const int y = baseline == -1 ? 0 : baseline - pango_layout_get_baseline(layout) / PANGO_SCALE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_snapshot_render_layout(snapshot->gobj(), gtk_widget_get_style_context(GTK_WIDGET(gobj())), x, y, layout);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace app::sidebar
