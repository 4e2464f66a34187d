/*
 * Lets the user enter poll choices in a scrolling column of entries, below the fixed choices when
 * the poll already exists. setMode builds the column, and the panel has no fields before it runs.
 * Typing in the last field adds another one up to a limit, and each accepted change calls
 * onChange. Leaving a field queues an idle call that drops blank fields and renumbers the rest.
 * Keys are first turned into commands, which move the focus or call onFinishChoices or onClose.
 * Height changes go through refitHeight, whose stored result is what the widget reports to GTK.
 */
#include "app/compose/compose_poll_panel.h"

#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/eventcontrollerfocus.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <set>

#include "app/cells/caption_cell.h"
#include "platform/ui/style.h"

namespace app::compose {
namespace {

constexpr int kStackSpacing = 16;
// Distances of the close button from the panel's top and right edges.
constexpr int kCloseTop = 12;
constexpr int kCloseTrailing = 14;

// The class name must match the one addChoiceField sets on its entries, or they get the theme's
// frame and padding back.
constexpr const char* kPollPanelStyle =
    "entry.orvane-poll-field { font-size: 15px; font-weight: bold; background: none; box-shadow: none;"
    " outline: none; border: none; padding: 0; min-height: 0; }";

std::string ChoicePlaceholder(size_t number) { return "Choice " + std::to_string(number); }

// U+0085 is a control character, which g_unichar_isspace does not count as a space.
bool IsBlank(gunichar c) { return g_unichar_isspace(c) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// For comparing choices: the trimmed text folded to one case and one form.
std::string ChoiceKey(std::string_view text) {
  std::string trimmed = trimmedChoice(text);
  // Normalizing joins a letter and its combining accent, so both spellings of "é" compare equal.
  // With the case folding, " Yes " and "yes" also get one key.
  gchar* normal = g_utf8_normalize(trimmed.c_str(), static_cast<gssize>(trimmed.size()), G_NORMALIZE_NFC);
  if (!normal) return trimmed;  // not UTF-8: compared as it stands
  gchar* folded = g_utf8_casefold(normal, -1);
  std::string out = folded;
  g_free(folded);
  g_free(normal);
  return out;
}

}  // namespace

std::string firstCharacters(std::string_view text, size_t count) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    // Not UTF-8 (an entry never gives such text): cut at bytes.
    return std::string(text.substr(0, std::min(text.size(), count)));
  }
  const glong chars = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  // A cluster has at least one code point, so a text with no more code points than count fits
  // without asking Pango.
  if (static_cast<size_t>(chars) <= count) return std::string(text);
  // Pango describes the positions between characters, so there is one more than there are
  // characters.
  std::vector<PangoLogAttr> attrs(static_cast<size_t>(chars) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  // Cursor positions lie between grapheme clusters; the cut goes after the count-th cluster.
  size_t clusters = 0;
  const char* p = text.data();
  // attrs[i] describes the position after i characters, so p moves on before the check. For "e", a
  // combining accent and "x" with count 1, position 1 is inside the cluster and position 2 ends
  // it, so both code points of the accented letter are returned.
  for (glong i = 1; i <= chars; ++i) {
    p = g_utf8_next_char(p);
    if (!attrs[static_cast<size_t>(i)].is_cursor_position) continue;
    if (++clusters == count) return std::string(text.data(), static_cast<size_t>(p - text.data()));
  }
  // There were more than count code points but fewer clusters, so nothing is cut.
  return std::string(text);
}

std::string trimmedChoice(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!g_utf8_validate(begin, static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  while (begin < end && IsBlank(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // Goes back one whole code point at a time. A text of blanks only has already brought begin to
  // end, and the result is empty.
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !IsBlank(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

bool validPollChoices(const std::vector<std::string>& existing, const std::vector<std::string>& choices,
                      size_t minimum) {
  // Blank choices are skipped, and a repeat of an existing or a new choice fails the whole list.
  // With "Yes" existing, " yes" is refused; "A", "" and "B" count as two.
  std::set<std::string> taken;
  for (const auto& option : existing) taken.insert(ChoiceKey(option));
  std::set<std::string> added;
  size_t count = 0;
  for (const auto& choice : choices) {
    if (trimmedChoice(choice).empty()) continue;
    const std::string key = ChoiceKey(choice);
    if (taken.contains(key) || !added.insert(key).second) return false;
    ++count;
  }
  return count >= minimum;
}

ComposePollPanel::Command ComposePollPanel::commandFor(unsigned keyval, Gdk::ModifierType state) {
  // Other modifiers are ignored, so Ctrl+Return gives the same command as Return.
  const bool shift = (state & Gdk::ModifierType::SHIFT_MASK) == Gdk::ModifierType::SHIFT_MASK;
  switch (keyval) {
    case GDK_KEY_ISO_Left_Tab:
      return Command::insertBacktab;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
      return shift ? Command::insertBacktab : Command::insertTab;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return Command::insertNewline;
    case GDK_KEY_Escape:
      return Command::cancelOperation;
    default:
      return Command::other;
  }
}

// The type name registers a GType of its own for the panel. env is kept by reference and is used
// again in the destructor, so it must outlive the panel.
ComposePollPanel::ComposePollPanel(platform::mainloop::Env& env)
    : Glib::ObjectBase("OrvaneComposePollPanel"), stack_(Gtk::Orientation::VERTICAL, kStackSpacing), env_(env) {
  platform::ui::AddStyleSheetOnce(kPollPanelStyle);
  stack_.set_margin_top(14);
  stack_.set_margin_start(20);
  stack_.set_margin_bottom(14);
  // Wider than the start margin because the close button lies over the column's right side.
  stack_.set_margin_end(44);
  stack_.set_valign(Gtk::Align::START);  // the column starts at the top
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_has_frame(false);
  scroll_.set_child(stack_);
  // The panel lays out its children itself, so they are attached by hand here and have to be
  // detached by hand in the destructor.
  scroll_.set_parent(*this);

  close_.set_icon_name("window-close-symbolic");
  close_.add_css_class("flat");
  close_.add_css_class("circular");
  close_.set_tooltip_text("Cancel Poll");
  // The button shows only an icon, so screen readers need the label; -1 ends the argument list.
  gtk_accessible_update_property(GTK_ACCESSIBLE(close_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Cancel Poll", -1);
  close_.signal_clicked().connect([this] {
    if (onClose) onClose();
  });
  // Attached after the scroller, which it overlaps: GTK offers a click to later siblings first.
  close_.set_parent(*this);
}

ComposePollPanel::~ComposePollPanel() {
  // A waiting idle call holds this pointer and would otherwise run on a destroyed panel.
  env_.cancel(editingEndedIdle_);
  scroll_.unparent();
  close_.unparent();
}

void ComposePollPanel::setMode(Mode mode) {
  mode_ = std::move(mode);
  while (Gtk::Widget* child = stack_.get_first_child()) stack_.remove(*child);
  // These are plain pointers to entries that the column owned, so they must not outlast the
  // removal above.
  fields_.clear();
  existing_.clear();
  if (const model::Poll* poll = mode_.poll()) {
    for (const auto& option : poll->options) {
      auto* label = Gtk::make_managed<Gtk::Label>(option.text);
      cells::styleCellLabel(*label, 15, PANGO_WEIGHT_BOLD, cells::StyleColor::named(cells::NamedColor::secondaryLabel));
      label->set_ellipsize(Pango::EllipsizeMode::END);
      label->set_xalign(0);
      stack_.append(*label);
      // Has to be filled before the fields are added, as their numbers continue from it: after two
      // options the first field is "Choice 3".
      existing_.push_back(option.text);
    }
  }
  for (size_t i = 0; i < minimumFields(); ++i) addChoiceField();
  refitHeight();
}

std::vector<Gtk::Label*> ComposePollPanel::existingLabels() const {
  std::vector<Gtk::Label*> out;
  // The column holds labels and entries side by side; the cast picks out the labels, in order.
  for (auto* w = const_cast<Gtk::Box&>(stack_).get_first_child(); w; w = w->get_next_sibling()) {
    if (auto* label = dynamic_cast<Gtk::Label*>(w)) out.push_back(label);
  }
  return out;
}

Gtk::Entry* ComposePollPanel::addChoiceField() {
  auto* field = Gtk::make_managed<Gtk::Entry>();
  field->set_placeholder_text(ChoicePlaceholder(existing_.size() + fields_.size() + 1));
  field->set_has_frame(false);
  field->add_css_class("orvane-poll-field");
  field->signal_changed().connect([this, field] { textChanged(*field); });
  auto keys = Gtk::EventControllerKey::create();
  // The entry's inner text widget handles Return and other keys itself, so they are caught on the
  // way down to it.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [this, field](guint keyval, guint, Gdk::ModifierType state) {
        const Command command = commandFor(keyval, state);
        // False passes ordinary keys on to the entry.
        return command != Command::other && doCommand(*field, command);
      },
      false);
  field->add_controller(keys);
  auto focus = Gtk::EventControllerFocus::create();
  // Editing ends once the focus has left the field (it may have moved to another field).
  focus->signal_leave().connect([this] {
    // One pending call is enough, since editingEnded goes through all the candidates.
    if (editingEndedIdle_) return;
    editingEndedIdle_ = env_.idle(G_PRIORITY_DEFAULT_IDLE, [this] {
      // Cleared first, so that a focus change caused by removing a field can queue a new call.
      editingEndedIdle_ = 0;
      editingEnded();
    });
  });
  field->add_controller(focus);
  stack_.append(*field);
  fields_.push_back(field);
  return field;
}

void ComposePollPanel::refitHeight() {
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  stack_.measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, mb, nb);
  // Up to the limit the panel grows with its column; beyond it the column scrolls.
  const int height = std::min(kMaxScrollHeight, natural);  // the insets are the stack's margins, measured with it
  if (height != scrollHeight_) {
    scrollHeight_ = height;
    queue_resize();
  }
}

std::optional<size_t> ComposePollPanel::indexOf(const Gtk::Entry& field) const {
  auto it = std::find(fields_.begin(), fields_.end(), &field);
  if (it == fields_.end()) return std::nullopt;
  return static_cast<size_t>(it - fields_.begin());
}

std::vector<std::string> ComposePollPanel::fieldTexts() const {
  std::vector<std::string> out;
  for (const auto* field : fields_) {
    // Blank fields are left out, so positions here need not match those in fields_.
    std::string text = trimmedChoice(std::string(field->get_text()));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

bool ComposePollPanel::hasValidChoices() const { return validPollChoices(existing_, fieldTexts(), minimumFields()); }

void ComposePollPanel::focusField(size_t index) {
  // Without a root the panel is in no window, and there is no focus to take.
  if (index >= fields_.size() || !get_root()) return;
  fields_[index]->grab_focus();
}

void ComposePollPanel::focusLastFilledChoice() {
  if (fields_.empty()) return;
  // Tests before it decrements, so the unsigned index visits size - 1 down to 0 without wrapping.
  for (size_t i = fields_.size(); i-- > 0;) {
    if (!fields_[i]->get_text().empty()) {
      focusField(i);
      return;
    }
  }
  focusField(fields_.size() - 1);
}

bool ComposePollPanel::isEditing(const Gtk::Entry& field) const {
  auto* root = const_cast<ComposePollPanel*>(this)->get_root();
  if (!root) return false;
  Gtk::Widget* focus = root->get_focus();
  // A GtkEntry gives the focus to a text widget inside it, so comparing with the entry alone would
  // miss it.
  return focus && (focus == &field || focus->is_ancestor(const_cast<Gtk::Entry&>(field)));
}

void ComposePollPanel::textChanged(Gtk::Entry& field) {
  // set_text below emits the signal again; the nested call stops here, so onChange runs once for
  // the shortened text.
  if (cutting_) return;
  const std::string text = field.get_text();
  // A cheap first test in code points. The limit itself counts clusters, so a text with many
  // combining marks may pass it uncut.
  if (static_cast<size_t>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()))) > kMaxChoiceLength) {
    const std::string cut = firstCharacters(text, kMaxChoiceLength);
    if (cut != text) {
      cutting_ = true;
      field.set_text(cut);
      cutting_ = false;
    }
  }
  if (!fields_.empty() && fields_.back() == &field && !field.get_text().empty() && fields_.size() < kMaxFields) {
    addChoiceField();
    refitHeight();
    // The new field has no place yet, so its scroll position is only known in the next allocation.
    scrollToEnd_ = true;  // once the column is laid out again
    queue_allocate();
  }
  if (onChange) onChange();
}

void ComposePollPanel::editingEnded() {
  // A copy, because the loop erases from fields_. The last field is left out, so a blank one stays
  // there to type in.
  const std::vector<Gtk::Entry*> candidates(fields_.begin(), fields_.empty() ? fields_.end() : fields_.end() - 1);
  for (auto* field : candidates) {
    if (fields_.size() <= minimumFields()) break;
    if (isEditing(*field)) continue;
    std::string text = field->get_text();
    // Spaces and tabs only; a line break is text here.
    if (text.find_first_not_of(" \t") != std::string::npos) continue;
    // Forgotten before it is removed, as removing it from the column may destroy the entry.
    std::erase(fields_, field);
    stack_.remove(*field);
  }
  // Closes the gap in the numbers: with no existing options, dropping the second of four fields
  // turns "Choice 3" into "Choice 2".
  for (size_t j = 0; j < fields_.size(); ++j) {
    fields_[j]->set_placeholder_text(ChoicePlaceholder(existing_.size() + j + 1));
  }
  refitHeight();
  if (onChange) onChange();
}

bool ComposePollPanel::doCommand(Gtk::Entry& field, Command command) {
  const std::optional<size_t> at = indexOf(field);
  const bool last = at && *at + 1 == fields_.size();
  switch (command) {
    case Command::insertTab:
      // From the last field there is nowhere further to go, so Tab finishes the choices.
      if (at && !last) {
        focusField(*at + 1);
      } else if (onFinishChoices) {
        onFinishChoices();
      }
      return true;
    case Command::insertBacktab:
      if (at && *at >= 1) focusField(*at - 1);
      return true;
    case Command::insertNewline:
      // Return on an empty field finishes, even with more fields below; only a filled one moves
      // on.
      if (at && !last && !field.get_text().empty()) {
        focusField(*at + 1);
      } else if (onFinishChoices) {
        onFinishChoices();
      }
      return true;
    case Command::cancelOperation:
      if (onClose) onClose();
      return true;
    case Command::other:
      break;
  }
  return false;
}

void ComposePollPanel::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                     int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  if (orientation == Gtk::Orientation::VERTICAL) {
    // Minimum and natural are equal, so a parent cannot squeeze the panel below the height
    // refitHeight chose.
    minimum = natural = scrollHeight_;
    return;
  }
  int mb = 0, nb = 0;
  scroll_.measure(orientation, -1, minimum, natural, mb, nb);
}

void ComposePollPanel::size_allocate_vfunc(int width, int height, int) {
  scroll_.size_allocate(Gtk::Allocation(0, 0, width, height), -1);
  int bm = 0, bw = 0, hm = 0, bh = 0, mb = 0, nb = 0;
  close_.measure(Gtk::Orientation::HORIZONTAL, -1, bm, bw, mb, nb);
  // Measured for the natural width found just before, as the height may depend on it.
  close_.measure(Gtk::Orientation::VERTICAL, bw, hm, bh, mb, nb);
  close_.size_allocate(Gtk::Allocation(width - kCloseTrailing - bw, kCloseTop, bw, bh), -1);
  // Runs after the scroller's allocation, which brings the adjustment's range up to date with the
  // added field. Upper less page size is the furthest it can scroll.
  if (scrollToEnd_) {
    scrollToEnd_ = false;
    auto adjustment = scroll_.get_vadjustment();
    adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  }
}

void ComposePollPanel::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  if (w > 0 && h > 0) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
    GskRoundedRect outline;
    gsk_rounded_rect_init_from_rect(&outline, &bounds, 14);
    cells::Rgba c = namedColor(cells::NamedColor::label, cells::currentAppearance());
    // The label colour at 8 % opacity, so the fill suits light and dark appearance.
    GdkRGBA fill{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue), 0.08f};
    gtk_snapshot_push_rounded_clip(snapshot->gobj(), &outline);
    gtk_snapshot_append_color(snapshot->gobj(), &fill, &bounds);
    gtk_snapshot_pop(snapshot->gobj());
  }
  // An overridden snapshot has to draw the children itself: after the fill so they stay visible,
  // and the button last so it lies over the column.
  snapshot_child(scroll_, snapshot);
  snapshot_child(close_, snapshot);
}

}  // namespace app::compose
