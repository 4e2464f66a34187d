/*
 * Builds the message composer's widgets and turns what is typed, pasted or picked into a message,
 * a poll or a draft. The text buffer is the one store: files and link chips stand in it as
 * paintables, mentions as tags whose names carry the user ID. Handlers ahead of each edit end
 * touched mentions and replace emoticons, and the changed signal then refreshes placeholder,
 * button and picker. programmatic_ keeps an edit from the session and the delegate, while editing_
 * holds back emoticons and the picker. Ranges are in UTF-16 units but the buffer counts
 * characters, so offsetOfUnit and unitOfOffset convert between them.
 */
#include "app/compose/compose_view.h"

#include <adwaita.h>
#include <fmt/format.h>
#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <giomm/themedicon.h>
#include <gtk/gtk.h>
#include <gtkmm/eventcontrollerfocus.h>
#include <gtkmm/eventcontrollerkey.h>

#include <cmath>

#include "app/compose/compose_attachment.h"
#include "app/images/job_queue.h"
#include "platform/mainloop/executor.h"
#include "app/compose/outgoing_files.h"
#include "platform/ui/easing.h"
#include "platform/ui/eased_animation.h"
#include "platform/ui/style.h"
#include "platform/ui/tool_tips.h"

namespace app::compose {

namespace fs = std::filesystem;
using Mode = ComposePollPanel::Mode;

namespace {

// The radius of 17px is half the 34px of the round buttons, which makes them circles. It has to
// change together with the 34 in buildButtons() and in the banner's margins.
constexpr const char* kStyle = R"(
.orvane-compose-glass { border-radius: 17px; background-color: alpha(@view_fg_color, 0.06);
  border: 1px solid alpha(@view_fg_color, 0.08); }
.orvane-compose-round { min-width: 34px; min-height: 34px; padding: 0; border-radius: 17px; }
.orvane-compose-text, .orvane-compose-text text { background: transparent; font-size: 14px; }
.orvane-compose-placeholder { font-size: 14px; color: alpha(@view_fg_color, 0.35); }
.orvane-compose-banner label { font-size: 12px; }
.orvane-compose-emoji { font-size: 20px; }
.orvane-compose-like { font-size: 18px; }
.orvane-compose-scroll scrollbar.vertical, .orvane-compose-scroll scrollbar.vertical range,
.orvane-compose-scroll scrollbar.vertical trough { min-height: 0; margin-top: 0; margin-bottom: 0;
  padding-top: 0; padding-bottom: 0; }
.orvane-compose-scroll scrollbar.vertical slider { min-height: 16px; margin-top: 0; margin-bottom: 0; }
)";

// The default animator: an ease-out animation on the widget's frame clock.
struct EasedBannerAnimation : ComposeView::Animation {
  std::unique_ptr<platform::ui::EasedAnimation> animation;
};

// The animation is already playing when it is returned, and the returned object owns it. The
// caller has to keep that object, as animateBanner() does in bannerAnimation_.
std::unique_ptr<ComposeView::Animation> EaseOut(Gtk::Widget& widget, std::chrono::milliseconds duration,
                                                std::function<void(double)> step, std::function<void()> done) {
  auto a = std::make_unique<EasedBannerAnimation>();
  a->animation = std::make_unique<platform::ui::EasedAnimation>(widget, duration, platform::ui::CubicBezier::easeOut(),
                                                                std::move(step), std::move(done));
  a->animation->play();
  return a;
}

// Channels from 0 to 1 become 0 to 255, and alpha is multiplied by the colour's own: 0.35 on a
// colour of alpha 0.5 gives 0.175. fmt writes a decimal point whatever the locale, as CSS needs.
std::string CssColor(const cells::Rgba& c, double alpha) {
  return fmt::format("rgba({},{},{},{:.3f})", int(std::lround(c.red * 255)), int(std::lround(c.green * 255)),
                     int(std::lround(c.blue * 255)), alpha * c.alpha);
}

// The call takes a variable list of property and value pairs, which the -1 ends.
void SetAccessibleLabel(Gtk::Widget& widget, const std::string& label) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
}

// set_child replaces the button's earlier label or image, so this can be called again for each new
// look. The managed image belongs to the button.
void SetSymbol(Gtk::Button& button, std::string_view symbol, int pixelSize) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(std::string(iconFor(symbol)));
  image->set_pixel_size(pixelSize);
  button.set_child(*image);
}

// The buffer of a text view, also from the composer's const members.
Glib::RefPtr<Gtk::TextBuffer> BufferOf(const Gtk::TextView& view) {
  // The const overload would give a buffer of const type, while callers here need one that hands
  // out ordinary iterators. Some callers, such as insertMention(), also edit through it.
  return const_cast<Gtk::TextView&>(view).get_buffer();
}

}  // namespace

// build() has to come before applyTheme(), which loads its colours into the provider that
// followTheme() creates. The last call gives the still empty text its placeholder and the button
// its first look.
ComposeView::ComposeView(platform::mainloop::Env& env, Drafts& drafts, images::AvatarImages& images, Options options)
    : env_(env), images_(images), options_(std::move(options)), session_(drafts, *this) {
  if (!options_.animator) options_.animator = EaseOut;
  tint_ = cells::namedColor(cells::NamedColor::blue, cells::Appearance::light);
  build();
  applyTheme(std::nullopt, std::nullopt);
  refreshAfterEdit();
}

ComposeView::~ComposeView() {
  // The focus leaves the text as it goes, after the picker has gone.
  textView_.remove_controller(focus_);
  // These handlers carry a bare pointer to the composer, and the buffer is reference counted and
  // may outlive it. A zero first ID means that they were never connected.
  if (editSignals_[0]) {
    for (gulong id : editSignals_) g_signal_handler_disconnect(textView_.get_buffer()->gobj(), id);
  }
  bannerAnimation_.reset();
  // A popover attached with set_parent() is not released by its parent, so it has to be unparented
  // before the plus button is destroyed.
  if (plusPopover_) plusPopover_->unparent();
  // The style manager lives as long as the process and would otherwise call a destroyed composer
  // at the next switch between light and dark.
  g_signal_handler_disconnect(adw_style_manager_get_default(), styleHandler_);
}

// The order of the appends is the order of the children: the banner comes before the row in root_,
// and within the row come plus, field and action button.
void ComposeView::build() {
  platform::ui::AddStyleSheetOnce(kStyle);
  root_.add_css_class("orvane-composer");
  buildBanner();
  buildButtons();
  buildField();
  row_.append(plusGlass_);
  row_.append(fieldGlass_);
  row_.append(buttonGlass_);
  root_.append(row_);
  wireTextView();
  buildMenuActions();
  followTheme();
}

