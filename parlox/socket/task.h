// The task contract and the JSON forms of task batches. A task has a label
// (its kind, a decimal text), a queue name and a payload written as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::socket {

// Any value that can be written as JSON, kept until the batch is written.
// A default-made value is written as null.
class AnyJSON {
 public:
  AnyJSON() = default;
  template <class T>
  static AnyJSON Of(T value) {
    AnyJSON a;
    a.marshal_ = [v = std::move(value)]() { return platform::json::Marshal(v); };
    return a;
  }
  // JSON text taken as it is.
  static AnyJSON Raw(std::string json);

  platform::Result<std::string> Marshal() const;

 private:
  std::function<platform::Result<std::string>()> marshal_;
};

struct TaskCreation {
  AnyJSON Payload;
  std::string QueueName;  // empty for a stateless task
};

class Task {
 public:
  virtual ~Task() = default;
  // The payload and the queue name. Some tasks update themselves first.
  virtual TaskCreation Create() = 0;
  virtual std::string GetLabel() const = 0;
};

// Task name -> label.
extern const std::unordered_map<std::string_view, std::string_view> TaskLabels;
// The label of a task name; empty for an unknown name.
std::string LabelOf(std::string_view name);

// One task of a batch.
struct TaskData {
  std::optional<int64_t> FailureCount;  // always null here
  std::string Label;
  std::string Payload;  // the task payload's JSON text
  std::string QueueName;
  int64_t TaskID = 0;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = TaskData;
    return std::tuple{Field("failure_count", &T::FailureCount), Field("label", &T::Label, kOmitEmpty),
                      Field("payload", &T::Payload, kOmitEmpty), Field("queue_name", &T::QueueName, kOmitEmpty),
                      Field("task_id", &T::TaskID)};
  }
};

// A batch of tasks.
struct TaskPayload {
  int64_t EpochID = 0;
  std::string DataTraceID;
  std::vector<TaskData> Tasks;
  std::string VersionID;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = TaskPayload;
    return std::tuple{Field("epoch_id", &T::EpochID), Field("data_trace_id", &T::DataTraceID, kOmitEmpty),
                      Field("tasks", &T::Tasks, kOmitEmpty), Field("version_id", &T::VersionID)};
  }
};

// A task sent alone without an answer.
struct StatelessTaskData {
  std::string Label;
  std::string Payload;
  std::string Version;

  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    using T = StatelessTaskData;
    return std::tuple{Field("label", &T::Label, kOmitEmpty), Field("payload", &T::Payload, kOmitEmpty),
                      Field("version", &T::Version, kOmitEmpty)};
  }
};

// How far back the thread list of one sync group has been paged.
struct KeyStoreData {
  int64_t ParentThreadKey = 0;
  int64_t MinLastActivityTimestampMs = 0;
  bool HasMoreBefore = false;
  int64_t MinThreadKey = 0;

  bool operator==(const KeyStoreData&) const = default;

  static auto JsonFields() {
    using platform::json::Field;
    using T = KeyStoreData;
    return std::tuple{Field("ParentThreadKey", &T::ParentThreadKey),
                      Field("MinLastActivityTimestampMs", &T::MinLastActivityTimestampMs),
                      Field("HasMoreBefore", &T::HasMoreBefore), Field("MinThreadKey", &T::MinThreadKey)};
  }
};

}  // namespace parlox::socket
