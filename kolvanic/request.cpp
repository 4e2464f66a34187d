// The handshake step of the client, frame routing, node sending and info queries.
#include <cstdio>

#include "kolvanic/binary/codec.h"
#include "kolvanic/client.h"
#include "kolvanic/errors.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Ok;

const Error ErrIQTimedOut = Error::Sentinel("info query timed out");
const Error ErrNotConnected = Error::Sentinel("websocket not connected");

namespace {

std::string Hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool isDisconnectNode(const Node& n) { return n.Tag == "xmlstreamend" || n.Tag == "stream:error"; }

}  // namespace

Client::~Client() {
  std::shared_ptr<socket::NoiseSocket> s;
  {
    std::unique_lock lock(socketLock_);
    s.swap(socket_);
  }
  if (s) s->Stop(false);
}

std::shared_ptr<socket::NoiseSocket> Client::currentSocket() const {
  std::shared_lock lock(socketLock_);
  return socket_;
}

platform::Status Client::doHandshake(const platform::Context& ctx, std::shared_ptr<socket::FrameSocket> fs,
                                     const util::keys::KeyPair& ephemeral) {
  if (!Store || !Store->NoiseKey) return Fail("device has no noise key");
  PayloadSource payload = GetClientPayload;
  if (!payload) {
    auto device = Store;
    payload = [device] { return device->GetClientPayload(); };
  }
  auto ns = kolvanic::doHandshake(
      ctx, std::move(fs), ephemeral, *Store->NoiseKey, payload,
      [this](const platform::Context& c, std::string frame) { handleFrame(c, frame); },
      [](const platform::Context&, socket::NoiseSocket&, bool) {}, Handshake);
  if (!ns) return Fail(ns.error());
  std::unique_lock lock(socketLock_);
  socket_ = std::move(*ns);
  return Ok();
}

void Client::handleFrame(const platform::Context& ctx, std::string_view frame) {
  auto body = binary::Unpack(frame);
  if (!body) {
    Log->Warnf("Failed to decompress frame: {}", body.error().Text());
    Log->Debugf("Errored frame hex: {}", Hex(frame));
    return;
  }
  auto node = binary::Unmarshal(*body);
  if (!node) {
    Log->Warnf("Failed to decode node in frame: {}", node.error().Text());
    Log->Debugf("Errored frame hex: {}", Hex(*body));
    return;
  }
  recvLog_->Debugf("{}", node->String());
  if (node->Tag == "xmlstreamend") {
    Log->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(ctx, *node)) return;
  if (node->Tag != "ack") Log->Debugf("Didn't handle Ombrix node {}", node->Tag);
}

platform::Result<std::string> Client::sendNodeAndGetData(const platform::Context& ctx, const Node& node) {
  auto s = currentSocket();
  if (!s) return Fail(ErrNotConnected);
  auto data = binary::Marshal(node);
  if (!data) return Fail(data.error());
  sendLog_->Debugf("{}", node.String());
  if (auto st = s->SendFrame(ctx, *data); !st) return Fail(st.error());
  return *data;
}

platform::Status Client::sendNode(const platform::Context& ctx, const Node& node) {
  auto r = sendNodeAndGetData(ctx, node);
  if (!r) return Fail(r.error());
  return Ok();
}

std::string Client::generateRequestID() { return uniqueID_ + std::to_string(++idCounter_); }

Client::Waiter Client::waitResponse(const std::string& id) {
  auto w = std::make_shared<platform::BoundedQueue<Node>>(1);
  std::lock_guard lock(responseWaitersLock_);
  responseWaiters_[id] = w;
  return w;
}

void Client::cancelResponse(const std::string& id, const Waiter& waiter) {
  waiter->Close();
  std::lock_guard lock(responseWaitersLock_);
  if (auto it = responseWaiters_.find(id); it != responseWaiters_.end() && it->second == waiter) {
    responseWaiters_.erase(it);
  }
}

bool Client::receiveResponse(const platform::Context& ctx, const Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  auto it = node.Attrs.find("id");
  if (it == node.Attrs.end() || !std::holds_alternative<std::string>(it->second)) return false;
  Waiter w;
  {
    std::lock_guard lock(responseWaitersLock_);
    auto found = responseWaiters_.find(std::get<std::string>(it->second));
    if (found == responseWaiters_.end()) return false;
    w = std::move(found->second);
    responseWaiters_.erase(found);
  }
  (void)w->Push(ctx, node);
  return true;
}

void Client::clearResponseWaiters(const Node& node) {
  std::lock_guard lock(responseWaitersLock_);
  for (auto& [id, w] : responseWaiters_) {
    if (!w->TryPush(node)) w->Close();
  }
  responseWaiters_.clear();
}

platform::Result<Node> Client::sendIQ(const platform::Context& ctx, IQRequest query) {
  const auto timeout = query.Timeout.count() == 0 ? std::chrono::nanoseconds(DefaultRequestTimeout) : query.Timeout;
  if (query.ID.empty()) query.ID = generateRequestID();
  auto waiter = waitResponse(query.ID);
  binary::AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SmaxID.empty()) attrs["smax_id"] = query.SmaxID;
  if (!query.To.Server.empty()) attrs["to"] = query.To;
  if (!query.Target.Server.empty()) attrs["target"] = query.Target;
  auto sent = sendNodeAndGetData(ctx, Node{"iq", std::move(attrs), std::move(query.Content)});
  if (!sent) {
    cancelResponse(query.ID, waiter);
    return Fail(sent.error());
  }
  auto wait = platform::WithTimeout(ctx, timeout, Handshake.Clock);
  auto answer = waiter->Pop(wait);
  if (!answer) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrIQTimedOut);
  }
  if (isDisconnectNode(*answer)) {
    // Resending after a reconnect comes with reconnecting; until then a cut-off query fails.
    return Fail(DisconnectedError("info query", *answer).AsError());
  }
  if (answer->Tag == "iq") {
    auto type = answer->Attrs.find("type");
    const std::string t = type != answer->Attrs.end() ? binary::ValueText(type->second) : "";
    if (t == "result") return *answer;
    if (t == "error") return Fail(parseIQError(*answer).AsError());
  }
  IQError unexpected;
  unexpected.RawNode = *answer;
  return Fail(unexpected.AsError());
}

}  // namespace kolvanic