// The banner: its label and cancel button, hidden and collapsed.
void ComposeView::buildBanner() {
  banner_.add_css_class("orvane-compose-banner");
  banner_.set_visible(false);
  // animateBanner() reads its starting point from the opacity, so this 0 is what makes the first
  // banner grow from nothing.
  banner_.set_opacity(0);
  banner_.set_size_request(-1, 0);
  banner_.set_overflow(Gtk::Overflow::HIDDEN);
  // Lines the label up with the field: row margin 14, plus button 34 and row spacing 8 make 56,
  // where the field begins, and 6 more bring it to 62. The end margin mirrors the action button in
  // the same way. These follow the numbers in buildButtons().
  banner_.set_margin_start(14 + 34 + 8 + 6);
  banner_.set_margin_end(14 + 34 + 8);
  banner_.set_spacing(6);
  bannerLabel_.set_xalign(0);
  bannerLabel_.set_hexpand(true);
  bannerLabel_.set_ellipsize(Pango::EllipsizeMode::END);
  bannerLabel_.set_single_line_mode(true);
  bannerLabel_.add_css_class("dim-label");
  bannerLabel_.set_margin_top(10);
  banner_.append(bannerLabel_);
  SetSymbol(cancelButton_, "xmark.circle.fill", 16);
  cancelButton_.add_css_class("flat");
  cancelButton_.add_css_class("dim-label");
  cancelButton_.set_tooltip_text("Cancel reply");
  SetAccessibleLabel(cancelButton_, "Cancel reply");
  cancelButton_.set_valign(Gtk::Align::CENTER);
  cancelButton_.set_margin_top(10);
  cancelButton_.signal_clicked().connect([this] { cancelReply(); });
  banner_.append(cancelButton_);
  root_.append(banner_);
}

// The row's round plus and action buttons in their glass; they stay at the field's bottom.
void ComposeView::buildButtons() {
  row_.set_spacing(8);
  row_.set_margin_start(14);
  row_.set_margin_end(14);
  row_.set_margin_top(8);
  row_.set_margin_bottom(12);
  for (Gtk::Box* glass : {&plusGlass_, &fieldGlass_, &buttonGlass_}) glass->add_css_class("orvane-compose-glass");
  for (Gtk::Box* glass : {&plusGlass_, &buttonGlass_}) {
    glass->set_valign(Gtk::Align::END);
    glass->set_hexpand(false);
    glass->set_size_request(34, 34);
  }
  SetSymbol(plusButton_, "plus", 15);
  SetAccessibleLabel(plusButton_, "More");
  plusButton_.set_tooltip_text("Attach a file or create a poll");
  for (Gtk::Button* b : {&plusButton_, &actionButton_}) {
    b->add_css_class("flat");
    b->add_css_class("orvane-compose-round");
    b->set_size_request(34, 34);
  }
  plusButton_.add_css_class("tint-chat");
  plusButton_.signal_clicked().connect([this] { plusClicked(); });
  actionButton_.signal_clicked().connect([this] { actionButtonClicked(); });
  plusGlass_.append(plusButton_);
  buttonGlass_.append(actionButton_);
}

// The field: poll panel, separator, and the text with its placeholder.
void ComposeView::buildField() {
  fieldGlass_.set_hexpand(true);
  pollPanel_.set_visible(false);
  pollPanel_.set_margin_top(8);
  pollPanel_.set_margin_start(8);
  pollPanel_.set_margin_end(8);
  // Whether a poll can be sent depends on its choices, so each change in the panel has to reach
  // the button as well.
  pollPanel_.onChange = [this] { updateActionButton(); };
  pollPanel_.onClose = [this] { closePollPanel(); };
  pollPanel_.onFinishChoices = [this] { textView_.grab_focus(); };
  pollSeparator_.set_visible(false);
  pollSeparator_.set_margin_top(8);
  pollSeparator_.set_margin_start(18);
  pollSeparator_.set_margin_end(18);
  pollSeparator_.set_margin_bottom(2);
  fieldGlass_.append(pollPanel_);
  fieldGlass_.append(pollSeparator_);

  textView_.add_css_class("orvane-compose-text");
  textView_.set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
  textView_.set_top_margin(int(kVerticalInset));
  textView_.set_bottom_margin(int(kVerticalInset));
  textView_.set_left_margin(6);
  textView_.set_right_margin(6);
  textView_.get_buffer()->set_enable_undo(true);
  // The spell checker is dereferenced here, so the options must always carry one. The link
  // previews are needed likewise as soon as a link is made into a chip.
  textView_.loadSpellSettings(options_.defaults, *options_.spellChecker);
  textView_.linkHandler = [this](const std::string& text) { return insertLinkChip(text); };
  // A mention is a name: none of its words is checked.
  textView_.spellingExempt = [](const Gtk::TextIter& start, const Gtk::TextIter& end) {
    // One tagged character is enough to exempt the whole range, so a word that only partly belongs
    // to a mention is left unchecked too.
    for (Gtk::TextIter it = start; it < end; it.forward_char()) {
      if (mentionIDAt(it)) return true;
    }
    return false;
  };
  textView_.attachmentHandler = [this](const std::shared_ptr<PasteSource>& source, std::function<void()> otherwise) {
    return insertContents(source, std::move(otherwise));
  };
  scrollView_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scrollView_.set_has_frame(false);
  // Its scroller may not ask for more height than one line of the field.
  scrollView_.add_css_class("orvane-compose-scroll");
  // With the natural height passed on, the field grows with its text between the two limits below
  // and scrolls only beyond the upper one.
  scrollView_.set_propagate_natural_height(true);
  scrollView_.set_min_content_height(int(kMinFieldHeight));
  scrollView_.set_max_content_height(int(kMaxFieldHeight));
  scrollView_.set_margin_start(4);
  scrollView_.set_margin_end(4);
  scrollView_.set_child(textView_);
  textOverlay_.set_child(scrollView_);
  placeholder_.set_text(kMessagePlaceholder);
  placeholder_.add_css_class("orvane-compose-placeholder");
  placeholder_.set_halign(Gtk::Align::START);
  placeholder_.set_valign(Gtk::Align::CENTER);
  placeholder_.set_margin_start(4 + 11);
  // Clicks on the placeholder go through to the text view beneath it, which places the caret.
  placeholder_.set_can_target(false);
  textOverlay_.add_overlay(placeholder_);
  fieldGlass_.append(textOverlay_);
}

// Keys before the text view sees them, the focus that ends a mention query, and
// the buffer's edits.
void ComposeView::wireTextView() {
  auto keys = Gtk::EventControllerKey::create();
  // In the capture phase the handler runs before the text view's own key bindings. Otherwise
  // Return would already have put a line break into the text before it could send. A return of
  // true keeps the key from going further.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType state) { return handleKey(keyval, state); }, false);
  textView_.add_controller(keys);
  textView_.set_accepts_tab(false);
  // Leaving the text ends a mention query: the picker goes with the focus.
  focus_ = Gtk::EventControllerFocus::create();
  focus_->signal_leave().connect([this] {
    mentionQueryRange_.reset();
    mentionPicker_.hide();
  });
  textView_.add_controller(focus_);
  // This signal comes after an edit is done; the handlers that connectBufferEdits() adds run
  // before the edit and can still change or stop it.
  textView_.get_buffer()->signal_changed().connect([this] { textChanged(); });
  connectBufferEdits();
  mentionPicker_.onPick = [this](const MentionCandidate& c) { insertMention(c); };
}

