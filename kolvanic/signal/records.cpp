/*
 * Converts session and sender-key records between the Signal library's protobuf bytes and the key
 * store's JSON text, in both directions. Plain structs mirror the JSON, and each names its keys
 * through JsonFields. Going out, the bytes are parsed into a protobuf message, copied into a form
 * by the functions ending in Out and marshalled; going in, the JSON is unmarshalled into a form,
 * and the functions ending in In fill a new message that is then serialised. The first failure
 * ends a conversion, and the half-filled message is dropped. No state is kept between calls.
 */
#include "kolvanic/signal/records.h"

#include <signal/sender_key.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "kolvanic/proto/signalRecords/SignalRecords.pb.h"
#include "platform/crypto/base64.h"
#include "platform/json/json.h"
#include "platform/signal/library.h"

namespace kolvanic::signal {

namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::json::Field;
using platform::signal::Adopt;
using platform::signal::Buffer;
using platform::signal::BufferBytes;
using platform::signal::GlobalContext;
using platform::signal::NewBuffer;

// A byte string of the JSON form: its Base64 text, or null.
using B64 = std::optional<std::string>;
template <class T>
using List = std::optional<std::vector<T>>;

// ---- The JSON form, field by field in its fixed order ----

struct ChainKeyForm {
  // ChainOut fills this struct by position, Key then Index, so the member order matters there; the
  // order of keys in the text comes from JsonFields alone.
  B64 Key;
  uint32_t Index = 0;
  static auto JsonFields() { return std::tuple{Field("Key", &ChainKeyForm::Key), Field("Index", &ChainKeyForm::Index)}; }
};

// ChainOut also builds this by position. The three strings share one type, so swapping two members
// here would compile and silently put one key's bytes under another's name.
struct MessageKeysForm {
  B64 CipherKey, MacKey, IV;
  uint32_t Index = 0;
  static auto JsonFields() {
    return std::tuple{Field("CipherKey", &MessageKeysForm::CipherKey), Field("MacKey", &MessageKeysForm::MacKey),
                      Field("IV", &MessageKeysForm::IV), Field("Index", &MessageKeysForm::Index)};
  }
};

struct ChainForm {
  B64 SenderRatchetKeyPublic, SenderRatchetKeyPrivate;
  std::optional<ChainKeyForm> ChainKey;
  List<MessageKeysForm> MessageKeys;
  static auto JsonFields() {
    return std::tuple{Field("SenderRatchetKeyPublic", &ChainForm::SenderRatchetKeyPublic),
                      Field("SenderRatchetKeyPrivate", &ChainForm::SenderRatchetKeyPrivate),
                      Field("ChainKey", &ChainForm::ChainKey), Field("MessageKeys", &ChainForm::MessageKeys)};
  }
};

// StateOut fills this by position in the order declared: the sequence, then public before private
// for the base, ratchet and identity keys. All six strings have the same type, so the compiler
// would not notice a changed order.
struct PendingKeyExchangeForm {
  uint32_t Sequence = 0;
  B64 LocalBaseKeyPublic, LocalBaseKeyPrivate, LocalRatchetKeyPublic, LocalRatchetKeyPrivate, LocalIdentityKeyPublic,
      LocalIdentityKeyPrivate;
  static auto JsonFields() {
    using F = PendingKeyExchangeForm;
    return std::tuple{Field("Sequence", &F::Sequence),
                      Field("LocalBaseKeyPublic", &F::LocalBaseKeyPublic),
                      Field("LocalBaseKeyPrivate", &F::LocalBaseKeyPrivate),
                      Field("LocalRatchetKeyPublic", &F::LocalRatchetKeyPublic),
                      Field("LocalRatchetKeyPrivate", &F::LocalRatchetKeyPrivate),
                      Field("LocalIdentityKeyPublic", &F::LocalIdentityKeyPublic),
                      Field("LocalIdentityKeyPrivate", &F::LocalIdentityKeyPrivate)};
  }
};

// A number that may be missing, written as an object rather than null so that a real 0 and no
// value stay distinct. StateOut fills it by position.
struct OptionalUint32Form {
  uint32_t Value = 0;
  bool IsEmpty = false;
  static auto JsonFields() {
    return std::tuple{Field("Value", &OptionalUint32Form::Value), Field("IsEmpty", &OptionalUint32Form::IsEmpty)};
  }
};

struct PendingPreKeyForm {
  std::optional<OptionalUint32Form> PreKeyID;
  uint32_t SignedPreKeyID = 0;
  B64 BaseKey;
  static auto JsonFields() {
    return std::tuple{Field("PreKeyID", &PendingPreKeyForm::PreKeyID),
                      Field("SignedPreKeyID", &PendingPreKeyForm::SignedPreKeyID),
                      Field("BaseKey", &PendingPreKeyForm::BaseKey)};
  }
};

// One session state, used for the current session and for each previous one. Numbers and flags
// hold no presence here: one that the message left unset is written as 0 or false, and StateIn
// then sets it explicitly to that value.
struct StateForm {
  B64 LocalIdentityPublic;
  uint32_t LocalRegistrationID = 0;
  bool NeedsRefresh = false;
  std::optional<PendingKeyExchangeForm> PendingKeyExchange;
  std::optional<PendingPreKeyForm> PendingPreKey;
  uint32_t PreviousCounter = 0;
  List<ChainForm> ReceiverChains;
  B64 RemoteIdentityPublic;
  uint32_t RemoteRegistrationID = 0;
  B64 RootKey;
  // Stored in the message as alicebasekey; the names differ, so StateOut and StateIn have to map
  // them the same way.
  B64 SenderBaseKey;
  std::optional<ChainForm> SenderChain;
  uint32_t SessionVersion = 0;
  static auto JsonFields() {
    using F = StateForm;
    return std::tuple{Field("LocalIdentityPublic", &F::LocalIdentityPublic),
                      Field("LocalRegistrationID", &F::LocalRegistrationID),
                      Field("NeedsRefresh", &F::NeedsRefresh),
                      Field("PendingKeyExchange", &F::PendingKeyExchange),
                      Field("PendingPreKey", &F::PendingPreKey),
                      Field("PreviousCounter", &F::PreviousCounter),
                      Field("ReceiverChains", &F::ReceiverChains),
                      Field("RemoteIdentityPublic", &F::RemoteIdentityPublic),
                      Field("RemoteRegistrationID", &F::RemoteRegistrationID),
                      Field("RootKey", &F::RootKey),
                      Field("SenderBaseKey", &F::SenderBaseKey),
                      Field("SenderChain", &F::SenderChain),
                      Field("SessionVersion", &F::SessionVersion)};
  }
};

struct SessionForm {
  std::optional<StateForm> SessionState;
  List<StateForm> PreviousStates;
  static auto JsonFields() {
    return std::tuple{Field("SessionState", &SessionForm::SessionState),
                      Field("PreviousStates", &SessionForm::PreviousStates)};
  }
};

// IV and CipherKey stay null for a message key that has no seed, since SenderStateOut derives both
// from Seed.
struct SenderMessageKeyForm {
  uint32_t Iteration = 0;
  B64 IV, CipherKey, Seed;
  static auto JsonFields() {
    using F = SenderMessageKeyForm;
    return std::tuple{Field("Iteration", &F::Iteration), Field("IV", &F::IV), Field("CipherKey", &F::CipherKey),
                      Field("Seed", &F::Seed)};
  }
};

// ChainKey holds the bytes that the message calls seed. SenderStateOut fills the struct by
// position, iteration first.
struct SenderChainKeyForm {
  uint32_t Iteration = 0;
  B64 ChainKey;
  static auto JsonFields() {
    return std::tuple{Field("Iteration", &SenderChainKeyForm::Iteration),
                      Field("ChainKey", &SenderChainKeyForm::ChainKey)};
  }
};

struct SenderKeyStateForm {
  List<SenderMessageKeyForm> Keys;
  uint32_t KeyID = 0;
  std::optional<SenderChainKeyForm> SenderChainKey;
  B64 SigningKeyPrivate, SigningKeyPublic;
  static auto JsonFields() {
    using F = SenderKeyStateForm;
    return std::tuple{Field("Keys", &F::Keys), Field("KeyID", &F::KeyID), Field("SenderChainKey", &F::SenderChainKey),
                      Field("SigningKeyPrivate", &F::SigningKeyPrivate),
                      Field("SigningKeyPublic", &F::SigningKeyPublic)};
  }
};

struct SenderKeyForm {
  List<SenderKeyStateForm> SenderKeyStates;
  static auto JsonFields() { return std::tuple{Field("SenderKeyStates", &SenderKeyForm::SenderKeyStates)}; }
};

// ---- Helpers ----

B64 Out(bool has, const std::string& bytes) {
  // Presence decides, not length: a field that is set but empty becomes the text "", and only an
  // unset one becomes null.
  if (!has) return std::nullopt;
  return platform::crypto::Base64Encode(bytes);
}

// Decodes a byte string of the form and hands it to `set` (nothing for null).
template <class Set>
Status In(const B64& text, std::string_view name, Set&& set) {
  // Leaving the field untouched keeps its presence flag off, so null goes back to the library as
  // an absent field rather than an empty one.
  if (!text) return Ok();
  auto bytes = platform::crypto::Base64Decode(*text);
  // The decoder's error takes the place of %w, so bad text under RootKey reads as "invalid
  // RootKey: " and then the cause.
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "invalid " + std::string(name) + ": %w"));
  set(std::move(*bytes));
  return Ok();
}

