/*
 * Routes pastes and drops through the owner's handlers and keeps the spelling marks of a GTK text
 * view up to date. A paste is offered as an attachment, then its plain text as a link, and only
 * then inserted; a drop has just the first of these steps. Buffer changes schedule one idle check,
 * which clears the marks and walks the words again. A right click finds the marked word under the
 * pointer, remembers it with two text marks and fills the menu, whose actions come back to replace
 * the word or toggle checking. `loadSpellSettings` supplies the checker that the spelling code
 * uses.
 */
#include "app/compose/compose_text_view.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <glibmm/main.h>
#include <gtkmm/gestureclick.h>

#include "app/compose/outgoing_files.h"
#include "platform/defaults/defaults.h"

namespace app::compose {

ComposeTextView::ComposeTextView(platform::mainloop::Env& env) : env_(env) {
  // Every paste command reaches the text view as this signal; the toolkit's
  // own paste (which would take its rich text) never runs.
  g_signal_connect(gobj(), "paste-clipboard", G_CALLBACK(+[](GtkTextView* view, gpointer self) {
                     // This handler runs before the class's own one, so stopping the emission here
                     // is what keeps GTK's paste from also inserting.
                     g_signal_stop_emission_by_name(view, "paste-clipboard");
                     static_cast<ComposeTextView*>(self)->paste(
                         clipboardPasteSource(gtk_widget_get_clipboard(GTK_WIDGET(view))));
                   }),
                   this);

  // Drops of file lists and the four picture types, answered as a copy.
  GdkContentFormatsBuilder* b = gdk_content_formats_builder_new();
  gdk_content_formats_builder_add_gtype(b, GDK_TYPE_FILE_LIST);
  for (auto type : imagePasteboardTypes) gdk_content_formats_builder_add_mime_type(b, std::string(type).c_str());
  // Building the formats frees the builder, and the new target takes ownership of the formats, so
  // neither is released here.
  GtkDropTargetAsync* target = gtk_drop_target_async_new(gdk_content_formats_builder_free_to_formats(b),
                                                         GDK_ACTION_COPY);
  // Enter and motion accept any matching offer at any position without looking at its content; the
  // handler decides at the drop itself.
  auto answer = +[](GtkDropTargetAsync*, GdkDrop*, double, double, gpointer) { return GDK_ACTION_COPY; };
  g_signal_connect(target, "drag-enter", G_CALLBACK(answer), nullptr);
  g_signal_connect(target, "drag-motion", G_CALLBACK(answer), nullptr);
  g_signal_connect(target, "drop",
                   G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer self) -> gboolean {
                     return static_cast<ComposeTextView*>(self)->drop(dropPasteSource(drop));
                   }),
                   this);
  add_controller(Glib::wrap(GTK_EVENT_CONTROLLER(target)));
  buildSpelling();
}

// The idle callback holds a bare `this`, so a pending check must not outlive the view.
ComposeTextView::~ComposeTextView() { env_.cancel(spellIdle_); }

// The text is read at once when there is no source, no handler, or the handler declines. A handler
// that takes the offer may call `otherwise` later, and the guard makes that harmless if the view
// has gone by then.
void ComposeTextView::paste(const std::shared_ptr<PasteSource>& source) {
  auto otherwise = lifetime_.guard([this] { pasteClipboardText(); });
  if (source && attachmentHandler && attachmentHandler(source, otherwise)) return;
  pasteClipboardText();
}

void ComposeTextView::pasteClipboardText() {
  // The callback gets only a raw pointer, so the guarded function travels in a heap object that
  // the callback owns and frees, also when no text arrives.
  struct Read {
    std::function<void(std::string)> paste;  // does nothing once the view went
  };
  gdk_clipboard_read_text_async(
      gtk_widget_get_clipboard(GTK_WIDGET(gobj())), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        // Null when the read failed or the clipboard has no text; the paste then ends without a
        // change.
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
        if (text) read->paste(text);
        g_free(text);
      },
      new Read{lifetime_.guard([this](const std::string& text) { pasteText(text); })});
}

