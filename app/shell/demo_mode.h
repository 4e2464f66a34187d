// Demo mode: when the user default "DemoData" names a folder, the application
// runs without the core on the fixed data of that folder's "demo.json". The
// demo core answers the read requests from that data with replies of the
// core's form, never changes it, and emits its own few events ("state" at
// start, "presence" 0.5 s later, "typing" when asked). DemoCoreLink puts it
// behind the bridge in place of the real core.
//
// demo.json is read and decoded on a thread of its own (a demo of 10,000
// chats takes a large part of a second to decode); the data, the demo
// accounts and the "state" event come on the main thread once it is done,
// and requests that arrive earlier are answered then.
//
// Picture references in demo.json that are plain relative names (an avatar's,
// a poll voter's or an attachment's URL such as "pictures/ada.png") are read
// as files of the demo folder, so the folder works wherever it lies. The
// demo core answers "media.download" of such an attachment with the path of
// its file (the chat store opens it only inside the demo folder); names that
// climb out with "..", absolute paths and other URLs stay as they are and are
// never downloaded.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/core_link.h"
#include "app/model/chat.h"
#include "app/model/events.h"
#include "app/model/message.h"
#include "app/shell/accounts.h"
#include "platform/base/tasks.h"
#include "platform/defaults/defaults.h"
#include "platform/json/json.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/env.h"

namespace app::shell {

// The folder named by "DemoData" ("~" and "~/..." expanded with `home`), or none.
std::optional<std::filesystem::path> DemoDataDirectory(const platform::defaults::Defaults& defaults,
                                                       const std::filesystem::path& home);

// The file of a demo run's own user defaults, inside its demo folder.
std::filesystem::path DemoDefaultsFile(const std::filesystem::path& demoFolder);

class DemoCore {
 public:
  struct DemoAccount {
    std::string key;
    std::string userID;
    std::string name;
    static auto ModelFields() {
      using model::Field;
      return std::tuple{Field("key", &DemoAccount::key), Field("userID", &DemoAccount::userID),
                        Field("name", &DemoAccount::name)};
    }
  };
  struct Data {
    model::Account account;
    std::vector<model::Conversation> conversations;
    std::map<std::string, std::vector<model::ChatMessage>> messages;
    std::optional<std::vector<model::Participant>> contacts;
    std::optional<std::vector<model::PresenceEvent>> presence;
    std::optional<std::vector<DemoAccount>> accounts;
    // Once loaded, each chat's messages as the JSON text of their list (their
    // pictures resolved) in place of `messages`: the text is about half the
    // size of the decoded records, and a request decodes only its chat's.
    // Not a field of demo.json.
    std::map<std::string, std::string> messageTexts;
    static auto ModelFields() {
      using model::Field;
      return std::tuple{Field("account", &Data::account),   Field("conversations", &Data::conversations),
                        Field("messages", &Data::messages), Field("contacts", &Data::contacts),
                        Field("presence", &Data::presence), Field("accounts", &Data::accounts)};
    }
  };
  struct State {
    std::string state;
    std::optional<model::Account> account;
    static auto ModelFields() {
      using model::Field;
      return std::tuple{Field("state", &State::state), Field("account", &State::account)};
    }
  };
  using Presence = model::PresenceEvent;
  using Typing = model::TypingEvent;

  struct Options {
    std::optional<std::filesystem::path> folder;  // none: not in demo mode
    Accounts* accounts = nullptr;                 // receives the demo accounts
  };

  // `env`: the presence events' delay and the system log ("Demo: couldn't
  // read demo.json: ...").
  DemoCore(platform::mainloop::Env& env, Options options);
  ~DemoCore();
  DemoCore(const DemoCore&) = delete;
  DemoCore& operator=(const DemoCore&) = delete;

  // Starts loading demo.json off the main thread and returns. Once it is
  // loaded (or could not be) the demo accounts are installed and "state" is
  // emitted, on the main thread; the "presence" events follow 0.5 s later.
  void start();
  // Whether start's load has finished (also when it failed).
  bool isLoaded() const { return loaded_; }
  // Runs `fn` on the main thread once start's load has finished (at once when it has).
  void whenLoaded(std::function<void()> fn);
  // Reads the text of a demo.json; on success it becomes the data (once).
  platform::Status load(std::string_view text);
  // Decodes the text of a demo.json as model::Decode<Data> does, without a
  // document of the whole text at once (any thread).
  static platform::Result<Data> DecodeData(std::string_view text);
  // The complete reply message to `method` with the JSON object `params`.
  std::string handle(std::string_view method, std::string_view params) const;
  // The JSON text of the result to `method`, or the error the reply carries;
  // `params` may be null.
  platform::Result<std::string> resultFor(std::string_view method, const platform::json::Node* params) const;

  void emitState(std::string_view name, const State& s);
  void emitPresence(std::string_view name, const Presence& p);
  void emitTyping(std::string_view name, const Typing& t);

  std::optional<model::ChatMessage> message(std::string_view id) const;
  const std::optional<Data>& data() const { return data_; }

  // Receives every event: its name and the whole message.
  std::function<void(std::string_view name, const std::string& message)> onEvent;

  static std::string ReplyText(int64_t id, std::string_view resultJSON);
  // The reply to request `id`: its result, or its error's text.
  static std::string ReplyFor(int64_t id, const platform::Result<std::string>& result);
  static std::string EventText(std::string_view name, std::string_view dataJSON);

 private:
  template <class T>
  void emit(std::string_view name, const T& record);
  // Reads and decodes the demo.json of `folder`, its pictures resolved (any thread).
  static platform::Result<Data> Read(const std::filesystem::path& folder);
  static void ResolvePictures(const std::filesystem::path& folder, Data& data);
  // Moves each chat's decoded messages into `messageTexts` as JSON text.
  static void PackMessages(Data& data);
  // The messages of `thread` (none for an unknown chat).
  std::vector<model::ChatMessage> messagesOf(const std::string& thread) const;
  // The result of "media.download": the path of the attachment's file in the demo folder.
  std::string downloadResult(const std::string& thread, const platform::json::Node* params) const;
  // The result of "threads.open": the direct chat with one of the demo's people.
  platform::Result<std::string> openThread(const std::string& userID) const;
  void finishStart(platform::Result<Data> data);

  std::optional<std::filesystem::path> folder_;
  Accounts* accounts_;
  platform::mainloop::Env& env_;
  std::optional<Data> data_;
  platform::mainloop::Env::Id presenceTimer_ = 0;
  bool started_ = false;
  bool loaded_ = false;
  std::vector<std::function<void()>> afterLoad_;
  // Ends the delivery of a load that finishes after the demo core went.
  platform::mainloop::Lifetime lifetime_;
  platform::TaskGroup loading_{"demo data"};  // last: joined before the members go
};

// The demo core behind the bridge: requests are answered at once, through the
// bridge's callback like the core's replies; events go to the demo core's
// onEvent when set, else through the callback.
class DemoCoreLink : public bridge::CoreLink {
 public:
  explicit DemoCoreLink(DemoCore& core) : core_(core) {}
  void Start(const std::string& dataDirectory, VoCallback callback) override;
  void Request(const char* json) override;

 private:
  DemoCore& core_;
  VoCallback callback_ = nullptr;
  platform::mainloop::Lifetime lifetime_;  // for requests answered after the load
};

}  // namespace app::shell
