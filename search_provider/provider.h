// The desktop's search provider (GNOME Shell's org.gnome.Shell.SearchProvider2):
// answers searches from the application's search index, read-only, and opens
// a chosen result in the application through its desktop entry with an
// orvane://chat link. It works from whatever the application last wrote,
// also while the application is not running. Main thread (GLib main loop).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "search_provider/search_index.h"

typedef struct _GDBusConnection GDBusConnection;

namespace search_provider {

inline constexpr char kBusName[] = "hu.sollberk.Orvane.SearchProvider";
inline constexpr char kObjectPath[] = "/hu/sollberk/Orvane/SearchProvider";
inline constexpr char kInterface[] = "org.gnome.Shell.SearchProvider2";
inline constexpr char kDesktopID[] = "hu.sollberk.Orvane.desktop";

// "orvane://chat?id=<thread>", with "&message=<message>" when one is given;
// both percent-encoded (only unreserved characters stay).
std::string ChatLink(std::string_view threadID, const std::optional<std::string>& messageID = std::nullopt);

// Starts the application: with a link to open, or none to bring it forward.
using Launcher = std::function<void(const std::optional<std::string>& link)>;
// Launches the desktop entry `desktopID` (no shell: the link is one argument).
Launcher DesktopLauncher(std::string desktopID = kDesktopID);

class SearchProvider {
 public:
  struct Options {
    std::filesystem::path indexFile;
    Launcher launch;                          // required
    std::function<void()> onCall;             // each method call (the program's idle timer)
    std::function<void(std::string_view)> log;  // failures; stderr when null
  };

  explicit SearchProvider(Options options);
  ~SearchProvider();
  SearchProvider(const SearchProvider&) = delete;
  SearchProvider& operator=(const SearchProvider&) = delete;

  // Exports the interface on `connection` at `path` (until the provider goes).
  platform::Status exportOn(GDBusConnection* connection, const char* path = kObjectPath);

  // The methods, as plain calls.
  std::vector<std::string> resultSet(const std::vector<std::string>& terms);
  std::vector<ResultMeta> resultMetas(const std::vector<std::string>& ids);
  void activateResult(std::string_view id);
  void launchSearch();

 private:
  IndexReader* reader();
  void log(std::string_view line) const;

  Options options_;
  std::unique_ptr<IndexReader> reader_;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
};

}  // namespace search_provider
