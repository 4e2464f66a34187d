// The Markdown export of a long chat against the plainest text of it.
//
// BM_JoinTexts: the texts of 100,000 messages joined with line feeds.
// BM_MarkdownDocument: the whole export document of the same messages
// (names, day headings and times, escaping, one reply in ten, reactions on
// one message in five, an attachment on one in seven). Goal: at most 4×.
#include <benchmark/benchmark.h>

#include "app/sheets/chat_export.h"
#include "app/text/date_texts.h"
#include "bench/ratio_reporter.h"

namespace {

using app::model::ChatMessage;

// Times one fixed chat written out as Markdown and as bare text, so that the ratio shows what the
// formatting adds. Both benchmarks read the same list from Messages(), built on first use and
// constant afterwards. The list, the people and the exporter are made before the timing loops,
// while each finished text is built and freed inside them.
constexpr int kMessages = 100'000;

const std::vector<ChatMessage>& Messages() {
  static const std::vector<ChatMessage> messages = [] {
    std::vector<ChatMessage> out;
    out.reserve(kMessages);
    const char* texts[] = {"Sounds *great*, see you at 7_30!", "# not a heading\n- nor a list",
                           "Did you read [the notes] in `docs`?", "ok", "12. point taken\nand another line here",
                           "Meet at the usual place, near the station; bring the tickets please."};
    int64_t ts = 1'767'225'600'000;  // 1 January 2026
    for (int i = 0; i < kMessages; ++i) {
      ChatMessage m;
      m.id = "m" + std::to_string(i);
      m.threadID = "t";
      m.senderID = "u" + std::to_string(i % 7);
      m.isFromMe = i % 3 == 0;
      m.text = texts[i % 6];
      // Steps about seven minutes a message, roughly 200 to a day, so the list spans some 492
      // days. The step comes before the timestamp is taken: message 0 stands at 00:07 UTC, not at
      // midnight.
      ts += 7 * 60'000 + (i % 11) * 1'000;
      m.timestamp = ts;
      // Message 9 answers m5 and message 19 answers m15, so the target is always earlier in the
      // list. These indexes are never multiples of five, hence no reply also has reactions.
      if (i % 10 == 9) m.replyTo = app::model::ReplyPreview{"m" + std::to_string(i - 4), "u1", "quoted"};
      if (i % 5 == 0) m.reactions = {{"u2", "\U0001F44D", {}}, {"u3", "\u2764\uFE0F", {}}};
      if (i % 7 == 0) {
        app::model::Attachment a;
        // Alternates along the multiples of seven: 0 is a link, 7 an image, 14 a link again.
        a.kind = i % 14 == 0 ? app::model::Attachment::Kind::link : app::model::Attachment::Kind::image;
        a.url = "https://example.test/p/" + std::to_string(i);
        a.title = "Page " + std::to_string(i);
        a.filename = "photo_" + std::to_string(i) + ".jpg";
        a.localPath = "/home/user/media/photo_" + std::to_string(i) + ".jpg";
        m.attachments = {a};
      }
      out.push_back(std::move(m));
    }
    return out;
  }();
  return messages;
}

app::model::Conversation Group() {
  app::model::Conversation c;
  c.id = "t";
  c.name = "Weekend *planning*";
  c.isGroup = true;
  for (int i = 0; i < 7; ++i) {
    app::model::Participant p;
    // The ids u0 to u6 have to cover the i % 7 senders of Messages(), or the participant look-up
    // returns nothing for some of them.
    p.id = "u" + std::to_string(i);
    p.name = "Person_" + std::to_string(i);
    c.participants.push_back(p);
  }
  return c;
}

void BM_JoinTexts(benchmark::State& state) {
  const auto& messages = Messages();
  for (auto _ : state) {
    std::string out;
    for (const auto& m : messages) {
      out += m.text;
      out += '\n';
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_MarkdownDocument(benchmark::State& state) {
  const auto& messages = Messages();
  app::text::DateTexts dates("en_US", "Europe/Berlin");
  // A fixed clock, 16 December 2026 at 15:00 UTC, keeps the run independent of the day it is made
  // on.
  platform::mainloop::FakeEnv env{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'797'433'200'000))};
  app::sheets::ChatExport::Options o;
  o.dates = &dates;
  app::sheets::ChatExport exporter(env, std::move(o));
  const auto chat = Group();
  app::sheets::ExportPeople people;
  people.account = app::model::Account{"u0", "Me_Myself", {}};
  // Refers to chat instead of copying it, so chat must outlive people.
  people.participant = [&chat](const std::string& id) -> std::optional<app::model::Participant> {
    for (const auto& p : chat.participants) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  };
  for (auto _ : state) {
    auto doc = exporter.markdownDocument(chat, messages, people);
    benchmark::DoNotOptimize(doc);
  }
}

BENCHMARK(BM_JoinTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkdownDocument)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunBenchmarksWithRatios(argc, argv, {{"export / join (goal <= 4)", "BM_MarkdownDocument", "BM_JoinTexts"}});
}