void ComposeTextView::pasteText(const std::string& text) {
  if (text.empty()) return;
  if (linkHandler && linkHandler(text)) return;
  auto buffer = get_buffer();
  // One user action makes the removal of the selection and the insertion a single undo step. The
  // interactive calls respect text that is not editable.
  buffer->begin_user_action();
  buffer->erase_selection(true, get_editable());
  buffer->insert_interactive_at_cursor(text, get_editable());
  buffer->end_user_action();
  scroll_to(buffer->get_insert());
}

bool ComposeTextView::drop(const std::shared_ptr<PasteSource>& source) {
  // The empty function means that a drop has no plain-text fallback, so a handler must test
  // `otherwise` before calling it.
  return source && attachmentHandler && attachmentHandler(source, {});
}

// ---- spelling ----

void ComposeTextView::buildSpelling() {
  misspelled_ = get_buffer()->create_tag(kMisspelledTag);
  misspelled_->property_underline() = Pango::Underline::ERROR;
  // Applying or removing a tag does not emit this signal, so a check does not schedule the next
  // one.
  get_buffer()->signal_changed().connect([this] { scheduleSpelling(); });

  spellActions_ = Gio::SimpleActionGroup::create();
  continuousAction_ = Gio::SimpleAction::create_bool("continuous", spell_.continuous);
  // With a handler connected the action no longer flips its own state, so the toggle sets it.
  continuousAction_->signal_activate().connect([this](const Glib::VariantBase&) { toggleContinuousSpellChecking(); });
  spellActions_->add_action(continuousAction_);
  auto replace = Gio::SimpleAction::create("replace", Glib::VARIANT_TYPE_STRING);
  replace->signal_activate().connect([this](const Glib::VariantBase& v) {
    replaceMisspelledWord(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(v).get());
  });
  spellActions_->add_action(replace);
  insert_action_group("spell", spellActions_);

  suggestions_ = Gio::Menu::create();
  auto menu = Gio::Menu::create();
  // The menu refers to this section rather than copying it, so refilling `suggestions_` later
  // updates the menu that is already set.
  menu->append_section(suggestions_);
  auto toggle = Gio::Menu::create();
  toggle->append(kCheckSpellingItem, "spell.continuous");
  menu->append_section(toggle);
  set_extra_menu(menu);

  // A right click prepares the suggestions for the word under the pointer
  // before the menu opens.
  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_SECONDARY);
  // The capture phase runs ahead of the text view's own click handling, which opens the menu.
  click->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  click->signal_pressed().connect([this](int, double x, double y) {
    int bx = 0, by = 0;
    window_to_buffer_coords(Gtk::TextWindowType::WIDGET, int(x), int(y), bx, by);
    Gtk::TextIter at;
    get_iter_at_location(at, bx, by);
    prepareSpellingMenu(at);
  });
  add_controller(click);
}

// Both objects are kept as plain pointers and must outlive their use by the view.
void ComposeTextView::loadSpellSettings(platform::defaults::Defaults* defaults, SpellChecker& checker) {
  defaults_ = defaults;
  checker_ = &checker;
  spell_ = readSpellSettings(defaults);
  continuousAction_->set_state(Glib::Variant<bool>::create(spell_.continuous));
  checkSpelling();
}

void ComposeTextView::toggleContinuousSpellChecking() {
  spell_.continuous = !spell_.continuous;
  continuousAction_->set_state(Glib::Variant<bool>::create(spell_.continuous));
  checkSpelling();
  if (defaults_) saveSpellSettings(*defaults_, spell_);
}

void ComposeTextView::scheduleSpelling() {
  // A nonzero ID means that a check is pending, so a burst of changes leads to one check.
  if (spellIdle_) return;
  spellIdle_ = env_.idle(G_PRIORITY_DEFAULT_IDLE, [this] {
    // Cleared first, so that `checkSpelling` does not cancel the turn it is running in.
    spellIdle_ = 0;
    checkSpelling();
  });
}

