// The core's view of the Zedadorad protocol client: the calls the login and
// connection code makes, behind an interface so that tests can drive every
// connection state without a network.
#pragma once

#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "parlox/client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/log/log.h"

namespace parlox::cookies {
class Cookies;
}
namespace parlox::httpclient {
struct CourierMedia;
}
namespace parlox::types {
struct CourierUploadResponse;
}
namespace kolvanic {
class Client;
struct ClientOptions;
}
namespace kolvanic::store {
class Device;
}

namespace core {

class ProtocolClient {
 public:
  virtual ~ProtocolClient() = default;
  virtual platform::Result<parlox::MessagesPage> LoadMessagesPage(const platform::Context& ctx) = 0;
  virtual platform::Status Connect(const platform::Context& ctx) = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  virtual void SetEventHandler(parlox::EventHandler handler) = 0;
  virtual void PostHandlePublishResponse(const std::shared_ptr<parlox::table::KSTable>& table) = 0;
  // Runs a batch of tasks and gives the reply table (none when the reply had none).
  virtual platform::Result<std::shared_ptr<parlox::table::KSTable>> ExecuteTasks(
      const platform::Context& ctx, const std::vector<parlox::socket::Task*>& tasks) = 0;
  // Sends one task that has no queue and gets no reply table. Unless
  // overridden: "not available yet".
  virtual platform::Status ExecuteStatelessTask(const platform::Context& ctx, parlox::socket::Task& task);
  // Waits until the client may send messages, at most `timeout`.
  virtual platform::Status WaitUntilCanSendMessages(const platform::Context& ctx, std::chrono::nanoseconds timeout) = 0;
  // Posts a stored GraphQL document with its variables' JSON text; gives the reply body.
  virtual platform::Result<std::string> GraphQL(const platform::Context& ctx, std::string_view document,
                                                std::string_view variablesJSON) = 0;
  // The last applied cursor of a sync database; empty when none.
  virtual std::string GetCursor(int64_t syncGroup) const = 0;
  // Asks for the next thread-list page of a sync group as its key store
  // describes it; nothing is sent when the group has no key store or nothing
  // more before.
  virtual platform::Result<parlox::FetchThreadsResult> FetchMoreThreads(const platform::Context& ctx,
                                                                        int64_t syncGroup) = 0;
  // The sync group's key store as it is now; none when the group has none.
  virtual std::optional<parlox::socket::KeyStoreData> KeyStore(int64_t syncGroup) const = 0;
  // The protocol client itself, for tasks and sync cursors; null for a stand-in.
  virtual std::shared_ptr<parlox::Client> Real() = 0;
  // Uploads one file of a plain chat to the media endpoint (through Real();
  // "not available yet" without it).
  virtual platform::Result<parlox::types::CourierUploadResponse> UploadMedia(
      const platform::Context& ctx, int64_t threadKey, const parlox::httpclient::CourierMedia& media);
  // Runs a batch of tasks and gives the reply's step-program text unparsed
  // (empty when the reply had none), for replies decoded with tables of the
  // caller's own (through Real(); "not available yet" without it).
  virtual platform::Result<std::string> ExecuteTasksRaw(const platform::Context& ctx,
                                                        const std::vector<parlox::socket::Task*>& tasks);

  // The encrypted-chat device (e2ee_device.cpp has the defaults, which a
  // client without an encrypted device uses: nothing kept, the rest fails).
  // Hands the device to the client for the two calls below.
  virtual void SetDevice(std::shared_ptr<kolvanic::store::Device> device);
  // Registers the device with the service for the account `userID`; the
  // device then has its address and must be saved.
  virtual platform::Status RegisterE2EE(const platform::Context& ctx, int64_t userID);
  // A new encrypted-transport client for the registered device, made with `options`.
  virtual platform::Result<std::shared_ptr<kolvanic::Client>> PrepareE2EEClient(const kolvanic::ClientOptions& options);
};

// Makes a protocol client for a session's cookies with the given logger.
using ClientFactory = std::function<platform::Result<std::shared_ptr<ProtocolClient>>(
    std::shared_ptr<parlox::cookies::Cookies>, platform::log::Logger)>;

// The real client with the standard HTTP settings.
platform::Result<std::shared_ptr<ProtocolClient>> NewProtocolClient(std::shared_ptr<parlox::cookies::Cookies> cookies,
                                                                    platform::log::Logger logger);

}  // namespace core