#define OUT_BYTES(msg, field) Out((msg).has_##field(), (msg).field())
// Sets one byte field from the form member of the given name and, on bad Base64, returns the error
// from the enclosing function, which must therefore return Status. The member name doubles as the
// name shown in the error text.
#define IN_BYTES(form, Name, msg, field)                                                             \
  if (auto st_ = In((form).Name, #Name, [&](std::string&& b) { (msg).set_##field(std::move(b)); }); \
      !st_)                                                                                        \
    return st_;

// Builds a list by calling each(i) for i from 0 to n - 1, in order. With n 0 it yields null, so a
// state without receiver chains gets "ReceiverChains":null. The callback returns a plain T and has
// no way to report a failure.
template <class T, class Each>
List<T> OutList(int n, Each&& each) {
  if (n == 0) return std::nullopt;
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(each(i));
  return out;
}

// ---- Sessions ----

using SignalRecords::RecordStructure;
using SignalRecords::SessionStructure;
using Chain = SessionStructure::Chain;

ChainForm ChainOut(const Chain& c) {
  ChainForm f;
  f.SenderRatchetKeyPublic = OUT_BYTES(c, senderratchetkey);
  f.SenderRatchetKeyPrivate = OUT_BYTES(c, senderratchetkeyprivate);
  // Tested first because reading an unset sub-message yields a default one; without the test, a
  // missing chain key would look like one with a null Key and Index 0.
  if (c.has_chainkey()) f.ChainKey = ChainKeyForm{OUT_BYTES(c.chainkey(), key), c.chainkey().index()};
  f.MessageKeys = OutList<MessageKeysForm>(c.messagekeys_size(), [&](int i) {
    const auto& k = c.messagekeys(i);
    return MessageKeysForm{OUT_BYTES(k, cipherkey), OUT_BYTES(k, mackey), OUT_BYTES(k, iv), k.index()};
  });
  return f;
}

// Fills c from the form and expects it to be newly made: it appends message keys and sets only
// what the form holds, clearing nothing. After a failure c is partly filled, and the callers pass
// the error up until the whole record is dropped.
Status ChainIn(const ChainForm& f, Chain& c) {
  IN_BYTES(f, SenderRatchetKeyPublic, c, senderratchetkey);
  IN_BYTES(f, SenderRatchetKeyPrivate, c, senderratchetkeyprivate);
  if (f.ChainKey) {
    // This call creates the sub-message at once, so a chain key whose Key is null still comes back
    // as present, with its index and no key.
    auto* k = c.mutable_chainkey();
    k->set_index(f.ChainKey->Index);
    IN_BYTES(*f.ChainKey, Key, *k, key);
  }
  for (const auto& mf : f.MessageKeys.value_or(std::vector<MessageKeysForm>{})) {
    auto* k = c.add_messagekeys();
    k->set_index(mf.Index);
    IN_BYTES(mf, CipherKey, *k, cipherkey);
    IN_BYTES(mf, MacKey, *k, mackey);
    IN_BYTES(mf, IV, *k, iv);
  }
  return Ok();
}

// The counterpart of StateIn: a field added to one needs its mirror in the other, in StateForm and
// in its JsonFields, or its value is lost on the round trip through the store.
StateForm StateOut(const SessionStructure& s) {
  StateForm f;
  f.LocalIdentityPublic = OUT_BYTES(s, localidentitypublic);
  f.LocalRegistrationID = s.localregistrationid();
  f.NeedsRefresh = s.needsrefresh();
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    f.PendingKeyExchange = PendingKeyExchangeForm{p.sequence(),
                                                  OUT_BYTES(p, localbasekey),
                                                  OUT_BYTES(p, localbasekeyprivate),
                                                  OUT_BYTES(p, localratchetkey),
                                                  OUT_BYTES(p, localratchetkeyprivate),
                                                  OUT_BYTES(p, localidentitykey),
                                                  OUT_BYTES(p, localidentitykeyprivate)};
  }
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    PendingPreKeyForm pf;
    // The getter gives 0 when the id is unset, so the flag beside it carries the meaning: an
    // absent id becomes {0, true}, and id 7 becomes {7, false}.
    pf.PreKeyID = OptionalUint32Form{p.prekeyid(), !p.has_prekeyid()};
    // The message field is a signed 32-bit number and the form an unsigned one. The cast keeps the
    // bits, so -1 would be written as 4294967295, and the cast in StateIn turns it back into -1.
    pf.SignedPreKeyID = static_cast<uint32_t>(p.signedprekeyid());
    pf.BaseKey = OUT_BYTES(p, basekey);
    f.PendingPreKey = std::move(pf);
  }
  f.PreviousCounter = s.previouscounter();
  f.ReceiverChains = OutList<ChainForm>(s.receiverchains_size(), [&](int i) { return ChainOut(s.receiverchains(i)); });
  f.RemoteIdentityPublic = OUT_BYTES(s, remoteidentitypublic);
  f.RemoteRegistrationID = s.remoteregistrationid();
  f.RootKey = OUT_BYTES(s, rootkey);
  f.SenderBaseKey = OUT_BYTES(s, alicebasekey);
  if (s.has_senderchain()) f.SenderChain = ChainOut(s.senderchain());
  f.SessionVersion = s.sessionversion();
  return f;
}

