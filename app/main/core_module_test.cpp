// The core's module as the program loads it: its core starts and answers
// through the bridge; a module that cannot be loaded answers like a core that
// failed to start, so the application still shows why.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.h"
#include "app/model/events.h"
#include "app/model/params.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::main {
namespace {

using bridge::CoreModuleLink;

TEST(CoreModule, ItsCoreStartsAndAnswersThroughTheBridge) {
  testkit::TempDir dir;
  bridge::CoreBridge::Options o;
  o.link = std::make_unique<CoreModuleLink>(ORVANE_CORE_MODULE);
  platform::mainloop::LoopEnv env;
  bridge::CoreBridge core(env, std::move(o));
  std::vector<std::pair<std::string, std::string>> events;
  core.onEvent = [&](const bridge::CoreEvent& e) { events.emplace_back(e.name, e.text); };
  core.start(dir.path());
  auto call = bridge::Call(core, model::requests::kUserAgent, model::Empty{});
  ASSERT_TRUE(testkit::RunUntil([&] { return call.Done(); }));
  auto ua = std::move(call.Get());
  ASSERT_TRUE(ua.has_value()) << ua.error().Text();
  EXPECT_FALSE(ua->userAgent.empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "state");
  auto state = bridge::DecodeEvent<model::StateEvent>(events[0].second);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->state, model::ConnectionState::loggedOut);
  EXPECT_FALSE(state->error.has_value()) << *state->error;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.db"));
}

std::vector<std::string>* g_texts = nullptr;
void Capture(const char* json) { g_texts->emplace_back(json); }

TEST(CoreModule, AModuleThatCannotBeLoadedAnswersLikeACoreThatFailedToStart) {
  testkit::TempDir dir;
  auto notAModule = dir.path() / "text.so";
  { std::ofstream(notAModule) << "not a library"; }
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string reason;  // in the state event's error
  };
  const std::vector<Case> cases = {
      {"missing", dir.path() / "orvane-core.so", "No such file"},
      {"not a library", notAModule, "couldn't load the core"},
      {"another module", ORVANE_LOGIN_MODULE, "has no VoStart and VoRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    g_texts = &texts;
    CoreModuleLink link(c.file);
    link.Request(R"({"id":7,"method":"userAgent","params":{}})");  // waits for the start, as with the core
    link.Request("{");
    EXPECT_TRUE(texts.empty());
    link.Start(dir.str(), &Capture);
    link.Request(R"({"id":8,"method":"threads.list","params":{}})");
    link.Request(R"({"method":"userAgent"})");
    link.Request(R"({"id":"9","method":"userAgent"})");  // an id that is not a number: no answer
    link.Request(R"({"id":10,"method":1})");             // a method that is not a text: no answer
    link.Start(dir.str(), &Capture);                     // a second start is ignored
    ASSERT_EQ(texts.size(), 4u);
    auto state = bridge::DecodeEvent<model::StateEvent>(texts[0]);
    ASSERT_TRUE(state.has_value()) << texts[0];
    EXPECT_EQ(state->state, model::ConnectionState::loggedOut);
    ASSERT_TRUE(state->error.has_value());
    EXPECT_NE(state->error->find("couldn't load the core: "), std::string::npos) << *state->error;
    EXPECT_NE(state->error->find(c.reason), std::string::npos) << *state->error;
    EXPECT_EQ(texts[1], R"({"type":"response","id":7,"error":"core failed to start"})");
    EXPECT_EQ(texts[2], R"({"type":"response","id":8,"error":"core failed to start"})");
    EXPECT_EQ(texts[3], R"({"type":"response","id":0,"error":"core failed to start"})");
  }
  g_texts = nullptr;
}

}  // namespace
}  // namespace app::main
