// Whether this client is passive, told to the server by an info query.
#include "kolvanic/internal/client_impl.h"

namespace kolvanic {

using binary::Node;
using platform::Fail;
using platform::Ok;

platform::Status internal::ClientImpl::SetPassive(const platform::Context& ctx, bool passive) {
  IQRequest q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = types::JID{"", 0, 0, 0, std::string(types::DefaultUserServer)};
  q.Content = std::vector<Node>{Node{passive ? "passive" : "active", {}, {}}};
  auto r = iq_.Send(ctx, std::move(q));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kolvanic
