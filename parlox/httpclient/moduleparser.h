// Reads the service's messages page into the client's working state: the page
// configuration defines, the "__dyn"/"__csr" raw lists, the form tokens, the
// Keelson schema version and the prefetched initial table data.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parlox/httpclient/owner.h"
#include "parlox/httpclient/configs.h"
#include "parlox/types/page_config.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/log/log.h"

namespace parlox::keelson {
class Table;
}

namespace parlox::httpclient {

// Loads the messages page: a GET with the browser's headers whose response
// cookies the implementation takes over.
using PageFetchFunc = std::function<platform::Result<std::string>(const platform::Context&, const std::string& url)>;
// A plain GET of a script file. The implementation may stop reading past
// `max_bytes` and fail with platform::http::ErrBodyTooLarge, or give the longer
// body; either way the parser skips the file.
using ScriptFetchFunc = std::function<platform::Result<std::string>(const platform::Context&, const std::string& url,
                                                                    size_t max_bytes)>;

// Script files larger than this are not searched for the schema version.
inline constexpr size_t kMaxScriptFileBytes = size_t{16} << 20;

struct ScriptTag {
  std::map<std::string, std::string> Attributes;
  std::string Content;
};

struct LinkTag {
  std::map<std::string, std::string> Attributes;
};

class ModuleParser {
 public:
  // Holds references only: `client` and `configs` must outlive the parser;
  // `table` (may be null: prefetched table data is then skipped) receives the
  // rows of the page's initial Keelson programs.
  ModuleParser(platform::log::Logger logger, Owner& client, Configs& configs, PageFetchFunc fetch_page,
               ScriptFetchFunc fetch_script, keelson::Table* table);

  // Fetches the page at `url` and walks it. When the page carries no schema
  // version (and the session is logged in) the page's own script files on
  // the service's hosts are searched for it.
  platform::Status Load(const platform::Context& ctx, const std::string& url);

  // The steps of the walk; public so that each can be exercised on its own.
  platform::Status HandleRawJSON(std::string_view data, std::string_view id);
  platform::Status SSJSHandle(std::string_view raw);
  platform::Status HandleBootloaderPayload(std::string_view raw, const types::BootLoaderConfig& config);

 // Page-side records, known only to the parser's source.
  struct ModuleEntry;
  struct BBox;

 private:
  platform::Status walkScripts(const std::vector<ScriptTag>& scripts);
  platform::Status searchVersion(const platform::Context& ctx, const std::vector<ScriptTag>& scripts,
                                 const std::vector<LinkTag>& links);
  platform::Status handleModule(const ModuleEntry& entry);
  platform::Status requireLazyModule(std::string_view text);
  platform::Status handleRequire(const ModuleEntry& entry);
  platform::Status handleOrbitRootClient(const ModuleEntry& entry);
  platform::Status handleConfigData(const ModuleEntry& entry, types::SchedulerJSDefineConfig& table);
  platform::Status handleKeelsonQLRequest(std::string_view result, std::string_view method);
  platform::Result<bool> crawlJavascriptFile(const platform::Context& ctx, const std::string& url);

  platform::log::Logger logger_;
  Owner& client_;
  Configs& configs_;
  PageFetchFunc fetch_page_;
  ScriptFetchFunc fetch_script_;
  keelson::Table* table_;
};

// The preload ID without "adp_" and without everything from "ConduitPreloader_" on.
std::string parseGraphMethodName(std::string_view preload_id);
// The non-zero numbers of a resource-bit text (":12,0,7" gives 12 and 7).
platform::Result<std::vector<int64_t>> parseCSRBit(std::string_view text);

}  // namespace parlox::httpclient