// The plus menu's commands.
void ComposeView::buildMenuActions() {
  // The names here and the prefix "compose" together form the "compose.attach" and
  // "compose.create-poll" that the items in plusClicked() refer to. A name changed on one side
  // only leaves the item disabled.
  actions_ = Gio::SimpleActionGroup::create();
  actions_->add_action("attach", [this] { attachClicked(); });
  actions_->add_action("create-poll", [this] { createPollClicked(); });
  root_.insert_action_group("compose", actions_);
}

// The composer's own style sheet over its text and buttons.
void ComposeView::followTheme() {
  theme_ = Gtk::CssProvider::create();
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&textView_, &plusButton_, &actionButton_}) {
    // A provider added to a style context styles that widget alone, so each of the three gets it.
    // The priority, one above the application's, lets these colours win over sheets at that level.
    w->get_style_context()->add_provider(theme_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  // The theme's colours are written into its style sheet for the appearance
  // shown: again whenever the desktop switches between light and dark.
  styleHandler_ = g_signal_connect_swapped(adw_style_manager_get_default(), "notify::dark",
                                           G_CALLBACK(+[](ComposeView* self) {
                                             // Applies the remembered choice again rather than the
                                             // resolved colour: with no tint set, the default blue
                                             // has to be looked up anew for the new appearance.
                                             self->applyTheme(self->quickEmoji_, self->themeTint_);
                                           }),
                                           this);
}

// ---- text ----

ComposerText ComposeView::builtText() const {
  return options_.buildText ? options_.buildText(messageText()) : buildMessageText();
}

void ComposeView::moveCaretToEnd() {
  auto buffer = textView_.get_buffer();
  buffer->place_cursor(buffer->end());
}

// The text as it stands (each file and chip as U+FFFC), its mention runs and
// its objects: what a draft keeps and restore() puts back.
ComposerText ComposeView::content() const {
  ComposerText c;
  auto buffer = BufferOf(textView_);
  // get_slice keeps a U+FFFC for each paintable where get_text would drop it, so the units counted
  // below agree with positions in this string.
  c.text = buffer->get_slice(buffer->begin(), buffer->end(), true).raw();
  int64_t unit = 0;  // UTF-16 units before `it`
  std::optional<std::string> id;
  for (Gtk::TextIter it = buffer->begin(); !it.is_end(); it.forward_char()) {
    // Tags can change only where one toggles, so the ID found there holds for the characters up to
    // the next toggle.
    if (it.is_start() || it.toggles_tag()) {
      id = mentionIDAt(it);
      // Another tag may toggle inside a mention, and that must not split it. With a mention begun
      // at unit 0 and such a toggle at unit 2, the run so far ends at 0 + 2 = 2 and simply goes
      // on. A different user or a gap starts a new run.
      if (id && (c.mentions.empty() || c.mentions.back().userID != id ||
                 c.mentions.back().offset + c.mentions.back().length != unit)) {
        c.mentions.push_back({unit, 0, id});
      }
    }
    // Characters above U+FFFF take a surrogate pair. In "😀a" the letter is at character offset 1
    // but at unit 2. A paintable reads as U+FFFC and counts as one unit.
    const int64_t width = it.get_char() > 0xFFFF ? 2 : 1;
    if (id) c.mentions.back().length += width;
    if (GdkPaintable* p = gtk_text_iter_get_paintable(it.gobj())) {
      if (auto* a = ComposeAttachment::from(p)) {
        c.objects.push_back({ComposerObject::Kind::file, unit, a->fileURL(), {}});
      } else if (auto* chip = ComposeLinkAttachment::from(p)) {
        c.objects.push_back({ComposerObject::Kind::link, unit, {}, chip->url()});
      }
    }
    unit += width;
  }
  return c;
}

// The files come in the order in which they stand in the text, and one inserted twice is listed
// twice.
std::vector<fs::path> ComposeView::attachedFiles() const {
  std::vector<fs::path> files;
  auto buffer = textView_.get_buffer();
  for (auto it = buffer->begin(); !it.is_end(); ++it) {
    if (GdkPaintable* p = gtk_text_iter_get_paintable(it.gobj())) {
      if (auto* a = ComposeAttachment::from(p)) files.push_back(a->fileURL());
    }
  }
  return files;
}

bool ComposeView::hasText() const {
  // The text view's string: an attachment stands in it as U+FFFC.
  auto buffer = textView_.get_buffer();
  return hasContent(buffer->get_slice(buffer->begin(), buffer->end(), true).raw());
}

// Sets both flags for the whole rebuild: the session and the delegate do not take it for typing,
// and neither emoticons nor the picker react to a half-built text.
void ComposeView::replaceContent(const ComposerText& content) {
  programmatic_ = true;
  editing_ = true;
  auto buffer = textView_.get_buffer();
  buffer->set_text(content.text);
  // Each file and chip takes the place of its U+FFFC again.
  for (const auto& object : content.objects) {
    if (object.offset < 0) continue;
    auto at = buffer->get_iter_at_offset(offsetOfUnit(size_t(object.offset)));
    // Only a bare U+FFFC is replaced. An object whose offset points at another character, or at a
    // place already filled by an earlier object, is skipped and the text there stays.
    if (at.get_char() != 0xFFFC || gtk_text_iter_get_paintable(at.gobj())) continue;
    auto next = at;
    next.forward_char();
    at = buffer->erase(at, next);
    if (object.kind == ComposerObject::Kind::file) {
      auto attachment = ComposeAttachment::create(object.file);
      gtk_text_buffer_insert_paintable(buffer->gobj(), at.gobj(), GDK_PAINTABLE(attachment->gobj()));
    } else if (auto chip = makeLinkChip(object.url)) {
      gtk_text_buffer_insert_paintable(buffer->gobj(), at.gobj(), GDK_PAINTABLE(chip->first->gobj()));
      // The chip goes in with the preview at hand, and the full one follows later in a task owned
      // by tasks_.
      tasks_.Spawn(refreshChip(chip->first, std::move(chip->second)));
    } else {
      buffer->insert(at, object.url);
    }
  }
  // The mentions become mention runs again (ranges that do not fit are dropped).
  const size_t units = textString().size();
  for (const auto& m : content.mentions) {
    // With 7 units of text, a mention at offset 3 with length 5 would end at 8 and is dropped;
    // with length 4 it ends at 7 and just fits.
    if (!m.userID || m.offset < 0 || m.length <= 0 || size_t(m.offset + m.length) > units) continue;
    buffer->apply_tag(mentionTag(*m.userID), buffer->get_iter_at_offset(offsetOfUnit(size_t(m.offset))),
                      buffer->get_iter_at_offset(offsetOfUnit(size_t(m.offset + m.length))));
  }
  // Both flags have to be cleared before the refresh, because updateMentionPicker() returns at
  // once while editing_ is set.
  editing_ = false;
  programmatic_ = false;
  refreshAfterEdit();
}

void ComposeView::restore(const ComposerText& content) { replaceContent(content); }

// Being programmatic, this does not report a change by the user, so sendMessage() and sendPoll()
// can clear the field with it.
void ComposeView::setText(const std::string& text) { replaceContent({text, {}}); }

// Runs for each change of the buffer, also for the composer's own edits that set only editing_,
// such as a picked mention; these count as the user's and reach session and delegate. The delegate
// may be gone, so it is fetched and tested at each use.
void ComposeView::textChanged() {
  if (programmatic_) return;
  refreshAfterEdit();
  session_.textDidChange();
  if (auto d = delegate.get()) d->composeTextDidChange(messageText());
}

void ComposeView::refreshAfterEdit() {
  auto buffer = textView_.get_buffer();
  // The character count includes paintables, so a file alone in the text already hides the
  // placeholder.
  const bool empty = buffer->get_char_count() == 0;
  placeholder_.set_visible(empty);
  updateActionButton();
  // The field follows the text's natural height within 34…220 (the scroll
  // view's content limits); empty, it goes back to the top.
  scrollView_.queue_resize();
  if (empty) scrollView_.get_vadjustment()->set_value(0);
  updateMentionPicker();
}

void ComposeView::insertFiles(const std::vector<fs::path>& files) {
  if (files.empty()) return;
  {
    auto buffer = textView_.get_buffer();
    // The user action makes the removed selection and all the files one step for undo.
    buffer->begin_user_action();
    buffer->erase_selection(true, textView_.get_editable());
    for (const auto& file : files) {
      auto attachment = ComposeAttachment::create(file);
      GtkTextIter at;
      // Each insertion invalidates iterators, so the position is read from the insert mark every
      // time. That mark moves behind what is inserted at it, which keeps the files in the order of
      // the list.
      gtk_text_buffer_get_iter_at_mark(buffer->gobj(), &at, gtk_text_buffer_get_insert(buffer->gobj()));
      gtk_text_buffer_insert_paintable(buffer->gobj(), &at, GDK_PAINTABLE(attachment->gobj()));
    }
    buffer->end_user_action();
  }
  textView_.grab_focus();
}

bool ComposeView::insertContents(GdkDrop* drop) { return insertContents(dropPasteSource(drop)); }

bool ComposeView::insertContents(const std::shared_ptr<PasteSource>& source, std::function<void()> otherwise) {
  IntakeTarget target;
  // insertFiles below captures a bare pointer to the composer, and a paste may be answered later,
  // so the target carries the lifetime token along with it.
  target.alive = lifetime_.token();
  target.insertFiles = [this](const std::vector<fs::path>& files) { insertFiles(files); };
  if (options_.outgoing) {
    // Written on the outgoing files' thread, answered on the main loop.
    target.writeImage = [outgoing = options_.outgoing](std::string data, std::string type,
                                                        IntakeTarget::Written done) {
      outgoing->writePasteboardImageLater(std::move(data), std::move(type), std::move(done));
    };
  }
  return compose::insertContents(source, std::move(target), std::move(otherwise));
}

// ---- mentions and the text that is sent ----

std::u16string ComposeView::textString() const {
  auto buffer = BufferOf(textView_);
  return toUTF16(buffer->get_slice(buffer->begin(), buffer->end(), true).raw());
}

// Counts characters up to a unit by taking a surrogate pair as one step. In "😀a" unit 2 gives
// offset 1. Unit 1, in the middle of the pair, also gives 1, the place after the emoji. A unit
// past the end gives the length of the text.
int ComposeView::offsetOfUnit(size_t unit) const {
  const std::u16string text = textString();
  int offset = 0;
  for (size_t i = 0; i < unit && i < text.size(); ++i) {
    const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
    if (high && i + 1 < text.size() && i + 1 < unit) ++i;
    ++offset;
  }
  return offset;
}

size_t ComposeView::unitOfOffset(int offset) const {
  auto buffer = BufferOf(textView_);
  return toUTF16(buffer->get_slice(buffer->begin(), buffer->get_iter_at_offset(offset), true).raw()).size();
}

// There is one tag for each user, made at first use and then found again by name, since a tag
// table refuses a second tag of the same name. The name is where mentionIDAt() later reads the ID
// from.
Glib::RefPtr<Gtk::TextTag> ComposeView::mentionTag(const std::string& userID) {
  auto table = textView_.get_buffer()->get_tag_table();
  const std::string name = kMentionTagPrefix + userID;
  if (auto tag = table->lookup(name)) return tag;
  auto tag = Gtk::TextTag::create(name);
  tag->property_weight() = Pango::Weight::BOLD;
  table->add(tag);
  return tag;
}

// Tags belong to the character after the iterator, so at the very end of a mention the answer is
// already nullopt.
std::optional<std::string> ComposeView::mentionIDAt(const Gtk::TextIter& at) {
  for (const auto& tag : at.get_tags()) {
    const std::string name = tag->property_name().get_value().raw();
    if (name.starts_with(kMentionTagPrefix)) return name.substr(std::string_view(kMentionTagPrefix).size());
  }
  return std::nullopt;
}

std::optional<MentionQuery> ComposeView::mentionQuery() const {
  auto buffer = BufferOf(textView_);
  Gtk::TextIter a, b;
  const bool selection = buffer->get_selection_bounds(a, b);
  const int caret = buffer->get_insert()->get_iter().get_offset();
  // The search works in UTF-16 units, so the caret is converted on the way in, and the callback
  // converts each unit back to ask whether a mention already covers it.
  return compose::mentionQuery(textString(), unitOfOffset(caret), selection, [this, &buffer](size_t unit) {
    return mentionIDAt(buffer->get_iter_at_offset(offsetOfUnit(unit))).has_value();
  });
}

std::vector<MentionCandidate> ComposeView::matchingCandidates(std::string_view query) const {
  return compose::matchingCandidates(mentionCandidates, query);
}

void ComposeView::setMentionCandidates(std::vector<MentionCandidate> candidates) {
  // The same list again changes nothing, and an open picker is left as it is.
  if (candidates == mentionCandidates) return;
  mentionCandidates = std::move(candidates);
  updateMentionPicker();
}

void ComposeView::updateMentionPicker() {
  if (editing_) return;  // the composer's own edit asks once it has ended
  std::optional<MentionQuery> query;
  std::vector<MentionCandidate> matches;
  // Without candidates, or outside a window, there is nothing to show or to anchor to, and the
  // text need not be searched.
  if (!mentionCandidates.empty() && textView_.get_root()) query = mentionQuery();
  if (query) matches = matchingCandidates(query->query);
  if (matches.empty()) {
    mentionPicker_.hide();
    return;
  }
  // Remembered for insertMention(), which replaces exactly this range when a candidate is picked.
  mentionQueryRange_ = query->range;
  // The "@" character's rectangle in the text view.
  auto buffer = BufferOf(textView_);
  Gdk::Rectangle at;
  textView_.get_iter_location(buffer->get_iter_at_offset(offsetOfUnit(query->range.location)), at);
  int x = 0, y = 0;
  // The rectangle is in buffer coordinates, which ignore scrolling; the picker needs the place in
  // the widget. Only the corner is converted, as the size is the same in both.
  textView_.buffer_to_window_coords(Gtk::TextWindowType::WIDGET, at.get_x(), at.get_y(), x, y);
  mentionPicker_.show(matches, textView_, {double(x), double(y), double(at.get_width()), double(at.get_height())},
                      false);
}

void ComposeView::insertMention(const MentionCandidate& candidate) {
  if (!mentionQueryRange_) return;
  const UnitRange range = *mentionQueryRange_;
  // The range was stored at an earlier refresh, so it is checked against the text as it is now.
  if (range.end() > textString().size()) return;
  mentionQueryRange_.reset();
  mentionPicker_.hide();
  if (!textView_.get_editable()) return;
  auto buffer = BufferOf(textView_);
  const int start = offsetOfUnit(range.location), end = offsetOfUnit(range.end());
  // Erasing, inserting and moving the caret would each ask for the picker again, on a text that is
  // only half changed. The call after editing_ is cleared asks once for the finished text.
  editing_ = true;
  buffer->begin_user_action();
  auto at = buffer->erase(buffer->get_iter_at_offset(start), buffer->get_iter_at_offset(end));
  at = buffer->insert_with_tag(at, "@" + candidate.name, mentionTag(candidate.id));
  // The space is inserted without the tag, and the caret goes behind it, so further typing stays
  // outside the mention.
  at = buffer->insert(at, " ");
  buffer->place_cursor(at);
  buffer->end_user_action();
  editing_ = false;
  updateMentionPicker();
}

// Takes the tag off the whole of any mention that an edit touches; the characters stay as plain
// text. Equal offsets mean an insertion, different ones a deletion.
void ComposeView::endMentions(int startOffset, int endOffset) {
  auto buffer = BufferOf(textView_);
  struct Run {
    int start, end;
    Glib::RefPtr<Gtk::TextTag> tag;
  };
  std::vector<Run> touched;
  for (const auto& tag : [&] {
         std::vector<Glib::RefPtr<Gtk::TextTag>> tags;
         buffer->get_tag_table()->foreach([&](const Glib::RefPtr<Gtk::TextTag>& t) {
           if (t->property_name().get_value().raw().starts_with(kMentionTagPrefix)) tags.push_back(t);
         });
         return tags;
       }()) {
    Gtk::TextIter it = buffer->begin();
    // If the tag does not cover the first character, the walk starts at its first toggle. A tag
    // that is used nowhere in the text has none and is passed over.
    if (!it.has_tag(tag) && !it.forward_to_tag_toggle(tag)) continue;
    while (!it.is_end()) {
      const int runStart = it.get_offset();
      it.forward_to_tag_toggle(tag);
      const int runEnd = it.get_offset();
      // For a mention from 3 to 8, inserting at 5 ends it, while 3 and 8 are its edges and leave
      // it whole. Deleting 7 to 9 overlaps it and ends it; deleting 8 to 9 only touches its edge
      // and does not.
      const bool hit = startOffset == endOffset ? runStart < startOffset && startOffset < runEnd
                                                : runStart < endOffset && startOffset < runEnd;
      if (hit) touched.push_back({runStart, runEnd, tag});
      if (!it.forward_to_tag_toggle(tag)) break;
    }
  }
  // Tags are removed only after the walk, from offsets, because a tag change would invalidate the
  // iterator used above. Removing a tag moves no text, so the offsets stay right.
  for (const auto& run : touched) {
    buffer->remove_tag(run.tag, buffer->get_iter_at_offset(run.start), buffer->get_iter_at_offset(run.end));
  }
}

std::vector<ContentRun> ComposeView::contentRuns() const {
  std::vector<ContentRun> runs;
  auto buffer = BufferOf(textView_);
  std::optional<std::string> id;
  for (Gtk::TextIter it = buffer->begin(); !it.is_end(); it.forward_char()) {
    if (it.is_start() || it.toggles_tag()) id = mentionIDAt(it);
    if (GdkPaintable* p = gtk_text_iter_get_paintable(it.gobj())) {
      ContentRun run;
      // A paintable always gets a run of its own, which also closes the text run before it.
      // Whatever is not a link chip counts as an attachment.
      run.kind = ContentRun::Kind::attachment;
      if (auto* chip = ComposeLinkAttachment::from(p)) {
        run.kind = ContentRun::Kind::linkChip;
        run.url = chip->url();
      }
      runs.push_back(std::move(run));
      continue;
    }
    // Text is split where the mention changes: "Hi @Ann !" becomes "Hi ", then "@Ann" with its ID,
    // then " !" without one.
    if (runs.empty() || runs.back().kind != ContentRun::Kind::text || runs.back().mentionID != id) {
      runs.push_back({ContentRun::Kind::text, {}, id, {}});
    }
    char utf8[6];
    // g_unichar_to_utf8 writes at most six bytes and no terminating zero, so its return value
    // gives the length to append.
    runs.back().text.append(utf8, size_t(g_unichar_to_utf8(it.get_char(), utf8)));
  }
  return runs;
}

ComposerText ComposeView::buildMessageText() const { return compose::buildMessageText(contentRuns()); }

std::string ComposeView::messageText() const { return buildMessageText().text; }

// ---- the buffer's edits ----

void ComposeView::connectBufferEdits() {
  GtkTextBuffer* buffer = textView_.get_buffer()->gobj();
  // These signals do the actual edit in their default handler, which runs last, so the handlers
  // connected here still see the text as it was before.
  editSignals_[0] = g_signal_connect(
      buffer, "insert-text", G_CALLBACK(+[](GtkTextBuffer* b, GtkTextIter* location, char* text, int length,
                                            gpointer self) {
        // True means that willInsert() has already put in the text together with the emoji.
        // Stopping the signal keeps the default handler from inserting the typed character a
        // second time.
        if (static_cast<ComposeView*>(self)->willInsert(location, text, length)) {
          g_signal_stop_emission_by_name(b, "insert-text");
        }
      }),
      this);
  editSignals_[1] = g_signal_connect(
      buffer, "delete-range", G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter* start, GtkTextIter* end, gpointer self) {
        static_cast<ComposeView*>(self)->willDelete(start, end);
      }),
      this);
  editSignals_[2] = g_signal_connect(
      buffer, "insert-paintable", G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter* location, GdkPaintable*, gpointer self) {
        auto* view = static_cast<ComposeView*>(self);
        const int at = gtk_text_iter_get_offset(location);
        view->endMentions(at, at);
        // Ending a mention changes tags and so invalidates the iterator that the default handler
        // is about to use; it is set again from the offset.
        gtk_text_buffer_get_iter_at_offset(view->textView_.get_buffer()->gobj(), location, at);
      }),
      this);
  textView_.get_buffer()->signal_mark_set().connect(
      [this](const Gtk::TextIter&, const Glib::RefPtr<Gtk::TextMark>& mark) {
        // A caret that moves without an edit can enter or leave a mention query. Other marks, such
        // as the selection's far end, are ignored.
        if (mark == textView_.get_buffer()->get_insert()) updateMentionPicker();
      });
}

