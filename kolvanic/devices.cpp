// Device lists: which devices a send must encrypt for. GetUserDevices
// answers from the directory's device cache and asks the service for the users
// it does not know: Zedadorad users with "dvid:devices" queries of at most 15
// users, phone-number and LID users with one usync query. Also the usync
// query itself and the parsers of both kinds of device list.
#include "kolvanic/device_directory.h"
#include "kolvanic/errors.h"
#include "kolvanic/send.h"

namespace kolvanic {

using binary::Node;
using types::JID;

namespace {

constexpr size_t kDVIDChunk = 15;

// The device number of a "device" child: the low 16 bits of its decimal "id".
std::optional<uint16_t> deviceNumber(const Node& child) {
  if (child.Tag != "device") return std::nullopt;
  auto ag = child.AttrGetter();
  auto [id, ok] = ag.GetInt64("id", true);
  if (!ok || !ag.OK()) return std::nullopt;
  // Going through uint64_t makes the cut well defined for negative numbers too: "65537" (0x10001)
  // becomes 1 and "-1" becomes 65535.
  return static_cast<uint16_t>(static_cast<uint64_t>(id) & 0xFFFF);
}

// The "jid" of an answer's "user" child, when it is an address value.
std::optional<JID> answeredUser(const Node& child) {
  if (child.Tag != "user") return std::nullopt;
  auto it = child.Attrs.find("jid");
  if (it == child.Attrs.end()) return std::nullopt;
  // An attribute that holds another type, such as plain text, makes get_if return null, so that
  // user is skipped and not parsed from the text.
  if (auto* jid = std::get_if<JID>(&it->second)) return *jid;
  return std::nullopt;
}

}  // namespace

// Each device is a copy of `user` with its number, and where needed its server, replaced. Children
// without a readable number are left out and do not fail the list. A wrong tag, a missing
// "device-list" and a list without readable devices all give the same empty result, so callers
// cannot tell them apart.
std::vector<JID> parseDeviceList(const JID& user, const Node& devices) {
  std::vector<JID> out;
  if (devices.Tag != "devices") return out;
  auto [list, found] = devices.GetOptionalChildByTag("device-list");
  if (!found) return out;
  for (const auto& child : list.GetChildren()) {
    auto number = deviceNumber(child);
    if (!number) continue;
    JID device = user;
    device.Device = *number;
    if (child.AttrGetter().OptionalBool("is_hosted")) {
      device.Server = std::string(user.Server == types::HiddenUserServer ? types::HostedLIDServer : types::HostedServer);
    }
    out.push_back(std::move(device));
  }
  return out;
}

// Reads the "device" children directly, with no "device-list" level and no look at the node's own
// tag. "is_hosted" is ignored, so each device keeps the server of `user`. A missing "dhash" gives
// an empty string.
std::pair<std::vector<JID>, std::string> parseDVDeviceList(const JID& user, const Node& devices) {
  std::vector<JID> out;
  for (const auto& child : devices.GetChildren()) {
    auto number = deviceNumber(child);
    if (!number) continue;
    JID device = user;
    device.Device = *number;
    out.push_back(std::move(device));
  }
  return {std::move(out), devices.AttrGetter().OptionalString("dhash")};
}

// Sorts the users in one pass, then runs at most one usync query followed by the "dvid:devices"
// queries. The result is therefore not in the order of `users`: cached users and bots come first,
// then usync answers, then Zedadorad ones. A failed query fails the whole call, but what was
// cached before it stays. `mu_` is held throughout, so notification handlers wait and cannot
// change the cache halfway.
platform::Result<std::vector<JID>> internal::DeviceDirectory::GetUserDevices(const platform::Context& ctx,
                                                                             const std::vector<JID>& users) {
  std::lock_guard lock(mu_);
  std::vector<JID> result;
  std::vector<JID> zedadorad;
  std::vector<JID> usyncUsers;
  for (const auto& user : users) {
    // An entry with an empty list counts as unknown, so a user answered without devices is asked
    // for again on each call.
    if (auto it = cache_.find(user); it != cache_.end() && !it->second.devices.empty()) {
      result.insert(result.end(), it->second.devices.begin(), it->second.devices.end());
    } else if (user.Server == types::ZedadoradServer) {
      zedadorad.push_back(user);
    } else if (user.IsBot()) {
      // A bot stands for itself as its only address; it is neither queried here nor cached.
      result.push_back(user);
    } else {
      usyncUsers.push_back(user);
    }
  }
  if (!usyncUsers.empty()) {
    auto list = Usync(ctx, usyncUsers, "query", "message", {Node{"devices", {{"version", std::string("2")}}, {}}});
    if (!list) return platform::Fail(list.error());
    for (const auto& child : list->GetChildren()) {
      auto jid = answeredUser(child);
      // Users the service leaves out, or answers without a usable "jid", add nothing to the result
      // and cause no error.
      if (!jid) continue;
      auto devices = parseDeviceList(*jid, child.GetChildByTag("devices"));
      // The hash is computed here from the parsed devices, unlike the Zedadorad path, which stores
      // the one the service sends. The key is the answered address, not the requested one.
      cache_[*jid] = deviceCache{devices, participantListHashV2(devices)};
      result.insert(result.end(), devices.begin(), devices.end());
    }
  }
  if (!zedadorad.empty()) {
    auto devices = getDVIDDevices(ctx, zedadorad);
    if (!devices) return platform::Fail(devices.error());
    result.insert(result.end(), devices->begin(), devices->end());
  }
  return result;
}

// Builds one "user" node per address, sends them in a single query and returns the answer's "list"
// node for the caller to read. Takes no lock itself; GetUserDevices calls it with `mu_` already
// held, so locking here would mean locking the mutex twice.
platform::Result<Node> internal::DeviceDirectory::Usync(const platform::Context& ctx, const std::vector<JID>& users,
                                                        std::string_view mode, std::string_view contextName,
                                                        std::vector<Node> query,
                                                        const std::vector<UsyncExtras>& extras) {
  if (extras.size() > 1) return platform::Fail("only one extra parameter may be provided to usync()");
  const UsyncExtras none;
  // `none` has to be a named local, because `extra` refers to it for the rest of the function.
  const UsyncExtras& extra = extras.empty() ? none : extras.front();
  std::vector<Node> userNodes;
  userNodes.reserve(users.size());
  for (const auto& requested : users) {
    // The lookup is per user, so device 3 of user 7 is asked for as plain user 7.
    const JID user = requested.ToNonAD();
    if (user.Server == types::LegacyUserServer) {
      // Legacy users are named by address text in a "contact" child and carry no "jid" attribute.
      userNodes.push_back(Node{"user", {}, std::vector<Node>{Node{"contact", {}, user.String()}}});
      continue;
    }
    if (user.Server != types::DefaultUserServer && user.Server != types::HiddenUserServer) {
      // One unsupported address fails the whole lookup, and it does so before anything is sent.
      // Zedadorad addresses end here too, which is why GetUserDevices sorts them out first.
      return platform::Fail("unknown user server '" + user.Server + "'");
    }
    Node node{"user", {{"jid", user}}, {}};
    if (user.IsBot()) {
      std::string persona;
      for (const auto& bot : extra.Bots) {
        // The loop does not stop at a match, so the last entry for a bot wins. Without a match the
        // persona stays empty, but the "profile" node is still sent.
        if (bot.JID.User == user.User) persona = bot.PersonaID;
      }
      node.Content = std::vector<Node>{
          Node{"bot", {}, std::vector<Node>{Node{"profile", {{"persona_id", persona}}, {}}}}};
    } else if (extra.WithPrivacyTokens) {
      auto token = token_(ctx, user);
      if (!token) {
        // A token that cannot be loaded is not fatal: the user is still asked for, just without a
        // "tctoken" child.
        log_->Warnf("Failed to get privacy token for usync status query to {}: {}", user.String(), token.error().Text());
      } else if (*token && !(*token)->empty()) {
        node.Content = std::vector<Node>{Node{"tctoken", {}, binary::Bytes{**token}}};
      }
    }
    userNodes.push_back(std::move(node));
  }
  IQRequest iq;
  iq.Namespace = "usync";
  iq.Type = "get";
  iq.To = types::ServiceJID;
  iq.Content = std::vector<Node>{Node{"usync",
                                      {{"sid", requestID_()},
                                       {"mode", std::string(mode)},
                                       {"last", std::string("true")},
                                       {"index", std::string("0")},
                                       {"context", std::string(contextName)}},
                                      std::vector<Node>{Node{"query", {}, std::move(query)},
                                                        Node{"list", {}, std::move(userNodes)}}}};
  auto answer = query_(ctx, std::move(iq));
  if (!answer) return platform::Fail(platform::Error::Wrap(answer.error(), "failed to send usync query: %w"));
  auto [list, found] = answer->GetOptionalChildByTag("usync", "list");
  if (!found) return platform::Fail(ElementMissingError("list", "response to usync query"));
  return list;
}

// Asks in chunks, one after another: 16 users make a query of 15 and one of 1. Each answer is
// cached before the next query goes out, so when a later chunk fails the call returns an error but
// the earlier users stay cached.
platform::Result<std::vector<JID>> internal::DeviceDirectory::getDVIDDevices(const platform::Context& ctx,
                                                                             const std::vector<JID>& users) {
  std::vector<JID> result;
  for (size_t start = 0; start < users.size(); start += kDVIDChunk) {
    const size_t end = std::min(users.size(), start + kDVIDChunk);
    auto answer = getDVIDDevicesInternal(ctx, std::vector<JID>(users.begin() + start, users.begin() + end));
    if (!answer) return platform::Fail(answer.error());
    for (const auto& child : answer->GetChildren()) {
      auto jid = answeredUser(child);
      if (!jid) continue;
      auto [devicesNode, found] = child.GetOptionalChildByTag("devices");
      // A user answered without a "devices" node is treated like one with an empty node: it gets
      // an entry with no devices and no hash.
      auto [devices, dhash] = parseDVDeviceList(*jid, found ? devicesNode : Node{"devices", {}, {}});
      // Has to come before the next line, which moves `devices` into the cache.
      result.insert(result.end(), devices.begin(), devices.end());
      cache_[*jid] = deviceCache{std::move(devices), std::move(dhash)};
    }
  }
  return result;
}

// Sends a single query for all of `users` and leaves both chunking and caching to getDVIDDevices.
// Fails when the query fails or the answer has no "users" element.
platform::Result<Node> internal::DeviceDirectory::getDVIDDevicesInternal(const platform::Context& ctx,
                                                                         const std::vector<JID>& users) {
  std::vector<Node> userNodes;
  userNodes.reserve(users.size());
  for (const auto& user : users) userNodes.push_back(Node{"user", {{"jid", user}}, {}});
  IQRequest iq;
  iq.Namespace = "dvid:devices";
  iq.Type = "get";
  iq.To = types::ServiceJID;
  iq.Content = std::vector<Node>{Node{"users", {}, std::move(userNodes)}};
  auto answer = query_(ctx, std::move(iq));
  if (!answer) return platform::Fail(platform::Error::Wrap(answer.error(), "failed to send usync query: %w"));
  auto [usersNode, found] = answer->GetOptionalChildByTag("users");
  if (!found) return platform::Fail(ElementMissingError("users", "response to dvid devices query"));
  return usersNode;
}

// Removes the entry for exactly this address, so the next GetUserDevices asks the service. An
// entry under the user's other address stays, and an unknown user is no error.
void internal::DeviceDirectory::Forget(const JID& user) {
  std::lock_guard lock(mu_);
  cache_.erase(user);
}

}  // namespace kolvanic
