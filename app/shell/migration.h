// Migration from the earlier product (Quorvel, and earlier identifiers of this
// one), run first thing at every launch: the earlier data folder becomes the
// accounts' base folder when there is none yet, the web views' storage kept
// under an earlier identifier moves to the current one, and each earlier
// identifier's user defaults are copied once into the current defaults.
// Nothing is ever deleted or overwritten; file-system failures are ignored and
// the move is tried again at the next launch.
//
// On this platform the "Library" of the web storage is the user's data folder:
// WebKit/<id>, HTTPStorages/<id> and HTTPStorages/<id>.binarycookies inside it;
// a defaults domain is Defaults::FileFor(configDir, <id>).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/defaults.h"

namespace app::shell {

struct MigrationOptions {
  std::string identifier;                    // the application's own, e.g. "hu.sollberk.Orvane"
  std::filesystem::path applicationSupport;  // the user's data folder
  std::filesystem::path library;             // where the web views keep their storage
  std::filesystem::path configDir;           // where the defaults domains lie
  std::filesystem::path accountsBase;        // Accounts::accountsBaseDirectory()
  platform::defaults::Defaults* defaults = nullptr;  // the current domain
};

// The earlier identifiers, in the order they are tried.
std::vector<std::string> EarlierIdentifiers(std::string_view current);
// The done-marker of the defaults copy from `earlier`.
std::string MigrationMarker(std::string_view earlier);

void migrateLegacyData(const MigrationOptions& options);
void migrateFromBundle(const MigrationOptions& options, std::string_view earlier);
// Moves `from` to `to` when `from` exists and nothing is at `to`.
void moveItemIfMissing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace app::shell
