#include "app/chat/chat_search_bar.h"

#include <pangomm/attrlist.h>

namespace app::chat {

ChatSearchBar::ChatSearchBar() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8) {
  add_css_class("orvane-chat-search");
  set_margin_top(4);
  set_margin_bottom(8);
  set_margin_start(12);
  set_margin_end(12);

  field_.property_placeholder_text() = kPlaceholder;
  field_.set_hexpand(true);
  field_.set_size_request(kFieldMinWidth, -1);
  // Every edit, not the field's delayed search-changed.
  field_.signal_changed().connect([this] {
    if (!clearing_ && onChange) onChange(field_.get_text());
  });
  // Escape: the key binding's signal is taken here and goes no further.
  field_.signal_stop_search().connect([this] { close(); });

  // Never wider than its text, and the first to be cut when the bar is narrow.
  status_.set_hexpand(false);
  status_.set_ellipsize(Pango::EllipsizeMode::END);
  status_.add_css_class("dim-label");
  status_.set_xalign(0);
  auto attrs = Pango::AttrList();
  auto size = Pango::Attribute::create_attr_size(11 * PANGO_SCALE);
  attrs.insert(size);
  status_.set_attributes(attrs);

  done_.signal_clicked().connect([this] { close(); });

  append(field_);
  append(status_);
  append(done_);
}

void ChatSearchBar::close() {
  if (onClose) onClose();
}

void ChatSearchBar::clear() {
  clearing_ = true;
  field_.set_text("");
  clearing_ = false;
  status_.set_text("");
}

}  // namespace app::chat