// Returns true when it has done the insertion itself. An insertion inside a mention ends that
// mention first, whoever makes the edit, and the composer's own edits stop after that.
bool ComposeView::willInsert(GtkTextIter* location, const char* text, int length) {
  GtkTextBuffer* buffer = textView_.get_buffer()->gobj();
  const int at = gtk_text_iter_get_offset(location);
  endMentions(at, at);
  gtk_text_buffer_get_iter_at_offset(buffer, location, at);  // tags changed: the iterator again
  if (editing_) return false;
  // One typed white-space character after an emoticon word.
  const std::string_view typed(text, size_t(length));
  // Longer pastes are left as they are. The count also stops an empty text here, before its first
  // character is read; the length is in bytes and the text need not end in a zero.
  if (g_utf8_strlen(text, length) != 1) return false;
  const gunichar c = g_utf8_get_char(text);
  if (!isWhiteSpaceOrNewline(char32_t(c))) return false;
  const std::u16string units = textString();
  const size_t l = unitOfOffset(at);
  auto word = compose::wordRange(units, l);
  if (!word) return false;
  auto emoji = emojiFor(std::u16string_view(units).substr(word->location, word->length));
  if (!emoji) return false;
  // This raises insert-text again from within its own handler. replaceUnits() sets editing_, so
  // the inner call returns false early and its text goes in normally.
  replaceUnits(*word, std::string(*emoji) + std::string(typed));
  // For "hi :)" and a typed space, with the word at unit 3 and an emoji of one character, this
  // gives 3 + 1 + 1 = 5, just behind the space. The iterator must be valid there, because whoever
  // emitted the signal goes on using it.
  const int after = offsetOfUnit(word->location) + int(g_utf8_strlen(emoji->data(), gssize(emoji->size()))) + 1;
  gtk_text_buffer_get_iter_at_offset(buffer, location, after);
  return true;
}

