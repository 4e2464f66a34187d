// Message requests: loading a page of either request list, and accepting a request.
#include <limits>
#include <map>

#include "core/core.h"
#include "core/store.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"

namespace core {

using platform::Fail;
using platform::Status;

namespace {

// The service's parent thread keys of each request list, in the order they are asked for.
const std::map<std::string, std::vector<int64_t>, std::less<>>& requestLists() {
  // Built once, on the first call. Names match exactly, case included, so "Spam" is not found.
  static const std::map<std::string, std::vector<int64_t>, std::less<>> lists = {
      {"mayKnow", {-12, -28}},
      {"spam", {-2}},
  };
  return lists;
}

// Reference for a page with no known lower edge: as the largest int64 it lies above any stored key
// or time, so nothing is left out.
constexpr int64_t kNewest = std::numeric_limits<int64_t>::max();

}  // namespace

// Sends one task per call, parents inside groups: "mayKnow" with groups 1 and 95 makes four calls,
// -12 then -28 in group 1, then the same in 95. The first failure returns at once, but tables
// already handled stay applied.
Status Core::loadRequests(const platform::Context& ctx, const std::string& requestList, bool more) {
  auto list = requestLists().find(requestList);
  if (list == requestLists().end()) return Fail("unknown request list " + platform::Quote(requestList));
  auto session = requireClient();
  if (!session) return Fail(session.error());
  for (int64_t group : kThreadSyncGroups) {
    // A further page starts below the oldest request of this list already stored.
    int64_t referenceKey = kNewest;
    int64_t referenceTime = kNewest;
    if (more) {
      // Looked up per group, since one list can have stored requests in one group and none in the
      // other; an empty ID keeps kNewest.
      auto [oldest, activity] = store_->OldestRequest(requestList, group == 95);
      if (!oldest.empty()) {
        referenceKey = dvThreadKey(oldest);
        referenceTime = activity;
      }
    }
    for (int64_t parent : list->second) {
      parlox::socket::FetchThreadsTask task;
      task.IsAfter = 0;
      task.ParentThreadKey = parent;
      task.ReferenceThreadKey = referenceKey;
      task.ReferenceActivityTimestamp = referenceTime;
      task.AdditionalPagesToFetch = 0;
      // Other groups leave the cursor unset, which goes out as null.
      if (group == 1) task.Cursor = (*session)->GetCursor(1);
      task.SyncGroup = group;
      auto reply = (*session)->ExecuteTasks(ctx, {&task});
      if (!reply) return Fail(reply.error());
      // A successful reply may still hold no table.
      if (*reply) handleTable(*reply);
    }
  }
  return platform::Ok();
}

Status Core::acceptRequest(const platform::Context& ctx, const std::string& threadID) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  auto session = requireClient();
  if (!session) return Fail(session.error());
  auto [key, group] = dvTaskTarget(*row);
  parlox::socket::AcceptMessageRequestTask task;
  task.ThreadKey = key;
  task.SyncGroup = group;
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  if (*reply) handleTable(*reply);
  // Reached only once the service has accepted, so a refused request keeps its folder. The store
  // changes before the thread is announced.
  store_->SetThreadFolder(threadID, "inbox");
  emitThread(threadID);
  return platform::Ok();
}

}  // namespace core
