#include "app/shell/demo_mode.h"

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "app/model/params.h"
#include "platform/json/rawpath.h"
#include "platform/mainloop/executor.h"
#include "platform/text/text.h"

namespace app::shell {

namespace fs = std::filesystem;
namespace json = platform::json;

std::optional<fs::path> DemoDataDirectory(const platform::defaults::Defaults& defaults, const fs::path& home) {
  auto text = defaults.String("DemoData");
  if (!text || text->empty()) return std::nullopt;
  if (*text == "~") return home;
  if (text->starts_with("~/")) return home / text->substr(2);
  return fs::path(*text);
}

std::filesystem::path DemoDefaultsFile(const fs::path& demoFolder) { return demoFolder / "defaults.json"; }

namespace {

// Case- and accent-insensitive containment, as the core's own search folds.
std::string Fold(std::string_view s) {
  auto stripped = platform::text::StripAccents(s);
  return platform::text::SimpleLower(stripped ? std::string_view(*stripped) : s);
}

bool FoldedContains(std::string_view haystack, const std::string& foldedNeedle) {
  return Fold(haystack).find(foldedNeedle) != std::string::npos;
}

// The kind of a node that may be absent (null pointer).
json::Kind KindOrNull(const json::Node* n) { return n ? json::KindOf(n) : json::Kind::kNull; }

const json::Node* Member(const json::Node* object, std::string_view key) {
  if (KindOrNull(object) != json::Kind::kObject) return nullptr;
  size_t n = json::ObjectSize(object);
  for (size_t i = 0; i < n; ++i) {
    auto [k, v] = json::ObjectAt(object, i);
    if (k == key) return v;
  }
  return nullptr;
}

std::optional<std::string> TextParam(const json::Node* params, std::string_view key) {
  const json::Node* v = Member(params, key);
  if (KindOrNull(v) != json::Kind::kString) return std::nullopt;
  return json::GetString(v);
}

std::optional<int64_t> IntParam(const json::Node* params, std::string_view key) {
  const json::Node* v = Member(params, key);
  if (KindOrNull(v) == json::Kind::kInteger) return json::GetInt(v);
  if (KindOrNull(v) == json::Kind::kUnsigned) return std::numeric_limits<int64_t>::max();
  return std::nullopt;
}

template <class T>
std::string EncodeOrEmpty(const T& v) {
  auto text = model::Encode(v);
  return text ? *text : std::string("{}");
}

// A relative name of a file in the demo folder becomes that file's URL.
void ResolvePicture(const fs::path& folder, std::optional<std::string>& ref) {
  if (!ref || ref->empty() || ref->find(':') != std::string::npos || ref->front() == '/') return;
  fs::path rel(*ref);
  for (const auto& part : rel) {
    if (part == "..") return;  // stays inside the folder
  }
  std::error_code ec;
  fs::path file = fs::absolute(folder / rel, ec);
  if (ec) return;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) return;
  *ref = uri;
  g_free(uri);
}

void ResolveParticipants(const fs::path& folder, std::vector<model::Participant>& people) {
  for (auto& p : people) ResolvePicture(folder, p.avatarURL);
}

// The file of the demo folder that a picture reference names: a file: URL
// inside the folder, as ResolvePicture makes of a relative name (it leaves
// names with "..", absolute paths and other URLs as they stand, and those
// name none). Whether a link inside leads out of the folder is the store's
// to judge when it opens the file.
std::optional<fs::path> DemoFile(const fs::path& folder, const std::optional<std::string>& ref) {
  if (!ref || !ref->starts_with("file://")) return std::nullopt;
  gchar* name = g_filename_from_uri(ref->c_str(), nullptr, nullptr);
  if (!name) return std::nullopt;
  fs::path file(name);
  g_free(name);
  std::error_code ec;
  fs::path root = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  fs::path rel = file.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return file;
}

}  // namespace

DemoCore::DemoCore(platform::mainloop::Env& env, Options options)
    : folder_(std::move(options.folder)), accounts_(options.accounts), env_(env) {}

DemoCore::~DemoCore() {
  lifetime_.end();  // a load that finishes now is not delivered
  loading_.Close();
  if (presenceTimer_) env_.cancel(presenceTimer_);
}

std::string DemoCore::ReplyText(int64_t id, std::string_view resultJSON) {
  return R"({"type":"response","id":)" + std::to_string(id) + R"(,"result":)" + std::string(resultJSON) + "}";
}

std::string DemoCore::ReplyFor(int64_t id, const platform::Result<std::string>& result) {
  if (result) return ReplyText(id, *result);
  std::string out = R"({"type":"response","id":)" + std::to_string(id) + R"(,"error":)";
  json::AppendQuoted(out, result.error().Text());
  out += '}';
  return out;
}