void ComposeView::willDelete(GtkTextIter* start, GtkTextIter* end) {
  const int a = gtk_text_iter_get_offset(start), b = gtk_text_iter_get_offset(end);
  // The two ends may come in either order, so they are sorted for the check, but each iterator is
  // set back to its own offset below.
  endMentions(std::min(a, b), std::max(a, b));
  GtkTextBuffer* buffer = textView_.get_buffer()->gobj();
  gtk_text_buffer_get_iter_at_offset(buffer, start, a);
  gtk_text_buffer_get_iter_at_offset(buffer, end, b);
}

void ComposeView::replaceUnits(const UnitRange& range, const std::string& with) {
  auto buffer = textView_.get_buffer();
  const int start = offsetOfUnit(range.location), end = offsetOfUnit(range.end());
  // Restores the earlier value instead of false, so a caller that has set editing_ itself keeps it
  // after this returns.
  const bool wasEditing = editing_;
  editing_ = true;
  auto at = buffer->erase(buffer->get_iter_at_offset(start), buffer->get_iter_at_offset(end));
  at = buffer->insert(at, with);
  buffer->place_cursor(at);
  editing_ = wasEditing;
}

// ---- link chips ----

cells::LinkPreviews& ComposeView::linkPreviews() const { return *options_.linkPreviews; }

