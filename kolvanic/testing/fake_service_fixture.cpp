/*
 * Runs a client against a test service on a hand-moved clock and turns each event into a line of
 * text that tests can count and wait for. SetUp builds the device and then the client on it, and
 * ConnectAndLogIn opens the connection. From then on the client calls record, which appends under
 * mu_ and wakes the waiting methods. Quiet decides when the clock may take its next step.
 */
#include "kolvanic/testing/fake_service_fixture.h"

#include <algorithm>

namespace kolvanic::testing {

platform::Status CountingContainer::DeleteDevice(const platform::Context&, store::Device&) {
  ++deletes;
  return platform::Ok();
}

platform::Status CountingContainer::PutDevice(const platform::Context&, store::Device&) {
  ++puts;
  return platform::Ok();
}

platform::Result<std::vector<store::PreKeyPtr>> PreKeyStore::GetOrGenPreKeys(const platform::Context&,
                                                                             uint32_t count) {
  std::vector<store::PreKeyPtr> keys;
  std::lock_guard lock(mu_);
  // The counter goes up before use, so IDs start at 1: a first call for 3 gives 1, 2, 3 and a next
  // call for 2 gives 4, 5. Holding mu_ over the whole loop keeps each batch consecutive.
  for (uint32_t i = 0; i < count; ++i) keys.push_back(util::keys::NewPreKey(++lastID_));
  return keys;
}

platform::Status PreKeyStore::MarkPreKeysAsUploaded(const platform::Context&, uint32_t upTo) {
  std::lock_guard lock(mu_);
  markedUpTo = upTo;
  return platform::Ok();
}

platform::Result<int> PreKeyStore::UploadedPreKeyCount(const platform::Context&) {
  // Both fields read here are atomic, so a test can change them while the client runs without
  // taking mu_.
  if (countFails) return platform::Fail("store is locked");
  return uploaded.load();
}

FakeServiceTest::FakeServiceTest() = default;
FakeServiceTest::~FakeServiceTest() = default;

void FakeServiceTest::SetUp() {
  {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  device_ = std::make_shared<store::Device>();
  device_->Bind(preKeyStore_, std::make_shared<store::NoopStore>(), container_);
  device_->NoiseKey = util::keys::NewKeyPair();
  device_->IdentityKey = util::keys::NewKeyPair();
  // Needs the identity key made just above, as that key does the signing.
  device_->SignedPreKey = device_->IdentityKey->CreateSignedPreKey(1);
  device_->RegistrationID = 4242;
  device_->SetID(types::JID{"1", 0, 2, 0, std::string(types::ZedadoradServer)});
  MakeClient();
}

void FakeServiceTest::MakeClient() {
  Client::Options options;
  options.Handshake.Clock = clock_;
  // Has to come before the options are moved into the new client below.
  service_.Configure(options);
  auto log = util::log::Structured(platform::log::Logger(sink_, platform::log::Level::kDebug));
  client_ = Client::NewClient(device_, std::move(log), std::move(options));
  client_->SetClientPayload([] { return std::make_shared<OXWebProtobufsOx6::ClientPayload>(); });
  client_->AddEventHandler([this](const events::Event& e) { record(e); });
}

void FakeServiceTest::TearDown() {
  // The client goes while the clock, sink and service still exist, and before the log is printed.
  client_.reset();
  // A failing test shows what the client logged, to tell which wait went wrong.
  if (HasFailure()) {
    for (const auto& l : sink_->Lines()) std::cerr << "  log: " << l << "\n";
  }
}

void FakeServiceTest::ConnectAndLogIn() {
  // Counted before connecting, so a repeated login can't be satisfied by an old event: with one
  // Connected already recorded, this waits for the second.
  const size_t logins = CountEvents("events.Connected") + 1;
  auto st = client_->Connect();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_TRUE(client_->WaitForConnection(testkit::kWaitDeadline));
  ASSERT_TRUE(WaitForEvent("events.Connected", logins));
}

bool FakeServiceTest::Quiet() {
  if (ClientTestPeer(*client_).UndeliveredEvents() != 0 || ClientTestPeer(*client_).NodesWindingDown() != 0) return false;
  if (HistoryLoopBusy()) return false;
  // The comparison is strict: if 7 waits had begun when the ping was answered, the count must
  // reach 8, which shows that a new wait started after the answer.
  if (clock_->WaitsBegun() <= service_.WaitsAtPingAnswer()) return false;
  for (const auto& id : ClientTestPeer(*client_).AwaitedResponses()) {
    // A query the service has not marked as unanswered may still be on its way or have a reply
    // coming, so the clock must hold still.
    if (!service_.Unanswered(id)) return false;
  }
  return true;
}

bool FakeServiceTest::HistoryLoopBusy() {
  return ClientTestPeer(*client_).historySyncHandlerStarted().load() &&
         ClientTestPeer(*client_).historySyncNotifications().Takers() == 0;
}

void FakeServiceTest::Send(const Node& n) { service_.Deliver(n); }

std::vector<std::string> FakeServiceTest::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

size_t FakeServiceTest::CountEvents(const std::string& name) {
  std::lock_guard lock(mu_);
  // Compares the whole text, details included: a stream error with code 515 is counted only if the
  // name passed ends in " 515".
  return std::count(events_.begin(), events_.end(), name);
}

bool FakeServiceTest::WaitForEvent(const std::string& name, size_t n) {
  std::unique_lock lock(mu_);
  // The condition is checked before sleeping, so events recorded before the call count too; false
  // means the deadline passed first.
  return cv_.wait_for(lock, testkit::kWaitDeadline,
                      [&] { return size_t(std::count(events_.begin(), events_.end(), name)) >= n; });
}

bool FakeServiceTest::WaitForEvents(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

bool FakeServiceTest::WaitForLog(const std::string& text, size_t n) {
  return testkit::WaitUntil([&] { return LogCount(text) >= n; }, "the client logged " + text);
}

size_t FakeServiceTest::LogCount(const std::string& text) {
  size_t n = 0;
  // Adds at most one per record, however often the text occurs in it.
  for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
  return n;
}

std::vector<Node> FakeServiceTest::Queries(const std::string& xmlns) {
  std::vector<Node> out;
  for (const auto& f : server_.Frames()) {
    auto n = Decode(f);
    // Frames that don't decode are skipped, so they neither fail the test nor show up in the
    // result.
    if (n && n->Tag == "iq" && Attr(*n, "xmlns") == xmlns) out.push_back(*n);
  }
  return out;
}

void FakeServiceTest::record(const events::Event& e) {
  std::string text(events::TypeName(e));
  std::optional<std::chrono::system_clock::time_point> lastSuccess;
  // Builds the text before mu_ is taken. For example, an offline preview with Total 5 and Messages
  // 3 becomes its type name followed by " 5/3".
  std::visit(platform::Overloaded{
                 [&](const events::ConnectFailure& f) { text += " " + std::to_string(f.Reason.value) + " " + f.Message; },
                 [&](const events::LoggedOut& l) {
                   text += std::string(l.OnConnect ? " on connect " : " on stream ") + std::to_string(l.Reason.value);
                 },
                 [&](const events::StreamError& s) { text += " " + s.Code; },
                 [&](const events::OfflineSyncCompleted& o) { text += " " + std::to_string(o.Count); },
                 [&](const events::OfflineSyncPreview& p) {
                   text += " " + std::to_string(p.Total) + "/" + std::to_string(p.Messages);
                 },
                 [&](const events::KeepAliveTimeout& k) {
                   text += " " + std::to_string(k.ErrorCount);
                   lastSuccess = k.LastSuccess;
                 },
                 [&](const events::TemporaryBan& b) { text += " " + b.String(); },
                 [](const auto&) {},  // the type name alone
             },
             e);
  {
    std::lock_guard lock(mu_);
    events_.push_back(text);
    // Stored under the same lock as the text, so whoever sees the timeout event also finds its
    // time. Other events add nothing here, so indexes don't line up with events_.
    if (lastSuccess) lastSuccess_.push_back(*lastSuccess);
  }
  cv_.notify_all();
}

}  // namespace kolvanic::testing