std::string DemoCore::EventText(std::string_view name, std::string_view dataJSON) {
  std::string out = R"({"type":"event","event":)";
  json::AppendQuoted(out, name);
  out += R"(,"data":)";
  out += dataJSON;
  out += '}';
  return out;
}

void DemoCore::start() {
  if (!folder_ || started_) return;
  started_ = true;
  // The executor and the delivery are made on the main thread, before the worker posts to it.
  auto* exec = &platform::mainloop::MainExecutor::Default();
  auto deliver = lifetime_.guard([this](const std::shared_ptr<platform::Result<Data>>& data) {
    finishStart(std::move(*data));
  });
  auto run = loading_.Go("read demo.json", [folder = *folder_, deliver, exec](const platform::Context&) {
    // The decoded data goes to the main thread in a box of its own, and is
    // delivered there only while the demo core still exists.
    auto data = std::make_shared<platform::Result<Data>>(Read(folder));
    // Reading a large demo leaves this thread's heap with tens of megabytes
    // freed but still resident; they go back to the system before the main
    // thread builds its own copy of the chats.
    malloc_trim(0);
    exec->Post([deliver, data]() mutable { deliver(data); });
  });
  if (!run) finishStart(Read(*folder_));  // no thread to spare: read here
}

platform::Result<DemoCore::Data> DemoCore::Read(const fs::path& folder) {
  std::ifstream in(folder / "demo.json", std::ios::binary);
  if (!in) return platform::Fail("the file " + (folder / "demo.json").string() + " can't be opened");
  std::string text;
  in.seekg(0, std::ios::end);
  if (auto size = in.tellg(); size > 0) text.reserve(static_cast<size_t>(size));
  in.seekg(0, std::ios::beg);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto decoded = DecodeData(text);
  if (!decoded) return platform::Fail(decoded.error());
  ResolvePictures(folder, *decoded);
  PackMessages(*decoded);
  return decoded;
}