// Gives nullopt for anything but a web link with an address. The chip takes the address from the
// source, not the text passed in, and the source comes along for refreshChip() to load the full
// preview.
std::optional<std::pair<Glib::RefPtr<ComposeLinkAttachment>, cells::LinkSource>> ComposeView::makeLinkChip(
    const std::string& link) {
  auto source = linkPreviews().source(link, {});
  const auto* web = source ? std::get_if<cells::WebLink>(&*source) : nullptr;
  if (!web || web->url.empty()) return std::nullopt;
  // web points into source, so source is copied into the pair and not moved.
  return std::pair{ComposeLinkAttachment::create(web->url, linkPreviews().immediatePreview(*source)), *source};
}

// True means that the paste is dealt with and no text is inserted; false lets it go in as text. A
// link with other words around it is not a bare link and stays text.
bool ComposeView::insertLinkChip(const std::string& text) {
  const std::string trimmed = trimmedForSending(text, {}, false).value_or(Outgoing{}).text;
  if (trimmed.empty() || !cells::isBareLink(trimmed)) return false;
  auto made = makeLinkChip(trimmed);
  if (!made) return false;
  auto& [chip, source] = *made;
  // A link is still taken when the field cannot be edited, so it does not come in as text either.
  if (!textView_.get_editable()) return true;
  auto buffer = textView_.get_buffer();
  editing_ = true;
  buffer->begin_user_action();
  buffer->erase_selection(true, true);
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_mark(buffer->gobj(), &at, gtk_text_buffer_get_insert(buffer->gobj()));
  // The insertion moves the iterator behind the chip, which is where the caret is placed next.
  gtk_text_buffer_insert_paintable(buffer->gobj(), &at, GDK_PAINTABLE(chip->gobj()));
  gtk_text_buffer_place_cursor(buffer->gobj(), &at);
  buffer->end_user_action();
  editing_ = false;
  tasks_.Spawn(refreshChip(chip, std::move(source)));
  return true;
}

// The parameters are taken by value because the coroutine goes on after its caller has returned.
// Its own reference keeps the chip alive even if the user deletes it from the text meanwhile.
platform::mainloop::Task<> ComposeView::refreshChip(Glib::RefPtr<ComposeLinkAttachment> chip,
                                                    cells::LinkSource source) {
  auto full = options_.fullPreview ? options_.fullPreview(std::move(source)) : linkPreviews().preview(std::move(source));
  std::optional<cells::LinkPreview> preview = co_await full;
  // The task ends with the composer (its scope), so the composer is here.
  if (!preview) co_return;
  chip->setPreview(std::move(*preview));
  // Redrawn only while this very chip is still in the text.
  for (const auto& inText : linkChips()) {
    if (inText == chip) {
      chip->redraw();
      break;
    }
  }
}

