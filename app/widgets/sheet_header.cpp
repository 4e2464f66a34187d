/*
 * Lays out a sheet's header in an overlay: the titles are the main child and the close button
 * floats above them, so the button takes no width from the titles.
 */
#include "app/widgets/sheet_header.h"

#include <gtkmm/button.h>

#include "platform/ui/close_button.h"
#include "platform/ui/style.h"

namespace app::widgets {
namespace {

constexpr const char* kSheetHeaderStyle = R"(
.orvane-sheet-title { font-size: 13pt; font-weight: 600; }
.orvane-sheet-subtitle { font-size: 11pt; }
)";

}  // namespace

SheetHeader::SheetHeader(std::function<void()> onClose) {
  platform::ui::AddStyleSheetOnce(kSheetHeaderStyle);
  title_.add_css_class("orvane-sheet-title");
  title_.set_ellipsize(Pango::EllipsizeMode::END);
  title_.set_margin_top(16);
  // Equal margins on both sides keep a long title clear of the button and the title centred.
  title_.set_margin_start(40);
  title_.set_margin_end(40);
  subtitle_.add_css_class("orvane-sheet-subtitle");
  subtitle_.add_css_class("dim-label");
  subtitle_.set_margin_top(2);
  // A caller has to make it visible as well as set its text.
  subtitle_.set_visible(false);
  titles_.append(title_);
  titles_.append(subtitle_);
  set_child(titles_);
  auto* close = platform::ui::MakeCloseButton(std::move(onClose));
  close->set_halign(Gtk::Align::END);
  close->set_valign(Gtk::Align::START);
  close->set_margin_top(12);
  close->set_margin_end(12);
  add_overlay(*close);
}

}  // namespace app::widgets
