/*
 * Checks the chat pane's small views, first the progress line's rules as plain values, then the
 * widgets themselves. Where layout or an animation is involved, a test runs the main loop until a
 * condition holds instead of waiting a fixed time. Clicks are emitted as signals and drops are
 * handed straight to performDrop, so no pointer input is needed.
 */
#include "app/chat/support_views.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::chat {
namespace {

using Change = ProgressLineChange;

// Takes the parts in the order fill jump, fill animation, opacity, fade, so a step in the table
// reads as one line.
Change C(std::optional<double> jump, std::optional<double> animate, std::optional<double> alpha, bool fade = false) {
  Change c;
  c.jumpFill = jump;
  c.animateFill = animate;
  c.alphaNow = alpha;
  c.fadeOut = fade;
  return c;
}
constexpr std::nullopt_t no = std::nullopt;

// Sequences of updates: the change each asks for and the line's state after it.
TEST(ProgressLine, UpdateSequences) {
  struct Step {
    std::optional<double> fraction;
    std::optional<std::string> chat;
    Change want;
    double drawn;
    bool showing;
  };
  // Steps build on each other within a case. After 0.6 in one chat, an update without a fraction
  // asks for a fill to 1 and a fade; the next such update asks for nothing, while the drawn value
  // stays 1.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"never backwards",
       {{0.5, "a", C(0.5, no, 1, false), 0.5, true},
        {0.3, "a", C(no, 0.5, no, false), 0.5, true}}},
      {"beyond one draws full and does not shrink",
       {{1.4, "a", C(1, no, 1, false), 1, true}, {0.9, "a", C(no, 1, no, false), 1, true}}},
      {"a chat switch jumps",
       {{0.5, "a", C(0.5, no, 1, false), 0.5, true},
        {0.25, "b", C(0.25, no, 1, false), 0.25, true},
        {std::nullopt, "c", C(0, no, 0, false), 0, false}}},
      {"the end fills and fades",
       {{0.6, "a", C(0.6, no, 1, false), 0.6, true},
        {std::nullopt, "a", C(no, 1, no, true), 1, false},
        {std::nullopt, "a", C(no, no, no), 1, false}}},
      {"progress appears for the shown chat",
       {{std::nullopt, "a", C(0, no, 0, false), 0, false},
        {0.2, "a", C(0, 0.2, 1, false), 0.2, true}}},
      {"no chat is a chat too",
       {{std::nullopt, std::nullopt, C(no, no, no), 0, false}, {0.3, std::nullopt, C(0, 0.3, 1, false), 0.3, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new line and keeps it across its steps, because an answer depends on the
    // updates before it.
    ProgressLineState line;
    int i = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(line.update(s.fraction, s.chat), s.want) << "step " << i;
      EXPECT_EQ(line.drawnFraction(), s.drawn) << "step " << i;
      EXPECT_EQ(line.showing(), s.showing) << "step " << i;
      ++i;
    }
  }
}

TEST(ProgressLine, ViewEndsFilledAndFaded) {
  ORVANE_WIDGET_TEST();
  Gtk::Window window;
  Gtk::Box box(Gtk::Orientation::VERTICAL);
  auto* line = Gtk::make_managed<ChatProgressLine>();
  box.append(*line);
  window.set_child(box);
  window.present();
  // The height of 1 is what the line itself asks for, so this wait also covers its measurement.
  ASSERT_TRUE(testkit::RunUntil([&] { return line->get_mapped() && line->get_height() == 1; }));
  EXPECT_FALSE(line->get_can_target());
  // No colour was set, so this is the default, and the comparison expects the light appearance.
  EXPECT_EQ(line->color(), cells::outgoingBubbleColor(cells::Appearance::light));
  line->update(0.4, "a");
  EXPECT_EQ(line->get_opacity(), 1);
  EXPECT_EQ(line->shownFill(), 0.4);  // a new chat jumps
  line->update(0.7, "a");
  // The exact comparison works because the end of the animation assigns the target itself, free of
  // rounding.
  ASSERT_TRUE(testkit::RunUntil([&] { return line->shownFill() == 0.7; }));
  line->update(std::nullopt, "a");
  // The fill and the fade run side by side for different lengths of time, so both ends have to be
  // awaited.
  ASSERT_TRUE(testkit::RunUntil([&] { return line->shownFill() == 1 && line->get_opacity() == 0; }));
  line->update(0.25, "b");
  // A chat switch takes effect at once, so the new values are read without running the loop, and
  // the line is opaque again after its fade.
  EXPECT_EQ(line->shownFill(), 0.25);
  EXPECT_EQ(line->get_opacity(), 1);
  window.destroy();
}

TEST(DropTarget, AcceptsFilesAndPicturesOnly) {
  ORVANE_WIDGET_TEST();
  struct Case {
    std::vector<const char*> mimeTypes;
    bool fileList;
    bool want;
  } cases[] = {
      {{"text/plain", "text/plain;charset=utf-8"}, false, false},
      {{"image/png"}, false, true},
      {{"image/jpeg"}, false, true},
      {{"image/heic"}, false, true},
      {{"image/tiff"}, false, true},
      {{"image/gif"}, false, false},
      {{}, true, true},
      {{"text/uri-list"}, false, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    GdkContentFormatsBuilder* b = gdk_content_formats_builder_new();
    for (const char* m : c.mimeTypes) gdk_content_formats_builder_add_mime_type(b, m);
    if (c.fileList) gdk_content_formats_builder_add_gtype(b, GDK_TYPE_FILE_LIST);
    // The test owns these formats and the text made from them, which names the case in a failure;
    // both are released at the end of each pass.
    GdkContentFormats* formats = gdk_content_formats_builder_free_to_formats(b);
    char* text = gdk_content_formats_to_string(formats);
    EXPECT_EQ(DropTargetView::Accepts(formats), c.want) << text;
    g_free(text);
    gdk_content_formats_unref(formats);
  }
  DropTargetView view;
  EXPECT_FALSE(view.performDrop({}));  // no onDrop: refused
  int drops = 0;
  view.onDrop = [&](const Glib::RefPtr<Gdk::Drop>&) {
    ++drops;
    return true;
  };
  // An empty pointer is enough here, since performDrop hands the drop on without looking into it.
  EXPECT_TRUE(view.performDrop({}));
  EXPECT_EQ(drops, 1);
}

TEST(Passthrough, NeverPicked) {
  ORVANE_WIDGET_TEST();
  Gtk::Window window;
  Gtk::Overlay overlay;
  Gtk::Button below("below");
  overlay.set_child(below);
  auto* layer = Gtk::make_managed<PassthroughView>();
  auto* inside = Gtk::make_managed<Gtk::Button>("inside");
  layer->put(*inside, 0, 0);
  overlay.add_overlay(*layer);
  window.set_child(overlay);
  window.set_default_size(200, 100);
  window.present();
  // Picking works on allocated widgets, so both buttons must be laid out first.
  ASSERT_TRUE(testkit::RunUntil([&] { return inside->get_mapped() && below.get_width() > 0; }));
  // The point lies over both buttons, as the inner one sits at the layer's top-left corner.
  Gtk::Widget* picked = overlay.pick(5, 5);
  ASSERT_TRUE(picked);
  bool inBelow = false;
  // The pick may land on a child of the button, such as its label, so the search goes up through
  // the parents.
  for (Gtk::Widget* w = picked; w; w = w->get_parent()) inBelow |= w == &below;
  EXPECT_TRUE(inBelow);
  window.destroy();
}

TEST(TapbackPicker, MarksTheCurrentChoiceAndReportsPicks) {
  ORVANE_WIDGET_TEST();
  const std::vector<std::string> choices = {"\u2764\ufe0f", "\U0001F606", "\U0001F62E", "\U0001F622", "\U0001F620",
                                            "\U0001F44D"};
  struct Case {
    std::optional<std::string> current;
    int marked;  // index, or -1 for none
  } cases[] = {{std::nullopt, -1}, {"\U0001F62E", 2}, {"\U0001F389", -1}, {"\u2764\ufe0f", 0}};
  for (const auto& c : cases) {
    TapbackPicker picker(choices, c.current);
    ASSERT_EQ(picker.buttons().size(), choices.size());
    EXPECT_EQ(picker.get_spacing(), 2);
    for (size_t i = 0; i < choices.size(); ++i) {
      CircularButton* b = picker.buttons()[i];
      EXPECT_EQ(std::string(b->get_label()), choices[i]);
      EXPECT_EQ(b->has_css_class("current"), static_cast<int>(i) == c.marked) << i;
      int w = 0, h = 0;
      b->get_size_request(w, h);
      EXPECT_EQ(w, 34);
      EXPECT_EQ(h, 34);
    }
    std::vector<std::string> picked;
    g_signal_emit_by_name(picker.buttons()[1]->gobj(), "clicked");  // nothing set: nothing happens
    picker.onPick = [&](const std::string& s) { picked.push_back(s); };
    // Clicks the marked button where there is one, since picking the current reaction must be
    // reported too; otherwise the last choice, index 5, is used.
    int click = c.marked >= 0 ? c.marked : 5;
    g_signal_emit_by_name(picker.buttons()[static_cast<size_t>(click)]->gobj(), "clicked");
    EXPECT_EQ(picked, std::vector<std::string>{choices[static_cast<size_t>(click)]});
  }
  TapbackPicker empty({}, std::nullopt);
  EXPECT_TRUE(empty.buttons().empty());
  EXPECT_EQ(empty.get_first_child(), nullptr);
}

}  // namespace
}  // namespace app::chat