void ComposeTextView::checkSpelling() {
  env_.cancel(spellIdle_);
  spellIdle_ = 0;
  auto buffer = get_buffer();
  // Comes before the early returns, so that turning checking off also removes the marks.
  buffer->remove_tag(misspelled_, buffer->begin(), buffer->end());
  // Without text there is nothing to check: the dictionary (tens of
  // milliseconds to load) waits for the first word, not the window's start.
  if (!spell_.continuous || buffer->get_char_count() == 0) return;
  SpellChecker& checker = *checker_;
  if (!checker.available()) return;
  const Gtk::TextIter caret = buffer->get_iter_at_mark(buffer->get_insert());
  const bool typing = has_focus();
  Gtk::TextIter end = buffer->begin();
  for (;;) {
    // The return value can't end the loop. In "one two" the end moves to 3, then to 7 with false
    // although "two" still needs checking; the next call does not move, and that ends it.
    const Gtk::TextIter before = end;
    end.forward_word_end();  // says false for a word that ends the text
    if (end == before || !end.ends_word()) break;
    Gtk::TextIter start = end;
    start.backward_word_start();
    // Only a caret right at the word's end counts as typing; a word with the caret inside it is
    // checked.
    if (typing && end == caret) continue;  // still being typed
    if (spellingExempt && spellingExempt(start, end)) continue;
    // A word's text leaves out the pictures in it: a chip is no part of a word.
    if (buffer->get_slice(start, end, true).raw().find("\uFFFC") != std::string::npos) continue;
    if (!checker.isCorrect(buffer->get_text(start, end, false).raw())) buffer->apply_tag(misspelled_, start, end);
  }
}

// A tag covers the character after the position: for a marked "teh" at 0 this is true at 0, 1 and
// 2 and false at 3.
bool ComposeTextView::isMisspelled(const Gtk::TextIter& at) const { return at.has_tag(misspelled_); }

void ComposeTextView::prepareSpellingMenu(const Gtk::TextIter& at) {
  // Emptied first, so a click on a correct word shows no suggestions from an earlier one.
  suggestions_->remove_all();
  auto buffer = get_buffer();
  Gtk::TextIter probe = at;
  if (!probe.has_tag(misspelled_) && !probe.is_start()) probe.backward_char();  // just after the word
  if (!probe.has_tag(misspelled_)) return;
  Gtk::TextIter start = probe, end = probe;
  // The search ignores a toggle at its own position, so from the word's first letter it would run
  // back to an earlier marked word.
  if (!start.starts_tag(misspelled_)) start.backward_to_tag_toggle(misspelled_);
  end.forward_to_tag_toggle(misspelled_);
  if (wordStart_) {
    buffer->move_mark(wordStart_, start);
    buffer->move_mark(wordEnd_, end);
  } else {
    // Left gravity at the start and right gravity at the end keep text inserted at either edge
    // inside the range. Marks are used because iterators do not survive a buffer change before the
    // user picks a suggestion.
    wordStart_ = buffer->create_mark(start, true);
    wordEnd_ = buffer->create_mark(end, false);
  }
  SpellChecker& checker = *checker_;
  for (const auto& word : checker.suggestions(buffer->get_text(start, end, false).raw())) {
    auto item = Gio::MenuItem::create(word, "");
    item->set_action_and_target("spell.replace", Glib::Variant<Glib::ustring>::create(word));
    suggestions_->append_item(item);
  }
}

void ComposeTextView::replaceMisspelledWord(const std::string& with) {
  if (!wordStart_) return;
  auto buffer = get_buffer();
  Gtk::TextIter start = buffer->get_iter_at_mark(wordStart_), end = buffer->get_iter_at_mark(wordEnd_);
  // The marks meet when the word was deleted since the menu was prepared; nothing is inserted
  // then.
  if (start == end) return;
  buffer->begin_user_action();
  // Erasing invalidates the old iterators, so the insertion uses the one returned.
  auto at = buffer->erase(start, end);
  buffer->insert(at, with);
  buffer->end_user_action();
}

}  // namespace app::compose
