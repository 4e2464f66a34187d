// Configuring and measuring one reused message cell for 1,000 different
// messages (a third replies, a quarter with reactions, a fifth edited, some
// own, some with mentions) at a 600 px row width, against bare Pango
// measuring of the same texts at the bubble's text width. Runs on the
// display (a private Xvfb when there is none). Goal: at most 3 times bare.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>


#include <string>
#include <vector>

#include "app/cells/message_cell.h"
#include "app/cells/message_text.h"
#include "bench/widget_bench_main.h"

namespace {

using app::model::ChatMessage;

constexpr int kRowWidth = 600;
constexpr double kMaxWidth = 408;  // 0.68 of the row

const std::vector<ChatMessage>& Messages() {
  static const std::vector<ChatMessage> messages = [] {
    const char* words[] = {"sure", "see", "you", "tomorrow", "at", "the", "station", "did", "anyone", "bring",
                           "snacks", "haha", "that", "was", "great", "thanks", "for", "the", "photos", "yesterday"};
    std::vector<ChatMessage> out;
    for (int i = 0; i < 1000; ++i) {
      ChatMessage m;
      m.id = "m" + std::to_string(i);
      m.threadID = "t1";
      m.isFromMe = i % 3 == 0;
      m.senderID = m.isFromMe ? "me" : "ann";
      m.timestamp = 1'699'963'200'000 + i * 60'000LL;
      int n = 3 + (i * 7) % 25;
      for (int w = 0; w < n; ++w) m.text += std::string(words[(i + w * 3) % 20]) + " ";
      if (i % 10 == 0) m.mentions = std::vector<app::model::Mention>{{0, 4, "u1"}};
      if (i % 3 == 1) m.replyTo = app::model::ReplyPreview{"q" + std::to_string(i), "bob", "an earlier message"};
      if (i % 4 == 0) m.reactions = {{"ann", "\U0001F44D", std::nullopt}, {"me", "\u2764\uFE0F", std::nullopt}};
      if (i % 5 == 0) {
        m.isEdited = true;
        m.previousTexts = std::vector<std::string>{"before"};
      }
      out.push_back(std::move(m));
    }
    return out;
  }();
  return messages;
}

void BM_BareMeasure(benchmark::State& state) {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, app::cells::messageFont());
  pango_layout_set_width(layout, static_cast<int>((kMaxWidth - 24) * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  for (auto _ : state) {
    for (const auto& m : Messages()) {
      pango_layout_set_text(layout, m.text.c_str(), static_cast<int>(m.text.size()));
      int w = 0, h = 0;
      pango_layout_get_size(layout, &w, &h);
      benchmark::DoNotOptimize(w + h);
    }
  }
  g_object_unref(layout);
  g_object_unref(context);
}

void BM_ConfigureAndMeasureCell(benchmark::State& state) {
  app::cells::MessageCellView cell;
  app::cells::Layout layout;
  layout.maxWidth = kMaxWidth;
  layout.isLastInGroup = true;
  const std::optional<std::string> me = "me";
  for (auto _ : state) {
    for (const auto& m : Messages()) {
      cell.configure(m, layout, me);
      int minimum = 0, natural = 0, b1 = 0, b2 = 0;
      cell.measure(Gtk::Orientation::VERTICAL, kRowWidth, minimum, natural, b1, b2);
      benchmark::DoNotOptimize(natural);
    }
  }
}

BENCHMARK(BM_BareMeasure)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigureAndMeasureCell)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunWidgetBenchmarks(argc, argv, {{"cell / bare (goal <= 3)", "BM_ConfigureAndMeasureCell", "BM_BareMeasure"}});
}
