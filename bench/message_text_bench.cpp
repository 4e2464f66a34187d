// Styling and measuring message text: 10,000 typical texts (a fifth with a
// link, a tenth with a mention) styled with attributedMessageText and laid
// out at 400 px, against bare PangoLayout set-text and get-size of the same
// texts. Goal: at most 1.5x.
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "app/cells/message_text.h"
#include "bench/ratio_reporter.h"

namespace {

// Generates a fixed set of chat-like texts and lays each one out twice over, once as plain text
// and once after styling, with the same font, width and wrapping. The difference between the two
// benchmarks is therefore the cost of building the styled text and of laying it out with
// attributes. Each benchmark reuses one layout for all its texts, and the texts are the same on
// every run because they depend only on their index.
struct Text {
  std::string text;
  std::vector<app::model::Mention> mentions;
};

// Word counts go from 3 to 27, and the step of 3 passes through all 20 words before repeating.
// Text 10 starts with "Ann " and a mention of its first three characters, then has 3 + 70 % 25 =
// 23 words starting "snacks was for", then a link. Every text with a mention also has a link,
// since multiples of 10 are multiples of 5.
const std::vector<Text>& Texts() {
  static const std::vector<Text> texts = [] {
    const char* words[] = {"sure", "see", "you", "tomorrow", "at", "the", "station", "did", "anyone", "bring",
                           "snacks", "haha", "that", "was", "great", "thanks", "for", "the", "photos", "yesterday"};
    std::vector<Text> out;
    for (int i = 0; i < 10'000; ++i) {
      Text t;
      if (i % 10 == 0) {
        t.text = "Ann ";
        t.mentions.push_back({0, 3, "u1"});
      }
      int n = 3 + (i * 7) % 25;
      for (int w = 0; w < n; ++w) t.text += std::string(words[(i + w * 3) % 20]) + " ";
      if (i % 5 == 0) t.text += "https://example.com/trip/" + std::to_string(i) + "?ref=chat ";
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

// The caller owns the layout and must unref it, while the context is shared and kept. Widths are
// in Pango units, so 400 pixels are 400 * 1024.
PangoLayout* NewLayout() {
  static PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, app::cells::messageFont());
  pango_layout_set_width(layout, 400 * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  return layout;
}

void BM_BareLayout(benchmark::State& state) {
  PangoLayout* layout = NewLayout();
  for (auto _ : state) {
    for (const auto& t : Texts()) {
      pango_layout_set_text(layout, t.text.c_str(), static_cast<int>(t.text.size()));
      int w = 0, h = 0;
      // Pango lays text out lazily, so asking for the size is what triggers the work being
      // measured.
      pango_layout_get_size(layout, &w, &h);
      benchmark::DoNotOptimize(w + h);
    }
  }
  g_object_unref(layout);
}

void BM_StyleAndMeasure(benchmark::State& state) {
  PangoLayout* layout = NewLayout();
  const auto white = app::cells::StyleColor::fixed({1, 1, 1, 1}), blue = app::cells::StyleColor::fixed({0, 0.4, 1, 1});
  for (auto _ : state) {
    for (const auto& t : Texts()) {
      auto styled = app::cells::attributedMessageText(t.text, app::cells::messageFont(), white, false, t.mentions, blue);
      // The attributes belong to styled.text, so that string is set rather than t.text.
      pango_layout_set_text(layout, styled.text.c_str(), static_cast<int>(styled.text.size()));
      // The layout takes its own reference to the list, so styled may go out of scope after each
      // text.
      pango_layout_set_attributes(layout, styled.attributes.get());
      int w = 0, h = 0;
      pango_layout_get_size(layout, &w, &h);
      benchmark::DoNotOptimize(w + h);
    }
  }
  g_object_unref(layout);
}

BENCHMARK(BM_BareLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StyleAndMeasure)->Unit(benchmark::kMillisecond);

}  // namespace

// A filter that leaves out either benchmark also leaves out the ratio.
int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv, {{"styled / bare (goal <= 1.5)", "BM_StyleAndMeasure", "BM_BareLayout"}});
}