Status StateIn(const StateForm& f, SessionStructure& s) {
  IN_BYTES(f, LocalIdentityPublic, s, localidentitypublic);
  s.set_localregistrationid(f.LocalRegistrationID);
  s.set_needsrefresh(f.NeedsRefresh);
  if (f.PendingKeyExchange) {
    const auto& pf = *f.PendingKeyExchange;
    auto& p = *s.mutable_pendingkeyexchange();
    p.set_sequence(pf.Sequence);
    IN_BYTES(pf, LocalBaseKeyPublic, p, localbasekey);
    IN_BYTES(pf, LocalBaseKeyPrivate, p, localbasekeyprivate);
    IN_BYTES(pf, LocalRatchetKeyPublic, p, localratchetkey);
    IN_BYTES(pf, LocalRatchetKeyPrivate, p, localratchetkeyprivate);
    IN_BYTES(pf, LocalIdentityKeyPublic, p, localidentitykey);
    IN_BYTES(pf, LocalIdentityKeyPrivate, p, localidentitykeyprivate);
  }
  if (f.PendingPreKey) {
    const auto& pf = *f.PendingPreKey;
    auto& p = *s.mutable_pendingprekey();
    // The flag wins over the number: {7, true} sets no id, just as null does, and only {7, false}
    // sets 7.
    if (pf.PreKeyID && !pf.PreKeyID->IsEmpty) p.set_prekeyid(pf.PreKeyID->Value);
    p.set_signedprekeyid(static_cast<int32_t>(pf.SignedPreKeyID));
    IN_BYTES(pf, BaseKey, p, basekey);
  }
  s.set_previouscounter(f.PreviousCounter);
  for (const auto& c : f.ReceiverChains.value_or(std::vector<ChainForm>{})) {
    if (auto st = ChainIn(c, *s.add_receiverchains()); !st) return st;
  }
  IN_BYTES(f, RemoteIdentityPublic, s, remoteidentitypublic);
  s.set_remoteregistrationid(f.RemoteRegistrationID);
  IN_BYTES(f, RootKey, s, rootkey);
  IN_BYTES(f, SenderBaseKey, s, alicebasekey);
  if (f.SenderChain) {
    if (auto st = ChainIn(*f.SenderChain, *s.mutable_senderchain()); !st) return st;
  }
  s.set_sessionversion(f.SessionVersion);
  return Ok();
}