namespace {

// Printable ASCII: a key both JSON readers decode alike.
bool PlainKey(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

}  // namespace

platform::Result<DemoCore::Data> DemoCore::DecodeData(std::string_view text) {
  // The messages are most of a large demo (100,000 for 10,000 chats), and a
  // document of the whole text is several times the text. They are decoded
  // one chat at a time from the raw text instead, beside the rest of the
  // file decoded without them, so only one chat's document exists at once.
  // The result is what decoding the whole text gives; a text of any other
  // shape, or with a fault, is decoded whole (which words its errors).
  auto whole = [&] { return model::Decode<Data>(text); };
  // Below the document reader's depth limit, so that the pieces read
  // exactly what the whole would.
  constexpr size_t kDepth = 990;
  auto members = json::rawpath::Members(text, kDepth);
  if (!members) return whole();
  std::optional<std::string_view> messages;
  for (const auto& [key, raw] : *members) {
    if (!PlainKey(key)) return whole();
    if (!EqualsIgnoringCase(key, "messages")) continue;
    if (key != "messages" || messages) return whole();  // read by another rule, or repeated
    messages = raw;
  }
  if (!messages || json::rawpath::Leading(*messages) != '{') return whole();
  auto threads = json::rawpath::Members(*messages);
  if (!threads) return whole();
  std::string rest;
  size_t at = static_cast<size_t>(messages->data() - text.data());
  rest.reserve(text.size() - messages->size() + 2);
  rest.append(text.substr(0, at)).append("{}").append(text.substr(at + messages->size()));
  auto data = model::Decode<Data>(rest);
  if (!data) return whole();
  for (auto& [thread, raw] : *threads) {
    if (!PlainKey(thread)) return whole();
    auto list = model::Decode<std::vector<model::ChatMessage>>(raw);
    if (!list) return whole();
    data->messages.insert_or_assign(std::move(thread), std::move(*list));
  }
  return data;
}

void DemoCore::finishStart(platform::Result<Data> data) {
  if (!data) {
    env_.log("Demo: couldn't read demo.json: " + data.error().Text());
  } else if (!data_) {
    data_ = std::move(*data);
  }
  loaded_ = true;

  std::vector<StoredAccount> stored;
  if (data_ && data_->accounts) {
    for (const auto& a : *data_->accounts) stored.push_back(StoredAccount{a.key, NewUUID(), a.userID, a.name});
  }
  if (accounts_) accounts_->installDemoAccounts(stored);

  State s{"connected", std::nullopt};
  if (data_) s.account = data_->account;
  emitState("state", s);

  presenceTimer_ = env_.after(std::chrono::milliseconds(500), [this] {
    presenceTimer_ = 0;
    if (!data_ || !data_->presence) return;
    for (const auto& p : *data_->presence) emitPresence("presence", p);
  });
  for (auto& fn : std::exchange(afterLoad_, {})) fn();
}

void DemoCore::whenLoaded(std::function<void()> fn) {
  if (loaded_) {
    fn();
  } else {
    afterLoad_.push_back(std::move(fn));
  }
}

platform::Status DemoCore::load(std::string_view text) {
  if (data_) return platform::Fail("demo data already loaded");
  auto decoded = DecodeData(text);
  if (!decoded) return platform::Fail(decoded.error());
  data_ = std::move(*decoded);
  if (folder_) ResolvePictures(*folder_, *data_);
  PackMessages(*data_);
  return platform::Ok();
}

void DemoCore::ResolvePictures(const fs::path& folder, Data& data) {
  ResolvePicture(folder, data.account.avatarURL);
  for (auto& c : data.conversations) {
    ResolvePicture(folder, c.avatarURL);
    ResolveParticipants(folder, c.participants);
  }
  if (data.contacts) ResolveParticipants(folder, *data.contacts);
  for (auto& [thread, list] : data.messages) {
    for (auto& m : list) {
      for (auto& a : m.attachments) {
        ResolvePicture(folder, a.url);
        ResolvePicture(folder, a.previewURL);
        if (a.poll) {
          for (auto& option : a.poll->options) ResolveParticipants(folder, option.voters);
        }
      }
    }
  }
}

void DemoCore::PackMessages(Data& data) {
  for (auto& [thread, list] : data.messages) {
    data.messageTexts.insert_or_assign(thread, EncodeOrEmpty(list));
    std::vector<model::ChatMessage>().swap(list);  // each chat's records go as soon as they are text
  }
  data.messages.clear();
}

std::vector<model::ChatMessage> DemoCore::messagesOf(const std::string& thread) const {
  if (!data_) return {};
  auto it = data_->messageTexts.find(thread);
  if (it == data_->messageTexts.end()) return {};
  auto list = model::Decode<std::vector<model::ChatMessage>>(it->second);
  return list ? std::move(*list) : std::vector<model::ChatMessage>{};
}

std::string DemoCore::handle(std::string_view method, std::string_view params) const {
  auto doc = json::Document::Parse(params);
  const json::Node* root = doc ? doc->Root() : nullptr;
  return ReplyFor(0, resultFor(method, root));
}

platform::Result<std::string> DemoCore::resultFor(std::string_view method, const json::Node* params) const {
  if (KindOrNull(params) != json::Kind::kObject) params = nullptr;  // unusable: an empty object
  std::string thread = TextParam(params, "threadID").value_or("");
  const bool aboutMessages = method.starts_with("messages.");
  const std::vector<model::ChatMessage> chatMessages = aboutMessages ? messagesOf(thread) : std::vector<model::ChatMessage>{};
  const std::vector<model::ChatMessage>* chat = &chatMessages;

  if (method == "threads.list") {
    return EncodeOrEmpty(data_ ? data_->conversations : std::vector<model::Conversation>{});
  }
  if (method == "messages.list" || method == "messages.stored") {
    int64_t before = IntParam(params, "before").value_or(std::numeric_limits<int64_t>::max());
    int64_t limit = std::max<int64_t>(0, IntParam(params, "limit").value_or(50));
    std::vector<model::ChatMessage> older;
    for (const auto& m : *chat) {
      if (m.timestamp < before) older.push_back(m);
    }
    if (static_cast<int64_t>(older.size()) > limit) older.erase(older.begin(), older.end() - limit);
    return EncodeOrEmpty(model::MessageBatch{std::move(older), false});
  }
  if (method == "messages.search") {
    std::string needle = Fold(TextParam(params, "text").value_or(""));
    std::vector<model::ChatMessage> found;
    if (!needle.empty()) {
      for (const auto& m : *chat) {
        if (FoldedContains(m.text, needle)) found.push_back(m);
      }
    }
    return EncodeOrEmpty(model::MessageBatch{std::move(found), false});
  }
  if (method == "messages.pinned") {
    std::vector<model::ChatMessage> pinned;
    for (const auto& m : *chat) {
      if (m.isPinned.value_or(false)) pinned.push_back(m);
    }
    return EncodeOrEmpty(model::MessageBatch{std::move(pinned), false});
  }
  if (method == "contacts.search" || method == "contacts.searchPeople") {
    std::string needle = Fold(TextParam(params, "text").value_or(""));
    std::vector<model::Participant> found;
    if (data_ && data_->contacts) {
      for (const auto& p : *data_->contacts) {
        if (needle.empty() || FoldedContains(p.name, needle)) found.push_back(p);
      }
    }
    return EncodeOrEmpty(found);
  }
  if (method == "threads.open") return openThread(TextParam(params, "userID").value_or(""));
  if (method == "threads.createGroup") return platform::Fail("Groups can't be created in the demo.");
  if (method == "userAgent") return R"({"userAgent":""})";
  if (method == "web.threadPath" || method == "web.threadWebID") return R"({"path":"","webID":""})";
  if (method == "messages.fetchOlder") return EncodeOrEmpty(model::FetchOlderResult{0, false});
  if (method == "media.download") return downloadResult(thread, params);
  return "{}";
}

// The direct chat with one of the demo's people: the demo's own chat with
// them, or a new, empty one started now (a direct chat's ID is the other
// person's).
platform::Result<std::string> DemoCore::openThread(const std::string& userID) const {
  if (!data_) return platform::Fail("The demo isn't loaded.");
  for (const auto& c : data_->conversations) {
    if (c.isGroup) continue;
    if (c.id == userID) return EncodeOrEmpty(c);
    for (const auto& p : c.participants) {
      if (p.id == userID && p.id != data_->account.id) return EncodeOrEmpty(c);
    }
  }
  if (data_->contacts) {
    for (const auto& p : *data_->contacts) {
      if (p.id != userID) continue;
      model::Conversation chat;
      chat.id = p.id;
      chat.name = p.name;
      chat.avatarURL = p.avatarURL;
      chat.lastActivity = env_.nowMillis();  // started now: first in the list, dated today
      model::Participant me;
      me.id = data_->account.id;
      me.name = data_->account.name;
      me.avatarURL = data_->account.avatarURL;
      chat.participants = {std::move(me), p};
      return EncodeOrEmpty(chat);
    }
  }
  return platform::Fail("This person isn't one of the demo's people.");
}

// An attachment's picture is a file of the demo folder: its path is the
// download. Anything else (no such attachment, no file of the folder) is the
// empty object, as for every request the demo does not answer.
std::string DemoCore::downloadResult(const std::string& thread, const json::Node* params) const {
  if (!folder_) return "{}";
  std::string messageID = TextParam(params, "messageID").value_or("");
  std::string attachmentID = TextParam(params, "attachmentID").value_or("");
  for (const auto& m : messagesOf(thread)) {
    if (m.id != messageID) continue;
    for (const auto& a : m.attachments) {
      if (a.id != attachmentID) continue;
      if (auto file = DemoFile(*folder_, a.url)) return EncodeOrEmpty(model::PathResult{file->string()});
      return "{}";
    }
  }
  return "{}";
}

template <class T>
void DemoCore::emit(std::string_view name, const T& record) {
  if (!onEvent) return;
  std::string message = EventText(name, EncodeOrEmpty(record));
  onEvent(name, message);
}

void DemoCore::emitState(std::string_view name, const State& s) { emit(name, s); }
void DemoCore::emitPresence(std::string_view name, const Presence& p) { emit(name, p); }
void DemoCore::emitTyping(std::string_view name, const Typing& t) { emit(name, t); }

std::optional<model::ChatMessage> DemoCore::message(std::string_view id) const {
  if (!data_) return std::nullopt;
  for (const auto& [thread, text] : data_->messageTexts) {
    for (auto& m : messagesOf(thread)) {
      if (m.id == id) return std::move(m);
    }
  }
  return std::nullopt;
}

void DemoCoreLink::Start(const std::string&, VoCallback callback) {
  callback_ = callback;
  if (!core_.onEvent) {
    core_.onEvent = [callback](std::string_view, const std::string& message) { callback(message.c_str()); };
  }
  core_.start();
}

void DemoCoreLink::Request(const char* text) {
  if (!callback_ || !text) return;
  if (!core_.isLoaded()) {
    // Answered once the data is there, as the real core answers after its start-up.
    core_.whenLoaded(lifetime_.guard([this, request = std::string(text)] { Request(request.c_str()); }));
    return;
  }
  auto doc = json::Document::Parse(text);
  if (!doc) return;
  const json::Node* root = doc->Root();
  const json::Node* id = Member(root, "id");
  const json::Node* method = Member(root, "method");
  if (KindOrNull(id) != json::Kind::kInteger || KindOrNull(method) != json::Kind::kString) return;
  // The bridge matches replies by id, so this reply carries the request's.
  std::string reply = DemoCore::ReplyFor(json::GetInt(id), core_.resultFor(json::GetString(method), Member(root, "params")));
  callback_(reply.c_str());
}

}  // namespace app::shell
