#include "app/sheets/emoji_input.h"

#include <gtk/gtk.h>

#include "app/sheets/recent_reactions.h"
#include "platform/ui/style.h"
#include "platform/ui/dispose.h"
#include "platform/ui/tool_tips.h"

namespace app::sheets {
namespace {

constexpr char kEmojiInputCSS[] = R"(
.orvane-emoji-input { font-size: 20px; }
.orvane-emoji-input, .orvane-emoji-input:focus-within { outline: none; }
)";

constexpr int kFieldWidth = 120;

}  // namespace

EmojiInputViewController::EmojiInputViewController(platform::mainloop::Env& env, platform::defaults::Defaults& defaults)
    : env_(env), defaults_(defaults) {
  platform::ui::AddStyleSheetOnce(kEmojiInputCSS);
  field_.set_placeholder_text("Emoji");
  field_.set_alignment(0.5f);
  field_.add_css_class("orvane-emoji-input");
  field_.set_size_request(kFieldWidth, -1);
  field_.set_hexpand(false);
  field_.set_halign(Gtk::Align::CENTER);
  // An entry's natural width follows its character count; the width of 120 is set above.
  field_.set_width_chars(1);
  field_.set_max_width_chars(1);
  field_.signal_changed().connect([this] { textChanged(); });
  box_.set_margin(10);
  box_.append(field_);
}

EmojiInputViewController::~EmojiInputViewController() { env_.cancel(appearIdle_); }

void EmojiInputViewController::viewDidAppear() {
  if (!box_.get_root()) return;
  field_.grab_focus();
  // The chooser belongs to the entry's text part, which inserts the pick.
  GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(field_.gobj()));
  if (text) gtk_widget_activate_action(GTK_WIDGET(text), "misc.insert-emoji", nullptr);
}

void EmojiInputViewController::textChanged() {
  auto emoji = firstReactionEmoji(field_.get_text().raw());
  if (!emoji) return;
  recordRecentReaction(defaults_, *emoji);
  if (onPick) onPick(*emoji);
}

Gtk::Popover* EmojiInputViewController::show(platform::mainloop::Env& env, Gtk::Widget& anchor,
                                             platform::defaults::Defaults& defaults,
                                             std::function<void(const std::string&)> onPick) {
  auto* controller = new EmojiInputViewController(env, defaults);
  auto* popover = Gtk::make_managed<Gtk::Popover>();
  g_object_set_data_full(G_OBJECT(popover->gobj()), "orvane-emoji-input-controller", controller,
                         [](gpointer p) { delete static_cast<EmojiInputViewController*>(p); });
  // Closed first; the controller stays until the popover goes on a later turn.
  controller->onPick = [popover, pick = std::move(onPick)](const std::string& emoji) {
    popover->popdown();
    if (pick) pick(emoji);
  };
  popover->set_child(controller->view());
  popover->set_autohide(true);
  popover->set_parent(anchor);
  platform::ui::HideToolTipsWhileOpen(*popover);
  platform::ui::UnparentWhenClosed(*popover);
  // Once the popover is on screen, so that the chooser can be placed beside
  // it; the controller goes with the popover and takes the idle call along.
  popover->signal_map().connect(
      [controller] {
        controller->env_.cancel(controller->appearIdle_);
        controller->appearIdle_ = controller->env_.idle(G_PRIORITY_DEFAULT_IDLE, [controller] {
          controller->appearIdle_ = 0;
          controller->viewDidAppear();
        });
      },
      true);
  popover->popup();
  return popover;
}

}  // namespace app::sheets