// ---- Sender keys ----

using SignalRecords::SenderKeyRecordStructure;
using SignalRecords::SenderKeyStateStructure;

// The message key's IV and cipher key, derived from its seed as the library does.
Result<std::pair<std::string, std::string>> DeriveSenderMessageKey(uint32_t iteration, const std::string& seed) {
  Buffer seedBuf(NewBuffer(seed));
  if (!seedBuf) return Fail("out of memory");
  sender_message_key* raw = nullptr;
  if (sender_message_key_create(&raw, iteration, seedBuf.get(), GlobalContext()) != 0) {
    return Fail("failed to derive sender message key");
  }
  auto key = Adopt(raw);
  return std::pair{BufferBytes(sender_message_key_get_iv(key.get())),
                   BufferBytes(sender_message_key_get_cipher_key(key.get()))};
}

// Unlike StateOut this can fail, because each message key with a seed goes through the library's
// derivation; that is also why the list is filled in a loop here and not by OutList.
Result<SenderKeyStateForm> SenderStateOut(const SenderKeyStateStructure& s) {
  SenderKeyStateForm f;
  if (s.sendermessagekeys_size() > 0) {
    f.Keys.emplace();
    for (const auto& k : s.sendermessagekeys()) {
      SenderMessageKeyForm kf;
      kf.Iteration = k.iteration();
      kf.Seed = OUT_BYTES(k, seed);
      if (k.has_seed()) {
        auto derived = DeriveSenderMessageKey(k.iteration(), k.seed());
        if (!derived) return Fail(derived.error());
        kf.IV = platform::crypto::Base64Encode(derived->first);
        kf.CipherKey = platform::crypto::Base64Encode(derived->second);
      }
      f.Keys->push_back(std::move(kf));
    }
  }
  f.KeyID = s.senderkeyid();
  if (s.has_senderchainkey()) {
    f.SenderChainKey = SenderChainKeyForm{s.senderchainkey().iteration(), OUT_BYTES(s.senderchainkey(), seed)};
  }
  if (s.has_sendersigningkey()) {
    // The C++ protobuf generator appends an underscore to field names that are keywords, hence
    // private_ and public_.
    f.SigningKeyPrivate = OUT_BYTES(s.sendersigningkey(), private_);
    f.SigningKeyPublic = OUT_BYTES(s.sendersigningkey(), public_);
  }
  return f;
}