std::vector<Glib::RefPtr<ComposeLinkAttachment>> ComposeView::linkChips() const {
  std::vector<Glib::RefPtr<ComposeLinkAttachment>> chips;
  auto buffer = BufferOf(textView_);
  for (auto it = buffer->begin(); !it.is_end(); ++it) {
    // Ordinary characters have no paintable, so from() is given null for them and has to answer
    // null.
    if (auto* chip = ComposeLinkAttachment::from(gtk_text_iter_get_paintable(it.gobj()))) {
      chips.push_back(Glib::make_refptr_for_instance(chip));
      // make_refptr_for_instance takes over a reference without adding one. The buffer still owns
      // its own, so this one is added for the pointer in the list.
      chip->reference();
    }
  }
  return chips;
}

// ---- emoticons ----

std::optional<UnitRange> ComposeView::wordRange(size_t n) const { return compose::wordRange(textString(), n); }

// An emoticon is otherwise replaced when white space is typed after it, which does not happen for
// the last word of a message. sendMessage() calls this before it reads the text.
void ComposeView::replaceTrailingEmoticon() {
  const std::u16string units = textString();
  auto word = compose::wordRange(units, units.size());
  if (!word) return;
  auto emoji = emojiFor(std::u16string_view(units).substr(word->location, word->length));
  if (!emoji) return;
  auto buffer = textView_.get_buffer();
  buffer->begin_user_action();
  replaceUnits(*word, std::string(*emoji));
  buffer->end_user_action();
}

// ---- theme and the action button ----

void ComposeView::applyTheme(const std::optional<std::string>& quickEmoji, const std::optional<cells::Rgba>& tint) {
  // An empty emoji counts as none, so sendLike() falls back to kLikeEmoji.
  quickEmoji_ = quickEmoji && !quickEmoji->empty() ? quickEmoji : std::nullopt;
  themeTint_ = tint;
  tint_ = tint ? *tint : cells::namedColor(cells::NamedColor::blue, cells::currentAppearance());
  const cells::Rgba orange = cells::namedColor(cells::NamedColor::orange, cells::currentAppearance());
  const cells::Rgba tertiary = cells::namedColor(cells::NamedColor::tertiaryLabel, cells::currentAppearance());
  // Doubled braces are literal ones for fmt. The tint classes have to match those that
  // updateActionButton() sets on the button.
  themeCSS_ = fmt::format(
      "text {{ caret-color: {0}; }}\n"
      "text selection {{ background-color: {1}; }}\n"
      "button.tint-chat {{ color: {0}; }}\n"
      "button.tint-orange {{ color: {2}; }}\n"
      "button.tint-tertiary {{ color: {3}; }}\n",
      CssColor(tint_, 1), CssColor(tint_, 0.35), CssColor(orange, 1), CssColor(tertiary, 1));
  theme_->load_from_data(themeCSS_);
  updateActionButton();
}

bool ComposeView::isPollReady() const { return canSendPoll(); }

void ComposeView::updateActionButton() {
  const bool open = isPollPanelOpen();
  // Readiness is asked only while the panel is open, since it builds the whole message text for a
  // new poll.
  look_ = actionButtonLook(open, hasText(), quickEmoji_, open && isPollReady());
  using Tint = ActionButtonLook::Tint;
  // Both size classes go first, because the button may change from emoji to symbol and would
  // otherwise keep the old font size.
  actionButton_.remove_css_class("orvane-compose-emoji");
  actionButton_.remove_css_class("orvane-compose-like");
  if (look_.symbol.empty()) {
    actionButton_.set_label(look_.title);
    actionButton_.add_css_class(look_.pointSize == kLikePointSize ? "orvane-compose-like" : "orvane-compose-emoji");
  } else {
    SetSymbol(actionButton_, look_.symbol, look_.pointSize);
  }
  SetAccessibleLabel(actionButton_, look_.description);
  actionButton_.set_tooltip_text(look_.toolTip);
  actionButton_.set_sensitive(look_.enabled);
  // With an unchanged tint the class from an earlier look stays; otherwise the old ones are
  // removed so that just one applies.
  if (look_.tint != Tint::unchanged) {
    for (const char* c : {"tint-chat", "tint-orange", "tint-tertiary"}) actionButton_.remove_css_class(c);
    actionButton_.add_css_class(look_.tint == Tint::chat     ? "tint-chat"
                                : look_.tint == Tint::orange ? "tint-orange"
                                                             : "tint-tertiary");
  }
}

void ComposeView::actionButtonClicked() {
  if (!isPollPanelOpen() && !hasText()) sendLike();
  else sendMessage();
  textView_.grab_focus();
}

void ComposeView::sendLike() {
  session_.send(quickEmoji_ ? *quickEmoji_ : kLikeEmoji, {}, {});
}

void ComposeView::sendMessage() {
  if (isPollPanelOpen()) {
    sendPoll();
    return;
  }
  // The emoticon has to be replaced before the text is read, and files and text have to be read
  // before setText() empties the buffer they come from. If nothing is left to send, the field is
  // not cleared.
  replaceTrailingEmoticon();
  std::vector<fs::path> files = attachedFiles();
  ComposerText built = builtText();
  auto out = trimmedForSending(built.text, built.mentions, !files.empty());
  if (!out) return;
  setText("");
  session_.send(std::move(out->text), std::move(out->mentions), std::move(files));
}

// ---- plus button and poll panel ----

void ComposeView::plusClicked() {
  auto d = delegate.get();
  // With no poll to offer, a menu would hold a single item, so the click goes straight to
  // attaching.
  if (!d || !d->canCreatePoll()) {
    attachClicked();
    return;
  }
  plusMenu_ = Gio::Menu::create();
  auto attach = Gio::MenuItem::create(kAttachFileItem, "compose.attach");
  attach->set_icon(Gio::ThemedIcon::create(std::string(iconFor("paperclip"))));
  plusMenu_->append_item(attach);
  if ((d = delegate.get()) && d->canCreatePoll()) {
    auto poll = Gio::MenuItem::create(kCreatePollItem, "compose.create-poll");
    poll->set_icon(Gio::ThemedIcon::create(std::string(iconFor("chart.bar.xaxis"))));
    plusMenu_->append_item(poll);
  }
  // The assignment below destroys the previous popover, which must first be detached from the plus
  // button.
  if (plusPopover_) plusPopover_->unparent();
  plusPopover_ = std::make_unique<Gtk::PopoverMenu>(plusMenu_);
  platform::ui::HideToolTipsWhileOpen(*plusPopover_);
  plusPopover_->set_parent(plusButton_);
  plusPopover_->set_position(Gtk::PositionType::BOTTOM);
  plusPopover_->set_has_arrow(false);
  plusPopover_->signal_closed().connect([this] { plusMenu_.reset(); });
  if (plusButton_.get_root()) plusPopover_->popup();  // a menu needs a window to open in
}

void ComposeView::attachClicked() {
  if (auto d = delegate.get()) d->presentAttachPanel();
}

