// In-memory stand-ins of the chat pane's web services and notifier for
// tests: answers from sets the test fills, and a record of what was asked.
// Main thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/chat/chat_ports.h"

namespace app::chat::testing {

class MemoryChatWebServices : public ChatWebServices {
 public:
  std::set<std::string> pending, earlier, restore;
  std::map<std::string, double> progress;
  std::vector<std::string> opened, closed, importedEarlier;
  std::vector<int> runs;
  std::vector<std::string> themesRead;

  bool isPending(const std::string& id) const override { return pending.contains(id); }
  bool canImportEarlier(const std::string& id) const override { return earlier.contains(id); }
  void importEarlier(const std::string& id) override { importedEarlier.push_back(id); }
  bool needsRestore(const std::string& id) const override { return restore.contains(id); }
  void chatOpened(const std::string& id) override { opened.push_back(id); }
  void chatClosed(const std::string& id) override { closed.push_back(id); }
  std::optional<double> firstReadProgress(const std::string& id) const override;
  platform::mainloop::Task<> runNow(int target) override;
  platform::mainloop::Task<> readTheme(const std::string& threadID) override;
};

class MemoryNotifier : public NotifierPort {
 public:
  std::vector<std::string> removed;
  void removeDelivered(const std::string& threadID) override { removed.push_back(threadID); }
};

}  // namespace app::chat::testing
