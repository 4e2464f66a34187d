// Configuring and measuring one reused message cell for 1,000 different
// messages (a third replies, a quarter with reactions, a fifth edited, some
// own, some with mentions) at a 600 px row width, against bare Pango
// measuring of the same texts at the bubble's text width. Runs on the
// display (a private Xvfb when there is none). Goal: at most 3 times bare.
// And binding 50 picture tiles whose 400 x 300 JPEGs are local files, until
// every picture is shown (the files are read and decoded on the image
// cache's load threads, so the CPU column is the main thread's share),
// against reading and decoding the same files on the main thread as binding
// did before.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>


#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/cells/attachment_view.h"
#include "app/cells/link_previews.h"
#include "app/cells/map_snapshots.h"
#include "app/cells/message_cell.h"
#include "app/cells/message_text.h"
#include "app/images/image_cache.h"
#include "app/store/chat_store.h"
#include "app/text/date_texts.h"
#include "bench/widget_bench_main.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace {

using app::model::ChatMessage;

constexpr int kRowWidth = 600;
constexpr double kMaxWidth = 408;  // 0.68 of the row

// Each message follows from its number alone, so both text benchmarks measure the same texts in
// every run. The features overlap: message 40 is a reply with a mention and reactions, and it is
// edited.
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
      // Between 3 and 27 words: message 5 gets 3 + 35 % 25 = 13.
      int n = 3 + (i * 7) % 25;
      // Steps through the list by three: message 0 reads "sure tomorrow station ". As 3 and 20
      // share no factor, 20 words pass before a position comes round again.
      for (int w = 0; w < n; ++w) m.text += std::string(words[(i + w * 3) % 20]) + " ";
      if (i % 10 == 0) m.mentions = std::vector<app::model::Mention>{{0, 4, "u1"}};
      // Own messages have remainder 0 here, so a reply is from "ann" in each case.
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
  // One layout is set up before the timing and reused for all texts, as the other benchmark reuses
  // one cell.
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, app::cells::messageFont());
  // Pango counts in 1/1024 of a unit, so 408 - 24 = 384 becomes 393216.
  pango_layout_set_width(layout, static_cast<int>((kMaxWidth - 24) * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  for (auto _ : state) {
    for (const auto& m : Messages()) {
      pango_layout_set_text(layout, m.text.c_str(), static_cast<int>(m.text.size()));
      int w = 0, h = 0;
      // Setting the text lays nothing out; asking for the size forces the line breaking and
      // shaping that is to be timed.
      pango_layout_get_size(layout, &w, &h);
      benchmark::DoNotOptimize(w + h);
    }
  }
  g_object_unref(layout);
  g_object_unref(context);
}

void BM_ConfigureAndMeasureCell(benchmark::State& state) {
  platform::mainloop::LoopEnv env;
  app::cells::MapSnapshots maps(env, std::filesystem::path());
  app::cells::MessageCellView cell(app::images::sharedImageCache(), app::images::sharedImageCache(),
                                   app::text::DateTexts::Shared(), app::cells::sharedLinkPreviews(), maps);
  app::cells::Layout layout;
  layout.maxWidth = kMaxWidth;
  layout.isLastInGroup = true;
  // The same id as the sender of the own messages and of one of the two reactions.
  const std::optional<std::string> me = "me";
  for (auto _ : state) {
    for (const auto& m : Messages()) {
      // Configuring comes before each measure, so the height asked for is that of the message just
      // set.
      cell.configure(m, layout, me);
      int minimum = 0, natural = 0, b1 = 0, b2 = 0;
      // The vertical size for a given width of 600, which is how GTK asks for the height of
      // wrapping content. The baselines are not used.
      cell.measure(Gtk::Orientation::VERTICAL, kRowWidth, minimum, natural, b1, b2);
      benchmark::DoNotOptimize(natural);
    }
  }
}

// 50 local JPEGs in the media folder of a store over the scripted core.
struct LocalPictures {
  testkit::TempDir data{"cell-bench"};
  platform::mainloop::LoopEnv env;
  platform::defaults::Defaults defaults;
  // The store keeps plain pointers to the bridge and the defaults. Members are destroyed in
  // reverse order, so it has to stay declared after both.
  std::unique_ptr<app::bridge::CoreBridge> bridge;
  std::unique_ptr<app::store::ChatStore> store;
  std::unique_ptr<app::images::ImageCache> cache;
  std::vector<app::model::Attachment> attachments;
  app::model::ChatMessage message;

  LocalPictures() {
    app::bridge::CoreBridge::Options bo;
    bo.link = std::make_unique<app::bridge::ScriptedCore>();
    bridge = std::make_unique<app::bridge::CoreBridge>(env, std::move(bo));
    bridge->start(data.path());
    app::store::ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &defaults;
    store = std::make_unique<app::store::ChatStore>(env, std::move(so));
    // A cache of its own, apart from the shared one that the cell benchmark uses.
    cache = std::make_unique<app::images::ImageCache>(app::images::ImageCacheOptions{});
    std::filesystem::create_directories(data.path() / "media");
    // Three bytes a pixel without alpha, hence the 400 * 3 in the loop below. The new buffer is
    // not cleared, so each pixel has to be written.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 400, 300);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < 300; ++y) {
      // Rows start `stride` bytes apart, which may be more than 1200 because of padding. The
      // pattern wraps at 256: x = 40 in row 0 gives 280 & 0xFF = 24.
      for (int x = 0; x < 400 * 3; ++x) px[y * stride + x] = static_cast<guchar>((x * 7 + y * 13) & 0xFF);
    }
    message.id = "m1";
    message.threadID = "t1";
    for (int i = 0; i < 50; ++i) {
      auto file = data.path() / "media" / ("p" + std::to_string(i) + ".jpg");
      // The same picture under 50 names. The first nullptr ignores errors, the last one ends the
      // list of options.
      gdk_pixbuf_save(pb, file.c_str(), "jpeg", nullptr, "quality", "85", nullptr);
      app::model::Attachment a;
      a.id = "a" + std::to_string(i);
      a.kind = app::model::Attachment::Kind::image;
      a.width = 400;
      a.height = 300;
      a.localPath = file.string();
      attachments.push_back(std::move(a));
    }
    // Released after the loop, since each save reads from it.
    g_object_unref(pb);
  }
};