Status SenderStateIn(const SenderKeyStateForm& f, SenderKeyStateStructure& s) {
  // The IV and cipher key of a message key follow from its seed; the
  // library keeps only the seed.
  for (const auto& kf : f.Keys.value_or(std::vector<SenderMessageKeyForm>{})) {
    auto* k = s.add_sendermessagekeys();
    k->set_iteration(kf.Iteration);
    IN_BYTES(kf, Seed, *k, seed);
  }
  s.set_senderkeyid(f.KeyID);
  if (f.SenderChainKey) {
    auto* c = s.mutable_senderchainkey();
    c->set_iteration(f.SenderChainKey->Iteration);
    IN_BYTES(*f.SenderChainKey, ChainKey, *c, seed);
  }
  // Either half is enough to create the nested message, so a record with a public key alone keeps
  // it and has no private one. With both null the nested message stays absent.
  if (f.SigningKeyPrivate || f.SigningKeyPublic) {
    auto* k = s.mutable_sendersigningkey();
    IN_BYTES(f, SigningKeyPublic, *k, public_);
    IN_BYTES(f, SigningKeyPrivate, *k, private_);
  }
  return Ok();
}

// Parses protobuf bytes into a message, naming the record kind in the error. Empty input is valid
// here and gives a message with nothing set, which ends up as a form of nulls.
template <class Message>
Result<Message> ParseLibrary(std::string_view serialized, std::string_view what) {
  Message m;
  if (!m.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return Fail("invalid serialized " + std::string(what));
  }
  return m;
}

