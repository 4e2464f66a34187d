// The device directory on its own, over a scripted info-query function: a
// lookup asks only for the users it has no devices of, and a dropped user is
// asked for again while the others stay cached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/device_directory.h"
#include "kolvanic/send.h"

namespace kolvanic::internal {
namespace {

using ::testing::ElementsAre;
using binary::Node;
using types::JID;

JID User(const std::string& user, uint16_t device = 0) {
  return JID{user, 0, device, 0, std::string(types::DefaultUserServer)};
}

// Answers each usync query with one device (number 2) per asked user and
// keeps the users each query asked for.
struct ScriptedService {
  std::vector<std::vector<std::string>> asked;

  platform::Result<Node> Query(const IQRequest& q) {
    const auto& content = std::get<std::vector<Node>>(q.Content);
    std::vector<std::string> users;
    std::vector<Node> answered;
    for (const Node& user : content.front().GetChildByTag("list").GetChildren()) {
      const JID jid = user.AttrGetter().JID("jid");
      users.push_back(jid.User);
      Node list{"device-list", {}, std::vector<Node>{Node{"device", {{"id", std::string("2")}}, {}}}};
      Node devices{"devices", {}, std::vector<Node>{std::move(list)}};
      answered.push_back(Node{"user", {{"jid", jid}}, std::vector<Node>{std::move(devices)}});
    }
    asked.push_back(std::move(users));
    return Node{"iq", {}, std::vector<Node>{Node{"usync", {}, std::vector<Node>{Node{"list", {}, answered}}}}};
  }
};

TEST(DeviceDirectory, ForgetDropsOneUserAndTheNextLookupAsksAgain) {
  ScriptedService service;
  DeviceDirectory directory(
      nullptr, [&](const platform::Context&, IQRequest q) { return service.Query(q); },
      [] { return std::string("sid"); },
      [](const platform::Context&, const JID&) { return platform::Result<std::optional<std::string>>(std::nullopt); },
      [](const platform::Context&, const JID&, const JID&) {}, util::log::Noop());
  const auto ctx = platform::Background();

  auto first = directory.GetUserDevices(ctx, {User("7"), User("8")});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_THAT(*first, ElementsAre(User("7", 2), User("8", 2)));
  ASSERT_TRUE(directory.GetUserDevices(ctx, {User("7"), User("8")}));
  ASSERT_EQ(service.asked.size(), 1u) << "the second lookup is answered from the cache";

  directory.Forget(User("8"));
  auto again = directory.GetUserDevices(ctx, {User("7"), User("8")});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(*again, ElementsAre(User("7", 2), User("8", 2)));
  ASSERT_EQ(service.asked.size(), 2u);
  EXPECT_THAT(service.asked.back(), ElementsAre("8"));
}

}  // namespace
}  // namespace kolvanic::internal
