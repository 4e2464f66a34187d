// The protocol-client calls that go straight to the real client.
#include "core/session.h"

#include "core/errors.h"
#include "parlox/httpclient/httpclient.h"
#include "parlox/socket/publish.h"

namespace core {

platform::Result<parlox::types::CourierUploadResponse> ProtocolClient::UploadMedia(
    const platform::Context& ctx, int64_t threadKey, const parlox::httpclient::CourierMedia& media) {
  // Held in a local so that the null check and the call use the same client, which stays alive
  // until the upload returns.
  auto real = Real();
  if (!real) return platform::Fail(ErrNotAvailable);
  return real->GetHTTP()->SendCourierUploadRequest(ctx, threadKey, media);
}

platform::Result<std::string> ProtocolClient::ExecuteTasksRaw(const platform::Context& ctx,
                                                              const std::vector<parlox::socket::Task*>& tasks) {
  auto real = Real();
  if (!real) return platform::Fail(ErrNotAvailable);
  auto manager = real->NewTaskManager();
  // Tasks are added in the caller's order and leave as one payload in a single request.
  for (auto* t : tasks) manager.AddNewTask(*t);
  auto payload = manager.FinalizePayload();
  if (!payload) return platform::Fail(payload.error());
  auto reply = real->MakeKSRequest(ctx, *payload, parlox::socket::kRequestTypeTasks);
  if (!reply) return platform::Fail(reply.error());
  // A successful request may still carry no reply object; that gives an empty string, not an
  // error, so callers must tell "no reply" from a failure themselves.
  return *reply ? (*reply)->Payload : std::string();
}

}  // namespace core
