// The task manager and the two ways of executing tasks.
#include <fmt/format.h>

#include "parlox/client.h"
#include "parlox/httpclient/configs.h"
#include "parlox/methods/methods.h"
#include "parlox/socket/publish_parse.h"
#include "parlox/table/table.h"

namespace parlox {

// Queues a task for the next FinalizePayload. A task without a queue name or with a payload that
// cannot be marshalled is logged and dropped; the caller gets no error, and no task ID is used up.
void TaskManager::AddNewTask(socket::Task& task) {
  auto created = task.Create();
  auto label = task.GetLabel();
  if (created.QueueName.empty()) {
    client->Logger.Error("no queue name provided for task", {platform::log::Str("label", label)});
    return;
  }
  auto payload = created.Payload.Marshal();
  if (!payload) {
    client->Logger.Error("failed to marshal task payload",
                         {platform::log::Err(payload.error()), platform::log::Str("label", label)});
    return;
  }
  // fetch_add returns the old value, so a counter at 4 gives this task ID 5. The atomic step keeps
  // IDs distinct across managers that share the client.
  const int64_t id = client->nextTaskID_.fetch_add(1) + 1;
  // Has to come before the push_back, which moves the payload text away.
  client->Logger.Trace("Creating task", {platform::log::Str("label", label), platform::log::Str("payload", *payload),
                                          platform::log::Str("queueName", created.QueueName),
                                          platform::log::Int("taskId", id)});
  currTasks.push_back(socket::TaskData{std::nullopt, label, std::move(*payload), created.QueueName, id});
}

platform::Result<std::string> TaskManager::FinalizePayload() {
  socket::TaskPayload p;
  p.EpochID = methods::GenerateEpochID();
  p.DataTraceID = traceId;
  // Takes the queued tasks and leaves the list empty, so a second call would not send them again.
  p.Tasks = std::exchange(currTasks, {});
  p.VersionID = std::to_string(client->configs_->VersionID);
  return platform::json::Marshal(p);
}

// Sends all tasks in one request and parses the reply into a table. Null entries are skipped, and
// tasks that AddNewTask drops do not stop the rest: the request goes out even if none remain.
platform::Result<std::shared_ptr<table::KSTable>> Client::ExecuteTasks(const platform::Context& ctx,
                                                                       const std::vector<socket::Task*>& tasks) {
  if (ctx.Done()) return platform::Fail(ctx.Err());
  auto tm = NewTaskManager();
  for (auto* t : tasks) {
    if (t) tm.AddNewTask(*t);
  }
  auto payload = tm.FinalizePayload();
  if (!payload) return platform::Fail(platform::Wrapf(payload.error(), "failed to finalize payload: %w"));
  auto resp = MakeKSRequest(ctx, *payload, socket::kRequestTypeTasks);
  if (!resp) return platform::Fail(resp.error());
  // A reply without publish data is parsed as an empty one instead of being treated as an error
  // here.
  auto table = socket::ParsePublishResponse(ctx, resp->value_or(socket::PublishResponseData{}));
  if (!table) return platform::Fail(platform::Wrapf(table.error(), "failed to parse response: %w"));
  return *table;
}

platform::Status Client::ExecuteStatelessTask(const platform::Context& ctx, socket::Task& task) {
  if (ctx.Done()) return platform::Fail(ctx.Err());
  auto created = task.Create();
  auto label = task.GetLabel();
  // The reverse of AddNewTask's rule: a queue name marks a stateful task, which must go through
  // ExecuteTasks.
  if (!created.QueueName.empty()) {
    return platform::Fail(fmt::format("tried to execute stateful task {} as stateless", label));
  }
  auto inner = created.Payload.Marshal();
  if (!inner) {
    return platform::Fail(platform::Wrapf(inner.error(), fmt::format("failed to marshal inner task {} payload: %w", label)));
  }
  // The payload is marshalled twice: the inner JSON becomes a string field of this record, which
  // is then marshalled itself.
  socket::StatelessTaskData data{label, std::move(*inner), std::to_string(configs_->VersionID)};
  auto outer = platform::json::Marshal(data);
  if (!outer) {
    return platform::Fail(platform::Wrapf(outer.error(), fmt::format("failed to marshal outer task {} payload: %w", label)));
  }
  // Only failure matters to the caller; the reply's contents are discarded.
  auto resp = MakeKSRequest(ctx, *outer, socket::kRequestTypeStateless);
  if (!resp) return platform::Fail(resp.error());
  return platform::Ok();
}

}  // namespace parlox
