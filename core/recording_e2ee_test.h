// An encrypted client for tests that keeps every record it is asked to send
// (the generated records, as they would go on the wire) and every file it is
// asked to upload, and answers both from a script.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/e2ee.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"

namespace core::testing {

class RecordingE2EE : public E2EEClient {
 public:
  struct Sent {
    kolvanic::types::JID to;
    OXConsumerApplication::ConsumerApplication record;
    std::optional<OXMsgApplication::MessageApplication_Metadata> metadata;
    std::string id;  // the ID the caller chose; empty when the transport picks one
  };
  struct Uploaded {
    std::string data;
    std::string mediaType;
  };
  // Answers the n-th send (from 0); by default with the caller's ID, or
  // "made-<n>" when it chose none, at a fixed server time.
  std::function<platform::Result<SendResult>(size_t n, const Sent&)> answer = [](size_t n, const Sent& s) {
    return platform::Result<SendResult>(SendResult{5'000'000, s.id.empty() ? "made-" + std::to_string(n) : s.id});
  };
  // Answers the n-th upload; by default with values that name the upload.
  std::function<platform::Result<UploadResult>(size_t n, const Uploaded&)> uploaded = [](size_t n, const Uploaded& u) {
    const std::string k = std::to_string(n);
    return platform::Result<UploadResult>(UploadResult{"https://media.invalid/" + k, "/direct/" + k, "handle-" + k,
                                                       "object-" + k, "key-" + k, "enc-sha-" + k, "sha-" + k,
                                                       u.data.size()});
  };

  bool HasRegisteredDevice() const override { return true; }
  kolvanic::types::JID OwnAddress() const override { return {"42", 0, 3, 0, "zdr"}; }
  platform::Result<SendResult> SendDVMessage(const platform::Context&, const kolvanic::types::JID& to,
                                             const OXConsumerApplication::ConsumerApplication& record,
                                             const OXMsgApplication::MessageApplication_Metadata* metadata,
                                             const SendExtraParams& extra) override {
    Sent s{to, record, metadata ? std::make_optional(*metadata) : std::nullopt, extra.ID};
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = sent_.size();
      sent_.push_back(s);
    }
    return answer(n, s);
  }
  platform::Result<UploadResult> Upload(const platform::Context&, std::string_view data,
                                        const std::string& mediaType) override {
    Uploaded u{std::string(data), mediaType};
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = uploads_.size();
      uploads_.push_back(u);
    }
    return uploaded(n, u);
  }
  // Answers downloads; by default each fails.
  std::function<platform::Result<std::string>(const oxMediaInfo&)> download = [](const oxMediaInfo&) {
    return platform::Result<std::string>(platform::Fail("no downloads in this test"));
  };
  platform::Result<std::string> Download(const platform::Context&, const oxMediaInfo& media) override {
    return download(media);
  }
  platform::Status SendPresence(const platform::Context&, std::string_view state) override {
    std::lock_guard lock(mu_);
    presences_.emplace_back(state);
    return platform::Ok();
  }
  std::vector<std::string> Presences() {
    std::lock_guard lock(mu_);
    return presences_;
  }
  void Disconnect() override {}

  std::vector<Sent> AllSent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<Uploaded> AllUploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<Uploaded> uploads_;
  std::vector<std::string> presences_;
};

}  // namespace core::testing
