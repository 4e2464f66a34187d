// The retry handler on its own, over scripted steps: resends are counted per
// asking device and message (nine each, then dropped), only a device the
// message went to gets as far as a resend, and every receipt is acked once.
// The pre-retry hook, which cancels each resend, stands in for the encryption.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/retry_handler.h"

namespace kolvanic::internal {
namespace {

using binary::Node;
using types::JID;

JID UserDevice(const std::string& user, uint16_t device) {
  return JID{user, 0, device, 0, std::string(types::DefaultUserServer)};
}

Node RetryAsk(const JID& from, const std::string& id) {
  return Node{"receipt",
              {{"from", from}, {"id", id}, {"type", std::string("retry")}},
              std::vector<Node>{Node{"retry",
                                     {{"id", id}, {"t", std::string("1700000000")}, {"count", std::string("1")}},
                                     {}}}};
}

struct RetryHandlerTest : ::testing::Test {
  std::map<std::pair<std::string, std::string>, int> asked;  // resends that reached the hook, by (asker, message)
  int acks = 0;
  int failedAcks = 0;
  int sent = 0;
  RecentMessageRing ring;
  DeviceEncryption encryption{nullptr, [] { return DeviceEncryption::Settings{}; }, {}, util::log::Noop()};
  RetryHandler handler{
      nullptr, ring, encryption,
      [this] {
        RetryHandler::Settings s;
        s.PreRetry = [this](const events::Receipt& receipt, const std::string& id, int64_t,
                            std::shared_ptr<const OXE2E::Message>) {
          ++asked[{receipt.MessageSource.Sender.String(), id}];
          return false;
        };
        return s;
      },
      ScriptedSteps(),
      util::log::Noop()};

  // Sends count and give nothing; each ack is counted, and whether it marks a failure.
  RetryHandler::Steps ScriptedSteps() {
    RetryHandler::Steps steps;
    steps.Send = [this](const platform::Context&, const Node&) -> platform::Result<std::string> {
      ++sent;
      return std::string();
    };
    steps.DeferredAck = [this](const platform::Context&, const Node&) {
      return [this](const bool* handlerFailed) {
        ++acks;
        if (handlerFailed && *handlerFailed) ++failedAcks;
      };
    };
    return steps;
  }
  void Send(const JID& chat, const std::string& id, std::vector<JID> devices) {
    auto msg = std::make_shared<OXE2E::Message>();
    msg->set_conversation("hello");
    ASSERT_TRUE(handler.AddRecentMessage(platform::Background(), chat, id, msg).has_value());
    handler.SetRecentMessageDevices(chat, id, std::move(devices));
  }
  void Ask(const JID& asker, const std::string& id) {
    events::Receipt receipt;
    receipt.MessageSource.Chat = asker.ToNonAD();
    receipt.MessageSource.Sender = asker;
    receipt.MessageIDs = {id};
    handler.TryHandleReceipt(platform::Background(), receipt, RetryAsk(asker, id));
  }
};

TEST_F(RetryHandlerTest, ResendsAreCountedPerAskerAndMessage) {
  const JID phone = UserDevice("31", 0), laptop = UserDevice("31", 7), stranger = UserDevice("31", 9);
  Send(phone.ToNonAD(), "A", {phone, laptop});
  Send(phone.ToNonAD(), "B", {phone});
  for (int i = 0; i < 12; ++i) Ask(phone, "A");
  for (int i = 0; i < 3; ++i) Ask(laptop, "A");
  Ask(phone, "B");
  Ask(stranger, "A");

  const std::map<std::pair<std::string, std::string>, int> want{
      {{phone.String(), "A"}, 9}, {{laptop.String(), "A"}, 3}, {{phone.String(), "B"}, 1}};
  EXPECT_EQ(asked, want) << "the stranger, to whom the message did not go, is never answered";
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(acks, 17);
  EXPECT_EQ(failedAcks, 0);
}

}  // namespace
}  // namespace kolvanic::internal
