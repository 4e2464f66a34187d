// A history importer for tests: the chats it holds as pending or able to
// import earlier history are sets the test fills; the chats it was told to
// forget are recorded.
#pragma once

#include <set>
#include <string>

#include "app/store/services.h"

namespace app::store {

class MemoryHistoryImporter : public HistoryImporter {
 public:
  std::set<std::string> pending, earlier, forgotten;
  bool isPending(const std::string& id) const override { return pending.contains(id); }
  bool canImportEarlier(const std::string& id) const override { return earlier.contains(id); }
  void forgetThread(const std::string& id) override { forgotten.insert(id); }
};

}  // namespace app::store