// Made by whichever benchmark asks first, before its timing starts, so writing the files is not
// measured. It is never deleted, so its bridge, store and cache are not torn down while the
// process exits.
LocalPictures& Local() {
  static auto* local = new LocalPictures;
  return *local;
}

void BM_ReadLocalPicturesOnMain(benchmark::State& state) {
  LocalPictures& l = Local();
  for (auto _ : state) {
    for (const auto& a : l.attachments) {
      auto picture = app::cells::readLocalPicture(*a.localPath);
      // A picture that can't be read would make the pass look cheaper, so the run stops here.
      if (!picture) std::abort();
    }
  }
}

void BM_BindLocalPictureTiles(benchmark::State& state) {
  LocalPictures& l = Local();
  app::cells::AttachmentServices services;
  // A plain pointer: the cache stays with Local() and outlives the tiles of each pass.
  services.cache = l.cache.get();
  for (auto _ : state) {
    // Local to the pass, so each one binds 50 new tiles, and their destruction falls inside the
    // timing too.
    std::vector<std::unique_ptr<app::cells::AttachmentView>> tiles;
    for (const auto& a : l.attachments) {
      tiles.push_back(std::make_unique<app::cells::AttachmentView>(a, l.message, 280, *l.store, services));
    }
    // The main loop has to turn for the loaded pictures to reach their tiles. The pass ends when
    // the last of the 50 has its image.
    bool shown = testkit::RunUntil([&] {
      return std::ranges::all_of(tiles, [](const auto& t) { return static_cast<bool>(t->image()); });
    });
    // False means the wait ended with a tile still empty, and the time would then stand for
    // unfinished work.
    if (!shown) std::abort();
  }
}

BENCHMARK(BM_BareMeasure)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigureAndMeasureCell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLocalPicturesOnMain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindLocalPictureTiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Each row holds a label, the measured benchmark and the one it is compared with. The names must
  // match the registered functions.
  return RunWidgetBenchmarks(argc, argv,
                             {{"cell / bare (goal <= 3)", "BM_ConfigureAndMeasureCell", "BM_BareMeasure"},
                              {"binding local pictures / reading them on main", "BM_BindLocalPictureTiles",
                               "BM_ReadLocalPicturesOnMain"}});
}