template <class Form>
Result<Form> ParseJSON(std::string_view json) {
  Form f;
  if (auto st = platform::json::Unmarshal(json, f); !st) return Fail(st.error());
  return f;
}

}  // namespace

Result<std::string> SessionJSONFromLibrary(std::string_view serialized) {
  auto r = ParseLibrary<RecordStructure>(serialized, "session record");
  if (!r) return Fail(r.error());
  SessionForm f;
  if (r->has_currentsession()) f.SessionState = StateOut(r->currentsession());
  f.PreviousStates =
      OutList<StateForm>(r->previoussessions_size(), [&](int i) { return StateOut(r->previoussessions(i)); });
  return platform::json::Marshal(f);
}

// Checks the shape of the JSON and the Base64 of its strings, not whether key lengths or counters
// make sense to the library; DecodeSession learns that when the library deserialises the result.
Result<std::string> SessionLibraryFromJSON(std::string_view json) {
  auto f = ParseJSON<SessionForm>(json);
  if (!f) return Fail(f.error());
  RecordStructure r;
  if (f->SessionState) {
    if (auto st = StateIn(*f->SessionState, *r.mutable_currentsession()); !st) return Fail(st.error());
  }
  for (const auto& s : f->PreviousStates.value_or(std::vector<StateForm>{})) {
    if (auto st = StateIn(s, *r.add_previoussessions()); !st) return Fail(st.error());
  }
  return r.SerializeAsString();
}

Result<std::string> SenderKeyJSONFromLibrary(std::string_view serialized) {
  auto r = ParseLibrary<SenderKeyRecordStructure>(serialized, "sender key record");
  if (!r) return Fail(r.error());
  SenderKeyForm f;
  if (r->senderkeystates_size() > 0) {
    f.SenderKeyStates.emplace();
    for (const auto& s : r->senderkeystates()) {
      auto sf = SenderStateOut(s);
      // One message key that cannot be derived fails the whole record, so no partial JSON is
      // returned.
      if (!sf) return Fail(sf.error());
      f.SenderKeyStates->push_back(std::move(*sf));
    }
  }
  return platform::json::Marshal(f);
}

Result<std::string> SenderKeyLibraryFromJSON(std::string_view json) {
  auto f = ParseJSON<SenderKeyForm>(json);
  if (!f) return Fail(f.error());
  SenderKeyRecordStructure r;
  for (const auto& s : f->SenderKeyStates.value_or(std::vector<SenderKeyStateForm>{})) {
    if (auto st = SenderStateIn(s, *r.add_senderkeystates()); !st) return Fail(st.error());
  }
  return r.SerializeAsString();
}

}  // namespace kolvanic::signal
