// The "Open Chat" search as it runs at every keystroke on the main thread: a
// three-letter query over 10,000 chats (2,000 groups of 10 members and 8,000
// one-to-one chats) against a baseline that scans the same names folded in
// advance and builds nothing. Goal: at most 1.5× the baseline and at most 5 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/compose/mention_rules.h"
#include "app/compose/open_chat_rules.h"

namespace {

using app::compose::foldForMatching;
using app::compose::OpenChatIndex;

const char* kNames[] = {"Anna", "Bertil", "Céline", "Dmitri", "Elif", "Fumiko", "Gareth", "Håkon", "Ingrid", "Jae"};

std::string NameOf(int i) { return std::string(kNames[i % 10]) + " " + kNames[(i / 10) % 10] + std::to_string(i); }

app::model::OrderedChats MakeChats() {
  app::model::OrderedChats chats;
  app::model::Participant me;
  me.id = "me";
  me.name = "Mia Self";
  for (int i = 0; i < 10000; ++i) {
    app::model::Conversation c;
    c.id = "t" + std::to_string(i);
    c.lastActivity = 10000 - i;
    c.participants.push_back(me);
    if (i % 5 == 0) {
      c.isGroup = true;
      c.name = "Group " + NameOf(i);
      for (int m = 1; m < 10; ++m) {
        app::model::Participant p;
        p.id = "u" + std::to_string(i * 10 + m);
        p.name = NameOf(i * 10 + m);
        c.participants.push_back(p);
      }
    } else {
      app::model::Participant p;
      p.id = "u" + std::to_string(i * 10);
      p.name = NameOf(i * 10);
      c.participants.push_back(p);
    }
    chats.put(std::move(c));
  }
  return chats;
}

void BM_OpenChatEntries(benchmark::State& state) {
  const auto chats = MakeChats();
  OpenChatIndex index;
  index.refresh(chats, std::string("me"));
  for (auto _ : state) {
    auto found = index.entries("ell");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_OpenChatEntries)->Unit(benchmark::kMillisecond);

void BM_BaselineFoldedScan(benchmark::State& state) {
  const auto chats = MakeChats();
  std::vector<std::vector<std::string>> folded;
  for (const auto& c : chats) {
    std::vector<std::string> names;
    if (c.isGroup) names.push_back(foldForMatching(c.name));
    for (const auto& p : c.participants) {
      if (c.isGroup || p.id != "me") names.push_back(foldForMatching(p.name));
    }
    folded.push_back(std::move(names));
  }
  const std::string q = foldForMatching("ell");
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& names : folded) {
      for (const auto& n : names) {
        if (n.find(q) != std::string::npos) {
          ++hits;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_BaselineFoldedScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