void ComposeView::createPollClicked() { openPollPanel(Mode::create()); }

void ComposeView::openPollPanel(Mode mode) {
  // Read before the mode is moved into the panel, because the placeholder below still depends on
  // it.
  const bool create = mode.isCreate();
  pollPanel_.setMode(std::move(mode));
  pollPanel_.set_visible(true);
  pollSeparator_.set_visible(true);
  placeholder_.set_text(create ? kAskQuestionPlaceholder : kAddCommentPlaceholder);
  updateActionButton();
  if (!pollPanel_.fields().empty()) pollPanel_.fields().front()->grab_focus();
}

void ComposeView::openAddChoices(const model::Poll& poll) { openPollPanel(Mode::addChoices(poll)); }

void ComposeView::reopenPoll(const std::string& text, const std::vector<std::string>& choices,
                             const std::optional<model::Poll>& poll) {
  if (hasText() || isPollPanelOpen()) return;  // the user has moved on
  setText(text);
  openPollPanel(poll ? Mode::addChoices(*poll) : Mode::create());
  // Each filled last field brings the next one.
  for (size_t i = 0; i < choices.size() && i < pollPanel_.fields().size(); ++i) pollPanel_.fields()[i]->set_text(choices[i]);
}

void ComposeView::closePollPanel() {
  if (!isPollPanelOpen()) return;
  pollPanel_.set_visible(false);
  pollSeparator_.set_visible(false);
  placeholder_.set_text(kMessagePlaceholder);
  updateActionButton();
  textView_.grab_focus();
}

// A new poll needs a question in the text. For choices added to an existing poll the text is only
// a comment and may be empty.
bool ComposeView::canSendPoll() const {
  if (!pollPanel_.hasValidChoices()) return false;
  if (!pollPanel_.mode().isCreate()) return true;
  return hasContent(builtText().text);
}

void ComposeView::sendPoll() {
  if (!canSendPoll()) {
    gtk_widget_error_bell(GTK_WIDGET(textView_.gobj()));
    return;
  }
  auto out = trimmedForSending(builtText().text, {}, true);
  const std::string question = out ? out->text : "";
  // Choices and mode are copied before the panel closes. The poll pointer taken from mode below
  // points into this copy, so the copy has to last until the delegate has been called.
  const std::vector<std::string> choices = pollPanel_.fieldTexts();
  const Mode mode = pollPanel_.mode();
  setText("");
  closePollPanel();
  auto d = delegate.get();
  if (!d) return;
  if (const auto* poll = mode.poll()) d->addPollChoices(choices, *poll, question);
  else d->createPoll(question, choices);
}

// ---- banner ----

void ComposeView::showReplyBanner(const std::string& name, const std::string& text) {
  showBanner(replyBannerText(name, text));
}

void ComposeView::showBanner(const std::string& text) {
  bannerLabel_.set_text(text);
  banner_.set_visible(true);
  animateBanner(true, {});
  textView_.grab_focus();
}

void ComposeView::animateBanner(bool expanded, std::function<void()> completion) {
  // Starts from the opacity shown now, so a banner that turns round midway does not jump. Closing
  // from 0.4, halfway through gives 0.4 + (0 - 0.4) * 0.5 = 0.2, and the height follows the same
  // value.
  const double from = banner_.get_opacity();
  const double to = expanded ? 1 : 0;
  auto apply = [this, from, to](double p) {
    const double v = from + (to - from) * p;
    banner_.set_opacity(v);
    banner_.set_size_request(-1, int(std::lround(v * kBannerHeight)));
  };
  // A new animation replaces a running one, whose completion is then dropped:
  // a collapse overtaken by a new banner must not clear it.
  bannerAnimation_.reset();
  bannerAnimation_ = options_.animator(banner_, kBannerDuration, apply, [apply, completion = std::move(completion)] {
    // Sets the exact end values, whatever the last step was, before the completion runs.
    apply(1);
    if (completion) completion();
  });
}

void ComposeView::clearBanner() {
  banner_.set_visible(false);
  bannerLabel_.set_text("");
}

// The animation belongs to the composer, so its completion never outlives it.
void ComposeView::closeBanner() {
  // The banner keeps its text and stays visible while it collapses; clearBanner() hides it only at
  // the end.
  if (isBannerVisible()) animateBanner(false, [this] { clearBanner(); });
}

void ComposeView::cancelReply() { session_.cancelReplyOrEdit(); }

// ---- keys ----

bool ComposeView::handleKey(unsigned keyval, Gdk::ModifierType state) {
  // An open picker gets its keys first. Return then picks a mention instead of sending, and Escape
  // closes only the picker, not the reply. Other keys fall through to the usual actions.
  if (mentionPicker_.isVisible()) {
    switch (keyval) {
      case GDK_KEY_Up:
      case GDK_KEY_KP_Up:
        mentionPicker_.moveSelection(-1);
        return true;
      case GDK_KEY_Down:
      case GDK_KEY_KP_Down:
        mentionPicker_.moveSelection(1);
        return true;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
      case GDK_KEY_Tab:
      case GDK_KEY_KP_Tab:
        mentionPicker_.pickSelected();
        return true;
      case GDK_KEY_Escape:  // the query stays in the text
        mentionQueryRange_.reset();
        mentionPicker_.hide();
        return true;
      default:
        break;
    }
  }
  const KeyAction action = keyAction(keyval, state, isPollPanelOpen());
  switch (action) {
    case KeyAction::none:
      return false;
    case KeyAction::send:
      sendMessage();
      return true;
    case KeyAction::insertLineBreak:
      // Goes through insert-text like typing, so willInsert() sees one white-space character and
      // can replace an emoticon in front of the line break.
      textView_.get_buffer()->insert_interactive_at_cursor("\n", textView_.get_editable());
      // An insertion made from code does not bring the caret into view by itself.
      textView_.scroll_to(textView_.get_buffer()->get_insert());
      return true;
    case KeyAction::focusPollChoice:
      if (!pollPanel_.fields().empty()) pollPanel_.fields().front()->grab_focus();
      return true;
    case KeyAction::focusLastChoice:
      pollPanel_.focusLastFilledChoice();
      return true;
    // Out of the composer, as Tab leaves any field of a GNOME window.
    case KeyAction::focusNext:
    case KeyAction::focusPrevious:
      if (textView_.get_root()) {
        // Emits the signal that GTK's own Tab binding uses, so the focus moves on in the window's
        // usual order.
        g_signal_emit_by_name(textView_.gobj(), "move-focus",
                              action == KeyAction::focusNext ? GTK_DIR_TAB_FORWARD : GTK_DIR_TAB_BACKWARD);
      }
      return true;
    case KeyAction::closePollPanel:
      closePollPanel();
      return true;
    case KeyAction::cancelReplyOrEdit:
      session_.cancelReplyOrEdit();
      return true;
  }
  return false;
}

}  // namespace app::compose
