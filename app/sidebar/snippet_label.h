// SnippetLabel: the snippet of a chat's cell, a text of at most two lines,
// wrapped at words (within a word where one does not fit) and ellipsized at
// its end, drawn as a label of those settings draws it (the same pixels) but
// from one PangoLayout, laid out once for each text and width and kept: a
// label lays a new text out several times over (its measuring copies, the
// width it is allocated, the width it is drawn at), each time shaping the
// text again, and a burst into the list fills many cells. It asks for no
// width of its own: its cell gives it the text's width. Main thread.
#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm/widget.h>

#include <string>

namespace app::sidebar {

// Its class gives it a label's style-sheet name and accessible role.
class SnippetLabelClass : public Glib::ExtraClassInit {
 protected:
  SnippetLabelClass();
};

class SnippetLabel : public SnippetLabelClass, public Gtk::Widget {
 public:
  SnippetLabel();
  ~SnippetLabel() override;

  // A text equal to the one shown changes nothing.
  void set_text(const std::string& text);
  const std::string& get_text() const { return text_; }
  // How many times the text was laid out (for tests).
  unsigned layouts() const { return layouts_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  // The layout of the text at `width` pixels (-1: unwrapped), laid out
  // again only when the text, the width or the widget's font changed: the
  // one at the allocated width, or (measuring another width once the
  // widget has one) a second one, which becomes the first when the widget
  // is allocated that width.
  PangoLayout* layoutAt(int width) const;
  void dropOther();

  struct Kept {
    PangoLayout* layout = nullptr;  // owned
    unsigned serial = 0;            // when it was last laid out
  };
  std::string text_;
  mutable Kept shown_, other_;
  bool allocated_ = false;
  mutable unsigned layouts_ = 0;
};

}  // namespace app::sidebar
